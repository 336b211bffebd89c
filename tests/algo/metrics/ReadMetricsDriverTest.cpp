// The quality and base metrics run through the driver on the shipped data
// and on small BAMs: first lines, titles, invariance under threads and
// traversal parameters, the framework's read hand-out rules and the errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "support/TestUtil.h"

namespace {

using metricstest::DriverRun;
using metricstest::body;
using metricstest::cell;
using metricstest::driver;
using testutil::TempDir;
using testutil::readFile;

const std::string kReadMetricsDriverRef = testutil::dataPath("ref.fa");
const std::string kReadMetricsDriverBam = testutil::dataPath("sample.bam");
// The expected titles and usage texts in the tests are matched to these names by index, so a
// change of order must be made in all three.
const char* const kNames[] = {"QualityYield", "MeanQualityByCycle", "QualDistribution", "BaseDistributionByCycle"};

// The tag goes in front of each file name, as in "aQualityYield.txt", so that several runs can
// share one directory without overwriting each other's results.
std::vector<std::string> fourMetrics(const TempDir& dir, const std::string& tag) {
  std::vector<std::string> args;
  for (const char* n : kNames) {
    args.push_back("--algo");
    args.push_back(n);
    args.push_back(dir.file(tag + n + ".txt"));
  }
  return args;
}

// Takes its first list by value, so calls can be nested and the caller's list stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One run with 8 threads gives the baseline files, tagged "a"; their form is checked first, then
// each variant run is compared with them. A metric whose result depended on how the reads were
// split up would differ in at least one variant.
TEST(ReadMetricsDriver, FourMetricsInOnePassSameForThreadsAndSteps) {
  TempDir dir;
  DriverRun r = driver(concat({"-t", "8", "-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam}, fourMetrics(dir, "a")));
  ASSERT_EQ(r.status, 0) << r.err;
  // Each file's first line is expected to name only its own algo and output, although the command
  // holds four; the prefix therefore stops after "--algo " and the loop adds the rest.
  const std::string prefix = "#KelmaronCommandLine: " + testutil::driverExe() + " -t 8 -r " + kReadMetricsDriverRef + " -i " + kReadMetricsDriverBam +
                             " --algo ";
  const char* titles[] = {
      "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
      "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD",
      "CYCLE\tMEAN_QUALITY\t", "QUALITY\tCOUNT_OF_Q\t", "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N"};
  for (int i = 0; i < 4; ++i) {
    const std::string path = dir.file(std::string("a") + kNames[i] + ".txt");
    const std::vector<std::string> ls = metricstest::lines(readFile(path));
    // The command line, the titles and at least one further line. ASSERT stops the test here,
    // before ls[0] and ls[1] are read from a short file.
    ASSERT_GE(ls.size(), 3u);
    EXPECT_EQ(ls[0], prefix + kNames[i] + " " + path);
    EXPECT_EQ(ls[1], titles[i]);
  }
  const std::string qy = readFile(dir.file("aQualityYield.txt"));
  EXPECT_EQ(cell(qy, "TOTAL_READS"), "45976");
  // The original-quality sections: an empty title and an empty line.
  const std::string mq = readFile(dir.file("aMeanQualityByCycle.txt"));
  // Read from the left: the tab and newline that end the last row, the blank line closing that
  // section, the empty title's line, and the blank line closing the empty section.
  EXPECT_EQ(mq.substr(mq.size() - 5), "\t\n\n\n\n");
  // The newline in front ties 300 to the start of a row, so a 300 inside another value does not
  // match.
  EXPECT_NE(mq.find("\n300\t"), std::string::npos);

  struct Variant {
    std::vector<std::string> driverArgs;
  } variants[] = {{{"-t", "1"}}, {{"-t", "8", "--traverse_param", "1000/100"}},
                  {{"-t", "3", "--traverse_param", "20000/3333"}},
                  {{"-t", "8", "--traverse_param", "1000000/1000000"}}};
  int v = 0;
  for (const Variant& var : variants) {
    const std::string tag = "v" + std::to_string(v++);
    r = driver(concat(concat(var.driverArgs, {"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam}), fourMetrics(dir, tag)));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* n : kNames) {
      SCOPED_TRACE(tag + n);
      // The first line is left out because it records the command, and the options and output path
      // differ between runs.
      EXPECT_EQ(body(dir.file(tag + n + ".txt")), body(dir.file(std::string("a") + n + ".txt")));
    }
  }
}

TEST(ReadMetricsDriver, HelpShardAndArgumentErrors) {
  const char* usages[] = {
      "Usage for QualityYield:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
      "         --algo QualityYield qy_metrics.txt\n\n"
      "Options for QualityYield:\n"
      "      --include_secondary\n                        Include bases from secondary alignments in metrics\n",
      "Usage for MeanQualityByCycle:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
      "         --algo MeanQualityByCycle mq_metrics.txt\n\n",
      "Usage for QualDistribution:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
      "         --algo QualDistribution qd_metrics.txt\n\n",
      "Usage for BaseDistributionByCycle:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
      "         --algo BaseDistributionByCycle bd_metrics.txt\n\nOptions for BaseDistributionByCycle:\n"
      "      --aligned_reads_only\n"};
  for (int i = 0; i < 4; ++i) {
    DriverRun r = driver({"--help", "algo", kNames[i]});
    EXPECT_EQ(r.status, 0);
    // A match at position 0 only: the help must begin with this text but may go on after it. The
    // text for BaseDistributionByCycle ends at its first option for that reason. Help is read from
    // the error stream and must still exit with 0.
    EXPECT_EQ(r.err.rfind(usages[i], 0), 0u) << r.err;
  }

  TempDir dir;
  const std::string out = dir.file("o.txt");
  // Each message is looked for anywhere in the error output, so texts that vary, such as the
  // temporary path after "cannot open file ", can be left off. Both "yes" and "TRUE" must be
  // refused as switch values.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam, "--shard", "NC_016823.1", "--algo", "QualityYield", out},
       "Algo QualityYield does not support sharded traversal mode"},
      {{"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam, "--algo", "QualityYield", "--include_secondary", "yes", out},
       "QualityYield: set true or false for argument include_secondary"},
      {{"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam, "--algo", "BaseDistributionByCycle", "--pf_reads_only", "TRUE", out},
       "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
      {{"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam, "--algo", "MeanQualityByCycle", "--x", "1", out}, "MeanQualityByCycle: unknown option"},
      {{"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam, "--algo", "QualDistribution"}, "QualDistribution: missing output file"},
      {{"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam, "--algo", "QualDistribution", out, out}, "QualDistribution: extra argument after output"},
      {{"-i", kReadMetricsDriverBam, "--algo", "QualityYield", out}, "Error: QualityYield: Missing reference"},
      {{"-r", kReadMetricsDriverRef, "--algo", "QualityYield", out}, "Error: QualityYield: Missing bam input"},
      {{"-r", kReadMetricsDriverRef, "-i", kReadMetricsDriverBam, "--algo", "QualityYield", dir.file("no/such/dir")},
       "cannot open file " },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DriverRun r = driver(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Reads of NC_016833.1 against intervals [0,1000) and [5000,6000) and
// others: which reads reach the metrics; unplaced ones in a run without
// intervals.
TEST(ReadMetricsDriver, IntervalsHandEachReadOutOnce) {
  TempDir dir;
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016833.1\tLN:215774\n"
                    "@SQ\tSN:NC_016823.1\tLN:5153\n@SQ\tSN:NC_016834.1\tLN:8953\n@RG\tID:g\tSM:s\n";
  auto read = [](const std::string& name, int pos, int len) {
    // pos is 0-based, while SAM positions start at 1, hence the + 1. The alignment is a single M
    // run, so a read covers [pos, pos + len).
    return name + "\t0\tNC_016833.1\t" + std::to_string(pos + 1) + "\t60\t" + std::to_string(len) + "M\t*\t0\t0\t" +
           std::string(size_t(len), 'A') + "\t*\tRG:Z:g\n";
  };
  // In 0-based terms "across" covers [990,5010) and touches both intervals but must count once;
  // "gap" covers [4990,5050), starting between them; "never" covers [2000,2100), outside both;
  // "first" covers [0,50). That gives 3 for the two intervals. The second interval alone gets
  // "across" and "gap", and [2050,2060) gets "across" and "never", 2 each. The records are not in
  // position order here; samToBam sorts them.
  sam += read("across", 990, 4020) + read("gap", 4990, 60) + read("never", 2000, 100) + read("first", 0, 50) +
         "unplaced\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\tRG:Z:g\n";
  metricstest::samToBam(sam, dir.file("in.bam"));
  struct Case {
    std::vector<std::string> extra;
    const char* total;
  } cases[] = {
      {{"--interval", "NC_016833.1:1-1000,NC_016833.1:5001-6000"}, "3"},
      {{"--interval", "NC_016833.1:1-1000,NC_016833.1:5001-6000", "--traverse_param", "100/10"}, "3"},
      // The first interval of a contig takes every read overlapping its first
      // step, however far before it starts.
      {{"--interval", "NC_016833.1:5001-6000"}, "2"},
      {{"--interval", "NC_016833.1:2051-2060", "--traverse_param", "100/3"}, "2"},
      // Unplaced reads are counted unless left out.
      {{}, "5"},
      {{"--skip_no_coor"}, "4"},
  };
  // Several cases expect the same total, so the trace alone does not tell them apart; the order of
  // the table does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    const std::string out = dir.file("qy.txt");
    // The extra options go before --algo because they belong to the driver; an algo's own options
    // follow its name. Every case writes the same output file, which is read back before the next
    // run replaces it.
    DriverRun r = driver(concat(concat({"-r", kReadMetricsDriverRef, "-i", dir.file("in.bam")}, c.extra), {"--algo", "QualityYield", out}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cell(readFile(out), "TOTAL_READS"), c.total);
  }
}

}  // namespace
