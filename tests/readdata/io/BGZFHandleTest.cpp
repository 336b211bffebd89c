#include "readdata/io/BGZFHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/coop.h"
#include "readdata/io/BgzfFormat.h"
#include "readdata/io/POSIXIOHandle.h"
#include "support/TestUtil.h"

namespace {

// Text that compresses like real data: numbered lines of pseudo-random words.
std::string sampleText(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  static const char* words[] = {"chr1", "ACGT", "PASS", "DP=12", "GT:AD", "0/1", "rs123", "TTAGGG", "\t", "."};
  std::string s;
  s.reserve(n + 64);
  size_t line = 0;
  while (s.size() < n) {
    s += std::to_string(line++);
    for (int i = 0; i < 8; ++i) {
      s += '\t';
      s += words[rng() % 10];
    }
    s += '\n';
  }
  s.resize(n);
  return s;
}

using BlockInfo = testutil::BgzfBlock;
using testutil::bgzfBlocks;

std::unique_ptr<BGZFHandle> openReader(const std::string& path) {
  std::unique_ptr<BGZFHandle> h(new BGZFHandle());
  EXPECT_EQ(h->openPath(path.c_str(), "r"), 0);
  return h;
}

std::string readAll(IOHandle& h) {
  std::string out;
  char buf[7000];
  for (;;) {
    int64_t n = h.read(buf, sizeof(buf));
    EXPECT_GE(n, 0) << h.strerror();
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

// A reader that reads blocks ahead on pool (null: a plain reader).
std::unique_ptr<BGZFHandle> openReaderOn(const std::string& path, thread_coop* pool, size_t slots = 0) {
  std::unique_ptr<BGZFHandle> h = openReader(path);
  if (pool) {
    EXPECT_EQ(h->setThreadCoop(pool, nullptr, nullptr, slots), 0);
  }
  return h;
}

// Reads to the end or the first failure: the bytes, then the last return
// value and the error text.
std::string readToEnd(IOHandle& h) {
  std::string got;
  char buf[1000];
  int64_t rc;
  while ((rc = h.read(buf, sizeof(buf))) > 0) got.append(buf, (size_t)rc);
  return got + "|" + std::to_string(rc) + "|" + (rc < 0 ? h.strerror() : "");
}

void writeBgzf(const std::string& path, const std::string& data, const char* mode = "w") {
  BGZFHandle h;
  ASSERT_EQ(h.openPath(path.c_str(), mode), 0);
  ASSERT_EQ(h.write(data.data(), data.size()), (int64_t)data.size());
  ASSERT_EQ(h.close(), 0);
}

TEST(BGZFHandleTest, RoundTripAndPeerTools) {
  testutil::TempDir dir;
  std::string data = sampleText(1000000);
  std::string path = dir.file("a.gz");
  writeBgzf(path, data);
  auto r = openReader(path);
  EXPECT_TRUE(readAll(*r) == data);
  EXPECT_EQ(r->checkEOF(), 1);
  EXPECT_EQ(r->close(), 0);
  EXPECT_EQ(testutil::runShell("bgzip -t " + path).status, 0);
  auto out = testutil::run({"bgzip", "-dc", path});
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(out.out == data);
  // Every block but the last two holds exactly 0xff00 bytes; the file ends
  // with the end-of-file block.
  std::vector<BlockInfo> blocks = bgzfBlocks(testutil::readFile(path));
  ASSERT_GE(blocks.size(), 3u);
  for (size_t i = 0; i + 2 < blocks.size(); ++i) EXPECT_EQ(blocks[i].isize, 0xff00u);
  EXPECT_EQ(blocks.back().size, 28);
}

// The last byte of the data is read from the end: the block before the
// end-of-file block, past empty ones, of any size a block may have, stored
// or compressed; a stream of no data has none. Reading goes on where it was.
TEST(BGZFHandleTest, LastDataByteIsReadFromTheEnd) {
  testutil::TempDir dir;
  auto block = [](const std::string& data) {
    std::string out(0x10000, '\0');
    const int n = bgzf_compress_block(reinterpret_cast<unsigned char*>(&out[0]),
                                      reinterpret_cast<const unsigned char*>(data.data()), int(data.size()), -1);
    EXPECT_GT(n, 0);
    out.resize(size_t(std::max(n, 0)));
    return out;
  };
  const std::string eof(reinterpret_cast<const char*>(bgzf::kEof), bgzf::kEofSize);
  const std::string full = sampleText(0xff00, 7) + "Z";  // a whole block of words that does not compress away
  struct Case {
    const char* name;
    std::string bytes;
    int last;
  } cases[] = {
      {"whole line", block("a\tb\n") + eof, '\n'},
      {"cut inside a line", block("a\n") + block("b\tc") + eof, 'c'},
      {"empty blocks before the end", block("x\ny") + block("") + block("") + eof, 'y'},
      {"no end-of-file block", block("x\ny") + block("z\n"), '\n'},
      {"stored block", block("x\n") + BGZFHandle::storedBlock("q", 1) + eof, 'q'},
      {"largest blocks", block(full.substr(0, 0xff00)) + BGZFHandle::storedBlock(full.data() + 1, 0xff00) + eof, 'Z'},
      {"no data", eof, -1},
      {"empty blocks only", block("") + eof, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("last.gz");
    testutil::writeFile(path, c.bytes);
    auto r = openReader(path);
    char first = 0;
    ASSERT_EQ(r->read(&first, 1), c.last < 0 ? 0 : 1);
    EXPECT_EQ(r->lastDataByte(), c.last);
    // The stream reads on from where it was.
    const std::string rest = readAll(*r);
    if (c.last >= 0) {
      EXPECT_EQ(static_cast<unsigned char>(rest.empty() ? first : rest.back()), c.last);
    }
  }
}

TEST(BGZFHandleTest, BlockBoundariesOfWrites) {
  testutil::TempDir dir;
  std::string path = dir.file("b.gz");
  BGZFHandle w;
  ASSERT_EQ(w.openPath(path.c_str(), "w"), 0);
  std::string data = sampleText(0xff00 + 1);
  ASSERT_EQ(w.write(data.data(), 0xff00), 0xff00);
  EXPECT_EQ(w.blocksWritten(), 1);  // a full block goes out at once
  EXPECT_EQ(w.pendingOffset(), -(1 << 16));
  ASSERT_EQ(w.write(data.data() + 0xff00, 1), 1);
  EXPECT_EQ(w.blocksWritten(), 1);
  EXPECT_EQ(w.reserve(10), 0);
  EXPECT_EQ(w.blocksWritten(), 1);
  EXPECT_EQ(w.reserve(0xff00), 0);  // 1 + 0xff00 does not fit: flushed
  EXPECT_EQ(w.blocksWritten(), 2);
  EXPECT_EQ(w.seek(0, SEEK_SET), -1);
  EXPECT_STREQ(w.strerror(), "usage error");
  EXPECT_EQ(w.close(), 0);
  auto r = openReader(path);
  EXPECT_TRUE(readAll(*r) == data);

  // An empty stream is the end-of-file block alone.
  std::string empty = dir.file("e.gz");
  writeBgzf(empty, "");
  std::string bytes = testutil::readFile(empty);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(bgzf::kEof), bgzf::kEofSize));
}

// A block stored uncompressed stands alone between the blocks around it,
// and one of another text of the same length takes its place in the file:
// the stream then reads the new text, for this reader and the peer's.
TEST(BGZFHandleTest, StoredBlockIsReplacedInPlace) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.gz");
  const std::string before = sampleText(70000, 2), after = sampleText(500, 3);
  const std::string dots = "##count=......\n", count = "##count=000042\n";
  BGZFHandle w;
  ASSERT_EQ(w.openPath(path.c_str(), "w"), 0);
  ASSERT_EQ(w.write(before.data(), before.size()), int64_t(before.size()));
  const int64_t at = w.writeStoredBlock(dots.data(), dots.size());
  ASSERT_GT(at, 0);
  EXPECT_EQ(w.tell(), (at + int64_t(BGZFHandle::storedBlock(dots.data(), dots.size()).size())) << 16);
  ASSERT_EQ(w.write(after.data(), after.size()), int64_t(after.size()));
  ASSERT_EQ(w.close(), 0);
  EXPECT_TRUE(readAll(*openReader(path)) == before + dots + after);
  const std::string block = BGZFHandle::storedBlock(count.data(), count.size());
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, block.data(), block.size(), at), ssize_t(block.size()));
  close(fd);
  EXPECT_TRUE(readAll(*openReader(path)) == before + count + after);
  EXPECT_EQ(testutil::runShell("bgzip -t " + path).status, 0);
  EXPECT_TRUE(testutil::run({"bgzip", "-dc", path}).out == before + count + after);
}

