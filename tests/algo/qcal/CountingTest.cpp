#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QcalTestUtil.h"
#include "TestUtil.h"
#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/BaseAlignmentQuality.h"
#include "algo/qcal/RecalTableFile.h"

using namespace qcaltest;

namespace {

// One collector with read group "rg" (index 0 of a one-group header).
struct Counter {
  AlignQualBase c;
  ReadGroupInfo rg;
  std::string ref = testReference();
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<KnownSiteSpan> sites;

  explicit Counter(const char* platform = "ILLUMINA") {
    rg.id = "rg";
    rg.index = 0;
    testing::internal::CaptureStderr();
    c.getRGId("rg", nullptr, platform);
    testing::internal::GetCapturedStderr();
  }
  BAMRead* add(const ReadSpec& s) {
    reads.push_back(makeRead(s, &rg));
    return reads.back().get();
  }
  // Counts the reads as one step over the whole reference.
  void count(uint32_t contigLength = 400) { count(c, contigLength); }
  // The same into another collector of the same read groups.
  void count(AlignQualBase& into, uint32_t contigLength = 400) {
    std::vector<Read*> list;
    uint32_t minStart = 400;
    for (auto& r : reads) {
      list.push_back(r.get());
      minStart = std::min<uint32_t>(minStart, r->start);
    }
    const std::vector<int32_t> ids{0};
    RecalStep step;
    step.minStart = minStart;
    step.maxEnd = 400;
    step.refOffset = minStart;
    step.reference = ref.c_str();
    step.knownSites = &sites;
    step.reads = &list;
    step.contigLength = contigLength;
    step.rgIds = &ids;
    into.update(step);
  }
};

std::string slice(const std::string& ref, size_t at, size_t n) { return ref.substr(at, n); }

char other(char b) { return b == 'A' ? 'C' : 'A'; }

TEST(Counting, OneMismatch) {
  Counter t;
  ReadSpec s;
  s.cigar = "100M";
  s.pos = 100;
  s.bases = slice(t.ref, 100, 100);
  s.bases[10] = other(s.bases[10]);
  s.quals.assign(100, 30);
  s.quals[10] = 10;  // sure to be the error: BAQ finds no uncertainty
  t.add(s);
  t.count();
  ASSERT_TRUE(t.c.table(0));
  EXPECT_EQ(rgCell(t.c, 0, 0).observations, 100u);
  EXPECT_EQ(rgCell(t.c, 0, 0).errors, fixed(1));
  EXPECT_EQ(qualCell(t.c, 0, 0, 10).observations, 1u);
  EXPECT_EQ(qualCell(t.c, 0, 0, 10).errors, fixed(1));
  EXPECT_EQ(qualCell(t.c, 0, 0, 30).observations, 99u);
  EXPECT_EQ(qualCell(t.c, 0, 0, 30).errors, 0);
  const int code = baseIndexTable()[uint8_t(s.bases[9])] + 4 * baseIndexTable()[uint8_t(s.bases[10])];
  EXPECT_EQ(contextCell(t.c, 0, 0, 10, code).errors, fixed(1));
  EXPECT_EQ(cycleCell(t.c, 0, 0, 10, 11).errors, fixed(1));
  for (int e = 1; e <= 2; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(rgCell(t.c, 0, e).observations, 100u);
    EXPECT_EQ(rgCell(t.c, 0, e).errors, 0);
    EXPECT_EQ(qualCell(t.c, 0, e, 'N').observations, 100u);  // default indel quality 45 + 33
  }
}

TEST(Counting, EventSides) {
  struct Case {
    const char* cigar;
    bool reverse;
    int event;
    int base;
  };
  const Case cases[] = {
      {"50M2I48M", false, 1, 49}, {"50M2I48M", true, 1, 52},
      {"50M3D50M", false, 2, 49}, {"50M3D50M", true, 2, 50},
  };
  const std::string ref = testReference();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cigar << (c.reverse ? " reverse" : " forward"));
    std::vector<uint32_t> ops = parseCigar(c.cigar);
    std::vector<int32_t> kinds, lengths;
    int n = 0;
    for (uint32_t op : ops) {
      const int kind = (op & 15) == 1 ? 2 : (op & 15) == 2 ? 4 : 1;
      kinds.push_back(kind);
      lengths.push_back(int32_t(op >> 4));
      if (kind != 4) n += int(op >> 4);
    }
    std::string bases = ref.substr(0, size_t(n));
    ReadToCount in;
    in.reference = ref.c_str();
    in.referenceLength = int(ref.size());
    in.kinds = kinds.data();
    in.lengths = lengths.data();
    in.elementCount = int(kinds.size());
    in.reverse = c.reverse;
    in.n = n;
    in.bases = bases.c_str();
    std::vector<int32_t> flags[3] = {std::vector<int32_t>(size_t(n)), std::vector<int32_t>(size_t(n)),
                                     std::vector<int32_t>(size_t(n))};
    int first, end;
    markReadEvents(in, flags[0].data(), flags[1].data(), flags[2].data(), &first, &end);
    std::vector<int32_t> expected(size_t(n), 0);
    expected[size_t(c.base)] = 1;
    EXPECT_EQ(flags[c.event], expected);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(end, n);
  }
}

