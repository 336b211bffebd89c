// Posterior summaries and the two Markov-chain models of "TNcnv".
#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>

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
#include "algo/cnv/SliceSampler.h"
#include "base/Lcg48Random.h"

namespace {

// Equal bit for bit, NaN included.
bool sameBits(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  // The size tests come first, so memcmp never reads past the shorter row. Comparing bytes counts
  // a NaN as equal to the same NaN, which == would not, and it tells 0.0 from -0.0.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

// Builds a summary by hand for the similarity and combination tests. The deciles run mode, mode +
// 1, ... mode + 8, so deciles[0] equals the mode and shows which input a combined summary took its
// deciles from.
PosteriorSummary cnvModelsSummary(double mode, double lower, double upper) {
  PosteriorSummary s;
  s.mode = mode;
  s.lower = lower;
  s.upper = upper;
  for (size_t i = 0; i < 9; ++i) s.deciles[i] = mode + double(i);
  return s;
}

// Turns a thrown std::invalid_argument into its message, so a test can compare the exact text.
// Other exception types pass through and fail the test, which is why the std::runtime_error of
// CopyRatioModeller::initialize is checked with EXPECT_THROW instead.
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
  // Thirty equal samples have no spread. The bounds and deciles must be the sample itself, while
  // the mode may differ by rounding.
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
  // Here k = 95, so a window runs from sorted[j] to sorted[j + 95] and holds 96 samples. j goes
  // from 0 to 4, which gives five candidate windows.
  for (size_t j = 0; j + 95 < 100; ++j) best = std::min(best, sorted[j + 95] - sorted[j]);
  // Exact equality holds because both sides subtract the same two samples.
  EXPECT_EQ(best, s100.upper - s100.lower);
  // Both bounds are samples and count as inside, hence 96 and not 95.
  EXPECT_EQ(96, std::count_if(hundred.begin(), hundred.end(),
                              [&](double v) { return v >= s100.lower && v <= s100.upper; }));

  // Equal shortest windows: the lower one wins (k = floor(0.5 * 4) = 2).
  const PosteriorSummary tie = posteriorSummary({0, 1, 2, 3}, 0.5);
  // With k = 2 the windows are [0, 2] and [1, 3], both 2 wide, so only the tie rule decides
  // between them.
  EXPECT_EQ(0, tie.lower);
  EXPECT_EQ(2, tie.upper);

  // One sample: its value everywhere.
  const PosteriorSummary single = posteriorSummary({0.42}, 0.05);
  EXPECT_EQ(0.42, single.mode);
  EXPECT_EQ(0.42, single.lower);
  EXPECT_EQ(0.42, single.upper);

  // A single NaN among the samples makes the mode and both bounds NaN; it is neither skipped nor
  // reported as an error.
  const PosteriorSummary withNan = posteriorSummary({0.1, std::nan(""), 0.3}, 0.05);
  EXPECT_TRUE(std::isnan(withNan.mode) && std::isnan(withNan.lower) && std::isnan(withNan.upper));

  // Both ends of the alpha range are excluded: 0 and 1 themselves are rejected.
  EXPECT_EQ("Alpha should be within 0 and 1.", errorOf([] { posteriorSummary({1, 2}, 0); }));
  EXPECT_EQ("Alpha should be within 0 and 1.", errorOf([] { posteriorSummary({1, 2}, 1); }));
  EXPECT_EQ("Cannot get posterior for zero-length dataset.", errorOf([] { posteriorSummary({}, 0.05); }));
  PosteriorSummary unused;
  // posteriorSummary reports an empty list with its own message, so the percentile message is
  // checked by calling computeDeciles directly.
  EXPECT_EQ("Cannot get percentile for zero-length dataset.", errorOf([&] { computeDeciles(unused, {}); }));
}

// Checks 30 random sample sets against two references: the mode against a grid search done here,
// the deciles against a script. The script runs once for all sets, with one input line per set and
// nine output numbers for each.
TEST(PosteriorSummaryTest, DecilesAndModeAgainstReferences) {
  cnvtest::TestRandom random(9);
  std::string input;
  std::vector<PosteriorSummary> ours;
  char buf[32];
  for (int t = 0; t < 30; ++t) {
    std::vector<double> samples;
    // At least two samples are needed, because the bandwidth below divides by n - 1.
    const int n = 2 + random.below(300);
    for (int i = 0; i < n; ++i) {
      // Skewed, one-humped: the search climbs from the mean, so a second
      // hump could hold it.
      const double v = std::exp(0.5 * random.normal());
      samples.push_back(v);
      // 17 significant digits restore a double exactly, so the script works on the same samples as
      // posteriorSummary.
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
    // The normal reference bandwidth, 1.06 * sd * n^(-1/5), with the sample variance over n - 1.
    // For n = 32 the last factor is 0.5, so h = 0.53 sd.
    const double h = 1.06 * std::sqrt(ss / (n - 1)) * std::pow(double(n), -0.2);
    // A density is not negative, so starting top at -1 makes the first grid point replace it.
    double argmax = *range.first, top = -1;
    for (int g = 0; g <= 2000; ++g) {
      const double x = *range.first + (*range.second - *range.first) * g / 2000.0;
      const double d = kernelDensity(x, samples, h);
      if (d > top) {
        top = d;
        argmax = x;
      }
    }
    // The grid step is 1/2000 of the sample range and the tolerance 1/100 of it, so the mode may
    // lie up to 20 grid steps from the grid's maximum.
    EXPECT_NEAR(argmax, ours.back().mode, 0.01 * (*range.second - *range.first)) << "case " << t;
  }
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.txt"), input);
  ASSERT_TRUE(cnvtest::runOracle("posterior_oracle.py", {"deciles", dir.file("in.txt"), dir.file("out.txt")}));
  const std::vector<double> expected = cnvtest::readNumbers(dir.file("out.txt"));
  // An assertion, not an expectation: the loop below indexes expected[t * 9 + i] and would read
  // past the end of a short output.
  ASSERT_EQ(ours.size() * 9, expected.size());
  for (size_t t = 0; t < ours.size(); ++t) {
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(expected[t * 9 + i], ours[t].deciles[i], 1e-12) << t << " " << i;
  }
}

TEST(PosteriorSummaryTest, SimilarityAndCombination) {
  const double nan = std::nan("");
  // A summary with a NaN mode counts as similar to any other here, even though its distance cannot
  // be computed.
  EXPECT_TRUE(isSimilarSummary(cnvModelsSummary(nan, nan, nan), cnvModelsSummary(0.3, 0.2, 0.4), 2));
  // The limit is the factor times the full interval width: 2 * (1.25 - 0.75) = 1, against a
  // distance of 0.75 between the modes. The other summary's limit of 0.04 would not be enough.
  EXPECT_TRUE(isSimilarSummary(cnvModelsSummary(1.0, 0.75, 1.25), cnvModelsSummary(1.75, 1.74, 1.76), 2));   // 1 > 0.75
  EXPECT_TRUE(isSimilarSummary(cnvModelsSummary(1.75, 1.74, 1.76), cnvModelsSummary(1.0, 0.75, 1.25), 2));   // either width
  // The distance is exactly 1 and so is the larger limit. These values are exact in binary, so the
  // case really tests the strict comparison.
  EXPECT_FALSE(isSimilarSummary(cnvModelsSummary(1.0, 0.75, 1.25), cnvModelsSummary(2.0, 1.99, 2.01), 2));  // 1 not > 1
  // Zero widths give a limit of 0, so any distance between the modes, here 0.01, keeps the two
  // apart.
  EXPECT_FALSE(isSimilarSummary(cnvModelsSummary(0.3, 0.3, 0.3), cnvModelsSummary(0.31, 0.31, 0.31), 2));

  // Inverse-variance weighting of half-widths 0.1 and 0.2.
  const PosteriorSummary c = combinePosteriorSummaries(cnvModelsSummary(1.0, 0.9, 1.1), cnvModelsSummary(2.0, 1.8, 2.2));
  // Each half-width serves as a standard deviation: v = 1 / (100 + 25) = 0.008. The mode is then
  // (50 + 100) * 0.008 = 1.2, and the lower bound 1.2 - sqrt(0.008), about 1.11.
  const double v = 1 / (1 / 0.01 + 1 / 0.04);
  EXPECT_NEAR((2.0 / 0.04 + 1.0 / 0.01) * v, c.mode, 1e-12);
  EXPECT_NEAR(c.mode - std::sqrt(v), c.lower, 1e-12);
  EXPECT_EQ(1.0, c.deciles[0]);  // the left one's deciles

  // A NaN mode gives way; a zero width is certain.
  EXPECT_EQ(2.0, combinePosteriorSummaries(cnvModelsSummary(nan, nan, nan), cnvModelsSummary(2.0, 1.8, 2.2)).mode);
  EXPECT_EQ(1.0, combinePosteriorSummaries(cnvModelsSummary(1.0, 0.9, 1.1), cnvModelsSummary(nan, nan, nan)).mode);
  // The right side has zero width, so it sets the mode and both bounds, where an inverse-variance
  // weight would divide by zero. The deciles still come from the left side.
  const PosteriorSummary certain = combinePosteriorSummaries(cnvModelsSummary(1.0, 0.9, 1.1), cnvModelsSummary(2.0, 2.0, 2.0));
  EXPECT_EQ(2.0, certain.mode);
  EXPECT_EQ(2.0, certain.lower);
  EXPECT_EQ(2.0, certain.upper);
  EXPECT_EQ(1.0, certain.deciles[0]);
  // With both widths zero neither side outweighs the other, and the result is the plain mean of
  // the modes.
  EXPECT_EQ(1.5, combinePosteriorSummaries(cnvModelsSummary(1.0, 1.0, 1.0), cnvModelsSummary(2.0, 2.0, 2.0)).mode);
}

// Returns one row per mean, each with perSegment normal values of standard deviation 0.1. The true
// variance is therefore 0.01, which the chain test compares with the sampled one.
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
  // Inserting at index 1 shifts the later segments: the means are now 0.0, none, 0.6, -0.5, so the
  // 0.6 segment is found at index 2 below.
  coverages.insert(coverages.begin() + 1, std::vector<double>());  // a segment without targets
  struct Case {
    int32_t samples, burnin;
    size_t kept;
  };
  // The kept count is samples - max(burnin, 1), but not below 0. So 10/0 and 10/1 both keep 9,
  // 10/4 keeps 6, and 10/12 keeps none.
  for (const Case& c : {Case{1, 0, 0}, Case{0, 0, 0}, Case{10, 10, 0}, Case{10, 12, 0}, Case{10, 0, 9},
                        Case{10, 1, 9}, Case{10, 4, 6}}) {
    SCOPED_TRACE(std::to_string(c.samples) + "/" + std::to_string(c.burnin));
    CopyRatioModeller m;
    m.initialize(coverages);
    Lcg48Random rng(42);
    m.runMCMC(rng, c.samples, c.burnin);
    EXPECT_EQ(c.kept, m.varianceSamples.size());
    EXPECT_EQ(c.kept, m.segmentMeanSamples.size());
    // A chain that kept nothing is not an error in runMCMC; the exception comes when summaries are
    // requested.
    if (c.kept == 0) {
      EXPECT_EQ("Cannot get posterior for zero-length dataset.", errorOf([&] { m.segmentPosteriorSummaries(0.05); }));
    }
  }

  CopyRatioModeller a, b;
  a.initialize(coverages);
  b.initialize(coverages);
  // Each chain has its own generator with the same seed. Sharing one would start the second chain
  // where the first stopped.
  Lcg48Random ra(42), rb(42);
  a.runMCMC(ra, 60, 20);
  b.runMCMC(rb, 60, 20);
  // The segment without targets puts a NaN in each row, so the rows need the bitwise comparison.
  // The variances contain no NaN and can use ==.
  EXPECT_TRUE(sameBits(a.segmentMeanSamples, b.segmentMeanSamples));
  EXPECT_EQ(a.varianceSamples, b.varianceSamples);
  // The empty segment keeps its place as a NaN, so sample and summary indexes stay aligned with
  // the coverages.
  for (const std::vector<double>& it : a.segmentMeanSamples) EXPECT_TRUE(std::isnan(it[1]));
  const std::vector<PosteriorSummary> s = a.segmentPosteriorSummaries(0.05);
  EXPECT_TRUE(std::isnan(s[1].mode));
  EXPECT_NEAR(0.6, s[2].mode, 0.05);
  EXPECT_NEAR(0.01, a.variance, 0.005);

  // One-target segments stay out of the pooled variance; none with two fails.
  CopyRatioModeller pooled;
  pooled.initialize({{0.5}, {0.1, 0.3}, {}});
  // Only {0.1, 0.3} counts: its mean is 0.2, the squared deviations sum to 0.02, and one degree of
  // freedom leaves 0.02.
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
    // Drawing from a copy reveals the uniform that sampleOutlierProbability is about to use
    // without advancing rng. Equal seeds afterwards prove that it took exactly one nextDouble.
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
  // The tolerance is relative to the expected quantile, because the probabilities are small.
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(expected[i], ours[i], 1e-12 * expected[i]) << i;

  // One uniform per target, also where the probability is 0 or 1.
  for (double p : {0.0, 1.0, 0.05}) {
    // Probabilities of 0 and 1 already decide each flag, yet the draw must still be made: skipping
    // it would shift the random stream for everything that follows.
    m.outlierProbability = p;
    Lcg48Random before(99), after(99);
    m.sampleOutlierIndicators(after);
    // Two segments of five targets make ten draws.
    for (int i = 0; i < 10; ++i) before.nextDouble();
    EXPECT_EQ(before.seed, after.seed) << p;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // The arguments are log weights, the outlier's first. A weight of minus infinity must give
  // exactly 1 or 0 and not a NaN, and equal weights give one half.
  EXPECT_EQ(1.0, outlierPosterior(-3, -inf));
  EXPECT_EQ(0.0, outlierPosterior(-inf, -3));
  EXPECT_NEAR(0.5, outlierPosterior(-3, -3), 1e-15);
}

// Sites of segments with given minor fractions, depth 60.
void addSites(AllelicFraction& af, cnvtest::TestRandom& random, const std::vector<double>& truths, int perSegment) {
  for (size_t s = 0; s < truths.size(); ++s) {
    for (int i = 0; i < perSegment; ++i) {
      // The alternate allele may be the minor or the major one, with equal chance: a truth of 0.25
      // gives p = 0.25 or 0.75, so about 15 or 45 alternate reads out of 60.
      const double p = random.uniform() < 0.5 ? truths[s] : 1 - truths[s];
      int32_t alt = 0;
      for (int k = 0; k < 60; ++k) alt += random.uniform() < p ? 1 : 0;
      // The reference count comes before the alternate count. Positions rise with s and i, so
      // sorting keeps the sites in this order and segment s covers the indexes from s *
      // perSegment, which the callers' snpSegments rely on.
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
  // Ranges are half-open site indexes, so {40, 40} is a segment without sites. They are set before
  // initialize, which makes one slice width for each segment, the empty one included.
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
  // The modeller works on af through the pointer and leaves its current fractions there too, so af
  // must outlive it and is changed by a run.
  EXPECT_TRUE(sameBits({m.minorFractions}, {af.minorFractions}));
  const std::vector<PosteriorSummary> s = m.segmentPosteriorSummaries(0.05);
  EXPECT_TRUE(std::isnan(s[1].mode));
  EXPECT_NEAR(0.25, s[2].mode, 0.05);

  // Same data and seed: identical samples.
  AllelicFractionModeller again;
  // The first chain has left its last fractions in af. Identical samples therefore also require
  // that initialize does not start from those leftovers.
  again.initialize(&af);
  Lcg48Random rng2(42);
  again.runMCMC(rng2, 30, 10);
  EXPECT_TRUE(sameBits(m.minorFractionSamples, again.minorFractionSamples));
  EXPECT_EQ(m.meanBiasSamples, again.meanBiasSamples);
}

// Lcg48Random that counts its draws.
struct CountingRandom {
  explicit CountingRandom(int64_t seed) : random(seed) {}
  // sliceSample accepts any generator type with these calls, so this wrapper can replace
  // Lcg48Random without changing the values drawn.
  double nextDouble() {
    ++doubles;
    return random.nextDouble();
  }
  bool nextBoolean() {
    ++booleans;
    return random.nextBoolean();
  }
  Lcg48Random random;
  int doubles = 0;
  int booleans = 0;
};

// One iteration of each chain against a transcription of its updates in
// their order, drawn from a counting generator: the same values, and the
// chain's generator ends exactly where the transcription's does, so the
// iteration took exactly these draws.
TEST(CnvModelsTest, OneIterationTakesExactlyItsDraws) {
  cnvtest::TestRandom random(41);
  std::vector<std::vector<double>> coverages = simulatedCoverages(random, {0.0, 0.7, -0.4}, 12);
  coverages.insert(coverages.begin() + 2, std::vector<double>());  // no targets: no draw
  CopyRatioModeller cr;
  cr.initialize(coverages);
  // Copied after initialize and before runMCMC, so t holds the chain's starting state.
  CopyRatioModeller t = cr;  // the transcription's state
  Lcg48Random rng(42);
  // Two samples without burn-in keep one, and the seed comparison further down shows that only a
  // single iteration's draws were taken.
  cr.runMCMC(rng, 2, 0);
  ASSERT_EQ(1u, cr.varianceSamples.size());

  CountingRandom counting(42);
  std::string draws;
  // Takes the counter values from before a step and appends the difference, for example " mean
  // 5d1b" for five doubles and one boolean. The text is for the printout; no expectation uses it.
  const auto note = [&](const char* what, int doubles, int booleans) {
    draws += std::string(" ") + what + " " + std::to_string(counting.doubles - doubles) + "d" +
             std::to_string(counting.booleans - booleans) + "b";
  };
  int d0 = counting.doubles, b0 = counting.booleans;
  // The result is stored in t at once, because the likelihoods of the later steps get only their
  // own variable as an argument and read the rest from t. Changing the order of the steps would
  // change the values.
  t.variance = sliceSample(
      counting, [&t](double x) { return t.varianceLogLikelihood(x); }, 1e-10, 10, t.variance, t.varianceSliceWidth);
  note("variance", d0, b0);
  d0 = counting.doubles, b0 = counting.booleans;
  // No flag is set before the first iteration: Beta(5, 95 + targets).
  t.outlierProbability = boost::math::ibeta_inv(5.0, 95.0 + t.numTargets, counting.nextDouble());
  EXPECT_EQ(d0 + 1, counting.doubles);
  EXPECT_EQ(b0, counting.booleans);
  std::vector<double> means;
  // The new means go into a separate vector, so each slice starts from the initial
  // t.segmentMeans[s]. The empty segment is noted as 0d0b.
  for (size_t s = 0; s < t.coverages.size(); ++s) {
    d0 = counting.doubles, b0 = counting.booleans;
    means.push_back(t.coverages[s].empty()
                        ? std::nan("")
                        : sliceSample(
                              counting, [&t, s](double mu) { return t.segmentMeanLogLikelihood(mu, s); },
                              t.coverageMin, t.coverageMax, t.segmentMeans[s], t.meanSliceWidth));
    note("mean", d0, b0);
  }
  d0 = counting.doubles, b0 = counting.booleans;
  // The flags themselves are not compared; the draws are made so that the final seeds can match.
  for (int32_t j = 0; j < t.numTargets; ++j) counting.nextDouble();  // one per outlier flag
  // Exact equality is intended: the same operations on the same draws must give the same doubles.
  EXPECT_EQ(cr.varianceSamples[0], t.variance);
  EXPECT_EQ(cr.outlierProbabilitySamples[0], t.outlierProbability);
  EXPECT_TRUE(sameBits({cr.segmentMeanSamples[0]}, {means}));
  EXPECT_EQ(counting.random.seed, rng.seed);
  std::printf("copy-ratio iteration draws:%s, outlier probability 1d, flags %dd\n", draws.c_str(), t.numTargets);

  AllelicFraction af;
  for (uint32_t i = 0; i < 60; ++i) {
    const int32_t alt = 10 + random.below(i < 30 ? 30 : 10);
    af.inputSites.push_back({"chr1", i * 10, 50 - alt, alt});
  }
  af.sortSitesByContig();
  af.prepareSites();
  af.snpSegments = {{0, 30}, {30, 30}, {30, 60}};  // the middle one has no sites: no draw
  AllelicFractionModeller am;
  am.initialize(&af);
  // This copy keeps the starting parameters and slice widths, but the fractions in af are shared
  // with the running chain, so they are saved separately on the next line.
  const AllelicFractionModeller start = am;
  const std::vector<double> startFractions = af.minorFractions;
  rng.setSeed(42);
  am.runMCMC(rng, 2, 0);
  ASSERT_EQ(1u, am.meanBiasSamples.size());
  // logLikelihood takes no fractions as arguments, so it must find the starting ones in af again,
  // not those the chain has just written.
  af.minorFractions = startFractions;

  // Assigning a new object resets the seed and both counters together.
  counting = CountingRandom(42);
  draws.clear();
  AllelicFraction* data = &af;
  d0 = counting.doubles, b0 = counting.booleans;
  // The three global parameters are drawn in turn, each given the values already drawn: the bias
  // variance uses the new mu, and the outlier probability uses the new mu and variance.
  const double mu = sliceSample(
      counting, [&](double x) { return data->logLikelihood(x, start.biasVariance, start.outlierProbability); }, 0, 5,
      start.meanBias, start.meanBiasSliceWidth);
  note("mean bias", d0, b0);
  d0 = counting.doubles, b0 = counting.booleans;
  const double variance = sliceSample(
      counting, [&](double x) { return data->logLikelihood(mu, x, start.outlierProbability); }, 0, 1,
      start.biasVariance, start.biasVarianceSliceWidth);
  note("bias variance", d0, b0);
  d0 = counting.doubles, b0 = counting.booleans;
  const double pi = sliceSample(
      counting, [&](double x) { return data->logLikelihood(mu, variance, x); }, 0, 0.1, start.outlierProbability,
      start.outlierProbabilitySliceWidth);
  note("outlier probability", d0, b0);
  std::vector<double> fractions;
  for (int32_t s = 0; s < 3; ++s) {
    d0 = counting.doubles, b0 = counting.booleans;
    // Each segment's likelihood gets its fraction as an argument, so af need not be updated
    // between segments. Segment 1 is the empty one.
    fractions.push_back(s == 1 ? std::nan("")
                               : sliceSample(
                                     counting,
                                     [&, s](double f) { return data->segmentLogLikelihood(s, mu, variance, pi, f); },
                                     0, 0.5, start.minorFractions[size_t(s)],
                                     start.minorFractionSliceWidths[size_t(s)]));
    note("fraction", d0, b0);
  }
  EXPECT_EQ(am.meanBiasSamples[0], mu);
  EXPECT_EQ(am.biasVarianceSamples[0], variance);
  EXPECT_EQ(am.outlierProbabilitySamples[0], pi);
  EXPECT_TRUE(sameBits({am.minorFractionSamples[0]}, {fractions}));
  EXPECT_EQ(counting.random.seed, rng.seed);
  std::printf("allele-fraction iteration draws:%s\n", draws.c_str());
}

// Synthetic segments drawn with numpy: 24 segments cycling through six
// log2 copy ratios and six minor fractions, neighbours apart by at least 0.5
// and 0.15; 25 targets (sd 0.1) and 20 sites (depth 60) per segment. Every
// posterior mode lies nearer its own truth than its neighbours'.
TEST(CnvModelsTest, PosteriorModesFindTheirOwnSegments) {
  const double ratioCycle[] = {0.0, 0.6, -0.4, 0.3, -0.3, 0.5};
  const double fractionCycle[] = {0.5, 0.3, 0.12, 0.45, 0.25, 0.08};
  const size_t segments = 24;
  std::vector<double> ratios, fractions;
  // The last entry of each list is the output path, filled in below once the temporary directory
  // exists.
  std::vector<std::string> valueGroups = {"values", "77", "0.1", ""}, siteGroups = {"sites", "78", "60", ""};
  for (size_t s = 0; s < segments; ++s) {
    ratios.push_back(ratioCycle[s % 6]);
    fractions.push_back(fractionCycle[s % 6]);
    char group[32];
    // Each group is written as count:truth, here 25 values around the segment's ratio.
    std::snprintf(group, sizeof group, "25:%.17g", ratios.back());
    valueGroups.push_back(group);
    std::snprintf(group, sizeof group, "20:%.17g", fractions.back());
    siteGroups.push_back(group);
  }
  testutil::TempDir dir;
  valueGroups[3] = dir.file("values.txt");
  siteGroups[3] = dir.file("sites.txt");
  ASSERT_TRUE(cnvtest::runOracle("draws_oracle.py", valueGroups));
  ASSERT_TRUE(cnvtest::runOracle("draws_oracle.py", siteGroups));
  const std::vector<double> values = cnvtest::readNumbers(dir.file("values.txt"));
  const std::vector<double> counts = cnvtest::readNumbers(dir.file("sites.txt"));
  ASSERT_EQ(segments * 25, values.size());
  ASSERT_EQ(segments * 20 * 2, counts.size());

  std::vector<std::vector<double>> coverages(segments);
  // The values come group by group, so integer division finds the segment: value 30 belongs to
  // segment 1.
  for (size_t i = 0; i < values.size(); ++i) coverages[i / 25].push_back(values[i]);
  CopyRatioModeller cr;
  cr.initialize(coverages);
  Lcg48Random rng(42);
  cr.runMCMC(rng, 100, 50);
  AllelicFraction af;
  for (size_t i = 0; i < counts.size() / 2; ++i) {
    // Each site is a pair with the alternate count first, while the site takes the reference count
    // first, so the two are swapped: site 3 uses counts[7] and then counts[6].
    af.inputSites.push_back({"chr1", uint32_t(i * 10), int32_t(counts[2 * i + 1]), int32_t(counts[2 * i])});
  }
  af.sortSitesByContig();
  af.prepareSites();
  // Twenty sites per segment as half-open ranges; segment 2 covers 40 to 59.
  for (int32_t s = 0; s < int32_t(segments); ++s) af.snpSegments.push_back({s * 20, s * 20 + 20});
  AllelicFractionModeller am;
  am.initialize(&af);
  // Reseeding makes the second chain independent of how many draws the first one took.
  rng.setSeed(42);
  am.runMCMC(rng, 200, 100);
  const std::vector<PosteriorSummary> crs = cr.segmentPosteriorSummaries(0.05);
  const std::vector<PosteriorSummary> afs = am.segmentPosteriorSummaries(0.05);
  int crInside = 0, afInside = 0, afBelowHalf = 0, afInsideBelowHalf = 0;
  double crError = 0, afError = 0;
  for (size_t s = 0; s < segments; ++s) {
    // The mode must fall on its own side of the midpoint to each neighbour. For a truth of 0.45
    // beside 0.12 and 0.25, it must lie above 0.35.
    for (size_t t : {s - 1, s + 1}) {
      if (t >= segments) continue;  // s - 1 wraps below 0
      EXPECT_LT(std::fabs(crs[s].mode - ratios[s]), std::fabs(crs[s].mode - ratios[t])) << s;
      EXPECT_LT(std::fabs(afs[s].mode - fractions[s]), std::fabs(afs[s].mode - fractions[t])) << s;
    }
    // These counts are only printed. A 95% interval may miss its truth now and then, so a miss
    // does not fail the test.
    crInside += (crs[s].lower <= ratios[s] && ratios[s] <= crs[s].upper) ? 1 : 0;
    afInside += (afs[s].lower <= fractions[s] && fractions[s] <= afs[s].upper) ? 1 : 0;
    // A fraction sample never reaches 0.5 (it stays 1e-10 below), so no
    // interval holds a truth of exactly 0.5.
    if (fractions[s] < 0.5) {
      // One of the six fractions in the cycle is 0.5, so 20 of the 24 segments are counted here.
      ++afBelowHalf;
      afInsideBelowHalf += (afs[s].lower <= fractions[s] && fractions[s] <= afs[s].upper) ? 1 : 0;
    }
    // Dividing each term by the number of segments makes the sum a mean.
    crError += std::fabs(crs[s].mode - ratios[s]) / double(segments);
    afError += std::fabs(afs[s].mode - fractions[s]) / double(segments);
  }
  std::printf("truths inside their 95%% intervals: copy ratio %d of %zu, minor fraction %d of %zu (%d of %d below "
              "0.5), %.1f%% in all; mean mode error: copy ratio %.4f, minor fraction %.4f\n",
              crInside, segments, afInside, segments, afInsideBelowHalf, afBelowHalf,
              100.0 * (crInside + afInside) / double(2 * segments), crError, afError);
}

}  // namespace
