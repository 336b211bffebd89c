// The GC-bias metric's parts: window GC, groups, read accumulation and the
// derived values.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/GCBias.h"
#include "readdata/bam/ReadGroupInfo.h"

namespace {

using metricstest::SamReads;

// Checks the GC-bias code from its smallest step up to its final figures, with expected values
// small enough to work out by hand. A window's GC percent goes into a table by position, settings
// turn read groups into counting groups, addRead looks up a read's GC in the table and adds to
// those groups' counts, and finalizeGroup derives rows and dropouts from the counts.
// buildGCBiasGroups has to run before a GCBiasMetric is made from the settings, and finalizeGroup
// works once per set of counts.
TEST(GCBiasWindows, GCPercentAndNLimit) {
  struct Case {
    std::string window;
    // A share of the whole 100-base window: 4 N and 96 C give 96, not 100. A fifth N turns the
    // result into -1.
    int32_t gc;
  } cases[] = {
      {std::string(100, 'A'), 0},
      {std::string(50, 'G') + std::string(50, 'T'), 50},
      {std::string(4, 'N') + std::string(96, 'C'), 96},
      {std::string(5, 'N') + std::string(95, 'C'), -1},
      {std::string(100, 'G'), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gc);
    GCWindowState fresh;
    EXPECT_EQ(computeWindowGC(c.window, 1000, 1000, 1100, fresh), c.gc);
  }
  // Rolling equals counting afresh at every start.
  std::string slice;
  for (int i = 0; i < 400; ++i) slice += "ACGTNGGCAT"[(i * 7 + i / 13) % 10];
  GCWindowState rolling;
  for (Locus s = 0; s + 100 <= 400; ++s) {
    GCWindowState fresh;
    ASSERT_EQ(computeWindowGC(slice, 0, s, s + 100, rolling), computeWindowGC(slice, 0, s, s + 100, fresh)) << s;
  }
}

// library and pu may be null, as for rg2 below, whose labels then become "unknown" and its id.
ReadGroupInfo readGroup(const char* id, const char* sample, const char* library, const char* pu, int index) {
  ReadGroupInfo rg;
  rg.id = id;
  rg.sample = sample;
  rg.library = library;
  rg.platformUnit = pu;
  rg.index = index;
  return rg;
}

// Writes the groups in stored order, so comparing the text checks order as well as content. "/U"
// marks a group that leaves duplicates out.
std::string describeGroups(const GCBiasSettings& s) {
  std::string out;
  for (const GCBiasGroup& g : s.groups)
    out += std::string(kGCBiasLevels[g.level]) + (g.ignoreDuplicates ? "/U:" : ":") + g.label + " ";
  return out;
}

TEST(GCBiasGroups, LevelsLabelsAndMembership) {
  ReadGroupInfo rgs[] = {readGroup("rg1", "s1", "lib1", "pu1", 0), readGroup("rg2", "s2", nullptr, nullptr, 1),
                         readGroup("rg3", "s1", "lib1", "pu3", 2)};
  const std::vector<const ReadGroupInfo*> list = {&rgs[0], &rgs[1], &rgs[2]};
  struct Case {
    // ALL_READS comes first even when not asked for, and an unknown name is dropped. Groups follow
    // a fixed level order: SAMPLE precedes READ_GROUP, although the set sorts them the other way.
    // rg1 and rg3 share s1 and lib1, so they share those groups.
    std::set<std::string> levels;
    bool unique;
    const char* groups;
  } cases[] = {
      {{"ALL_READS"}, false, "ALL_READS:All Reads "},
      {{"ALL_READS"}, true, "ALL_READS:All Reads ALL_READS/U:All Reads "},
      {{"SAMPLE"}, false, "ALL_READS:All Reads SAMPLE:s1 SAMPLE:s2 "},
      {{"LIBRARY", "BOGUS"}, false, "ALL_READS:All Reads LIBRARY:lib1 LIBRARY:unknown "},
      {{"READ_GROUP", "SAMPLE"}, false,
       "ALL_READS:All Reads SAMPLE:s1 SAMPLE:s2 READ_GROUP:pu1 READ_GROUP:rg2 READ_GROUP:pu3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    GCBiasSettings s;
    s.levels = c.levels;
    s.alsoIgnoreDuplicates = c.unique;
    buildGCBiasGroups(s, list);
    EXPECT_EQ(describeGroups(s), c.groups);
  }
  GCBiasSettings s;
  s.levels = {"SAMPLE"};
  buildGCBiasGroups(s, list);
  // Rows go by read group index and hold positions in s.groups: 0 is all reads, 1 is s1, 2 is s2.
  // The fourth row belongs to no listed read group and has all reads only.
  EXPECT_EQ(s.membership, (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 1}, {0}}));
}

