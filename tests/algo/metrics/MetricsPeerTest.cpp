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

}  // namespace
