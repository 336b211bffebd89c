// Hard germline sites on simulated human reads (tests/data/accuracy): SNPs in
// long tandem repeats, tri-allelic SNPs with few reads of the second allele,
// SNPs beside a run of N in the reference and a hom-alt insertion in a long
// homopolymer with slippage reads. The Haplotyper and Pelidrax call each with
// its genotype, alike at one and at eight threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

// The fixture reads, made once per build tree (tests running at once wait
// for the first; a changed script or window file makes them anew).
std::string fixtures() { return testutil::sharedData("accuracy-fixtures", "tests/data/accuracy/simulate.py"); }

// The sorted alleles of a genotype, by name ("C/T").
std::string alleles(const std::string& ref, const std::string& alts, const std::string& gt) {
  std::vector<std::string> names{ref};
  std::istringstream in(alts);
  for (std::string a; std::getline(in, a, ',');) names.push_back(a);
  std::vector<std::string> out;
  std::string g = gt;
  std::replace(g.begin(), g.end(), '|', '/');
  std::istringstream gs(g);
  for (std::string i; std::getline(gs, i, '/');)
    if (i != ".") out.push_back(names.at(std::stoul(i)));
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const std::string& a : out) joined += (joined.empty() ? "" : "/") + a;
  return joined;
}

class AccuracyFixturesTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Records (without header) of the caller at t threads, and the genotypes
  // of the calls by "window:position".
  std::string call(int t, std::map<std::string, std::string>& genotypes) {
    const std::string out = dir_.file(std::string(GetParam()) + std::to_string(t) + ".vcf.gz");
    testutil::CommandResult r = testutil::run({testutil::driverExe(), "-t", std::to_string(t), "-r", data_ + "/ref.fa",
                                               "-i", data_ + "/sample.bam", "--algo", GetParam(), out});
    EXPECT_EQ(r.status, 0) << r.err;
    r = testutil::run({"bcftools", "query", "-f", "%CHROM:%POS\t%REF\t%ALT\t[%GT]\n", out});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string where, ref, alt, gt;
      f >> where >> ref >> alt >> gt;
      genotypes[where] = alleles(ref, alt, gt);
    }
    return testutil::run({"bcftools", "view", "-H", out}).out;
  }

  std::string data_ = fixtures();
  testutil::TempDir dir_;
};

TEST_P(AccuracyFixturesTest, EverySiteWithItsGenotypeAtAnyThreadCount) {
  std::map<std::string, std::string> one, eight;
  const std::string records = call(1, one);
  EXPECT_EQ(call(8, eight), records);
  std::ifstream truth(data_ + "/truth.tsv");
  int sites = 0;
  for (std::string window, pos, ref, alts, gt; truth >> window >> pos >> ref >> alts >> gt; ++sites) {
    const std::string where = window + ":" + pos;
    SCOPED_TRACE(where);
    ASSERT_TRUE(one.count(where)) << "not called";
    EXPECT_EQ(one[where], alleles(ref, alts, gt));
  }
  EXPECT_EQ(sites, 15);
  // Nothing beyond the truth: the edges of the N runs give no insertion of
  // the hidden bases, the slippage no second allele.
  EXPECT_EQ(one.size(), 15u);
}

INSTANTIATE_TEST_SUITE_P(Callers, AccuracyFixturesTest, ::testing::Values("Haplotyper", "Pelidrax"));

}  // namespace