TEST(GCBiasMetricTest, ReadLookupsAndClusters) {
  GCBiasSettings s;
  s.alsoIgnoreDuplicates = true;
  buildGCBiasGroups(s, {});
  // GC table from position 1000: the window at 1000 + k has GC k.
  std::vector<int8_t> table;
  for (int k = 0; k <= 100; ++k) table.push_back(int8_t(k));
  table[7] = -1;
  const std::string slice(400, 'A');
  struct Case {
    const char* sam;
    const char* expect;  // clusters aligned gc-with-a-read-start
  } cases[] = {
      {"r\t0\tc1\t1003\t60\t10M\t*\t0\t0", "1 1 3"},    // forward: start 1002 + 1
      {"r\t16\tc1\t1091\t60\t20M\t*\t0\t0", "1 1 10"},  // reverse: end 1110 - 100
      {"r\t0\tc1\t1007\t60\t10M\t*\t0\t0", "1 1 -"},    // window with too many N
      {"r\t129\tc1\t1003\t60\t10M\t=\t1\t0", "0 1 3"},  // second of pair: no cluster
      {"r\t65\tc1\t1003\t60\t10M\t=\t1\t0", "1 1 3"},   // first of pair
      {"r\t4\t*\t0\t0\t*\t*\t0\t0", "1 0 -"},           // unmapped: a cluster only
      {"r\t16\tc1\t1\t60\t50M\t*\t0\t0", "1 1 -"},      // lookup below 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sam);
    SamReads reads;
    std::string line = c.sam;
    // Takes the length from the digits between the last tab before the first M and that M, so
    // "20M" gives 20. This needs a CIGAR of a single M operation and no M in the read name; the
    // unmapped case has none and gets 10 bases.
    const size_t m = line.find('M');
    const int len = m == std::string::npos ? 10 : std::stoi(line.substr(line.rfind('\t', m) + 1));
    reads.add(line + "\t" + std::string(size_t(len), 'A') + "\t5");
    GCBiasMetric metric(&s);
    metric.addRead(*reads.all()[0], slice, 900, table, 1000);
    const GCBiasGroupCounts& all = metric.counts(0);
    std::string gc = "-";
    // One read fills at most one GC slot, so the dash survives only if its lookup gave no GC.
    for (int g = 0; g <= 100; ++g)
      if (all.reads[g]) gc = std::to_string(g);
    EXPECT_EQ(std::to_string(all.totalClusters) + " " + std::to_string(all.alignedReads) + " " + gc, c.expect);
  }
  // A duplicate counts in ALL and not at all in UNIQUE; no bases, nowhere.
  SamReads reads;
  reads.add("d\t1024\tc1\t1003\t60\t10M\t*\t0\t0\tAAAAAAAAAA\t5");
  reads.add("e\t0\tc1\t1003\t60\t*\t*\t0\t0\t*\t*");
  GCBiasMetric metric(&s);
  for (const BAMRead* r : reads.all()) metric.addRead(*r, slice, 900, table, 1000);
  EXPECT_EQ(metric.counts(0).totalClusters, 1);
  // Read e is no duplicate, so it would show up here if reads without bases were counted.
  EXPECT_EQ(metric.counts(1).totalClusters, 0);
  EXPECT_EQ(metric.counts(1).alignedReads, 0);
  EXPECT_THROW(metric.handleRead(reads.all()[0], slice, 900), std::runtime_error);
}

TEST(GCBiasMetricTest, ErrorsAndDerivedValues) {
  // Mismatches, inserted and deleted bases against the slice.
  SamReads reads;
  const std::string slice = "ACGTACGTACGTACGTACGT";
  reads.add("a\t0\tc1\t1\t60\t2S4M2I3M3D4M\t*\t0\t0\tTTACGAGGACGTACG\t5");
  // By operation: ACGA against ACGT is 1, the insertion 2, ACG matches, the deletion 3, and TACG
  // against GTAC 4. The soft clip adds nothing.
  EXPECT_EQ(countMismatchesWithInsDel(*reads.all()[0], slice, 0), 1 + 2 + 3 + 4);

  GCBiasGroupCounts c;
  c.windows[30] = 10;
  c.windows[50] = 30;
  c.windows[70] = 10;
  c.reads[30] = 5;
  c.reads[50] = 40;
  c.reads[70] = 5;
  c.bases[50] = 1000;
  c.errors[50] = 1;
  c.reads[90] = 0;
  ASSERT_EQ(GCBiasMetric::finalizeGroup(c), 1);
  // Only GC values with windows get a row, in rising order, so row 0 is GC 30 and row 1 is GC 50.
  ASSERT_EQ(c.detailRows.size(), 3u);
  // Mean 50 reads / 50 windows = 1.
  EXPECT_EQ(c.detailRows[1].meanBaseQuality, 30);  // 1 error in 1000 bases
  EXPECT_EQ(c.detailRows[0].meanBaseQuality, 0);   // no error
  EXPECT_DOUBLE_EQ(c.detailRows[1].normalizedCoverage, 40.0 / 30);
  // The square root of the reads over the windows, divided by the mean of 1.
  EXPECT_DOUBLE_EQ(c.detailRows[0].errorBarWidth, std::sqrt(5.0) / 10);
  // GC 30 and 70 lose 10% each; GC 50 gains and adds nothing.
  EXPECT_DOUBLE_EQ(c.atDropout, 10);
  // GC 70 has 10 of 50 windows (20%) but 5 of 50 reads (10%), which leaves 10.
  EXPECT_DOUBLE_EQ(c.gcDropout, 10);
  EXPECT_DOUBLE_EQ(c.gcNormalizedCoverage[1], 0.5);
  EXPECT_DOUBLE_EQ(c.gcNormalizedCoverage[4], 0);
  // A second call on the same counts is refused with -1.
  EXPECT_EQ(GCBiasMetric::finalizeGroup(c), -1);

  // GC 50 short of reads counts on both sides.
  GCBiasGroupCounts d;
  d.windows[50] = 10;
  d.windows[60] = 10;
  d.reads[60] = 10;
  ASSERT_EQ(GCBiasMetric::finalizeGroup(d), 1);
  // GC 50 holds half the windows and no reads, a loss of 50. GC 60 has all the reads for the other
  // half and adds nothing.
  EXPECT_DOUBLE_EQ(d.atDropout, 50);
  EXPECT_DOUBLE_EQ(d.gcDropout, 50);
  GCBiasGroupCounts none;
  // Counts with nothing in them return 0, apart from the 1 of success and the -1 of a repeat.
  EXPECT_EQ(GCBiasMetric::finalizeGroup(none), 0);
}

}  // namespace
