// Realignment of read clips to their best haplotypes, and the RealignedRead
// made for them.

#include "algo/calling/ReadRealignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "base/coop.h"
#include "readdata/reads/AlignmentBlock.h"

namespace {

// A reference window at 1000 with a CA repeat in its middle.
const std::string kWindow = "GATTACAGGCTTAGCCATGGA" "CACACACACA" "TTGGCCAATCGATCGGACTTAGGCATAC";
const int32_t kStart = 1000;

std::unique_ptr<Haplotype> haplotype(const std::string& bases, const std::string& cigar, bool isRef) {
  static std::vector<std::unique_ptr<std::string>> storage;
  storage.emplace_back(new std::string(bases));
  GenomeLoc loc;
  loc.start = kStart;
  loc.end = kStart + static_cast<int32_t>(kWindow.size());
  loc.contig = "c1";
  std::unique_ptr<Haplotype> h(new Haplotype(storage.back()->c_str(), bases.size(), loc, isRef));
  h->cigar = parseCigarString(cigar);
  return h;
}

// A read of the given bases aligned at start with one M, its clip whole.
struct TestRead {
  std::string bases;
  std::vector<uint32_t> cigar;
  Read read;
  ReadClip clip{};
  TestRead(const std::string& b, uint32_t start) : bases(b) {
    cigar = {static_cast<uint32_t>(bases.size()) << 4};
    read.name = "r";
    read.seq = bases.c_str();
    read.len = static_cast<int32_t>(bases.size());
    read.start = start;
    read.end = start + static_cast<uint32_t>(bases.size());
    read.cigar = cigar.data();
    read.ncigar = 1;
    clip.read = &read;
    clip.soff = 0;
    clip.eoff = read.len;
    clip.sloc = start;
    clip.eloc = read.end;
  }
};

TEST(ReadRealignment, BestHaplotypePlacesAndLeftAlignsTheRead) {
  std::vector<std::unique_ptr<Haplotype>> haps;
  haps.push_back(haplotype(kWindow, "59M", true));
  // A CA deletion at the repeat's right end: 29M2D28M.
  const std::string deleted = kWindow.substr(0, 29) + kWindow.substr(31);
  haps.push_back(haplotype(deleted, "29M2D28M", false));
  haps.push_back(haplotype(deleted, "29M2D28M", false));  // the same again: ties go to the lower index
  TestRead a(deleted.substr(5, 40), kStart + 5);
  TestRead b(kWindow.substr(3, 30), kStart + 3);
  TestRead c(kWindow.substr(3, 30), kStart + 3);
  TestRead d(kWindow.substr(3, 30), kStart + 3);
  std::vector<ReadClip> clips = {a.clip, b.clip, c.clip, d.clip};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double matrix[] = {
      -9, -1, -1,                       // a: haplotype 1
      -1, -4, -4,                       // b: the reference
      -nan, 0, 0,                       // c: excluded
      -INFINITY, -INFINITY, -INFINITY,  // d: no best haplotype
  };
  std::vector<std::unique_ptr<RealignedRead>> realigned(4);
  realignReadChunk(haps, matrix, *haps[0], clips, realigned, 0, 4, 16);
  ASSERT_TRUE(realigned[0]);
  EXPECT_EQ(realigned[0]->hapIndex, 1);
  EXPECT_EQ(clips[0].read, realigned[0].get());
  // The deletion moves to the left end of the repeat (the A before the
  // first C): 1020.
  EXPECT_EQ(cigarToString(realigned[0].get()), "15M2D25M");
  EXPECT_EQ(realigned[0]->start, static_cast<uint32_t>(kStart + 5));
  EXPECT_EQ(realigned[0]->end, static_cast<uint32_t>(kStart + 5 + 42));
  EXPECT_EQ(clips[0].sloc, realigned[0]->start);
  EXPECT_EQ(clips[0].eloc, realigned[0]->end);
  EXPECT_EQ(clips[0].soff, 0);
  EXPECT_EQ(clips[0].eoff, 40);
  ASSERT_TRUE(realigned[1]);
  EXPECT_EQ(realigned[1]->hapIndex, 0);
  EXPECT_EQ(cigarToString(realigned[1].get()), "30M");
  EXPECT_FALSE(realigned[2]);
  EXPECT_EQ(clips[2].read, &c.read);
  EXPECT_FALSE(realigned[3]);
  EXPECT_EQ(clips[3].read, &d.read);
}

// The chunk split of the likelihood matrix: the number of pool tasks and
// the same cells whatever the split. (The pool's wait for every task before
// the first failure is rethrown is ThreadCoop.WaitAllRethrowsFirstFailureAfterAllEnded.)
TEST(ReadRealignment, LikelihoodChunksOfWholeRows) {
  std::vector<std::unique_ptr<Haplotype>> haps;
  haps.push_back(haplotype(kWindow, "59M", true));
  const std::string deleted = kWindow.substr(0, 29) + kWindow.substr(31);
  haps.push_back(haplotype(deleted, "29M2D28M", false));
  haps.push_back(haplotype(kWindow.substr(0, 40) + "T" + kWindow.substr(41), "59M", false));
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  const std::vector<uint8_t> quals(40, 30);
  for (int i = 0; i < 10; ++i) {
    reads.emplace_back(new TestRead(kWindow.substr(static_cast<size_t>(i), 30), kStart + static_cast<uint32_t>(i)));
    reads.back()->read.qual = quals.data();
    reads.back()->clip.read = &reads.back()->read;
    clips.push_back(reads.back()->clip);
  }
  std::unique_ptr<PairHMM> hmm = PairHMM::makeHaplo(0);
  thread_coop pool;
  pool.start(2);
  const Interval region{"c1", 1000, 1059};
  const size_t rows = clips.size(), n = haps.size();
  auto fill = [&](int64_t chunk, thread_coop* p, std::vector<double>& m) {
    ReadLikelihoodInputs inputs;
    m.assign(rows * n, 0.0);
    return fillReadLikelihoods(*hmm, clips, haps, p, chunk, 0, region, inputs, m.data());
  };
  std::vector<double> whole;
  EXPECT_EQ(0u, fill(0, &pool, whole));
  struct Case {
    int64_t chunk;
    bool pool;
    size_t tasks;
  };
  const Case cases[] = {
      {-5, true, 0},                      // no chunking
      {30, true, 0},                      // R x H cells: one run
      {29, true, 1},                      // one cell fewer: chunks of ceil(29 / 3) = 10 rows
      {12, true, 3},                      // 4 rows per chunk: 4 + 4 + 2
      {2, true, 10},                      // H above the chunk size: one read per chunk
      {2, false, 0},                      // no pool: one run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    std::vector<double> m;
    EXPECT_EQ(c.tasks, fill(c.chunk, c.pool ? &pool : nullptr, m));
    EXPECT_TRUE(std::memcmp(m.data(), whole.data(), m.size() * sizeof(double)) == 0);
  }
  // Rows whose first cell is NaN are left alone, chunked or not.
  for (int64_t chunk : {0, 3}) {
    std::vector<double> m(rows * n, 0.0);
    for (size_t z = 0; z < rows; ++z) m[z * n] = -std::numeric_limits<double>::quiet_NaN();
    ReadLikelihoodInputs inputs;
    fillReadLikelihoods(*hmm, clips, haps, &pool, chunk, 0, region, inputs, m.data());
    for (size_t z = 0; z < rows; ++z) {
      EXPECT_TRUE(std::isnan(m[z * n]));
      EXPECT_EQ(0.0, m[z * n + 1]);
    }
  }
  pool.leave();
  pool.join();
}

// The row ranges of the chunk rule and where they run.
TEST(ReadRealignment, RowChunkRanges) {
  thread_coop pool;
  pool.start(2);
  struct Case {
    const char* name;
    size_t rows, columns;
    int64_t chunk;
    bool pool;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // in order; none split: one inline range
  };
  const Case cases[] = {
      {"cells equal to the chunk", 10, 3, 30, true, {{0, 10}}},
      {"chunk 0", 10, 3, 0, true, {{0, 10}}},
      {"negative chunk", 10, 3, -1, true, {{0, 10}}},
      {"no pool", 1000, 30, 12800, false, {{0, 1000}}},
      {"1000 x 30 at 12800", 1000, 30, 12800, true, {{0, 427}, {427, 854}, {854, 1000}}},
      {"chunk below the columns", 3, 30, 7, true, {{0, 1}, {1, 2}, {2, 3}}},
      {"no rows", 0, 30, 7, true, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    size_t split = 0;
    const size_t tasks = runRowChunks(
        c.pool ? &pool : nullptr, c.rows, c.columns, c.chunk,
        [&](uint32_t a, uint32_t b) {
          std::lock_guard<std::mutex> g(lock);
          ranges.emplace_back(a, b);
        },
        [&](size_t n) { split = n; });
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(c.ranges, ranges);
    EXPECT_EQ(c.ranges.size() > 1 ? c.ranges.size() : 0u, tasks);
    EXPECT_EQ(tasks, split);
  }
  pool.leave();
  pool.join();
}

// A chunk that throws: the caller sees its exception only once every other
// chunk has ended, and the first failing chunk's exception wins.
TEST(ReadRealignment, FailingChunkRaisedAfterAllChunks) {
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    thread_coop pool;
    pool.start(threads);
    std::atomic<int> ended{0};
    try {
      runRowChunks(&pool, 100, 10, 100, [&](uint32_t a, uint32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a == 90 ? 50 : 1));
        ++ended;
        if (a == 10) throw std::runtime_error("chunk 1");
        if (a == 50) throw std::runtime_error("chunk 5");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("chunk 1", e.what());
      EXPECT_EQ(10, ended.load());
    }
    pool.leave();
    pool.join();
  }
}

TEST(RealignedRead, CutToItsClip) {
  struct Case {
    const char* cigar;
    uint32_t start;
    int32_t soff, eoff;
    uint32_t sloc, eloc;
    const char* expected;
  };
  const Case kCases[] = {
      {"20M", 100, 5, 15, 105, 115, "10M"},
      {"5S20M", 100, 0, 25, 95, 120, "25M"},       // a leading clip the region keeps counts as matches
      {"5S20M", 100, 5, 25, 100, 120, "20M"},
      {"10M3I10M", 100, 0, 23, 100, 120, "10M3I10M"},
      {"10M3D10M", 100, 2, 20, 102, 123, "8M3D10M"},
      {"3I20M", 100, 0, 23, 100, 120, "3S20M"},    // an edge insertion becomes a soft clip
      {"20M4S", 100, 0, 24, 100, 124, "24M"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cigar);
    std::vector<uint32_t> cigar = parseCigarString(c.cigar);
    Read r;
    r.name = "x";
    r.seq = "ACGTACGTACGTACGTACGTACGTACGTACGT";
    r.len = static_cast<int32_t>(cigarQueryLength(cigar));
    r.start = c.start;
    r.cigar = cigar.data();
    r.ncigar = static_cast<int32_t>(cigar.size());
    ReadClip clip{};
    clip.read = &r;
    clip.soff = c.soff;
    clip.eoff = c.eoff;
    clip.sloc = c.sloc;
    clip.eloc = c.eloc;
    RealignedRead cut(clip, true);
    EXPECT_EQ(cigarToString(&cut), c.expected);
    EXPECT_EQ(cut.start, c.sloc);
    EXPECT_EQ(cut.end, c.eloc);
    EXPECT_EQ(cut.len, c.eoff - c.soff);
    EXPECT_EQ(cut.bases(), r.seq + c.soff);
    EXPECT_EQ(cut.hapIndex, -1);
  }
}

}  // namespace