// Lines formatted in the block's free room and written from there give the
// bytes and offsets of lines written by copy: on the writer's thread and on
// a pool, with lines that fill a block exactly and ones that do not fit
// (room() is null, they are copied and split).
TEST(BGZFHandleTest, LinesPutInPlaceAreTheBytesOfCopiedOnes) {
  testutil::TempDir dir;
  const std::string data = sampleText(3 * 0xff00 + 500, 9);
  std::vector<size_t> lengths;
  for (size_t pos = 0, k = 0; pos < data.size(); ++k) {
    // The first block ends with a line filling it exactly.
    size_t n = k % 5 == 4 ? 4000 : 37 + k % 90;
    if (pos < 0xff00 && pos + n > 0xff00) n = 0xff00 - pos;
    n = std::min(n, data.size() - pos);
    lengths.push_back(n);
    pos += n;
  }
  auto writeLines = [&](const std::string& path, thread_coop* pool, bool inPlace) {
    BGZFHandle w;
    ASSERT_EQ(w.openPath(path.c_str(), "w"), 0);
    if (pool) {
      ASSERT_EQ(w.setThreadCoop(pool), 0);
    }
    size_t pos = 0, placed = 0;
    for (size_t n : lengths) {
      char* room = inPlace ? w.room(n) : nullptr;
      if (room) {
        std::memcpy(room, data.data() + pos, n);
        ++placed;
      }
      ASSERT_EQ(w.write(room ? room : data.data() + pos, n), static_cast<int64_t>(n));
      if (!pool) {
        ASSERT_EQ(w.tell(), w.seek(0, SEEK_CUR));
      }
      pos += n;
    }
    EXPECT_TRUE(!inPlace || (placed > lengths.size() / 2 && placed < lengths.size()));
    ASSERT_EQ(w.close(), 0);
  };
  const std::string copied = dir.file("copied.gz");
  writeLines(copied, nullptr, false);
  const std::string expected = testutil::readFile(copied);
  thread_coop pool;
  pool.start(3);
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    const std::string path = dir.file(parallel ? "p.gz" : "s.gz");
    writeLines(path, parallel ? &pool : nullptr, true);
    EXPECT_TRUE(testutil::readFile(path) == expected);
  }
  pool.leave();
  pool.join();
  auto r = openReader(copied);
  EXPECT_TRUE(readAll(*r) == data);
}

