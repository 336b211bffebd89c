// The four quality and base metrics counted read by read, on reads made
// from SAM lines, and their texts as the framework writes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/BaseDistributionByCycle.h"
#include "algo/metrics/MeanQualityByCycle.h"
#include "algo/metrics/QualDistribution.h"
#include "algo/metrics/QualityYield.h"

namespace {

using metricstest::SamReads;
using metricstest::cell;
using metricstest::feed;
using metricstest::sections;

// A read of seq with the given qualities (phred + 33 text) and flag.
std::string samRead(int flag, const std::string& seq, const std::string& qual, int pos = 100) {
  return "r\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t60\t" + std::to_string(seq.size()) +
         "M\t*\t0\t0\t" + seq + "\t" + qual;
}

TEST(QualityYieldMetrics, FlagsOptionsAndQualityThresholds) {
  // Qualities 19, 20, 29, 30: three of 20 or more, one of 30 or more, sum 98.
  const std::string quals = "45>?";
  struct Case {
    int flag;
    bool secondary, supplementary;  // include options
    const char* expect;             // TOTAL_READS PF_READS Q20 PF_Q20 Q30 PF_Q30 YIELD PF_YIELD
  } cases[] = {
      {0, false, false, "1 1 3 3 1 1 4 4"},
      {0x200, false, false, "1 0 3 0 1 0 4 0"},
      {0x100, false, false, "0 0 0 0 0 0 0 0"},
      {0x100, true, false, "1 1 3 3 1 1 4 4"},
      {0x800, false, false, "0 0 0 0 0 0 0 0"},
      {0x800, false, true, "1 1 3 3 1 1 4 4"},
      {0x800 | 0x200, false, true, "1 0 3 0 1 0 4 0"},
      {0x4 | 0x400, false, false, "1 1 3 3 1 1 4 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag * 4 + c.secondary * 2 + c.supplementary);
    SamReads reads;
    reads.add(samRead(c.flag, "ACGT", quals));
    QualityYieldSettings settings{c.secondary, c.supplementary};
    QualityYieldMetrics m(&settings);
    feed(m, reads.all());
    const std::string text = sections(m);
    std::string got;
    for (const char* col : {"TOTAL_READS", "PF_READS", "Q20_BASES", "PF_Q20_BASES", "Q30_BASES", "PF_Q30_BASES",
                            "Q20_EQUIVALENT_YIELD", "PF_Q20_EQUIVALENT_YIELD"})
      got += (got.empty() ? "" : " ") + cell(text, col);
    EXPECT_EQ(got, c.expect);
  }
}

TEST(QualityYieldMetrics, LengthsYieldsEmptyRunAndMissingQualities) {
  QualityYieldSettings settings;
  {
    // 100, 100 and 101 bases: READ_LENGTH 301 / 3 = 100. Sum of qualities 59
    // over the run: a yield of 2.
    SamReads reads;
    reads.add(samRead(0, std::string(100, 'A'), "!"));
    reads.add(samRead(0, std::string(100, 'A'), "!"));
    std::string q(101, '!');
    q[0] = char(33 + 59);
    reads.add(samRead(0, std::string(101, 'A'), q));
    QualityYieldMetrics m(&settings);
    feed(m, reads.all());
    const std::string text = sections(m);
    EXPECT_EQ(cell(text, "READ_LENGTH"), "100");
    EXPECT_EQ(cell(text, "Q20_EQUIVALENT_YIELD"), "2");
    EXPECT_EQ(cell(text, "TOTAL_BASES"), "301");
  }
  {
    QualityYieldMetrics m(&settings);
    EXPECT_EQ(sections(m),
              "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
              "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD\n"
              "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t\n\n");
  }
  {
    // Stored without qualities (0xff throughout): a read with bases, no
    // quality at all.
    SamReads reads;
    reads.add(samRead(0, "ACGTACGT", "*"));
    QualityYieldMetrics m(&settings);
    feed(m, reads.all());
    const std::string text = sections(m);
    EXPECT_EQ(cell(text, "TOTAL_BASES"), "8");
    EXPECT_EQ(cell(text, "Q20_BASES"), "0");
    EXPECT_EQ(cell(text, "Q20_EQUIVALENT_YIELD"), "0");
  }
}

TEST(QualityYieldMetrics, MergeAddsEveryCounter) {
  QualityYieldSettings settings;
  SamReads a, b;
  a.add(samRead(0, "ACGT", "5"));
  b.add(samRead(0x200, "ACGTA", "?"));
  QualityYieldMetrics ma(&settings), mb(&settings), all(&settings);
  feed(ma, a.all());
  feed(mb, b.all());
  feed(all, a.all());
  feed(all, b.all());
  ma.merge(mb);
  EXPECT_EQ(sections(ma), sections(all));
  MeanQualityByCycleMetric other(nullptr);
  EXPECT_THROW(ma.merge(other), std::bad_cast);
}

TEST(MeanQualityByCycleMetric, CyclesOfStrandsAndPairEnds) {
  bool oq = false;
  SamReads reads;
  // Reverse 100-base read: stored qualities 1..100 -> cycle 1 gets 100.
  std::string q;
  for (int i = 1; i <= 100; ++i) q += char(33 + i);
  reads.add(samRead(0x10, std::string(100, 'A'), q));
  // Second of pair, 50 bases of quality 10; its cycles follow the longest
  // read of either set (100).
  reads.add(samRead(0x81, std::string(50, 'A'), "+"));
  // Left out: QC-failed, secondary, supplementary, no qualities.
  for (int flag : {0x200, 0x100, 0x800}) reads.add(samRead(flag, std::string(100, 'A'), "!"));
  reads.add(samRead(0, std::string(120, 'A'), "*"));
  MeanQualityByCycleMetric m(&oq);
  feed(m, reads.all());
  std::vector<std::string> rows = metricstest::lines(sections(m));
  ASSERT_EQ(rows.size(), 1u + 100 + 50 + 1);
  EXPECT_EQ(rows[0], "CYCLE\tMEAN_QUALITY\t");
  EXPECT_EQ(rows[1], "1\t100.000000\t");
  EXPECT_EQ(rows[100], "100\t1.000000\t");
  EXPECT_EQ(rows[101], "101\t10.000000\t");
  EXPECT_EQ(rows[150], "150\t10.000000\t");
  EXPECT_EQ(m.getCount(), 2);

  // A first read of 30 bases and a second of 40: cycles 31..40 of the first
  // set were never reached and print no row (no 0/0 mean).
  SamReads two;
  two.add(samRead(0x41, std::string(30, 'A'), "5"));
  two.add(samRead(0x81, std::string(40, 'A'), "?"));
  MeanQualityByCycleMetric m2(&oq);
  feed(m2, two.all());
  rows = metricstest::lines(sections(m2));
  ASSERT_EQ(rows.size(), 1u + 30 + 40 + 1);
  EXPECT_EQ(rows[30], "30\t20.000000\t");
  EXPECT_EQ(rows[31], "41\t30.000000\t");

  // The original-quality accumulator counts reads and prints an empty title.
  bool on = true;
  MeanQualityByCycleMetric orig(&on);
  feed(orig, two.all());
  EXPECT_EQ(orig.getCount(), 2);
  EXPECT_EQ(sections(orig), "\n\n");
}

TEST(MeanQualityByCycleMetric, MergeOfLongerShardKeepsIndexes) {
  bool oq = false;
  SamReads shortReads, longReads;
  shortReads.add(samRead(0, std::string(10, 'A'), "+"));
  longReads.add(samRead(0, std::string(20, 'A'), "5"));
  longReads.add(samRead(0x81, std::string(20, 'A'), "5"));
  MeanQualityByCycleMetric a(&oq), b(&oq), all(&oq);
  feed(a, shortReads.all());
  feed(b, longReads.all());
  feed(all, shortReads.all());
  feed(all, longReads.all());
  a.merge(b);
  const std::string text = sections(a);
  EXPECT_EQ(text, sections(all));
  EXPECT_NE(text.find("\n10\t15.000000\t\n11\t20.000000\t\n"), std::string::npos) << text;
}

TEST(QualityDistributionMetric, NoCallsLargeValuesAndEmptySections) {
  QualityDistributionSettings q;
  SamReads reads;
  // N, n and . are no-calls; a and other letters count. Qualities 10..16.
  reads.add(samRead(0, "ANn.aRC", "+,-./01"));
  reads.add(samRead(0x200, "AAAA", "5"));  // QC-failed
  reads.add(samRead(0x900, "AAAA", "5"));  // secondary and supplementary
  reads.add(samRead(0x4, "AC", "5"));      // unmapped counts
  reads.add(samRead(0, "ACGT", "*"));      // 255: outside the bins
  QualityDistributionMetric m(&q);
  feed(m, reads.all());
  EXPECT_EQ(sections(m), "QUALITY\tCOUNT_OF_Q\t\n10\t1\t\n14\t1\t\n15\t1\t\n16\t1\t\n20\t2\t\n\n");

  QualityDistributionSettings oq;
  oq.useOriginalQualities = true;
  QualityDistributionMetric o(&oq);
  feed(o, reads.all());
  EXPECT_EQ(sections(o), "\n\n");

  QualityDistributionMetric empty(&q);
  EXPECT_EQ(sections(empty), "QUALITY\tCOUNT_OF_Q\t\n\n");
}

TEST(BaseDistributionByCycleMetrics, EndsStrandsLettersAndOptions) {
  BaseDistributionSettings s;
  SamReads reads;
  reads.add(samRead(0x10, "ACGT", "5"));  // reverse: T at cycle 1, A at cycle 4
  reads.add(samRead(0x80, "acgN", "5"));  // 0x80 without 0x1: read end 1
  reads.add(samRead(0x81, "RC=T", "5"));  // read end 2; R and = count as N
  reads.add(samRead(0x100, "AAAA", "5"));
  BaseDistributionByCycleMetrics m(&s);
  feed(m, reads.all());
  EXPECT_EQ(sections(m),
            "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n"
            "1\t1\t50.000000\t0.000000\t0.000000\t50.000000\t0.000000\t\n"
            "1\t2\t0.000000\t50.000000\t50.000000\t0.000000\t0.000000\t\n"
            "1\t3\t0.000000\t50.000000\t50.000000\t0.000000\t0.000000\t\n"
            "1\t4\t50.000000\t0.000000\t0.000000\t0.000000\t50.000000\t\n"
            "2\t5\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\t\n"
            "2\t6\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000\t\n"
            "2\t7\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\t\n"
            "2\t8\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000\t\n\n");

  // End 1 of 2 bases, end 2 of 3: end 1's third cycle has no row, end 2
  // starts at 4; the options leave out unmapped and QC-failed reads.
  struct Case {
    BaseDistributionSettings settings;
    int count;
  } cases[] = {{{false, false}, 4}, {{true, false}, 3}, {{false, true}, 3}, {{true, true}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    SamReads two;
    two.add(samRead(0x41, "AC", "5"));
    two.add(samRead(0x81, "GGT", "5"));
    two.add(samRead(0x4, "T", "5"));
    two.add(samRead(0x200, "T", "5"));
    BaseDistributionByCycleMetrics b(&c.settings);
    feed(b, two.all());
    EXPECT_EQ(b.getCount(), c.count);
    const std::vector<std::string> rows = metricstest::lines(sections(b));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[3].substr(0, 4), "2\t4\t");
    EXPECT_EQ(rows[5].substr(0, 4), "2\t6\t");
  }
}

TEST(BaseDistributionByCycleMetrics, MergeOfLongerShard) {
  BaseDistributionSettings s;
  SamReads a, b;
  a.add(samRead(0x41, "AC", "5"));
  b.add(samRead(0x41, "GGTA", "5"));
  b.add(samRead(0x81, "TTTT", "5"));
  BaseDistributionByCycleMetrics ma(&s), mb(&s), all(&s);
  feed(ma, a.all());
  feed(mb, b.all());
  feed(all, a.all());
  feed(all, b.all());
  ma.merge(mb);
  EXPECT_EQ(sections(ma), sections(all));
  EXPECT_EQ(ma.getCount(), 3);
}

}  // namespace
