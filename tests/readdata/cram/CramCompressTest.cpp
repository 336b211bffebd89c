/*
 * Tests the choice of compression method for CRAM blocks and the round trip through each method.
 * Blocks that share a cram_metrics object go through cycles: a few trial calls try the allowed
 * methods, the end of the cycle settles on one, and later calls use it until the next cycle.
 * Further tests compare trials that stop deflate early with full trials, since both must lead to
 * the same choice. Random data comes from fixed seeds, so sizes and choices repeat from run to
 * run.
 */
#include "readdata/cram/CramCompress.h"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramIo.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A raw block has equal compressed and uncompressed sizes. Empty data skips the append, and the
// sizes are then 0.
cram_block* rawBlock(const Bytes& data, int id = 11) {
  cram_block* b = cram_new_block(EXTERNAL, id);
  if (!data.empty()) cram_block_append(b, data.data(), data.size());
  b->uncomp_size = b->comp_size = static_cast<int32_t>(data.size());
  return b;
}

// Meaningful only while the block is uncompressed, because data holds the compressed bytes
// otherwise and uncomp_size does not measure those.
Bytes contents(const cram_block* b) { return Bytes(b->data, b->data + b->uncomp_size); }

// The order matters to callers that pick by index: 0 is the random block and 2 the skewed one. The
// blocks of one and three bytes cover inputs shorter than an order-1 rANS stream needs.
std::vector<Bytes> shapes() {
  std::mt19937 rng(7);
  Bytes random(20000), repeat(20000, 'A'), skewed(20000);
  for (auto& x : random) x = static_cast<unsigned char>(rng());
  // About one byte in 20 differs from 'I'. Those bytes run from '!' to 'H', so they never add to
  // the count of 'I'.
  for (auto& x : skewed) x = rng() % 20 ? 'I' : static_cast<unsigned char>('!' + rng() % 40);
  return {random, repeat, skewed, Bytes{'x'}, Bytes{'a', 'b', 'c'}};
}

// A writer's file object; only its level and verbosity matter here.
struct Fd {
  cram_fd* fd = nullptr;
  // The process number keeps test processes that run at the same time from sharing a file.
  std::string path = std::string("/tmp/cram-compress-") + std::to_string(getpid()) + ".cram";
  explicit Fd(int level = 5) {
    fd = cram_open(path.c_str(), ("wb" + std::to_string(level)).c_str());
    fd->no_ref = 1;
  }
  ~Fd() {
    fd->file_def_written = true;  // nothing of the file matters
    cram_close(fd);
    unlink(path.c_str());
  }
};

TEST(CramCompressTest, EveryMethodRoundTrips) {
  Fd f;
  const int methods[] = {GZIP, GZIP_RLE, BZIP2, LZMA, RANS0, RANS1};
  for (const Bytes& data : shapes()) {
    for (int method : methods) {
      SCOPED_TRACE(std::string(cram_method_name(method)) + " size " + std::to_string(data.size()));
      cram_block* b = rawBlock(data);
      // A fresh metrics object with one method runs a trial of that method.
      cram_metrics* m = cram_new_metrics();
      // The method set is a bit mask, so shifting 1 by the method number allows just that one.
      ASSERT_EQ(cram_compress_block(f.fd, b, m, 1 << method, 5), 0);
      // The block must not stay raw even if compressing makes it longer, as gzip does with the
      // single byte.
      EXPECT_NE(b->method, RAW);
      // The comparison relies on the numbering, in which the two methods that exist only as
      // choices come after RANS0.
      EXPECT_LE(b->method, RANS0);  // RANS1 and GZIP_RLE are never stored
      ASSERT_EQ(cram_uncompress_block(b), 0);
      EXPECT_EQ(b->method, RAW);
      EXPECT_EQ(contents(b), data);
      free(m);
      cram_free_block(b);
    }
  }
}