TEST(BGZFHandleTest, CompressionLevelsFromModes) {
  struct Case {
    const char* mode;
    int level;
  } cases[] = {{"w", -1}, {"wb9", 9}, {"w0", 0}, {"wu", 0}, {"w12", -1}, {"wb1", 1}};
  testutil::TempDir dir;
  std::string data = sampleText(200000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string path = dir.file(std::string("lvl") + c.mode + ".gz");
    BGZFHandle w;
    ASSERT_EQ(w.openPath(path.c_str(), c.mode), 0);
    EXPECT_EQ(w.level(), c.level);
    ASSERT_EQ(w.write(data.data(), data.size()), (int64_t)data.size());
    ASSERT_EQ(w.close(), 0);
    auto r = openReader(path);
    EXPECT_TRUE(readAll(*r) == data);
    int64_t size = testutil::readFile(path).size();
    if (c.level == 0)
      EXPECT_GT(size, (int64_t)data.size());
    else
      EXPECT_LT(size, (int64_t)data.size() / 2);
  }
  EXPECT_EQ(parseCompressionLevel("r"), -1);
  EXPECT_EQ(parseCompressionLevel("w12"), 12);
  EXPECT_EQ(parseCompressionLevel("wu9"), 0);
}

struct CallbackLog {
  std::vector<std::pair<int64_t, int64_t>> calls;
  static void record(void* ctx, int64_t seq, int64_t offset) {
    static_cast<CallbackLog*>(ctx)->calls.emplace_back(seq, offset);
  }
};

// The same bytes as with no pool, whoever compresses the blocks: free pool
// threads; pool threads all busy with other work until the writer has
// closed, so the writer compresses every block itself and the queued tasks
// run only afterwards, when their slots were reused or are gone; and pool
// threads busy for the first blocks only.
TEST(BGZFHandleTest, ParallelCompressionKeepsOrderAndReportsOffsets) {
  testutil::TempDir dir;
  std::string data = sampleText(100 * 0xff00 + 123, 5);
  auto writeAll = [&data](BGZFHandle& w) {
    // Uneven writes.
    size_t pos = 0, step = 1000;
    while (pos < data.size()) {
      size_t n = std::min(step, data.size() - pos);
      ASSERT_EQ(w.write(data.data() + pos, n), (int64_t)n);
      pos += n;
      step = step * 7 % 50000 + 1;
    }
  };
  const std::string syncPath = dir.file("s.gz");
  {
    BGZFHandle w;
    ASSERT_EQ(w.openPath(syncPath.c_str(), "w"), 0);
    writeAll(w);
    ASSERT_EQ(w.close(), 0);
  }
  const std::string expected = testutil::readFile(syncPath);

  struct Case {
    const char* name;
    int threads;
    int busyUntilBlock;  // pool threads held until this many blocks are written; -1: until closed
  };
  for (const Case& c : {Case{"free threads", 8, 0}, Case{"busy threads", 2, -1}, Case{"busy at first", 3, 20}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".gz");
    thread_coop pool;
    pool.start(c.threads);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> holders;
    if (c.busyUntilBlock != 0)
      for (int i = 0; i < c.threads; ++i) holders.push_back(pool.submit([released] { released.wait(); }));
    CallbackLog log;
    {
      BGZFHandle w;
      ASSERT_EQ(w.openPath(path.c_str(), "w"), 0);
      ASSERT_EQ(w.setThreadCoop(&pool, &CallbackLog::record, &log), 0);
      EXPECT_EQ(w.pendingOffset(), 0);
      if (c.busyUntilBlock > 0) {
        ASSERT_EQ(w.write(data.data(), size_t(c.busyUntilBlock) * 0xff00), int64_t(c.busyUntilBlock) * 0xff00);
        release.set_value();
        size_t pos = size_t(c.busyUntilBlock) * 0xff00;
        ASSERT_EQ(w.write(data.data() + pos, data.size() - pos), int64_t(data.size() - pos));
      } else {
        writeAll(w);
      }
      EXPECT_EQ(w.close(), 0);
    }
    if (c.busyUntilBlock < 0) release.set_value();
    for (auto& h : holders) h.get();
    pool.leave();
    pool.join();
    std::string bytes = testutil::readFile(path);
    EXPECT_TRUE(bytes == expected);
    std::vector<BlockInfo> blocks = bgzfBlocks(bytes);
    ASSERT_EQ(blocks.size(), 102u);  // 101 data blocks + end-of-file block
    ASSERT_EQ(log.calls.size(), 101u);
    for (size_t i = 0; i < log.calls.size(); ++i) {
      EXPECT_EQ(log.calls[i].first, (int64_t)i);
      EXPECT_EQ(log.calls[i].second, blocks[i].offset);
    }
  }
  EXPECT_EQ(testutil::runShell("bgzip -t " + syncPath).status, 0);
  auto out = testutil::run({"bgzip", "-dc", syncPath});
  EXPECT_TRUE(out.out == data);
}

