// AlignmentStat, InsertSizeMetricAlgo and GCBias through the driver: one
// pass, the same files for any thread count and traversal step, and their
// command-line errors.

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
using testutil::readFile;

// Both paths are set during static initialization, before main, so dataPath has to work without
// any test set-up.
const std::string kReferenceMetricsDriverRef = testutil::dataPath("ref.fa");
const std::string kReferenceMetricsDriverBam = testutil::dataPath("sample.bam");

// Builds one command line for all three algorithms, with the driver's own options ahead of the
// first --algo. The tag starts each output name, so several runs can share one TempDir without
// overwriting each other: tag v0 gives v0aln.txt, v0is.txt, v0gcs.txt and v0gc.txt.
std::vector<std::string> args(const std::vector<std::string>& driverArgs, const TempDir& dir, const std::string& tag) {
  std::vector<std::string> a = driverArgs;
  const std::vector<std::string> rest = {
      "-r", kReferenceMetricsDriverRef, "-i", kReferenceMetricsDriverBam, "--algo", "AlignmentStat", dir.file(tag + "aln.txt"), "--algo", "InsertSizeMetricAlgo",
      dir.file(tag + "is.txt"), "--algo", "GCBias", "--accum_level", "READ_GROUP,LIBRARY", "--also_ignore_duplicates",
      "--summary", dir.file(tag + "gcs.txt"), dir.file(tag + "gc.txt")};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

TEST(ReferenceMetricsDriver, OnePassSameForThreadsAndSteps) {
  TempDir dir;
  // The run with 8 threads and the default step, tag a, is the one the variants below are compared
  // with.
  DriverRun r = driver(args({"-t", "8"}, dir, "a"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> gcs = metricstest::lines(readFile(dir.file("agcs.txt")));
  // Stops here if the first two lines are absent, since gcs[0] and gcs[1] are read next.
  ASSERT_GE(gcs.size(), 2u);
  EXPECT_EQ(gcs[0].rfind("#KelmaronCommandLine: ", 0), 0u);
  EXPECT_EQ(gcs[0], metricstest::lines(readFile(dir.file("agc.txt")))[0]);
  // The 8 in the size check below is two rows for each of 1 + 1 + 2 groups.
  EXPECT_EQ(gcs[1].rfind("ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\t", 0), 0u);
  // ALL and UNIQUE rows of: all reads, the one library, the two read groups.
  EXPECT_EQ(gcs.size(), 2u + 8 + 1);
  const std::string is = readFile(dir.file("ais.txt"));
  EXPECT_NE(is.find("\tFR\t"), std::string::npos);
  EXPECT_NE(is.find("\ninsert_size\tAll_Reads.fr_count\n"), std::string::npos);
  const char* files[] = {"aln.txt", "is.txt", "gcs.txt", "gc.txt"};
  // Against the base run the first variant changes only the thread count, the second and fourth
  // only the traversal step, and the third both.
  const std::vector<std::string> variants[] = {{"-t", "1"},
                                               {"-t", "8", "--traverse_param", "1000/100"},
                                               {"-t", "3", "--traverse_param", "20000/3333"},
                                               {"-t", "8", "--traverse_param", "1000000/1000000"}};
  int v = 0;
  for (const auto& var : variants) {
    const std::string tag = "v" + std::to_string(v++);
    r = driver(args(var, dir, tag));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : files) {
      SCOPED_TRACE(tag + f);
      // Whole files could not match, because the first line repeats the command line with the tag
      // and options of its run; hence body and not readFile.
      EXPECT_EQ(body(dir.file(tag + f)), body(dir.file(std::string("a") + f)));
    }
  }
}

TEST(ReferenceMetricsDriver, ArgumentErrorsAndFirstLine) {
  TempDir dir;
  const std::string out = dir.file("o.txt");
  // The words in algo follow --algo; message needs only to occur somewhere in stderr, so the
  // failed open can leave out the path.
  struct Case {
    std::vector<std::string> algo;
    const char* message;
  } cases[] = {
      {{"GCBias", out}, "GCBias: missing option --summary"},
      {{"GCBias", "--summary", dir.file("s.txt"), "--bogus", out}, "GCBias: invalid option ?"},
      {{"GCBias", "--summary", dir.file("s.txt")}, "GCBias: missing output file"},
      {{"AlignmentStat", "--bogus", out}, "AlignmentStat: invalid option ?"},
      {{"InsertSizeMetricAlgo", "--bogus", out}, "InsertSizeMetricAlgo: unknown option"},
      {{"GCBias", "--summary", dir.file("no/such/dir"), out}, "cannot open file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> a = {"-r", kReferenceMetricsDriverRef, "-i", kReferenceMetricsDriverBam, "--algo"};
    a.insert(a.end(), c.algo.begin(), c.algo.end());
    DriverRun r = driver(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // An empty argument is written as '' by AlignmentStat only; no adapter.
  DriverRun r = driver({"-r", kReferenceMetricsDriverRef, "-i", kReferenceMetricsDriverBam, "--interval", "NC_016823.1", "--algo", "AlignmentStat", "--adapter_seq",
                        "", out, "--algo", "InsertSizeMetricAlgo", dir.file("is.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newline right after the output path shows that the recorded command line ends with
  // AlignmentStat's own words and leaves out the InsertSizeMetricAlgo that follows.
  EXPECT_NE(readFile(out).find(" --algo AlignmentStat --adapter_seq '' " + out + "\n"), std::string::npos);
}

}  // namespace