TEST(Counting, SkippedAndClippedBases) {
  Counter t;
  ReadSpec low;  // q5 is never counted, q6 is
  low.cigar = "100M";
  low.pos = 50;
  low.bases = slice(t.ref, 50, 100);
  low.quals.assign(100, 30);
  low.quals[20] = 5;
  low.quals[30] = 6;
  t.add(low);
  ReadSpec clipped;  // 5S95M: counting starts at read base 5
  clipped.cigar = "5S95M";
  clipped.pos = 200;
  clipped.bases = "TTTTT" + slice(t.ref, 200, 95);
  clipped.quals.assign(100, 30);
  clipped.quals[5] = 20;
  clipped.name = "clipped";
  t.add(clipped);
  t.count();
  EXPECT_EQ(rgCell(t.c, 0, 0).observations, 99u + 95u);
  EXPECT_EQ(qualCell(t.c, 0, 0, 5).observations, 0u);
  EXPECT_EQ(qualCell(t.c, 0, 0, 6).observations, 1u);
  EXPECT_EQ(qualCell(t.c, 0, 0, 20).observations, 1u);
  EXPECT_EQ(cycleCell(t.c, 0, 0, 20, 1).observations, 1u);   // cycle 1
  EXPECT_EQ(contextCell(t.c, 0, 0, 20, 16).observations, 1u);  // no context yet
  EXPECT_EQ(invalidCycleCell(t.c, 0, 1, 'N').observations, 8u + 8u);  // 4 at each end of both reads
}

TEST(Counting, AdapterReadThrough) {
  Counter t;
  // Fragment [100, 180): both mates overrun it by 20 bases.
  ReadSpec fwd;
  fwd.cigar = "100M";
  fwd.pos = 100;
  fwd.bases = slice(t.ref, 100, 100);
  fwd.flag = kBamFPaired | kBamFMReverse | kBamFRead1;
  fwd.matePos = 80;
  fwd.isize = 80;
  fwd.name = "f";
  t.add(fwd);
  ReadSpec rev;
  rev.cigar = "100M";
  rev.pos = 80;
  rev.bases = slice(t.ref, 80, 100);
  rev.flag = kBamFPaired | kBamFReverse | kBamFRead2;
  rev.matePos = 100;
  rev.isize = -80;
  rev.name = "r";
  t.add(rev);
  t.count();
  EXPECT_EQ(rgCell(t.c, 0, 0).observations, 80u + 80u);
}

TEST(Counting, ReadsNotCounted) {
  {
    Counter solid("SOLID");  // unsupported platform
    ReadSpec s;
    s.cigar = "50M";
    s.pos = 10;
    s.bases = slice(solid.ref, 10, 50);
    solid.add(s);
    solid.count();
    EXPECT_FALSE(solid.c.table(0));
  }
  {
    Counter t;
    ReadSpec s;
    s.cigar = "50M";
    s.pos = 10;
    s.bases = slice(t.ref, 10, 50);
    t.add(s)->readGroup = nullptr;  // no read group
    ReadSpec skip = s;              // a reference skip
    skip.cigar = "20M10N30M";
    skip.name = "n";
    t.add(skip);
    ReadSpec noQuals = s;           // stored without qualities
    noQuals.quals.assign(50, 255);
    noQuals.name = "q";
    t.add(noQuals);
    t.count();
    EXPECT_FALSE(t.c.table(0));
  }
}

