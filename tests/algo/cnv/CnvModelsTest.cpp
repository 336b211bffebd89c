// Posterior summaries and the two Markov-chain models of "TNcnv".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/AllelicFractionModeller.h"
#include "algo/cnv/CopyRatioModeller.h"
#include "algo/cnv/PosteriorSummary.h"
#include "base/Lcg48Random.h"

namespace {

// Equal bit for bit, NaN included.
bool sameBits(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

PosteriorSummary summary(double mode, double lower, double upper) {
  PosteriorSummary s;
  s.mode = mode;
  s.lower = lower;
  s.upper = upper;
  for (size_t i = 0; i < 9; ++i) s.deciles[i] = mode + double(i);
  return s;
}

template <class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST(PosteriorSummaryTest, EdgeCases) {
  const PosteriorSummary equal = posteriorSummary(std::vector<double>(30, 0.7), 0.05);
  EXPECT_NEAR(0.7, equal.mode, 1e-15);
  EXPECT_EQ(0.7, equal.lower);
  EXPECT_EQ(0.7, equal.upper);
  for (double d : equal.deciles) EXPECT_EQ(0.7, d);

  // n = 20: k = 19, the interval is [min, max].
  cnvtest::TestRandom random(3);
  std::vector<double> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(random.normal());
  const PosteriorSummary s20 = posteriorSummary(twenty, 0.05);
  EXPECT_EQ(*std::min_element(twenty.begin(), twenty.end()), s20.lower);
  EXPECT_EQ(*std::max_element(twenty.begin(), twenty.end()), s20.upper);

  // n = 100: the shortest window of 96 samples.
  std::vector<double> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(random.normal());
  const PosteriorSummary s100 = posteriorSummary(hundred, 0.05);
  std::vector<double> sorted = hundred;
  std::sort(sorted.begin(), sorted.end());
  double best = sorted.back() - sorted.front();
  for (size_t j = 0; j + 95 < 100; ++j) best = std::min(best, sorted[j + 95] - sorted[j]);
  EXPECT_EQ(best, s100.upper - s100.lower);
  EXPECT_EQ(96, std::count_if(hundred.begin(), hundred.end(),
                              [&](double v) { return v >= s100.lower && v <= s100.upper; }));

  // Equal shortest windows: the lower one wins (k = floor(0.5 * 4) = 2).
  const PosteriorSummary tie = posteriorSummary({0, 1, 2, 3}, 0.5);
  EXPECT_EQ(0, tie.lower);
  EXPECT_EQ(2, tie.upper);

  // One sample: its value everywhere.
  const PosteriorSummary single = posteriorSummary({0.42}, 0.05);
  EXPECT_EQ(0.42, single.mode);
  EXPECT_EQ(0.42, single.lower);
  EXPECT_EQ(0.42, single.upper);

  const PosteriorSummary withNan = posteriorSummary({0.1, std::nan(""), 0.3}, 0.05);
  EXPECT_TRUE(std::isnan(withNan.mode) && std::isnan(withNan.lower) && std::isnan(withNan.upper));

  EXPECT_EQ("Alpha should be within 0 and 1.", errorOf([] { posteriorSummary({1, 2}, 0); }));
  EXPECT_EQ("Alpha should be within 0 and 1.", errorOf([] { posteriorSummary({1, 2}, 1); }));
  EXPECT_EQ("Cannot get posterior for zero-length dataset.", errorOf([] { posteriorSummary({}, 0.05); }));
  PosteriorSummary unused;
  EXPECT_EQ("Cannot get percentile for zero-length dataset.", errorOf([&] { computeDeciles(unused, {}); }));
}

TEST(PosteriorSummaryTest, DecilesAndModeAgainstReferences) {
  cnvtest::TestRandom random(9);
  std::string input;
  std::vector<PosteriorSummary> ours;
  char buf[32];
  for (int t = 0; t < 30; ++t) {
    std::vector<double> samples;
    const int n = 2 + random.below(300);
    for (int i = 0; i < n; ++i) {
      // Skewed, one-humped: the search climbs from the mean, so a second
      // hump could hold it.
      const double v = std::exp(0.5 * random.normal());
      samples.push_back(v);
      std::snprintf(buf, sizeof buf, "%.17g ", v);
      input += buf;
    }
    input += "\n";
    ours.push_back(posteriorSummary(samples, 0.05));

    // The mode is near the kernel density's maximum over a dense grid.
    const auto range = std::minmax_element(samples.begin(), samples.end());
    double mean = 0;
    for (double v : samples) mean += v;
    mean /= n;
    double ss = 0;
    for (double v : samples) ss += (v - mean) * (v - mean);
    const double h = 1.06 * std::sqrt(ss / (n - 1)) * std::pow(double(n), -0.2);
    double argmax = *range.first, top = -1;
    for (int g = 0; g <= 2000; ++g) {
      const double x = *range.first + (*range.second - *range.first) * g / 2000.0;
      const double d = kernelDensity(x, samples, h);
      if (d > top) {
        top = d;
        argmax = x;
      }
    }
    EXPECT_NEAR(argmax, ours.back().mode, 0.01 * (*range.second - *range.first)) << "case " << t;
  }
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.txt"), input);
  ASSERT_TRUE(cnvtest::runOracle("posterior_oracle.py", {"deciles", dir.file("in.txt"), dir.file("out.txt")}));
  const std::vector<double> expected = cnvtest::readNumbers(dir.file("out.txt"));
  ASSERT_EQ(ours.size() * 9, expected.size());
  for (size_t t = 0; t < ours.size(); ++t) {
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(expected[t * 9 + i], ours[t].deciles[i], 1e-12) << t << " " << i;
  }
}

TEST(PosteriorSummaryTest, SimilarityAndCombination) {
  const double nan = std::nan("");
  EXPECT_TRUE(isSimilarSummary(summary(nan, nan, nan), summary(0.3, 0.2, 0.4), 2));
  EXPECT_TRUE(isSimilarSummary(summary(1.0, 0.75, 1.25), summary(1.75, 1.74, 1.76), 2));   // 1 > 0.75
  EXPECT_TRUE(isSimilarSummary(summary(1.75, 1.74, 1.76), summary(1.0, 0.75, 1.25), 2));   // either width
  EXPECT_FALSE(isSimilarSummary(summary(1.0, 0.75, 1.25), summary(2.0, 1.99, 2.01), 2));  // 1 not > 1
  EXPECT_FALSE(isSimilarSummary(summary(0.3, 0.3, 0.3), summary(0.31, 0.31, 0.31), 2));

  // Inverse-variance weighting of half-widths 0.1 and 0.2.
  const PosteriorSummary c = combinePosteriorSummaries(summary(1.0, 0.9, 1.1), summary(2.0, 1.8, 2.2));
  const double v = 1 / (1 / 0.01 + 1 / 0.04);
  EXPECT_NEAR((2.0 / 0.04 + 1.0 / 0.01) * v, c.mode, 1e-12);
  EXPECT_NEAR(c.mode - std::sqrt(v), c.lower, 1e-12);
  EXPECT_EQ(1.0, c.deciles[0]);  // the left one's deciles

  // A NaN mode gives way; a zero width is certain.
  EXPECT_EQ(2.0, combinePosteriorSummaries(summary(nan, nan, nan), summary(2.0, 1.8, 2.2)).mode);
  EXPECT_EQ(1.0, combinePosteriorSummaries(summary(1.0, 0.9, 1.1), summary(nan, nan, nan)).mode);
  const PosteriorSummary certain = combinePosteriorSummaries(summary(1.0, 0.9, 1.1), summary(2.0, 2.0, 2.0));
  EXPECT_EQ(2.0, certain.mode);
  EXPECT_EQ(2.0, certain.lower);
  EXPECT_EQ(2.0, certain.upper);
  EXPECT_EQ(1.0, certain.deciles[0]);
  EXPECT_EQ(1.5, combinePosteriorSummaries(summary(1.0, 1.0, 1.0), summary(2.0, 2.0, 2.0)).mode);
}

std::vector<std::vector<double>> simulatedCoverages(cnvtest::TestRandom& random, const std::vector<double>& means,
                                                    int perSegment) {
  std::vector<std::vector<double>> out;
  for (double m : means) {
    std::vector<double> values;
    for (int i = 0; i < perSegment; ++i) values.push_back(m + 0.1 * random.normal());
    out.push_back(values);
  }
  return out;
}

TEST(CopyRatioModellerTest, ChainLengthsReproducibilityAndEdgeCases) {
  cnvtest::TestRandom random(21);
  std::vector<std::vector<double>> coverages = simulatedCoverages(random, {0.0, 0.6, -0.5}, 30);
  coverages.insert(coverages.begin() + 1, std::vector<double>());  // a segment without targets
  struct Case {
    int32_t samples, burnin;
    size_t kept;
  };
  for (const Case& c : {Case{1, 0, 0}, Case{0, 0, 0}, Case{10, 10, 0}, Case{10, 12, 0}, Case{10, 0, 9},
                        Case{10, 1, 9}, Case{10, 4, 6}}) {
    SCOPED_TRACE(std::to_string(c.samples) + "/" + std::to_string(c.burnin));
    CopyRatioModeller m;
    m.initialize(coverages);
    Lcg48Random rng(42);
    m.runMCMC(rng, c.samples, c.burnin);
    EXPECT_EQ(c.kept, m.varianceSamples.size());
    EXPECT_EQ(c.kept, m.segmentMeanSamples.size());
    if (c.kept == 0) {
      EXPECT_EQ("Cannot get posterior for zero-length dataset.", errorOf([&] { m.segmentPosteriorSummaries(0.05); }));
    }
  }

  CopyRatioModeller a, b;
  a.initialize(coverages);
  b.initialize(coverages);
  Lcg48Random ra(42), rb(42);
  a.runMCMC(ra, 60, 20);
  b.runMCMC(rb, 60, 20);
  EXPECT_TRUE(sameBits(a.segmentMeanSamples, b.segmentMeanSamples));
  EXPECT_EQ(a.varianceSamples, b.varianceSamples);
  for (const std::vector<double>& it : a.segmentMeanSamples) EXPECT_TRUE(std::isnan(it[1]));
  const std::vector<PosteriorSummary> s = a.segmentPosteriorSummaries(0.05);
  EXPECT_TRUE(std::isnan(s[1].mode));
  EXPECT_NEAR(0.6, s[2].mode, 0.05);
  EXPECT_NEAR(0.01, a.variance, 0.005);

  // One-target segments stay out of the pooled variance; none with two fails.
  CopyRatioModeller pooled;
  pooled.initialize({{0.5}, {0.1, 0.3}, {}});
  EXPECT_DOUBLE_EQ(0.02, pooled.pooledVariance);
  CopyRatioModeller none;
  EXPECT_THROW(none.initialize({{0.5}, {0.2}}), std::runtime_error);
}

TEST(CopyRatioModellerTest, DirectDrawsOneEach) {
  cnvtest::TestRandom random(4);
  CopyRatioModeller m;
  m.initialize(simulatedCoverages(random, {0.0, 1.0}, 5));
  // The outlier probability: one uniform, its Beta(5 + k, 95 + n - k) quantile.
  m.outlierIndicators[1][2] = true;
  std::string input;
  char line[96];
  std::vector<double> ours;
  Lcg48Random rng(8);
  for (int i = 0; i < 200; ++i) {
    Lcg48Random copy = rng;
    const double u = copy.nextDouble();
    ours.push_back(m.sampleOutlierProbability(rng));
    EXPECT_EQ(copy.seed, rng.seed);
    std::snprintf(line, sizeof line, "6 104 %.17g\n", u);  // 5 + 1 outlier, 95 + 10 - 1
    input += line;
  }
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.txt"), input);
  ASSERT_TRUE(cnvtest::runOracle("posterior_oracle.py", {"betainv", dir.file("in.txt"), dir.file("out.txt")}));
  const std::vector<double> expected = cnvtest::readNumbers(dir.file("out.txt"));
  ASSERT_EQ(ours.size(), expected.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(expected[i], ours[i], 1e-12 * expected[i]) << i;

  // One uniform per target, also where the probability is 0 or 1.
  for (double p : {0.0, 1.0, 0.05}) {
    m.outlierProbability = p;
    Lcg48Random before(99), after(99);
    m.sampleOutlierIndicators(after);
    for (int i = 0; i < 10; ++i) before.nextDouble();
    EXPECT_EQ(before.seed, after.seed) << p;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(1.0, outlierPosterior(-3, -inf));
  EXPECT_EQ(0.0, outlierPosterior(-inf, -3));
  EXPECT_NEAR(0.5, outlierPosterior(-3, -3), 1e-15);
}

// Sites of segments with given minor fractions, depth 60.
void addSites(AllelicFraction& af, cnvtest::TestRandom& random, const std::vector<double>& truths, int perSegment) {
  for (size_t s = 0; s < truths.size(); ++s) {
    for (int i = 0; i < perSegment; ++i) {
      const double p = random.uniform() < 0.5 ? truths[s] : 1 - truths[s];
      int32_t alt = 0;
      for (int k = 0; k < 60; ++k) alt += random.uniform() < p ? 1 : 0;
      af.inputSites.push_back({"chr1", uint32_t(s * 100000 + size_t(i) * 10), 60 - alt, alt});
    }
  }
  af.sortSitesByContig();
  af.prepareSites();
}

TEST(AllelicFractionModellerTest, ChainAndSegmentsWithoutSnps) {
  cnvtest::TestRandom random(31);
  AllelicFraction af;
  addSites(af, random, {0.5, 0.25}, 40);
  af.snpSegments = {{0, 40}, {40, 40}, {40, 80}};
  AllelicFractionModeller m;
  m.initialize(&af);
  EXPECT_EQ(3u, m.minorFractionSliceWidths.size());
  Lcg48Random rng(42);
  m.runMCMC(rng, 30, 10);
  EXPECT_EQ(20u, m.meanBiasSamples.size());
  for (const std::vector<double>& it : m.minorFractionSamples) {
    EXPECT_TRUE(std::isnan(it[1]));
    EXPECT_LE(it[0], 0.5 - 1e-10);
  }
  EXPECT_TRUE(sameBits({m.minorFractions}, {af.minorFractions}));
  const std::vector<PosteriorSummary> s = m.segmentPosteriorSummaries(0.05);
  EXPECT_TRUE(std::isnan(s[1].mode));
  EXPECT_NEAR(0.25, s[2].mode, 0.05);

  // Same data and seed: identical samples.
  AllelicFractionModeller again;
  again.initialize(&af);
  Lcg48Random rng2(42);
  again.runMCMC(rng2, 30, 10);
  EXPECT_TRUE(sameBits(m.minorFractionSamples, again.minorFractionSamples));
  EXPECT_EQ(m.meanBiasSamples, again.meanBiasSamples);
}

// Synthetic segments with known copy ratios and minor fractions, neighbours
// apart by at least 0.5 in log2 copy ratio and 0.15 in minor fraction.
TEST(CnvModelsTest, PosteriorModesFindTheirOwnSegments) {
  cnvtest::TestRandom random(77);
  const std::vector<double> ratios = {0.0, 0.6, -0.4, 0.3, -0.3};
  const std::vector<double> fractions = {0.5, 0.3, 0.12, 0.45, 0.25};
  CopyRatioModeller cr;
  cr.initialize(simulatedCoverages(random, ratios, 25));
  Lcg48Random rng(42);
  cr.runMCMC(rng, 100, 50);
  AllelicFraction af;
  addSites(af, random, fractions, 20);
  for (int32_t s = 0; s < 5; ++s) af.snpSegments.push_back({s * 20, s * 20 + 20});
  AllelicFractionModeller am;
  am.initialize(&af);
  rng.setSeed(42);
  am.runMCMC(rng, 200, 100);
  const std::vector<PosteriorSummary> crs = cr.segmentPosteriorSummaries(0.05);
  const std::vector<PosteriorSummary> afs = am.segmentPosteriorSummaries(0.05);
  int inside = 0;
  double crError = 0, afError = 0;
  for (size_t s = 0; s < 5; ++s) {
    for (size_t t = 0; t < 5; ++t) {
      if (t == s || (t + 1 != s && s + 1 != t)) continue;
      EXPECT_LT(std::fabs(crs[s].mode - ratios[s]), std::fabs(crs[s].mode - ratios[t])) << s;
      EXPECT_LT(std::fabs(afs[s].mode - fractions[s]), std::fabs(afs[s].mode - fractions[t])) << s;
    }
    inside += (crs[s].lower <= ratios[s] && ratios[s] <= crs[s].upper) ? 1 : 0;
    inside += (afs[s].lower <= fractions[s] && fractions[s] <= afs[s].upper) ? 1 : 0;
    crError += std::fabs(crs[s].mode - ratios[s]) / 5;
    afError += std::fabs(afs[s].mode - fractions[s]) / 5;
  }
  std::printf("truths inside their 95%% intervals: %d of 10; mean mode error: copy ratio %.4f, minor fraction %.4f\n",
              inside, crError, afError);
}

}  // namespace
