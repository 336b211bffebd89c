// The inbreeding annotator over cohorts of called samples, and the exact test
// for excess heterozygosity against exact arithmetic.

#include "algo/annotator/InbreedingAnnotator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"

namespace {

using annotest::Annotators;
using annotest::Site;

const std::vector<double> kInbreedingHet = {-9, 0, -9};

std::string fixed4(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

std::string excessHet(int64_t a, int64_t b, int64_t c) { return fixed4(-10 * std::log10(excessHetPValue(a, b, c))); }

TEST(InbreedingTest, ExactTestExamples) {
  EXPECT_NEAR(excessHetPValue(8, 2, 0), 0.4737, 5e-5);
  EXPECT_EQ(excessHet(8, 2, 0), "3.2451");
  EXPECT_EQ(excessHetPValue(10, 0, 0), 0.5);
  EXPECT_EQ(excessHet(10, 0, 0), "3.0103");
  EXPECT_NEAR(excessHetPValue(0, 10, 0), 0.00277, 5e-6);
  EXPECT_EQ(excessHet(0, 10, 0), "25.5733");
  // The homozygotes are symmetric.
  EXPECT_EQ(excessHetPValue(3, 4, 12), excessHetPValue(12, 4, 3));
  // Large cohorts: no wrap, a probability.
  double p = excessHetPValue(400000, 300000, 100000);
  EXPECT_TRUE(p >= 0 && p <= 1) << p;
}

TEST(InbreedingTest, ExactTestAgainstExactArithmetic) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> count(0, 40);
  std::string cases;
  for (int i = 0; i < 200; ++i) {
    int a = count(rng) % (i % 4 ? 41 : 3), b = count(rng), c = count(rng) % (i % 3 ? 41 : 2);
    char line[128];
    snprintf(line, sizeof line, "%d %d %d %.17g\n", a, b, c, excessHetPValue(a, b, c));
    cases += line;
  }
  testutil::CommandResult r = annotest::runOracle("hwe", cases);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InbreedingTest, Cohorts) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> samples;  // diploid likelihoods over REF, T (and C)
    std::string info;
  };
  // Certain calls: the other genotypes have probability 0.
  const double never = -INFINITY;
  std::vector<std::vector<double>> nine(9, kInbreedingHet), ten(10, kInbreedingHet), homRefs(10, {0, never, never});
  std::vector<std::vector<double>> withMulti(9, {0, never, never, never, never, never});
  withMulti.push_back({-9, -9, -9, -9, 0, -9});  // 1/2
  const Case kCases[] = {
      {"nine samples: the exact test only", nine, "ExcessHet=" + excessHet(0, 9, 0)},
      {"ten heterozygotes", ten,
       "AS_InbreedingCoeff=-1.0000;ExcessHet=" + excessHet(0, 10, 0) + ";InbreedingCoeff=-1.0000"},
      // No expected heterozygosity: no coefficient at all.
      {"ten certain homozygous REF", homRefs, "ExcessHet=3.0103"},
      // 1/2 counts as one homozygous ALT only.
      {"a 1/2 sample", withMulti,
       "AS_InbreedingCoeff=-0.0526,-0.0526;ExcessHet=" + excessHet(9, 0, 1) + ";InbreedingCoeff=1.0000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> alts = {"T"};
    if (c.samples[0].size() == 6) alts.push_back("C");
    Site site("A", alts, c.samples.size());
    for (size_t s = 0; s < c.samples.size(); ++s) site.genotypes[s].gl = c.samples[s];
    Annotators annotators({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"}, false);
    EXPECT_EQ(annotators.info(site), c.info);
  }
}

TEST(InbreedingTest, CoefficientsFromGenotypeProbabilities) {
  // Five 0/0, three 0/1 and two 1/1 with likelihoods that are not certain.
  Site site("A", {"T", ""}, 12);
  const std::vector<std::vector<double>> kept = {{0, -1, -3}, {-1, 0, -2}, {-3, -1, 0}};
  const int calls[] = {0, 0, 0, 0, 0, 1, 1, 1, 2, 2};
  double homRefSum = 0, hetSum = 0, homAltSum = 0;
  for (int s = 0; s < 10; ++s) {
    const std::vector<double>& k = kept[static_cast<size_t>(calls[s])];
    // Over REF, T and a dropped ALT: the dropped allele's genotypes are ignored.
    site.genotypes[static_cast<size_t>(s)].gl = {k[0], k[1], k[2], -0.5, -0.5, -0.5};
    double sum = std::pow(10, k[0]) + std::pow(10, k[1]) + std::pow(10, k[2]);
    homRefSum += std::pow(10, k[0]) / sum;
    hetSum += std::pow(10, k[1]) / sum;
    homAltSum += std::pow(10, k[2]) / sum;
  }
  site.genotypes[10].ploidy = 1;  // a haploid sample only counts for AS totals
  site.genotypes[10].gl = {0, -5, -9};
  const double p = (homRefSum + hetSum / 2) / (homRefSum + hetSum + homAltSum);
  const double f = 1 - hetSum / (20 * p * (1 - p));
  // Two written alleles: the allele-specific total is the sum of the
  // expected copies, so it equals the site value here.
  Annotators annotators({"InbreedingCoeff", "AS_InbreedingCoeff"}, false);
  EXPECT_EQ(annotators.info(site), "AS_InbreedingCoeff=" + fixed4(f) + ";InbreedingCoeff=" + fixed4(f));
}

}  // namespace
