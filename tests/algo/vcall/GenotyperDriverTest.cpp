// The Genotyper end to end on the shipped data (two small contigs): the
// output read by bcftools without complaint, REF checked against the
// reference, per-record PL and AD counts, and the same records whatever the
// threads, shard sizes and sharded runs merged afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

const std::vector<std::string> kIntervals = {"--interval", "NC_016823.1", "--interval", "NC_016834.1"};

// Each test gets its own temporary directory and runs the real driver as a child process, so these
// checks see only exit status, standard error and the files written.
class GenotyperDriverTest : public ::testing::Test {
 protected:
  // Driver options have to stand before --algo and the algorithm's own after it, which is why the
  // two lists come in separately. The output path is the last word of algoArgs.
  CommandResult call(std::vector<std::string> driverArgs, const std::vector<std::string>& algoArgs) {
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref_, "-i", bam_};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.insert(argv.end(), {"--algo", "Genotyper", "--var_type", "both"});
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    return testutil::run(argv);
  }
  // The data lines of a bgzipped output.
  std::vector<std::string> records(const std::string& path) {
    // A failed bgzip is recorded but does not stop the test. The list may then be empty, so a
    // caller comparing two lists must first check that one has records.
    CommandResult r = testutil::run({"bgzip", "-dc", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::stringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
  }

  testutil::TempDir dir_;
  const std::string ref_ = testutil::dataPath("ref.fa");
  const std::string bam_ = testutil::dataPath("sample.bam");
};

// std::getline yields no field after a final separator: "3,4" and "3,4," both give two fields, and
// an empty text gives none.
std::vector<std::string> genotyperDriverSplit(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string f;
  while (std::getline(in, f, sep)) out.push_back(f);
  return out;
}

TEST_F(GenotyperDriverTest, OutputIsValidVcfWithConsistentCounts) {
  const std::string out = dir_.file("out.vcf.gz");
  std::vector<std::string> driver = {"-t", "8"};
  driver.insert(driver.end(), kIntervals.begin(), kIntervals.end());
  CommandResult r = call(driver, {out});
  ASSERT_EQ(r.status, 0) << r.err;

  CommandResult view = testutil::run({"bcftools", "view", out});
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  // With -c e bcftools exits with an error when a REF differs from the reference. The normalized
  // output is discarded because only the status matters.
  CommandResult norm = testutil::runShell("bcftools norm -c e -f " + ref_ + " " + out + " -Ou -o /dev/null");
  EXPECT_EQ(norm.status, 0) << norm.err;

  std::vector<std::string> lines = records(out);
  int snps = 0, indels = 0;
  for (const std::string& line : lines) {
    std::vector<std::string> f = genotyperDriverSplit(line, '\t');
    // Eight fixed columns, FORMAT and one sample. This has to be an ASSERT, since f[8] and f[9]
    // are read below.
    ASSERT_EQ(f.size(), 10u) << line;
    // The added one is REF: ALT "C,G" gives 3 alleles, so 3 AD counts and 6 PL values.
    const size_t alleles = genotyperDriverSplit(f[4], ',').size() + 1;
    (f[3].size() == 1 && f[4].size() == 1 ? snps : indels)++;
    std::vector<std::string> keys = genotyperDriverSplit(f[8], ':'), values = genotyperDriverSplit(f[9], ':');
    ASSERT_EQ(keys.size(), values.size()) << line;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == "PL") {
        // n(n+1)/2 is the number of unordered allele pairs, so this holds for diploid calls only;
        // a --ploidy option here would need another formula.
        EXPECT_EQ(genotyperDriverSplit(values[k], ',').size(), alleles * (alleles + 1) / 2) << line;
      } else if (keys[k] == "AD") {
        EXPECT_EQ(genotyperDriverSplit(values[k], ',').size(), alleles) << line;
      }
    }
  }
  // Without these floors an output with no records would pass the loop untested.
  EXPECT_GT(snps, 5);
  EXPECT_GT(indels, 0);
}

TEST_F(GenotyperDriverTest, SameRecordsForThreadsStepsAndMergedShards) {
  // Returns the path so that a run can be nested in records(). It uses EXPECT because a fatal
  // ASSERT cannot be used in a lambda that returns a value.
  auto run = [&](const std::string& name, std::vector<std::string> driver) {
    const std::string path = dir_.file(name);
    driver.insert(driver.end(), kIntervals.begin(), kIntervals.end());
    CommandResult r = call(driver, {path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  };
  const std::vector<std::string> one = records(run("t1.vcf.gz", {"-t", "1"}));
  // Two empty lists would compare equal, so the baseline must hold records before the others are
  // held against it.
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(records(run("t8.vcf.gz", {"-t", "8", "--traverse_param", "2000/300"})), one);
  EXPECT_EQ(records(run("t3.vcf.gz", {"-t", "3", "--traverse_param", "777/129"})), one);

  // The shards meet at 2500 and 2501 without overlap; a gap would lose records and an overlap
  // could repeat them in the merge.
  const std::string a = run("a.vcf.gz", {"-t", "2", "--shard", "NC_016823.1:1-2500"});
  const std::string b = run("b.vcf.gz", {"-t", "2", "--shard", "NC_016823.1:2501-5153", "--shard", "NC_016834.1"});
  const std::string merged = dir_.file("merged.vcf.gz");
  // The merge takes no -r or -i, which it refuses, and names its output before the partial files,
  // given here in reference order.
  CommandResult m = testutil::run({testutil::driverExe(), "--algo", "Genotyper", "--merge", merged, a, b});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(records(merged), one);
}

}  // namespace
