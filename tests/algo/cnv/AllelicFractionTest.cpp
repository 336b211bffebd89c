#include "algo/cnv/AllelicFraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"

namespace {

std::string describeSites(const std::vector<HetPileupRecord>& sites) {
  std::string out;
  for (const HetPileupRecord& s : sites) out += (out.empty() ? "" : " ") + s.contig + ":" + std::to_string(s.position);
  return out;
}

TEST(AllelicFractionTest, SortsContigsAndPreparesSites) {
  AllelicFraction af;
  af.inputSites = {{"chr2", 5, 3, 4}, {"chr2", 9, 3, 4}, {"chr10", 1, 2, 2}, {"chr1", 12344, 10, 30},
                   {"chr10", 0, 5, 1}};
  af.sortSitesByContig();
  EXPECT_EQ((std::vector<std::string>{"chr2", "chr10", "chr1"}), af.contigOrder);
  EXPECT_EQ((std::vector<std::string>{"chr1", "chr10", "chr2"}), af.sortedContigs);
  EXPECT_EQ("chr1:12344 chr10:1 chr10:0 chr2:5 chr2:9", describeSites(af.sites));

  af.mergeRandom.setSeed(7);
  af.mergeRandom.nextDouble();
  af.prepareSites();
  ASSERT_EQ(5u, af.siteTargets.size());
  EXPECT_EQ("chr1_12344", af.siteTargets[0]->name);
  EXPECT_EQ(&af.sites[0].contig, af.siteTargets[0]->contig);
  EXPECT_EQ(12344u, af.siteTargets[0]->start);
  EXPECT_EQ(12345u, af.siteTargets[0]->end);
  EXPECT_EQ("chr10_0", af.siteTargets[2]->name);
  EXPECT_EQ(5u, af.siteFractionCache.size());
  EXPECT_EQ(1000, af.optimizer.maxIterations);

  // The first coin flip is the top bit of one step from the seed 42.
  const uint64_t state = ((0x5DEECE647ULL * 0x5DEECE66DULL) + 0xB) & ((uint64_t(1) << 48) - 1);
  EXPECT_EQ(bool(state >> 47), af.mergeRandom.nextBoolean());
}

TEST(AllelicFractionTest, SiteFractionsAndTheirCache) {
  AllelicFraction af;
  af.inputSites = {{"chr1", 1, 30, 10}, {"chr1", 2, 20, 20}, {"chr1", 3, 0, 0}};
  af.sortSitesByContig();
  af.prepareSites();
  EXPECT_NEAR(0.25, af.siteFractionCache[0], 0.002);
  EXPECT_NEAR(0.5, af.siteFractionCache[1], 0.002);
  EXPECT_TRUE(std::isnan(af.siteFractionCache[2]));  // no reads: no start point

  // The search starts from the observed fraction.
  std::vector<double> calls;
  BrentOptimizer(1000, 0.001, 0.001)
      .optimize(
          [&](double f) {
            calls.push_back(f);
            return siteLogLikelihood(10, 30, 1.0, f);
          },
          false, 0, 0.5, 10.0 / 40);
  EXPECT_EQ(0.25, calls[0]);

  const std::vector<double> cached = af.siteFractionCache;
  EXPECT_EQ(0.0, af.estimateSiteFractions(1.0 + 5e-9)[0] - cached[0]);
  const std::vector<double> biased = af.estimateSiteFractions(1.5);
  EXPECT_NE(cached[0], biased[0]);
  EXPECT_EQ(cached[0], af.siteFractionCache[0]);
  EXPECT_EQ(3u, af.siteFractionCache.size());
}

TEST(AllelicFractionTest, SegmentEdgeCases) {
  AllelicFraction af;
  af.inputSites = {{"chr1", 1, 15, 15}, {"chr1", 2, 8, 8}, {"chr1", 3, 40, 12}};
  af.sortSitesByContig();
  af.prepareSites();
  af.snpSegments = {{0, 2}, {2, 2}, {2, 3}};
  af.initialMinorFractions();
  // Equal counts: I = 1/2 at every site, so (N/2 + 1) / (N + 2) = 1/2.
  EXPECT_DOUBLE_EQ(0.5, af.minorFractions[0]);
  EXPECT_EQ(0.5, af.minorFractions[1]);  // no sites
  EXPECT_LT(af.minorFractions[2], 0.3);

  EXPECT_EQ(0.0, af.segmentLogLikelihood(1, 1.0, 0.1, 0.01, 0.3));
  af.minorFractions[1] = 0.123;
  EXPECT_EQ(0.123, af.estimateMinorFractions()[1]);

  int32_t rounds = 0;
  af.estimateParameters(&rounds);
  EXPECT_GE(rounds, 2);
  EXPECT_LE(rounds, 50);
  EXPECT_EQ(0.5, af.minorFractions[1]);  // reset by the initial fractions, then kept
  EXPECT_NEAR(40.0 / 52 > 0.5 ? 12.0 / 52 : 40.0 / 52, af.minorFractions[2], 0.05);
}

// Random counts, biases, fractions and priors against a scipy transcription.
TEST(AllelicFractionTest, LikelihoodsEqualScipyTranscription) {
  cnvtest::TestRandom random(111);
  std::string input;
  std::vector<double> ours;
  char line[256];
  for (int i = 0; i < 1000; ++i) {
    const int32_t a = random.below(120), r = random.below(120) + (a == 0 ? 1 : 0);
    const double lambda = 0.5 + random.uniform(), f = 0.01 + 0.48 * random.uniform();
    const double mu = 0.7 + 0.6 * random.uniform(), var = 0.01 + 0.2 * random.uniform();
    const double pi = 0.001 + 0.09 * random.uniform();
    std::snprintf(line, sizeof line, "site %d %d %.17g %.17g\n", a, r, lambda, f);
    input += line;
    ours.push_back(siteLogLikelihood(a, r, lambda, f));
    std::snprintf(line, sizeof line, "bias %d %d %.17g %.17g %.17g\n", a, r, mu * mu / var, mu / var, f);
    input += line;
    ours.push_back(biasIntegratedLogLikelihood(a, r, mu * mu / var, mu / var, f));

    AllelicFraction af;
    const int32_t n = 1 + random.below(6);
    std::string counts;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t sa = random.below(80), sr = random.below(80) + 1;
      af.inputSites.push_back({"chr1", uint32_t(k), sr, sa});
      counts += " " + std::to_string(sa) + " " + std::to_string(sr);
    }
    af.sortSitesByContig();
    af.prepareSites();
    af.snpSegments = {{0, n}};
    std::snprintf(line, sizeof line, "seg %.17g %.17g %.17g %.17g", mu, var, pi, f);
    input += line + counts + "\n";
    ours.push_back(af.segmentLogLikelihood(0, mu, var, pi, f));
    input += "init" + counts + "\n";
    af.initialMinorFractions();
    ours.push_back(af.minorFractions[0]);
  }
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.txt"), input);
  ASSERT_TRUE(cnvtest::runOracle("af_oracle.py", {dir.file("in.txt"), dir.file("out.txt")}));
  const std::vector<double> expected = cnvtest::readNumbers(dir.file("out.txt"));
  ASSERT_EQ(ours.size(), expected.size());
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const double rel = std::fabs(ours[i] - expected[i]) / std::max(std::fabs(expected[i]), 1e-300);
    worst = std::max(worst, rel);
    EXPECT_LE(rel, 1e-12) << "value " << i << ": " << ours[i] << " vs " << expected[i];
  }
  std::printf("largest relative difference from scipy: %.3g\n", worst);
}