TEST(Counting, KnownSitesLeaveEveryEvent) {
  Counter t;
  ReadSpec s;
  s.cigar = "100M";
  s.pos = 100;
  s.bases = slice(t.ref, 100, 100);
  s.bases[31] = other(s.bases[31]);  // a variant at a known site: not an error,
  s.quals.assign(100, 30);
  s.quals[31] = 60;                  // nor for its neighbours (BAQ would spread it)
  t.add(s);
  t.sites.push_back({29, 32});       // offsets from the step's first read start
  t.sites.push_back({60, 61});
  t.count();
  for (int e = 0; e < 3; ++e) {
    EXPECT_EQ(rgCell(t.c, 0, e).observations, 96u) << e;
    EXPECT_EQ(rgCell(t.c, 0, e).errors, 0) << e;
  }
}

TEST(Counting, ContigEnd) {
  // The BAQ window of a read ending 2 bases before the contig end passes it:
  // the read is counted only without events.
  for (bool withEvent : {false, true}) {
    Counter t;
    ReadSpec s;
    s.cigar = "50M";
    s.pos = 348;
    s.bases = slice(t.ref, 348, 50);
    if (withEvent) s.bases[25] = other(s.bases[25]);
    t.add(s);
    t.count(400);
    EXPECT_EQ(t.c.table(0) != nullptr, !withEvent);
  }
}

// A few reads with events, split in two halves.
void addSampleReads(Counter& t, int half) {
  for (int i = 0; i < 6; ++i) {
    if (half >= 0 && i % 2 != half) continue;
    ReadSpec s;
    s.pos = uint32_t(20 + 40 * i);
    s.cigar = i % 3 == 0 ? "30M2I38M" : i % 3 == 1 ? "40M3D30M" : "70M";
    s.bases = slice(t.ref, s.pos, 80);
    s.bases.resize(70);
    s.bases[5 + i] = other(s.bases[5 + i]);
    s.quals.assign(70, uint8_t(20 + i));
    s.flag = i % 2 ? kBamFReverse : 0;
    s.name = "r" + std::to_string(i);
    t.add(s);
  }
}

TEST(Counting, HalvesMergedEqualTheWhole) {
  testutil::TempDir dir;
  Counter whole, first, second;
  for (Counter* c : {&whole, &first, &second}) c->c.setMaxCycle(100);
  addSampleReads(whole, -1);
  addSampleReads(first, 0);
  addSampleReads(second, 1);
  whole.count();
  first.count();
  second.count();
  writeRecalTable(first.c, dir.file("1.part"), true);
  writeRecalTable(second.c, dir.file("2.part"), true);
  AlignQualBase merged;
  for (const char* name : {"1.part", "2.part"}) {
    std::unique_ptr<PartialRecalTable> part = readPartialRecalTable(dir.file(name));
    ASSERT_TRUE(part);
    merged.mergeTables(*part, dir.file(name));
  }
  ASSERT_TRUE(merged.table(0) && whole.c.table(0));
  EXPECT_EQ(countsDiffering(flatOf(*merged.table(0)), flatOf(*whole.c.table(0))), 0);
  EXPECT_GT(whole.c.table(0)->readGroup(kEventMismatch).errors, 0);
}

