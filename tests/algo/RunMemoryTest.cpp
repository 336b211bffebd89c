// The algorithms of one run share one memory budget: what each prices at
// set-up adds up, and a run whose algorithms together would pass it is
// refused before any of them holds its share, naming each one's share and
// how to lower it. Runs whose algorithms fit together go on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

TEST(RunMemory, AlgorithmsOfOneRunShareTheBudget) {
  testutil::TempDir dir;
  const std::vector<std::string> in = {testutil::driverExe(), "-t",     "1", "-r", testutil::dataPath("ref.fa"),
                                       "-i",                  testutil::dataPath("sample.bam"), "--interval",
                                       "NC_016833.1:1-2000"};
  const std::string a = dir.file("a.vcf.gz"), b = dir.file("b.vcf.gz");
  struct Case {
    std::vector<std::string> algos;
    int status;
    std::string message;
  } cases[] = {
      // Each alone fits (4020 and 4096 MB); together they are refused.
      {{"--algo", "Genotyper", "--ploidy", "114", a, "--algo", "Haplotyper", "--ploidy", "426594", b},
       1,
       "Error: Haplotyper: --ploidy 426594 with 1 thread makes a likelihood table of 426595 values a row and "
       "likelihood rows of 1 sample over 1000 positions and sites of 426595 genotypes that needs 4096 MB of "
       "memory, more than the run has left of the 4096 MB it may take (it holds 4020 MB: Genotyper 4020 MB "
       "(--ploidy 114 with 1 thread makes genotype tables of 260130 genotypes a row and pileup sums of them over "
       "1000 positions of 1 sample)); give each algorithm a run of its own, or lower what they take (Genotyper: "
       "lower --ploidy; Haplotyper: lower --ploidy).\n"},
      {{"--algo", "Genotyper", "--ploidy", "4", a, "--algo", "Haplotyper", "--ploidy", "4", b, "--algo",
        "WgsMetricsAlgo", dir.file("wgs.txt"), "--algo", "QualCal", "--cycle_val_max", "100000",
        dir.file("recal.table")},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algos[1]);
    std::vector<std::string> argv = in;
    argv.insert(argv.end(), c.algos.begin(), c.algos.end());
    CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(access(a.c_str(), F_OK), 0);
      continue;
    }
    EXPECT_NE(r.err.find("\n" + c.message), std::string::npos) << r.err;
    EXPECT_EQ(testutil::runShell("ls -A " + dir.path()).out, "");
  }
}

}  // namespace