// The gamma approximation of the bias integral against quadrature; a
// measure of the method, printed, not a bound.
TEST(AllelicFractionTest, ReportsGammaApproximationError) {
  testutil::TempDir dir;
  ASSERT_TRUE(cnvtest::runOracle("af_oracle.py", {"--quad", dir.file("q.txt")}));
  std::printf("gamma approximation vs quadrature, counts up to 200: %s", testutil::readFile(dir.file("q.txt")).c_str());
}

TEST(AllelicFractionTest, FitRecoversFractionsOfSimulatedSegments) {
  cnvtest::TestRandom random(5);
  AllelicFraction af;
  const double truth[] = {0.5, 0.2, 0.35};
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < 60; ++i) {
      int32_t alt = 0;
      const double p = (random.uniform() < 0.5) ? truth[s] : 1 - truth[s];
      for (int k = 0; k < 80; ++k) alt += random.uniform() < p ? 1 : 0;
      af.inputSites.push_back({"chr1", uint32_t(s * 1000 + i), 80 - alt, alt});
    }
  }
  af.sortSitesByContig();
  af.prepareSites();
  af.snpSegments = {{0, 60}, {60, 120}, {120, 180}};
  int32_t rounds = 0;
  af.estimateParameters(&rounds);
  EXPECT_GE(rounds, 2);
  EXPECT_LE(rounds, 50);
  for (int s = 0; s < 3; ++s) EXPECT_NEAR(truth[s], af.minorFractions[size_t(s)], 0.04) << s;
  EXPECT_NEAR(1.0, af.meanBias, 0.1);
}

}  // namespace