TEST(BGZFHandleTest, ParallelWriterResolvesPendingOffsets) {
  testutil::TempDir dir;
  std::string path = dir.file("v.gz");
  thread_coop pool;
  pool.start(4);
  CallbackLog log;
  std::vector<int64_t> pending;
  std::vector<std::string> records;
  {
    BGZFHandle w;
    ASSERT_EQ(w.openPath(path.c_str(), "w"), 0);
    ASSERT_EQ(w.setThreadCoop(&pool, &CallbackLog::record, &log), 0);
    std::string text = sampleText(400000, 9);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t n = std::min<size_t>(3000 + pos % 17, text.size() - pos);
      ASSERT_EQ(w.reserve(n), 0);
      pending.push_back(w.pendingOffset());
      records.push_back(text.substr(pos, n));
      ASSERT_EQ(w.write(text.data() + pos, n), (int64_t)n);
      pos += n;
    }
    ASSERT_EQ(w.close(), 0);
  }
  pool.leave();
  pool.join();
  auto r = openReader(path);
  for (size_t i = 0; i < pending.size(); i += 13) {
    int64_t p = -pending[i];
    int64_t seq = p >> 16;
    ASSERT_LT(seq, (int64_t)log.calls.size());
    int64_t voff = (log.calls[(size_t)seq].second << 16) | (p & 0xffff);
    ASSERT_EQ(r->seek(voff, SEEK_SET), 0);
    std::string got(records[i].size(), '\0');
    ASSERT_EQ(r->read(&got[0], got.size()), (int64_t)got.size()) << r->strerror() << " i " << i << " p " << p << " seq " << seq << " calls " << log.calls.size();
    EXPECT_EQ(got, records[i]) << i;
  }
}

TEST(BGZFHandleTest, ReadsBgzipFilesAndSeeksByItsIndex) {
  testutil::TempDir dir;
  std::string plain = dir.file("t.txt");
  std::string data = sampleText(700000, 3);
  testutil::writeFile(plain, data);
  ASSERT_EQ(testutil::runShell("bgzip -i -c " + plain + " > " + plain + ".gz && bgzip -r " + plain + ".gz").status,
            0);
  std::string gzi = testutil::readFile(plain + ".gz.gzi");
  // .gzi: count, then (compressed offset, uncompressed offset) pairs for every
  // block after the first.
  const unsigned char* g = reinterpret_cast<const unsigned char*>(gzi.data());
  auto u64 = [&](size_t i) { return (uint64_t)bgzf::le32(g + i) | ((uint64_t)bgzf::le32(g + i + 4) << 32); };
  uint64_t count = u64(0);
  ASSERT_GT(count, 5u);
  std::vector<std::pair<int64_t, int64_t>> index = {{0, 0}};
  for (uint64_t i = 0; i < count; ++i) index.emplace_back((int64_t)u64(8 + 16 * i), (int64_t)u64(16 + 16 * i));
  auto r = openReader(plain + ".gz");
  EXPECT_TRUE(readAll(*r) == data);
  for (size_t i = index.size(); i-- > 0;) {
    for (int within : {0, 1, 5000}) {
      int64_t upos = index[i].second + within;
      if (upos >= (int64_t)data.size()) continue;
      ASSERT_EQ(r->seek((index[i].first << 16) | within, SEEK_SET), 0);
      char buf[100];
      int64_t n = r->read(buf, sizeof(buf));
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, (size_t)n), data.substr((size_t)upos, (size_t)n)) << i << " " << within;
    }
  }
  // Reading exactly the first block ends at the second block's address.
  auto r2 = openReader(plain + ".gz");
  std::string first(index[1].second, '\0');
  ASSERT_EQ(r2->read(&first[0], first.size()), (int64_t)first.size());
  EXPECT_EQ(r2->seek(0, SEEK_CUR), index[1].first << 16);
  EXPECT_EQ(r2->seek(0, SEEK_END), -1);
  EXPECT_EQ(r2->seek(0, SEEK_CUR), index[1].first << 16);
}

TEST(BGZFHandleTest, ReadUntilAcrossBlocksAndConcatenatedStreams) {
  testutil::TempDir dir;
  std::string a = sampleText(150000, 1), b = sampleText(90000, 2);
  writeBgzf(dir.file("a.gz"), a);
  writeBgzf(dir.file("b.gz"), b);
  ASSERT_EQ(testutil::runShell("cat " + dir.file("a.gz") + " " + dir.file("b.gz") + " > " + dir.file("ab.gz")).status,
            0);
  auto r = openReader(dir.file("ab.gz"));
  std::string all, line(200000, '\0');
  size_t lines = 0;
  for (;;) {
    int64_t n = r->read_until(&line[0], line.size(), '\n');
    ASSERT_GE(n, 0);
    if (n == 0) break;
    all.append(line.data(), (size_t)n);
    ++lines;
  }
  EXPECT_TRUE(all == a + b);
  EXPECT_GT(lines, 1000u);
}

TEST(BGZFHandleTest, RejectsPlainGzipAndText) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("t.txt"), sampleText(5000));
  ASSERT_EQ(testutil::runShell("gzip -c " + dir.file("t.txt") + " > " + dir.file("plain.gz")).status, 0);
  for (const char* name : {"plain.gz", "t.txt"}) {
    SCOPED_TRACE(name);
    auto r = openReader(dir.file(name));
    char buf[10];
    EXPECT_EQ(r->read(buf, sizeof(buf)), -1);
    EXPECT_STREQ(r->strerror(), "corrupted or invalid header");
  }
}

