// Column-by-column agreement with the peer's metric programs on the
// shipped data, through scripts/metrics/compare_metrics.py.

#include <gtest/gtest.h>

#include <string>

#include "MetricsTestUtil.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

const std::string kData = DRIVER_TEST_DATA;
const std::string kScripts = std::string(DRIVER_SOURCE_DIR) + "/scripts/metrics";

std::string sh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  return r.out;
}

// Runs the harness; fails the test with its report on any difference.
void compare(const std::string& ours, const std::string& peer, const std::string& args) {
  testutil::CommandResult r =
      testutil::runShell("python3 " + kScripts + "/compare_metrics.py " + ours + " " + peer + " " + args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(MetricsPeer, QualityAndBaseMetrics) {
  TempDir dir;
  const std::string bam = kData + "/sample.bam", d = dir.path() + "/";
  sh(testutil::driverExe() + " -t 8 -r " + kData + "/ref.fa -i " + bam + " --algo QualityYield " + d +
     "qy.txt --algo MeanQualityByCycle " + d + "mq.txt --algo QualDistribution " + d +
     "qd.txt --algo BaseDistributionByCycle " + d + "bd.txt 2>/dev/null");
  // One run of the peer's collector for all four programs (its defaults
  // keep QC-failed reads, of which the data has none).
  sh(kScripts + "/picard.sh CollectMultipleMetrics I=" + bam + " O=" + d +
     "p PROGRAM=null PROGRAM=CollectQualityYieldMetrics PROGRAM=MeanQualityByCycle "
     "PROGRAM=QualityScoreDistribution PROGRAM=CollectBaseDistributionByCycle");
  compare(d + "qy.txt", d + "p.quality_yield_metrics",
          "--exact TOTAL_READS,PF_READS,READ_LENGTH,TOTAL_BASES,PF_BASES,Q20_BASES,PF_Q20_BASES,Q30_BASES,"
          "PF_Q30_BASES,Q20_EQUIVALENT_YIELD,PF_Q20_EQUIVALENT_YIELD");
  // Second-of-pair cycles follow the first in both: CYCLE runs to 300.
  compare(d + "mq.txt", d + "p.quality_by_cycle_metrics", "--peer-section HISTOGRAM --key CYCLE --lf MEAN_QUALITY");
  EXPECT_NE(testutil::readFile(d + "mq.txt").find("\n300\t"), std::string::npos);
  compare(d + "qd.txt", d + "p.quality_distribution_metrics", "--peer-section HISTOGRAM --key QUALITY --exact COUNT_OF_Q");
  compare(d + "bd.txt", d + "p.base_distribution_by_cycle_metrics", "--key READ_END,CYCLE --lf PCT_A,PCT_C,PCT_G,PCT_T,PCT_N");
}

TEST(MetricsPeer, ReferenceAwareMetrics) {
  TempDir dir;
  const std::string bam = kData + "/sample.bam", ref = kData + "/ref.fa", d = dir.path() + "/";
  sh(testutil::driverExe() + " -t 8 -r " + ref + " -i " + bam + " --algo AlignmentStat " + d +
     "aln.txt --algo InsertSizeMetricAlgo " + d + "is.txt --algo GCBias --summary " + d + "gcs.txt " + d +
     "gc.txt 2>/dev/null");
  // The collector runs the GC-bias program with the peer's default minimum
  // genome fraction; the rows compared (WINDOWS > 0) are the same with 0.
  sh(kScripts + "/picard.sh CollectMultipleMetrics I=" + bam + " R=" + ref + " O=" + d +
     "p PROGRAM=null PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=CollectInsertSizeMetrics "
     "PROGRAM=CollectGcBiasMetrics");
  compare(d + "aln.txt", d + "p.alignment_summary_metrics",
          "--key CATEGORY --exact TOTAL_READS,PF_READS,PF_NOISE_READS,PF_READS_ALIGNED,PF_ALIGNED_BASES,"
          "PF_HQ_ALIGNED_READS,PF_HQ_ALIGNED_BASES,PF_HQ_ALIGNED_Q20_BASES,READS_ALIGNED_IN_PAIRS "
          "--lf PCT_PF_READS,PCT_PF_READS_ALIGNED,MEAN_READ_LENGTH,PCT_READS_ALIGNED_IN_PAIRS,STRAND_BALANCE,"
          "PF_INDEL_RATE,PCT_ADAPTER,PF_HQ_MEDIAN_MISMATCHES,BAD_CYCLES,PF_MISMATCH_RATE,PF_HQ_ERROR_RATE,PCT_CHIMERAS");
  compare(d + "is.txt", d + "p.insert_size_metrics",
          "--key PAIR_ORIENTATION --exact MEDIAN_INSERT_SIZE,MIN_INSERT_SIZE,MAX_INSERT_SIZE,READ_PAIRS,"
          "WIDTH_OF_10_PERCENT,WIDTH_OF_20_PERCENT,WIDTH_OF_30_PERCENT,WIDTH_OF_40_PERCENT,WIDTH_OF_50_PERCENT,"
          "WIDTH_OF_60_PERCENT,WIDTH_OF_70_PERCENT,WIDTH_OF_80_PERCENT,WIDTH_OF_90_PERCENT,WIDTH_OF_99_PERCENT "
          "--lf MEAN_INSERT_SIZE,STANDARD_DEVIATION,MEDIAN_ABSOLUTE_DEVIATION");
  compare(d + "is.txt", d + "p.insert_size_metrics",
          "--ours-section 1 --peer-section HISTOGRAM --key insert_size --exact All_Reads.fr_count");
  compare(d + "gc.txt", d + "p.gc_bias.detail_metrics",
          "--key ACCUMULATION_LEVEL,READS_USED,GC,SAMPLE,LIBRARY,READ_GROUP --peer-where 'WINDOWS>0' "
          "--exact WINDOWS,READ_STARTS,MEAN_BASE_QUALITY --lf NORMALIZED_COVERAGE,ERROR_BAR_WIDTH");
  compare(d + "gcs.txt", d + "p.gc_bias.summary_metrics",
          "--key ACCUMULATION_LEVEL,READS_USED --exact WINDOW_SIZE,TOTAL_CLUSTERS,ALIGNED_READS "
          "--lf AT_DROPOUT,GC_DROPOUT,GC_NC_0_19,GC_NC_20_39,GC_NC_40_59,GC_NC_60_79,GC_NC_80_100");
}

}  // namespace