TEST(Counting, EnginesCountingIntoTheSharedCollector) {
  Counter whole, first, second, algo;
  addSampleReads(whole, -1);
  addSampleReads(first, 0);
  addSampleReads(second, 1);
  whole.count();
  algo.c.shareWithEngines(int64_t(1) << 40);  // no own table reaches it
  std::unique_ptr<AlignQualBase> own = AlignQualBase::copyForEngine(algo.c);
  std::unique_ptr<AlignQualBase> e1 = AlignQualBase::copyForEngine(algo.c);
  std::unique_ptr<AlignQualBase> e2 = AlignQualBase::copyForEngine(algo.c);
  // One engine counts on its own until it ends; one counts a half, hands it
  // over and counts the other half into the shared tables, while the last
  // counts every read into them from the start.
  whole.count(*own);
  first.count(*e1);
  ASSERT_TRUE(e1->table(0));
  e1->countInto(&algo.c);
  EXPECT_TRUE(e1->countsIntoShared());
  EXPECT_FALSE(e1->table(0));
  e2->countInto(&algo.c);
  std::thread other([&] { whole.count(*e2); });
  second.count(*e1);
  other.join();
  EXPECT_FALSE(own->countsIntoShared());
  algo.c.merge(*own);
  EXPECT_FALSE(e1->table(0) || e2->table(0) || own->table(0));
  std::vector<QCalDataUnit> thrice = flatOf(*whole.c.table(0));
  for (QCalDataUnit& cell : thrice) {
    cell.observations *= 3;
    cell.errors *= 3;
  }
  ASSERT_TRUE(algo.c.table(0));
  EXPECT_EQ(countsDiffering(flatOf(*algo.c.table(0)), thrice), 0);
}