TEST(BGZFHandleTest, TruncationAtAnyByteIsAnError) {
  testutil::TempDir dir;
  std::string data = sampleText(150000, 4);
  std::string path = dir.file("full.gz");
  writeBgzf(path, data);
  std::string bytes = testutil::readFile(path);
  std::vector<BlockInfo> blocks = bgzfBlocks(bytes);
  std::vector<int64_t> boundaries;
  for (const BlockInfo& b : blocks) boundaries.push_back(b.offset);
  std::string cut = dir.file("cut.gz");
  thread_coop pool;
  pool.start(2);
  // Every byte of the first header, a spread of cuts through the data, and
  // every byte around the later block boundaries.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < 40; ++i) cuts.push_back(i);
  for (size_t i = 40; i < bytes.size(); i += 997) cuts.push_back(i);
  for (size_t k = 1; k < boundaries.size(); ++k)
    for (int d = -20; d <= 20; ++d) cuts.push_back((size_t)(boundaries[k] + d));
  for (size_t n : cuts) {
    if (n == 0 || n >= bytes.size()) continue;
    bool atBoundary = std::find(boundaries.begin(), boundaries.end(), (int64_t)n) != boundaries.end();
    testutil::writeFile(cut, bytes.substr(0, n));
    auto r = openReader(cut);
    std::string got;
    char buf[4096];
    int64_t rc;
    while ((rc = r->read(buf, sizeof(buf))) > 0) got.append(buf, (size_t)rc);
    // Reading ahead meets the cut before the reader does, and keeps it for
    // the point where the reader gets there.
    EXPECT_EQ(readToEnd(*openReaderOn(cut, &pool)), readToEnd(*openReader(cut))) << n;
    if (atBoundary) {
      // A cut between blocks is indistinguishable from a stream without its
      // end-of-file block: it reads cleanly, and checkEOF says it is missing.
      EXPECT_EQ(rc, 0) << n;
      EXPECT_EQ(r->checkEOF(), 0);
      EXPECT_TRUE(got == data.substr(0, got.size()));
    } else {
      ASSERT_EQ(rc, -1) << "cut at " << n;
      EXPECT_STREQ(r->strerror(), "truncated file") << n;
    }
  }
  pool.leave();
  pool.join();
}

TEST(BGZFHandleTest, CorruptBlocksAreReported) {
  testutil::TempDir dir;
  std::string data = sampleText(5 * 0xff00, 6);
  writeBgzf(dir.file("ok.gz"), data);
  std::string bytes = testutil::readFile(dir.file("ok.gz"));
  std::vector<BlockInfo> blocks = bgzfBlocks(bytes);
  struct Case {
    const char* name;
    int block;
    int at;  // byte flipped: from the block's start, or when negative from its end
    const char* text;
  } cases[] = {
      {"crc", 1, -8, "block checksum mismatch"},         {"isize", 1, -3, "zlib error"},
      {"magic", 1, 0, "corrupted or invalid header"},    {"block size", 1, 16, "zlib error"},
      {"crc of a later block", 3, -7, "block checksum mismatch"},
  };
  thread_coop pool;
  pool.start(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockInfo& b = blocks[(size_t)c.block];
    size_t at = (size_t)(b.offset + (c.at < 0 ? b.size + c.at : c.at));
    std::string bad = bytes;
    bad[at] = (char)(bad[at] ^ 0x5a);
    testutil::writeFile(dir.file("bad.gz"), bad);
    const std::string outcome = readToEnd(*openReader(dir.file("bad.gz")));
    // Bytes of the intact blocks before the bad one (up to the read that
    // reached it), nothing past them.
    const size_t cut = outcome.find('|');
    EXPECT_LE(cut, (size_t)c.block * 0xff00);
    EXPECT_TRUE(outcome.substr(0, cut) == data.substr(0, cut));
    EXPECT_EQ(outcome.substr(cut), std::string("|-1|") + c.text);
    EXPECT_TRUE(readToEnd(*openReaderOn(dir.file("bad.gz"), &pool)) == outcome);
  }
  pool.leave();
  pool.join();
}

// A reading session of seeks and reads written down as text: what each call
// returned, the bytes it gave and the position after it. Seeks go to blocks
// read ahead, back to earlier ones, within the current one and anywhere.
std::string readingTranscript(BGZFHandle& r, const std::vector<BlockInfo>& blocks, unsigned seed) {
  std::mt19937 rng(seed);
  std::string log;
  std::vector<char> buf(3 * 0xff00);
  for (int step = 0; step < 400; ++step) {
    const unsigned op = rng() % 10;
    if (op < 3) {
      const int64_t here = r.seek(0, SEEK_CUR) >> 16;
      size_t cur = 0;
      while (cur + 1 < blocks.size() && blocks[cur + 1].offset <= here) ++cur;
      size_t target = cur;
      switch (rng() % 4) {
        case 0: target = cur + 1 + rng() % 4; break;
        case 1: target = cur - std::min<size_t>(cur, rng() % 3); break;
        case 2: target = rng() % blocks.size(); break;
        default: break;
      }
      target = std::min(target, blocks.size() - 1);
      const int within = blocks[target].isize ? (int)(rng() % blocks[target].isize) : 0;
      const int64_t offset = (blocks[target].offset << 16) | within;
      log += "seek " + std::to_string(offset) + " " + std::to_string(r.seek(offset, SEEK_SET));
    } else {
      const size_t sizes[] = {1 + rng() % 100, 1 + rng() % 5000, 1 + rng() % buf.size()};
      const size_t n = sizes[rng() % 3];
      const int64_t got = op == 9 ? r.read_until(buf.data(), n, '\n') : r.read(buf.data(), n);
      log += "read " + std::to_string(n) + " " + std::to_string(got) + " ";
      if (got > 0) log.append(buf.data(), (size_t)got);
    }
    log += " at " + std::to_string(r.seek(0, SEEK_CUR)) + "\n";
  }
  return log;
}

