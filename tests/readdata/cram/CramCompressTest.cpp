#include "readdata/cram/CramCompress.h"

#include <zlib.h>

#include <unistd.h>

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

cram_block* rawBlock(const Bytes& data, int id = 11) {
  cram_block* b = cram_new_block(EXTERNAL, id);
  if (!data.empty()) cram_block_append(b, data.data(), data.size());
  b->uncomp_size = b->comp_size = static_cast<int32_t>(data.size());
  return b;
}

Bytes contents(const cram_block* b) { return Bytes(b->data, b->data + b->uncomp_size); }

std::vector<Bytes> shapes() {
  std::mt19937 rng(7);
  Bytes random(20000), repeat(20000, 'A'), skewed(20000);
  for (auto& x : random) x = static_cast<unsigned char>(rng());
  for (auto& x : skewed) x = rng() % 20 ? 'I' : static_cast<unsigned char>('!' + rng() % 40);
  return {random, repeat, skewed, Bytes{'x'}, Bytes{'a', 'b', 'c'}};
}

// A writer's file object; only its level and verbosity matter here.
struct Fd {
  cram_fd* fd = nullptr;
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
      ASSERT_EQ(cram_compress_block(f.fd, b, m, 1 << method, 5), 0);
      EXPECT_NE(b->method, RAW);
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
    const bool trial = m->trial > 0 || m->next_trial == 1;
    if (trial) trialCalls.push_back(call);
    cram_block* b = rawBlock(data);
    ASSERT_EQ(cram_compress_block(f.fd, b, m, kMethodBitGzip | kMethodBitRans0 | kMethodBitRans1, 5), 0);
    cram_free_block(b);
    if (call == 2) {
      EXPECT_EQ(m->trial, 0);
    }
  }
  EXPECT_EQ(trialCalls, (std::vector<int>{1, 2, 52, 53, 54}));
  free(m);
}

TEST(CramCompressTest, GzipRleWinsTiesAndIsStoredAsGzip) {
  Fd f;
  cram_metrics* m = cram_new_metrics();
  // One repeated byte: both gzip strategies give the same bytes.
  const Bytes data(5000, 'Q');
  for (int call = 0; call < 3; ++call) {
    cram_block* b = rawBlock(data);
    ASSERT_EQ(cram_compress_block(f.fd, b, m, kMethodBitGzip | kMethodBitGzipRle, 5), 0);
    EXPECT_EQ(b->method, GZIP);
    ASSERT_EQ(cram_uncompress_block(b), 0);
    EXPECT_EQ(contents(b), data);
    cram_free_block(b);
  }
  EXPECT_EQ(m->method, GZIP);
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
  for (int call = 0; call < 400 && cycles < 6; ++call) {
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
  EXPECT_EQ(b->method, RANS0);
  EXPECT_EQ(b->data[0], 0);  // fewer than 4 bytes: an order-0 stream
  EXPECT_EQ(err, "Compressed block ID 12 from 3 to " + std::to_string(b->comp_size) + " by method RANS1\n");
  free(m);
  cram_free_block(b);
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
    for (int32_t claim : {999, 1001}) {
      cram_block* c = rawBlock(stored);
      c->method = method;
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
