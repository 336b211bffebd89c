// WgsMetricsAlgo and HsMetricAlgo through the driver: the same files for
// any thread count and traversal step, the usage, and sharded runs refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "support/TestUtil.h"

namespace {

using metricstest::DriverRun;
using metricstest::body;
using metricstest::driver;
using testutil::TempDir;

// Runs the driver on sample.bam and ref.fa and checks what it writes and prints. The first test
// makes one baseline run with both algorithms, repeats it with other thread and traversal
// settings, and holds each output against the baseline's. The second pins the opening of two usage
// texts, then the failing status and message of a refused run.
const std::string kDepthMetricsDriverRef = testutil::dataPath("ref.fa");
const std::string kDepthMetricsDriverBam = testutil::dataPath("sample.bam");

// intervals.bed as a Picard interval list (1-based, inclusive).
std::string targetList() {
  // The @SQ names and lengths have to agree with ref.fa, since HsMetricAlgo refuses a list whose
  // contigs differ from the reference. A BED range 50000-52500 becomes 50001 to 52500 here: only
  // the start moves.
  return "@HD\tVN:1.6\n@SQ\tSN:NC_016833.1\tLN:215774\n@SQ\tSN:NC_016823.1\tLN:5153\n@SQ\tSN:NC_016834.1\tLN:8953\n"
         "NC_016833.1\t1\t1000\t+\t.\nNC_016833.1\t50001\t52500\t+\t.\nNC_016833.1\t120001\t125000\t+\t.\n"
         "NC_016823.1\t1001\t2000\t+\t.\nNC_016834.1\t4001\t8953\t+\t.\n";
}

TEST(DepthMetricsDriver, SameForThreadsAndSteps) {
  TempDir dir;
  testutil::writeFile(dir.file("t.interval_list"), targetList());
  // Appends both algorithms to the given driver options, so a single run produces both files. The
  // tag starts each output name, which keeps one run from overwriting another's files. No
  // --targets_list is passed, so the bait list serves as the target list too.
  auto args = [&](std::vector<std::string> a, const std::string& tag) {
    for (const std::string& w :
         std::vector<std::string>{"-r", kDepthMetricsDriverRef, "-i", kDepthMetricsDriverBam, "--algo", "WgsMetricsAlgo", "--base_qual_histogram", "true", "--sample_size", "500",
                                  dir.file(tag + "wgs.txt"), "--algo", "HsMetricAlgo", "--baits_list",
                                  dir.file("t.interval_list"), dir.file(tag + "hs.txt")})
      a.push_back(w);
    return a;
  };
  DriverRun r = driver(args({"-t", "8"}, "a"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testutil::readFile(dir.file("awgs.txt")).find("\ncoverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"),
            std::string::npos);
  const std::vector<std::string> variants[] = {
      {"-t", "1"}, {"-t", "8", "--traverse_param", "1000/100"}, {"-t", "3", "--traverse_param", "20000/3333"}};
  int v = 0;
  for (const auto& var : variants) {
    const std::string tag = "v" + std::to_string(v++);
    r = driver(args(var, tag));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"wgs.txt", "hs.txt"}) {
      SCOPED_TRACE(tag + f);
      EXPECT_EQ(body(dir.file(tag + f)), body(dir.file(std::string("a") + f)));
    }
  }
}

TEST(DepthMetricsDriver, UsageAndShards) {
  DriverRun r = driver({"--help", "algo", "WgsMetricsAlgo"});
  // With position 0, rfind can match only at the very start, so a result of 0 means the text
  // begins this way. The option list that follows is left unpinned.
  EXPECT_EQ(r.err.rfind("Usage for WgsMetricsAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo WgsMetricsAlgo \\\n         wgs_metrics.txt\n\nOptions for WgsMetricsAlgo:\n",
                        0),
            0u)
      << r.err;
  r = driver({"--help", "algo", "HsMetricAlgo"});
  EXPECT_EQ(r.err.rfind("Usage for HsMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo HsMetricAlgo --targets_list targets --baits_list baits \\\n"
                        "         hs_metrics.txt\n\n",
                        0),
            0u)
      << r.err;
  TempDir dir;
  r = driver({"-r", kDepthMetricsDriverRef, "-i", kDepthMetricsDriverBam, "--shard", "NC_016823.1", "--algo", "WgsMetricsAlgo", dir.file("w.txt")});
  EXPECT_EQ(r.status != 0, true);
  EXPECT_NE(r.err.find("Algo WgsMetricsAlgo does not support sharded traversal mode"), std::string::npos) << r.err;
}

}  // namespace