TEST(BGZFHandleTest, ReadingAheadOnAPoolGivesTheBytesAndOffsetsOfPlainReading) {
  testutil::TempDir dir;
  const std::string path = dir.file("a.gz");
  {
    // Blocks of uneven sizes, some tiny.
    BGZFHandle w;
    ASSERT_EQ(w.openPath(path.c_str(), "w"), 0);
    std::string data = sampleText(40 * 0xff00, 41);
    size_t pos = 0;
    for (unsigned i = 0; pos < data.size(); ++i) {
      const size_t n = std::min(data.size() - pos, (size_t)(i % 5 == 0 ? 1 + i : 0xff00 - 37 * i));
      ASSERT_EQ(w.write(data.data() + pos, n), (int64_t)n);
      ASSERT_EQ(w.flush(), 0);
      pos += n;
    }
    ASSERT_EQ(w.close(), 0);
  }
  const std::vector<BlockInfo> blocks = bgzfBlocks(testutil::readFile(path));
  std::vector<std::string> expected;
  for (unsigned seed = 1; seed <= 4; ++seed) expected.push_back(readingTranscript(*openReader(path), blocks, seed));
  // A reader that keeps a block aside gives the same.
  auto cached = [&path](thread_coop* pool) {
    std::unique_ptr<BGZFHandle> r = openReaderOn(path, pool);
    r->setCache(true);
    return r;
  };
  for (unsigned seed = 1; seed <= 4; ++seed)
    EXPECT_TRUE(readingTranscript(*cached(nullptr), blocks, seed) == expected[seed - 1]) << "seed " << seed;

  struct Case {
    const char* name;
    int threads;
    size_t slots;
    bool busy;  // every pool thread held until the reading is done
  } cases[] = {{"free threads", 4, 0, false}, {"one slot", 2, 1, false}, {"many slots", 3, 16, false},
               {"pool threads all busy", 2, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_coop pool;
    pool.start(c.threads);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> holders;
    std::atomic<int> holding{0};
    if (c.busy) {
      for (int i = 0; i < c.threads; ++i)
        holders.push_back(pool.submit([released, &holding] {
          ++holding;
          released.wait();
        }));
      while (holding < c.threads) std::this_thread::yield();
    }
    for (unsigned seed = 1; seed <= 4; ++seed) {
      auto r = openReaderOn(path, &pool, c.slots);
      EXPECT_TRUE(readingTranscript(*r, blocks, seed) == expected[seed - 1]) << "seed " << seed;
      EXPECT_TRUE(readingTranscript(*cached(&pool), blocks, seed) == expected[seed - 1]) << "seed " << seed;
      if (c.busy) {
        EXPECT_EQ(r->stats().inflatedOnPool, 0u);
      }
    }
    if (c.busy) {
      // The reader inflated every block itself; once free, the pool inflates.
      release.set_value();
      for (auto& h : holders) h.get();
    }
    // Reading straight through, slowly enough for the pool threads to keep
    // ahead: blocks come inflated from the pool, with the same bytes.
    uint64_t onPool = 0;
    for (int attempt = 0; attempt < 50 && onPool == 0; ++attempt) {
      auto r = openReaderOn(path, &pool, c.slots);
      std::string got;
      char buf[0x4000];
      int64_t n;
      while ((n = r->read(buf, sizeof(buf))) > 0) {
        got.append(buf, (size_t)n);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      EXPECT_EQ(n, 0);
      EXPECT_TRUE(got == readAll(*openReader(path)));
      onPool = r->stats().inflatedOnPool;
    }
    EXPECT_GT(onPool, 0u);
    pool.leave();
    pool.join();
  }

  // A pool of one thread (the reader's own) reads nothing ahead; switching
  // off mid-stream goes on from the reader's place.
  thread_coop single;
  single.start(1);
  auto r = openReaderOn(path, &single);
  char buf[0x8000];
  ASSERT_EQ(r->read(buf, sizeof(buf)), (int64_t)sizeof(buf));
  EXPECT_EQ(r->stats().inflatedOnPool, 0u);
  single.leave();
  single.join();
  thread_coop pool;
  pool.start(2);
  auto switching = openReaderOn(path, &pool);
  std::string got(buf, (size_t)switching->read(buf, 5000));
  ASSERT_EQ(switching->setThreadCoop(nullptr), 0);
  got += readAll(*switching);
  EXPECT_TRUE(got == readAll(*openReader(path)));
  pool.leave();
  pool.join();
}

TEST(BGZFHandleTest, CopyAndAppendShardFiles) {
  testutil::TempDir dir;
  std::vector<std::string> shards = {sampleText(200000, 11), sampleText(1000, 12), sampleText(131000, 13)};
  for (size_t i = 0; i < shards.size(); ++i) writeBgzf(dir.file("s" + std::to_string(i) + ".gz"), shards[i]);
  std::string out = dir.file("out.gz");
  BlockMap map;
  std::string expect;
  {
    BGZFHandle w;
    ASSERT_EQ(w.openPath(out.c_str(), "w"), 0);
    const char* head = "header line\n";
    w.write(head, strlen(head));
    expect += head;
    // Shard 0 whole via copy up to its end-of-file block.
    std::string p0 = dir.file("s0.gz");
    auto r0 = openReader(p0);
    int64_t eofAt = (int64_t)(testutil::readFile(p0).size() - 28) << 16;
    EXPECT_EQ(w.copy(r0.get(), 0, eofAt, &map), 0);
    expect += shards[0];
    // Shard 1 from the middle of its only block to a point inside it.
    auto r1 = openReader(dir.file("s1.gz"));
    EXPECT_EQ(w.copy(r1.get(), 100, 900, nullptr), 0);
    expect += shards[1].substr(100, 800);
    // Shard 2 from a mid-block offset to its end through appendTo.
    auto r2 = openReader(dir.file("s2.gz"));
    ASSERT_EQ(r2->seek(5000, SEEK_SET), 0);
    EXPECT_EQ(r2->appendTo(&w), 0);
    expect += shards[2].substr(5000);
    // A plain handle is no BGZF source.
    auto plain = openIOHandle(p0.c_str(), "r");
    EXPECT_EQ(w.copy(plain.get(), 0, 10, nullptr), IOHandle::kCopyIncompatible);
    ASSERT_EQ(w.close(), 0);
  }
  EXPECT_EQ(testutil::runShell("bgzip -t " + out).status, 0);
  auto r = openReader(out);
  EXPECT_TRUE(readAll(*r) == expect);
  // The map names where shard 0 starts in the output: its blocks follow the
  // header's block unchanged, so a virtual offset inside shard 0 translates.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, 0);
  std::vector<BlockInfo> s0 = bgzfBlocks(testutil::readFile(dir.file("s0.gz")));
  int64_t old = (s0[2].offset << 16) | 77;
  auto it = --map.upper_bound(old);
  int64_t translated = it->second + (old - it->first);
  ASSERT_EQ(r->seek(translated, SEEK_SET), 0);
  char buf[50];
  ASSERT_EQ(r->read(buf, 50), 50);
  EXPECT_EQ(std::string(buf, 50), shards[0].substr(2 * 0xff00 + 77, 50));
}

TEST(BGZFHandleTest, CacheKeepsFurthestBlockLeftBehind) {
  testutil::TempDir dir;
  std::string data = sampleText(5 * 0xff00, 21);
  writeBgzf(dir.file("c.gz"), data);
  std::vector<BlockInfo> b = bgzfBlocks(testutil::readFile(dir.file("c.gz")));
  auto r = openReader(dir.file("c.gz"));
  r->setCache(true);
  auto at = [&](int i) { return b[(size_t)i].offset << 16; };
  std::vector<char> big(3 * 0xff00);
  char* buf = big.data();
  // Read blocks A=1, B=2, C=3 in order, jump back to A, then to C.
  ASSERT_EQ(r->seek(at(1), SEEK_SET), 0);
  ASSERT_EQ(r->read(buf, 3 * 0xff00), 3 * 0xff00);
  ASSERT_EQ(r->seek(at(1), SEEK_SET), 0);
  ASSERT_EQ(r->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0xff00, 10));
  ASSERT_EQ(r->seek(at(3) | 7, SEEK_SET), 0);
  ASSERT_EQ(r->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(3 * 0xff00 + 7, 10));
  // A was read again from the file, C came from the cache.
  const BGZFHandle::Stats& st = r->stats();
  EXPECT_EQ(st.blocksCached, 3u);
  EXPECT_EQ(st.seeks, 3u);
  EXPECT_EQ(st.cacheHits, 1u);
  EXPECT_EQ(st.blocksRead, 4u);

  // The block at file offset 0 never enters an empty cache.
  auto r0 = openReader(dir.file("c.gz"));
  r0->setCache(true);
  ASSERT_EQ(r0->read(buf, 2 * 0xff00), 2 * 0xff00);
  EXPECT_EQ(r0->stats().blocksCached, 1u);
}

// A reader of records that looks at the record after the one it stopped at
// and goes back to it (as a region reader checks the order) steps back into
// the block before at every block's end: each block is inflated once, and
// the blocks read ahead on a pool stay.
TEST(BGZFHandleTest, SteppingBackIntoTheBlockJustLeftInflatesNothingAgain) {
  testutil::TempDir dir;
  const std::string data = sampleText(6 * 0xff00, 23);
  writeBgzf(dir.file("s.gz"), data);
  const std::vector<BlockInfo> blocks = bgzfBlocks(testutil::readFile(dir.file("s.gz")));
  ASSERT_EQ(blocks.size(), 7u);  // and the end-of-file block
  struct Case {
    const char* name;
    size_t record;  // bytes; both divide the length read
    bool pool;
  } cases[] = {
      {"records across block ends", 300, false},
      {"records that end where blocks end", 255, false},  // 0xff00 = 256 * 255
      {"records across block ends, read ahead", 300, true},
      {"records that end where blocks end, read ahead", 255, true},
  };
  thread_coop pool;
  pool.start(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BGZFHandle> r = openReaderOn(dir.file("s.gz"), c.pool ? &pool : nullptr);
    r->setCache(true);
    // From the second block: the first never enters the cache.
    ASSERT_EQ(r->seek(blocks[1].offset << 16, SEEK_SET), 0);
    std::vector<char> buf(c.record);
    std::string got;
    while (got.size() < data.size() - 0xff00) {
      ASSERT_EQ(r->read(buf.data(), c.record), (int64_t)c.record);
      got.append(buf.data(), c.record);
      const int64_t after = r->seek(0, SEEK_CUR);
      if (got.size() == data.size() - 0xff00) break;
      ASSERT_EQ(r->read(buf.data(), c.record), (int64_t)c.record);
      ASSERT_EQ(r->seek(after, SEEK_SET), 0);
    }
    EXPECT_TRUE(got == data.substr(0xff00));
    EXPECT_EQ(r->stats().blocksRead, 5u);
  }
  pool.leave();
  pool.join();
}

TEST(BGZFHandleTest, SwitchingCompressionModesMidStream) {
  testutil::TempDir dir;
  std::string path = dir.file("m.gz");
  std::string data = sampleText(20 * 0xff00 + 999, 31);
  thread_coop pool;
  pool.start(3);
  {
    BGZFHandle w;
    ASSERT_EQ(w.openPath(path.c_str(), "w"), 0);
    size_t third = data.size() / 3;
    ASSERT_EQ(w.write(data.data(), third), (int64_t)third);
    ASSERT_EQ(w.setThreadCoop(&pool), 0);
    ASSERT_EQ(w.write(data.data() + third, third), (int64_t)third);
    // Back to synchronous: every pending block is written first.
    ASSERT_EQ(w.setThreadCoop(nullptr), 0);
    ASSERT_EQ(w.write(data.data() + 2 * third, data.size() - 2 * third), (int64_t)(data.size() - 2 * third));
    ASSERT_EQ(w.close(), 0);
    // Copying into a reader is a write failure.
    auto r = openReader(path);
    auto r2 = openReader(path);
    EXPECT_EQ(r->copy(r2.get(), 0, 10, nullptr), IOHandle::kCopyWriteFailed);
    EXPECT_STREQ(r->strerror(), "usage error");
  }
  pool.leave();
  pool.join();
  auto r = openReader(path);
  EXPECT_TRUE(readAll(*r) == data);
  EXPECT_EQ(testutil::runShell("bgzip -t " + path).status, 0);
}

// Run in a child process by DumpStatReportsSeekingHandles: the environment
// variable is read once per process.
TEST(BGZFHandleTest, DISABLED_StatsChild) {
  const char* path = getenv("BGZF_STATS_FILE");
  ASSERT_NE(path, nullptr);
  {
    auto quiet = openReader(path);  // never seeks: prints nothing
    char buf[100];
    quiet->read(buf, sizeof(buf));
  }
  int64_t second = bgzfBlocks(testutil::readFile(path))[1].offset << 16;
  auto r = openReader(path);
  auto d = r->dup();
  char buf[100];
  ASSERT_EQ(d->seek(second | 5, SEEK_SET), 0);
  ASSERT_EQ(d->read(buf, 10), 10);
  d.reset();  // adds its counters to r's
  ASSERT_EQ(r->seek(second | 7, SEEK_SET), 0);
  ASSERT_EQ(r->read(buf, 10), 10);
}

TEST(BGZFHandleTest, DumpStatReportsSeekingHandles) {
  testutil::TempDir dir;
  std::string path = dir.file("s.gz");
  writeBgzf(path, sampleText(100000, 2));
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  auto res = testutil::runShell("BGZF_DUMPSTAT=1 BGZF_STATS_FILE=" + path + " " + self +
                                " --gtest_also_run_disabled_tests --gtest_filter=BGZFHandleTest.DISABLED_StatsChild");
  EXPECT_EQ(res.status, 0) << res.out;
  int64_t size = (int64_t)testutil::readFile(path).size();
  // Only the handle that seeked reports, with its duplicate's counts added.
  EXPECT_NE(res.err.find("bgzf: 2/2 seeks/reads 0/0 caches/hits " + std::to_string(size) + "\n"), std::string::npos)
      << res.err;
  EXPECT_EQ(res.err.find("bgzf:"), res.err.rfind("bgzf:"));
}

TEST(BGZFHandleTest, ZlibCodeTexts) {
  EXPECT_STREQ(zlib_strerror(1), "stream end");
  EXPECT_STREQ(zlib_strerror(-3), "data error");
  EXPECT_STREQ(zlib_strerror(-5), "buffer error");
  EXPECT_STREQ(zlib_strerror(0), "");
  EXPECT_STREQ(zlib_strerror(42), "");
}

TEST(BGZFHandleTest, DuplicatesAndStandardStreams) {
  testutil::TempDir dir;
  std::string data = sampleText(300000, 8);
  writeBgzf(dir.file("d.gz"), data);
  auto r = openReader(dir.file("d.gz"));
  auto d = r->dup();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isPositional());
  char buf[10];
  ASSERT_EQ(r->read(buf, 10), 10);
  EXPECT_TRUE(readAll(*d) == data);
  d.reset();
  // A writer cannot be duplicated.
  BGZFHandle w;
  ASSERT_EQ(w.openPath(dir.file("w.gz").c_str(), "w"), 0);
  EXPECT_FALSE(w.dup());
  EXPECT_EQ(w.error(), BGZFHandle::kErrUsage);

  // "-" writes standard output (here redirected to a file for the test).
  std::string outPath = dir.file("stdout.gz");
  fflush(stdout);
  int saved = ::dup(1);
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  {
    BGZFHandle out;
    int opened = out.openPath("-", "w");
    out.write("abc", 3);
    int closed = out.close();
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(closed, 0);
  }
  EXPECT_EQ(testutil::run({"bgzip", "-dc", outPath}).out, "abc");
  BGZFHandle bad;
  EXPECT_EQ(bad.openPath(dir.file("x").c_str(), "a"), -1);
  EXPECT_EQ(bad.error(), BGZFHandle::kErrUsage);
  EXPECT_EQ(bad.openPath(dir.file("missing").c_str(), "r"), -1);
  EXPECT_STREQ(bad.strerror(), strerror(ENOENT));
}

TEST(BGZFHandleTest, OpenBgzfOrPlainByName) {
  testutil::TempDir dir;
  ASSERT_EQ(testutil::runShell("mkdir " + dir.file("out.gz")).status, 0);
  struct Case {
    std::string name;
    bool bgzf;
  } cases[] = {{"calls.vcf.gz", true}, {".gz", true},        {"calls.vcf", false},
               {"calls.GZ", false},    {"calls.bgz", false}, {"out.gz/calls.vcf", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    {
      auto w = openBgzfOrPlain(path.c_str(), "w");
      ASSERT_TRUE(w);
      EXPECT_EQ(dynamic_cast<BGZFHandle*>(w.get()) != nullptr, c.bgzf);
      w->printf("x=%d\n", 5);
      EXPECT_EQ(w->close(), 0);
    }
    auto r = openBgzfOrPlain(path.c_str(), "r");
    ASSERT_TRUE(r);
    EXPECT_EQ(readAll(*r), "x=5\n");
  }
}

}  // namespace