TEST(Counting, EngineCopiesCountIntoTheSharedCollectorPastTheBound) {
  Counter whole, first, second;
  addSampleReads(whole, -1);
  addSampleReads(first, 0);
  addSampleReads(second, 1);
  whole.count();
  struct Case {
    int64_t bound;
    bool shared;
  };
  const Case cases[] = {{1, true}, {int64_t(1) << 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    Counter algo;
    algo.c.shareWithEngines(c.bound);
    std::unique_ptr<AlignQualBase> engine = AlignQualBase::copyForEngine(algo.c);
    first.count(*engine);
    second.count(*engine);
    EXPECT_EQ(engine->countsIntoShared(), c.shared);
    EXPECT_EQ(engine->table(0) == nullptr, c.shared);
    algo.c.merge(*engine);
    ASSERT_TRUE(algo.c.table(0));
    EXPECT_EQ(countsDiffering(flatOf(*algo.c.table(0)), flatOf(*whole.c.table(0))), 0);
  }
}

// With a counting memory, an engine's copy takes what its tables and work
// buffers grow by before they grow, and hands the memory of its tables on
// with them: once the copies are gone the collector's tables hold it all,
// and a collector gone gives it back. A growth refused stops the counting.
TEST(Counting, MemoryOfTablesAndWorkBuffers) {
  // Declared first: the collectors give their memory back as they go.
  LimitedMemory memory(int64_t(1) << 30), little(20000);
  Counter algo;
  algo.c.setCountingMemory(&memory);
  algo.c.shareWithEngines(int64_t(1) << 40);
  {
    std::unique_ptr<AlignQualBase> engine = AlignQualBase::copyForEngine(algo.c);
    addSampleReads(algo, -1);
    algo.count(*engine);
    ASSERT_TRUE(engine->table(0));
    // The tables, and per base of the longest read its work arrays and band.
    EXPECT_GT(memory.held(), engine->table(0)->bytes() + 50 * AlignQualBase::kWorkBytesPerBase);
    algo.c.merge(*engine);
  }
  ASSERT_TRUE(algo.c.table(0));
  EXPECT_EQ(memory.held(), algo.c.table(0)->bytes());

  Counter small;
  small.c.setCountingMemory(&little);
  small.c.shareWithEngines(int64_t(1) << 40);
  std::unique_ptr<AlignQualBase> engine = AlignQualBase::copyForEngine(small.c);
  addSampleReads(small, -1);
  EXPECT_THROW(small.count(*engine), std::length_error);
}

// An engine's memory covers the reads it counts as well: beside its tables
// and work arrays, its longest read and that read's mate at least as the
// read cache keeps them (a pair of 450 kb reads held 13 MB that its memory
// left out). A read that matches its reference needs no band of base
// alignment quality.
TEST(Counting, MemoryOfTheReadsCounted) {
  LimitedMemory memory(int64_t(1) << 30);
  Counter algo;
  algo.c.setCountingMemory(&memory);
  algo.c.shareWithEngines(int64_t(1) << 40);
  ReadSpec s;
  s.pos = 20;
  s.cigar = "300M";
  s.bases = slice(algo.ref, s.pos, 300);
  const BAMRead* read = algo.add(s);
  std::unique_ptr<AlignQualBase> engine = AlignQualBase::copyForEngine(algo.c);
  algo.count(*engine);
  ASSERT_TRUE(engine->table(0));
  EXPECT_GE(memory.held() - engine->table(0)->bytes(),
            300 * AlignQualBase::kWorkBytesPerBase + 2 * int64_t(read->bufferSize()));
  algo.c.merge(*engine);
  engine.reset();
  EXPECT_EQ(memory.held(), algo.c.table(0)->bytes());
}

TEST(Baq, WeightsAndRefusals) {
  const std::string ref = testReference();
  BaseAlignmentQuality baq;
  const int n = 60;
  std::string bases = ref.substr(103, n);
  bases[20] = other(bases[20]);
  std::vector<uint8_t> quals(n, 30);
  quals[20] = 10;
  std::vector<int32_t> kinds{1}, lengths{n};
  std::vector<int32_t> mismatch(n, 0), none(n, 0);
  mismatch[20] = 1;
  BaqInput in;
  in.n = n;
  in.quals = quals.data();
  in.bases = bases.c_str();
  in.reference = ref.c_str() + 100;
  in.referenceLength = n + 6;
  in.kinds = kinds.data();
  in.lengths = lengths.data();
  in.elementCount = 1;
  in.alignmentOffset = 3;
  in.firstAligned = 0;
  in.endAligned = n;
  in.flags[0] = mismatch.data();
  in.flags[1] = none.data();
  in.flags[2] = none.data();
  std::vector<double> w(3 * n, -1);
  ASSERT_FALSE(baq.computeBaqErrors(in, w.data()));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(w[size_t(i)], i == 20 ? 1.0 : 0.0) << i;  // all certain: weights are the flags
    EXPECT_EQ(w[size_t(n + i)], 0.0);
  }

  // The same mismatch at quality 60: a gap explains it better than such a
  // base could be wrong, so the model is less sure than the base, and the
  // error is spread over the uncertain block and its flanks, summing to one.
  quals[20] = 60;
  ASSERT_FALSE(baq.computeBaqErrors(in, w.data()));
  double sum = 0;
  int spread = 0;
  for (int i = 0; i < n; ++i) {
    sum += w[size_t(i)];
    spread += w[size_t(i)] > 0;
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_GT(spread, 1);

  BaqInput cut = in;
  cut.windowCut = true;
  EXPECT_TRUE(baq.computeBaqErrors(cut, w.data()));
  BaqInput empty = in;
  empty.endAligned = 0;
  EXPECT_TRUE(baq.computeBaqErrors(empty, w.data()));
  BaqInput one = in;
  one.endAligned = 1;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(baq.computeBaqErrors(one, w.data()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: query length is 1. Skip this read\n");
}

TEST(Baq, BlockAverageAndPhredCap) {
  const int32_t m[5] = {0, 0, 1, 0, 0}, z[5] = {0, 0, 0, 0, 0};
  double wm[5], wi[5], wd[5];
  spreadBaqBlockErrors(4, 0, m, z, z, wm, wi, wd);
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(wm[i], 0.2);
    EXPECT_EQ(wi[i], 0.0);
  }
  // t = -4.343 ln(1 - ratio) + 0.499: 100 stays 100, above 100 is 99.
  auto ratioFor = [](double t) { return 1.0 - std::exp(-(t - 0.499) / 4.343); };
  EXPECT_EQ(baqFromRatio(ratioFor(100.3)), 100);
  EXPECT_EQ(baqFromRatio(ratioFor(101.3)), 99);
  EXPECT_EQ(baqFromRatio(1.0), 99);  // all mass in one cell
  EXPECT_EQ(baqFromRatio(0.5), 4);   // t = 3, raised to the minimum
  EXPECT_EQ(baqFromRatio(ratioFor(37.2)), 37);
  EXPECT_EQ(normalizeBaqBase('G'), 'g');
  EXPECT_EQ(normalizeBaqBase('N'), 'n');
  EXPECT_EQ(normalizeBaqBase(0), 'n');
}

}  // namespace
