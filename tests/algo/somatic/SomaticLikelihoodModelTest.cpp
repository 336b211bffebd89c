// The Dirichlet-multinomial allele model of the assembly tumour-normal caller.

#include "algo/somatic/SomaticLikelihoodModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using M = SomaticLikelihoodModel;

TEST(SomaticLikelihoodModel, DigammaMatchesKnownValues) {
  // Tiny arguments use the pole term, 49 and above the series, the rest
  // recurse upwards.
  EXPECT_DOUBLE_EQ(-0.5772156649015329 - 1000000, M::digamma(0.000001));
  EXPECT_NEAR(-0.5772156649015329, M::digamma(1), 1e-12);
  EXPECT_NEAR(0.4227843350984671, M::digamma(2), 1e-12);
  EXPECT_NEAR(-1.9635100260214235, M::digamma(0.5), 1e-12);
  const double d = 1.0 / 10000;
  EXPECT_DOUBLE_EQ(std::log(100.0) - 0.005 - d * (1.0 / 12 - d * (1.0 / 120 - d / 252)), M::digamma(100));
  EXPECT_NEAR(4.600161852738087, M::digamma(100), 1e-12);
}

TEST(SomaticLikelihoodModel, WeightsAndCountsFollowTheDirichlet) {
  std::vector<double> w;
  M::effectiveLog10Weights({1.0, 1.0}, w);
  ASSERT_EQ(2u, w.size());
  // digamma(1) - digamma(2) = -1, in log10 units.
  EXPECT_NEAR(-0.4342944819032518, w[0], 1e-12);
  EXPECT_NEAR(w[0], w[1], 1e-15);

  // Two reads: one certain of the reference, one undecided; the counts sum
  // to the number of reads.
  std::vector<double> counts;
  M::effectiveCounts(2, 2, {0.0, -10.0, -1.0, -1.0}, {1.0, 1.0}, counts);
  ASSERT_EQ(2u, counts.size());
  EXPECT_NEAR(1.5, counts[0], 1e-9);
  EXPECT_NEAR(0.5, counts[1], 1e-9);
}

// rows reads of alt support (log10 likelihood ratio 'ratio') and refs reads
// of reference support, two alleles.
std::vector<double> matrix(int alts, int refs, double ratio = 3) {
  std::vector<double> m;
  for (int i = 0; i < alts; ++i) {
    m.push_back(-ratio);
    m.push_back(0.0);
  }
  for (int i = 0; i < refs; ++i) {
    m.push_back(0.0);
    m.push_back(-ratio);
  }
  return m;
}

TEST(SomaticLikelihoodModel, AlleleLodsRiseWithSupportAndVanishWithoutReads) {
  std::vector<double> lods;
  M::alleleLods(0, 2, {}, lods);
  EXPECT_EQ(std::vector<double>{0.0}, lods);
  EXPECT_EQ(0.0, M::log10Evidence(0, 3, {}, {1, 1, 1}));

  M::alleleLods(20, 2, matrix(0, 20), lods);
  ASSERT_EQ(1u, lods.size());
  const double none = lods[0];
  M::alleleLods(20, 2, matrix(2, 18), lods);
  const double some = lods[0];
  M::alleleLods(20, 2, matrix(10, 10), lods);
  const double half = lods[0];
  EXPECT_LT(none, 0.5);
  EXPECT_GT(some, none);
  EXPECT_GT(half, some);
  // Ten reads each 1000 times likelier under the alternate: far above any
  // calling threshold, but below the naive sum of 30.
  EXPECT_GT(half, 10);
  EXPECT_LT(half, 30);
}

TEST(SomaticLikelihoodModel, EachAlternateColumnIsLeftOutOnItsOwn) {
  // Three alleles: reads support the reference or the second alternate.
  std::vector<double> m;
  for (int i = 0; i < 10; ++i) m.insert(m.end(), {0.0, -4.0, -4.0});
  for (int i = 0; i < 8; ++i) m.insert(m.end(), {-4.0, -4.0, 0.0});
  std::vector<double> lods;
  M::alleleLods(18, 3, m, lods);
  ASSERT_EQ(2u, lods.size());
  EXPECT_LT(lods[0], 1);
  EXPECT_GT(lods[1], 10);

  // The posterior pseudocounts carry the prior plus the reads' counts.
  std::vector<double> alpha;
  M::getAlleleFractionsPosterior(18, 3, m, {1, 1, 1}, alpha);
  ASSERT_EQ(3u, alpha.size());
  EXPECT_NEAR(21.0, alpha[0] + alpha[1] + alpha[2], 1e-6);
  EXPECT_NEAR(11.0, alpha[0], 0.05);
  EXPECT_NEAR(9.0, alpha[2], 0.05);
}

TEST(SomaticLikelihoodModel, RowsThatNoAlleleExplainsAreLeftOut) {
  // A row of zero likelihoods (or not a number) says nothing on the allele
  // fractions: the fit ends and the LODs equal those without the row.
  const double ninf = -std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> lods, clean;
  M::alleleLods(6, 2, matrix(3, 3), clean);
  for (double bad : {ninf, nan}) {
    std::vector<double> m = matrix(3, 3);
    m.insert(m.end(), {bad, bad});
    std::vector<double> alpha;
    M::getAlleleFractionsPosterior(7, 2, m, {1, 1}, alpha);
    EXPECT_NEAR(8.0, alpha[0] + alpha[1], 1e-6);
    M::alleleLods(7, 2, m, lods);
    ASSERT_EQ(1u, lods.size());
    EXPECT_NEAR(clean[0], lods[0], 1e-9);
  }
}

}  // namespace