TEST(CramCompressTest, BlocksThatStayRaw) {
  Fd f;
  struct Case {
    const char* what;
    Bytes data;
    int methods;
    int level;
  };
  const Case cases[] = {{"level 0", Bytes(100, 'a'), kMethodBitGzip, 0},
                        {"no method", Bytes(100, 'a'), 0, 5},
                        {"empty", Bytes(), kMethodBitGzip | kMethodBitRans0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cram_block* b = rawBlock(c.data);
    cram_metrics* m = cram_new_metrics();
    // Leaving a block raw counts as success: the call returns 0 and the sizes stay equal.
    EXPECT_EQ(cram_compress_block(f.fd, b, m, c.methods, c.level), 0);
    EXPECT_EQ(b->method, RAW);
    EXPECT_EQ(b->comp_size, b->uncomp_size);
    free(m);
    cram_free_block(b);
  }
}

TEST(CramCompressTest, TrialSchedule) {
  Fd f;
  cram_metrics* m = cram_new_metrics();
  const Bytes data = shapes()[2];
  std::vector<int> trialCalls;
  for (int call = 1; call <= 56; ++call) {
    // The state is read before the call, because the call itself counts trial and next_trial down.
    // A call is a trial if a cycle is running or one is due now.
    const bool trial = m->trial > 0 || m->next_trial == 1;
    if (trial) trialCalls.push_back(call);
    cram_block* b = rawBlock(data);
    ASSERT_EQ(cram_compress_block(f.fd, b, m, kMethodBitGzip | kMethodBitRans0 | kMethodBitRans1, 5), 0);
    cram_free_block(b);
    if (call == 2) {
      EXPECT_EQ(m->trial, 0);
    }
  }
  // The first cycle has two trials, 49 calls then use its result, and the next cycle has three.
  // Running on to call 56 shows that the second cycle ends as well.
  EXPECT_EQ(trialCalls, (std::vector<int>{1, 2, 52, 53, 54}));
  free(m);
}

TEST(CramCompressTest, GzipRleWinsTiesAndIsStoredAsGzip) {
  Fd f;
  cram_metrics* m = cram_new_metrics();
  // One repeated byte: both gzip strategies give the same bytes.
  const Bytes data(5000, 'Q');
  // Two calls make up the first cycle, and the third compresses with the method it chose.
  for (int call = 0; call < 3; ++call) {
    cram_block* b = rawBlock(data);
    ASSERT_EQ(cram_compress_block(f.fd, b, m, kMethodBitGzip | kMethodBitGzipRle, 5), 0);
    EXPECT_EQ(b->method, GZIP);
    ASSERT_EQ(cram_uncompress_block(b), 0);
    EXPECT_EQ(contents(b), data);
    cram_free_block(b);
  }
  EXPECT_EQ(m->method, GZIP);
  // The strategy is what remembers that the run-length variant won. Both variants write ordinary
  // gzip data, so the block is marked GZIP and a reader needs no distinction.
  EXPECT_EQ(m->strategy, Z_RLE);
  free(m);
}

TEST(CramCompressTest, LosingMethodsAreCulled) {
  Fd f(9);  // no handicap
  cram_metrics* m = cram_new_metrics();
  // Random bytes: order-0 rANS stores them smaller than order 1 with its
  // big tables, by far more than 20 %.
  const Bytes data = shapes()[0];
  int cycles = 0;
  // The limit of 400 calls keeps the loop finite should cycles stop coming. Six cycles are enough
  // to see the method dropped and stay dropped.
  for (int call = 0; call < 400 && cycles < 6; ++call) {
    // One trial left before the call means that this call completes the cycle, after which
    // revised_method may have changed.
    const bool ending = m->trial == 1;
    cram_block* b = rawBlock(Bytes(data.begin(), data.begin() + 600));
    ASSERT_EQ(cram_compress_block(f.fd, b, m, kMethodBitRans0 | kMethodBitRans1, 9), 0);
    cram_free_block(b);
    if (ending) {
      ++cycles;
      // Three losing cycles keep the method; the fourth drops it.
      EXPECT_EQ((m->revised_method & kMethodBitRans1) != 0, cycles < 4) << "cycle " << cycles;
      EXPECT_NE(m->revised_method & kMethodBitRans0, 0);
    }
  }
  // Guards against a pass without evidence: with fewer than four cycles the dropping would never
  // have been checked.
  EXPECT_GE(cycles, 4);
  free(m);
}

TEST(CramCompressTest, ShortOrderOneAndVerboseLines) {
  Fd f;
  f.fd->verbose = 1;
  cram_block* b = rawBlock(Bytes{'a', 'b', 'c'}, 12);
  cram_metrics* m = cram_new_metrics();
  testing::internal::CaptureStderr();
  ASSERT_EQ(cram_compress_block(f.fd, b, m, kMethodBitRans1, 5), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // Both rANS orders are stored under the method RANS0, and the first byte of the stream tells
  // them apart. The verbose line still names RANS1, the method that was asked for.
  EXPECT_EQ(b->method, RANS0);
  EXPECT_EQ(b->data[0], 0);  // fewer than 4 bytes: an order-0 stream
  EXPECT_EQ(err, "Compressed block ID 12 from 3 to " + std::to_string(b->comp_size) + " by method RANS1\n");
  free(m);
  cram_free_block(b);
}

// Blocks on which the deflate methods lose widely, narrowly or win.
std::vector<Bytes> trialShapes() {
  std::mt19937 rng(11);
  std::vector<Bytes> out = shapes();
  Bytes quals(30000), names, mixed(30000);
  // The sum is at most 7 + 7 * 4 = 35, so the characters run from '#' to 'F', with small values
  // the most frequent.
  for (auto& x : quals) x = static_cast<unsigned char>('#' + std::min<unsigned>(40, rng() % 8 + rng() % 8 * (rng() % 5)));
  // Running until at least 30000 bytes exist also keeps names[i] in range for mixed below.
  for (int i = 0; names.size() < 30000; ++i) {
    const std::string n = "SIM:1:FCX:" + std::to_string(i % 7) + ":" + std::to_string(1000 + i * 13) + ":" +
                          std::to_string(rng() % 30000);
    names.insert(names.end(), n.begin(), n.end());
    names.push_back(0);
  }
  // Stretches of 1500 bytes alternate between names, which deflate handles well, and random
  // letters from A to D.
  for (size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = i % 3000 < 1500 ? names[i] : static_cast<unsigned char>('A' + rng() % 4);
  out.push_back(quals);
  out.push_back(names);
  out.push_back(mixed);
  return out;
}

// A trial that stops its deflate methods early keeps the block's bytes and
// method and, through the bounds (and exact sizes where they do not
// decide), the cycle's choice.
TEST(CramCompressTest, TrialsThatStopEarlyChooseAsFullOnes) {
  const int sets[] = {kMethodBitGzip | kMethodBitGzipRle | kMethodBitRans0 | kMethodBitRans1,
                      kMethodBitGzip | kMethodBitRans1, kMethodBitGzip | kMethodBitGzipRle,
                      kMethodBitGzip | kMethodBitGzipRle | kMethodBitRans0 | kMethodBitRans1 | kMethodBitBzip2 |
                          kMethodBitLzma};
  const std::vector<Bytes> data = trialShapes();
  int stopped = 0, resolved = 0;
  for (int level : {1, 5, 9}) {
    for (int methods : sets) {
      // Each shape's full and early trials, then every pair as a cycle.
      std::vector<std::array<int, 6>> full(data.size()), early(data.size());
      std::vector<cram_trial_early> bounds(data.size());
      for (size_t k = 0; k < data.size(); ++k) {
        SCOPED_TRACE("level " + std::to_string(level) + " methods " + std::to_string(methods) + " shape " +
                     std::to_string(k));
        cram_block* a = rawBlock(data[k]);
        cram_block* b = rawBlock(data[k]);
        int shownA = 0, shownB = 0;
        bounds[k].fileLevel = level;
        ASSERT_EQ(cram_compress_trial(a, methods, level, full[k].data(), &shownA), 0);
        // The additional argument is the sole difference from the call above. It permits early
        // stops and collects the bounds, so any difference between a and b comes from stopping.
        ASSERT_EQ(cram_compress_trial(b, methods, level, early[k].data(), &shownB, &bounds[k]), 0);
        EXPECT_EQ(shownA, shownB);
        EXPECT_EQ(a->method, b->method);
        EXPECT_EQ(Bytes(a->data, a->data + a->comp_size), Bytes(b->data, b->data + b->comp_size));
        for (int i = 0; i < 6; ++i) {
          if (bounds[k].bounded[i]) {
            ++stopped;
            // For a stopped method the recorded size is a lower bound, and the exact size must
            // still be obtainable from the raw bytes that were kept.
            EXPECT_LE(early[k][i], full[k][i]) << i;
            EXPECT_EQ(cram_trial_exact_size(bounds[k].raw, i, level), full[k][i]) << i;
          } else {
            EXPECT_EQ(early[k][i], full[k][i]) << i;
          }
        }
        // The raw bytes are kept exactly when some size is only a bound.
        EXPECT_EQ(bounds[k].raw != nullptr, early[k] != full[k]);
        cram_free_block(a);
        cram_free_block(b);
      }
      // Ordered pairs, a shape with itself included, stand for cycles of two trials: 8 shapes give
      // 64 cycles for each level and method set.
      for (size_t x = 0; x < data.size(); ++x)
        for (size_t y = 0; y < data.size(); ++y) {
          SCOPED_TRACE("level " + std::to_string(level) + " methods " + std::to_string(methods) + " shapes " +
                       std::to_string(x) + "," + std::to_string(y));
          const int exact[2][6] = {{full[x][0], full[x][1], full[x][2], full[x][3], full[x][4], full[x][5]},
                                   {full[y][0], full[y][1], full[y][2], full[y][3], full[y][4], full[y][5]}};
          int sizes[2][6];
          bool bounded[2][6];
          for (int i = 0; i < 6; ++i) {
            sizes[0][i] = early[x][i];
            sizes[1][i] = early[y][i];
            bounded[0][i] = bounds[x].bounded[i];
            bounded[1][i] = bounds[y].bounded[i];
          }
          cram_metrics* want = cram_new_metrics();
          cram_metrics* got = cram_new_metrics();
          want->revised_method = got->revised_method = methods;
          cram_metrics_end_cycle(want, true, exact, 2, level);
          // Exact sizes replace the bounds only when the function says that these could change the
          // outcome. Otherwise the cycle ends on the bounds, and the choice below must still agree
          // with the one from full sizes.
          if (cram_metrics_cycle_needs_exact(got, true, sizes, bounded, 2, level)) {
            ++resolved;
            for (int t = 0; t < 2; ++t)
              for (int i = 0; i < 6; ++i)
                if (bounded[t][i]) sizes[t][i] = exact[t][i];
          }
          cram_metrics_end_cycle(got, true, sizes, 2, level);
          EXPECT_EQ(got->method, want->method);
          EXPECT_EQ(got->strategy, want->strategy);
          free(want);
          free(got);
        }
      // The kept raw blocks outlive the trials and are released here, one for each shape.
      for (cram_trial_early& e : bounds) cram_free_block(e.raw);
    }
  }
  // The shapes exercise both the stops and the cycles they leave open.
  EXPECT_GT(stopped, 20);
  EXPECT_GT(resolved, 0);
}

TEST(CramCompressTest, BoundsThatCannotDecideACycle) {
  // Sizes by trial order (GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA).
  struct Case {
    const char* what;
    int level;
    int methods;
    int sizes[2][6];
    bool bounded[2][6];
    bool needsExact;
  };
  const int gz = kMethodBitGzip | kMethodBitRans0, rle = kMethodBitGzipRle | kMethodBitRans1;
  // Sizes add up over both trials. A bound of 101 + 101 against 100 + 100 has lost already, as the
  // true size can only be larger. With 101 + 50 against 300 it leads, but its true size could
  // still lose, so it has to be computed.
  const Case cases[] = {
      {"bound loses", 9, gz, {{0, 101, 100}, {0, 101, 100}}, {{false, true}, {false, true}}, false},
      {"bound wins on the total", 9, gz, {{0, 101, 100}, {0, 50, 200}}, {{false, true}, {}}, true},
      {"exact winner, bound elsewhere", 9, gz | kMethodBitGzipRle, {{300, 90, 100}, {300, 90, 100}}, {{true}, {true}},
       false},
      {"handicap lets a bound win", 5, rle, {{101, 0, 0, 100}, {101, 0, 0, 100}}, {{true}, {true}}, true},
      {"no bound", 5, gz, {{0, 99, 100}, {0, 99, 100}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cram_metrics* m = cram_new_metrics();
    m->revised_method = c.methods;
    const cram_metrics before = *m;
    EXPECT_EQ(cram_metrics_cycle_needs_exact(m, true, c.sizes, c.bounded, 2, c.level), c.needsExact);
    EXPECT_EQ(memcmp(&before, m, sizeof before), 0);  // the metrics are only read
    free(m);
  }
}

TEST(CramCompressTest, LimitedDeflateEndsOrSaysOver) {
  const Bytes data = trialShapes()[5];
  const char* in = reinterpret_cast<const char*>(data.data());
  size_t full = 0;
  char* whole = cram_deflate_buffer(in, data.size(), &full, 5, Z_FILTERED);
  ASSERT_NE(whole, nullptr);
  // From full upwards the call must succeed. One byte below it may end either way, which is why
  // the check on success is limit + 1 >= full; much smaller limits must report over.
  for (size_t limit : {full - 1, full, full + 1, full / 2, size_t{1}}) {
    SCOPED_TRACE(limit);
    size_t n = 0;
    bool over = false;
    char* out = cram_deflate_buffer(in, data.size(), &n, 5, Z_FILTERED, limit, &over);
    // A null result and the over flag have to come together, so running past the limit cannot be
    // confused with another failure.
    EXPECT_EQ(over, out == nullptr);
    if (out) {
      EXPECT_EQ(Bytes(out, out + n), Bytes(whole, whole + full));
      EXPECT_GE(limit + 1, full);
    } else {
      EXPECT_LT(limit, full);
    }
    free(out);
  }
  free(whole);
}

TEST(CramCompressTest, DecompressionMustGiveTheStatedSize) {
  Fd f;
  const Bytes data(1000, 'z');
  for (int method : {GZIP, BZIP2, LZMA, RANS0}) {
    SCOPED_TRACE(cram_method_name(method));
    cram_block* b = rawBlock(data);
    cram_metrics* m = cram_new_metrics();
    ASSERT_EQ(cram_compress_block(f.fd, b, m, 1 << method, 5), 0);
    const Bytes stored(b->data, b->data + b->comp_size);
    // One byte too few and one too many: 999 leaves output without room, and 1001 leaves the
    // promised size unfilled.
    for (int32_t claim : {999, 1001}) {
      cram_block* c = rawBlock(stored);
      c->method = method;
      // Replaces the size that rawBlock set, which was the length of the compressed bytes.
      c->uncomp_size = claim;
      EXPECT_EQ(cram_uncompress_block(c), -1) << claim;
      EXPECT_EQ(c->method, method);  // left as it was
      cram_free_block(c);
    }
    free(m);
    cram_free_block(b);
  }
}

}  // namespace
