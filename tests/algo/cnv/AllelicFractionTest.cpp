/*
 * Checks AllelicFraction from input sites to fitted minor fractions and SNP segments. The usual
 * path loads inputSites, calls sortSitesByContig and then prepareSites, and only then sets
 * snpSegments by hand or has segmentSnps find them; likelihoods and fits read the prepared sites
 * through those half-open index ranges. Results are compared with Python oracle scripts, with a
 * plain sum written out in the test, or with the fractions used to simulate the reads. A scripted
 * subclass replaces segmentation and fit to show how passes and fits alternate.
 */
#include "algo/cnv/AllelicFraction.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/CnvDebug.h"
#include "base/OutputFiles.h"
#include "base/coop.h"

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
  // Contigs sort as text, so chr10 comes before chr2, but within a contig the sites keep their
  // input order: chr10:1 stays ahead of chr10:0.
  EXPECT_EQ("chr1:12344 chr10:1 chr10:0 chr2:5 chr2:9", describeSites(af.sites));

  // Seeding with 7 and drawing once moves the generator off its start, so the coin flip at the end
  // tests that prepareSites seeds it again.
  af.mergeRandom.setSeed(7);
  af.mergeRandom.nextDouble();
  af.prepareSites();
  ASSERT_EQ(5u, af.siteTargets.size());
  EXPECT_EQ("chr1_12344", af.siteTargets[0]->name);
  // Both sides are char pointers, so this compares addresses: the target borrows the string owned
  // by its site, and the sites must not move without the targets being set again.
  EXPECT_EQ(af.sites[0].contig.c_str(), af.siteTargets[0]->contig);
  EXPECT_EQ(12344u, af.siteTargets[0]->begin);
  EXPECT_EQ(12345u, af.siteTargets[0]->end);
  EXPECT_EQ("chr10_0", af.siteTargets[2]->name);
  EXPECT_EQ(5u, af.siteFractionCache.size());
  EXPECT_EQ(1000, af.optimizer.maxIterations);

  // The first coin flip is the top bit of one step from the seed 42.
  const uint64_t state = ((0x5DEECE647ULL * 0x5DEECE66DULL) + 0xB) & ((uint64_t(1) << 48) - 1);
  // 0x5DEECE647 is 42 xor 0x5DEECE66D, the seed scrambling of java.util.Random; one step
  // multiplies by 0x5DEECE66D, adds 0xB and keeps 48 bits, and shifting by 47 leaves the top bit.
  EXPECT_EQ(bool(state >> 47), af.mergeRandom.nextBoolean());
}

TEST(AllelicFractionTest, SiteFractionsAndTheirCache) {
  AllelicFraction af;
  af.inputSites = {{"chr1", 1, 30, 10}, {"chr1", 2, 20, 20}, {"chr1", 3, 0, 0}};
  af.sortSitesByContig();
  af.prepareSites();
  // Ref 30 and alt 10 give 10 / 40 = 0.25; the margin allows for a search that stops at a
  // tolerance.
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
  // A bias within 5e-9 of 1 returns the cached value unchanged, hence a difference of exactly 0; a
  // bias of 1.5 computes new values and leaves the cache, which belongs to bias 1, alone.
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
  // The middle range is empty and serves the edge cases below.
  af.snpSegments = {{0, 2}, {2, 2}, {2, 3}};
  af.initialMinorFractions();
  // Equal counts: I = 1/2 at every site, so (N/2 + 1) / (N + 2) = 1/2.
  EXPECT_DOUBLE_EQ(0.5, af.minorFractions[0]);
  EXPECT_EQ(0.5, af.minorFractions[1]);  // no sites
  EXPECT_LT(af.minorFractions[2], 0.3);

  // A sum over no sites is exactly 0, whatever the parameters.
  EXPECT_EQ(0.0, af.segmentLogLikelihood(1, 1.0, 0.1, 0.01, 0.3));
  // 0.123 is a marker, so getting it back shows that an empty segment keeps the fraction it had.
  af.minorFractions[1] = 0.123;
  EXPECT_EQ(0.123, af.estimateMinorFractions()[1]);

  int32_t rounds = 0;
  af.estimateParameters(&rounds);
  EXPECT_GE(rounds, 2);
  EXPECT_LE(rounds, 50);
  EXPECT_EQ(0.5, af.minorFractions[1]);  // reset by the initial fractions, then kept
  // 40 / 52 is about 0.77, above one half, so the expected minor fraction is 12 / 52, about 0.23.
  EXPECT_NEAR(40.0 / 52 > 0.5 ? 12.0 / 52 : 40.0 / 52, af.minorFractions[2], 0.05);
}

// Random counts, biases, fractions and priors against a scipy transcription.
TEST(AllelicFractionTest, LikelihoodsEqualScipyTranscription) {
  cnvtest::TestRandom random(111);
  std::string input;
  std::vector<double> ours;
  char line[256];
  for (int i = 0; i < 1000; ++i) {
    // When a is 0, r gets one more, so no site is without reads.
    const int32_t a = random.below(120), r = random.below(120) + (a == 0 ? 1 : 0);
    const double lambda = 0.5 + random.uniform(), f = 0.01 + 0.48 * random.uniform();
    const double mu = 0.7 + 0.6 * random.uniform(), var = 0.01 + 0.2 * random.uniform();
    const double pi = 0.001 + 0.09 * random.uniform();
    // Seventeen significant digits carry a double through text unchanged, so the oracle works on
    // the very same inputs.
    std::snprintf(line, sizeof line, "site %d %d %.17g %.17g\n", a, r, lambda, f);
    input += line;
    ours.push_back(siteLogLikelihood(a, r, lambda, f));
    // The gamma prior of the bias is passed as shape mu^2 / var and rate mu / var: mu = 1 and var
    // = 0.1 give 10 and 10, whose mean is 1 and variance 10 / 100 = 0.1.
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
    // Values are matched by position, so the pushes must follow the order of the input lines:
    // site, bias, seg, init, four per round and 4000 in all.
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

// The likelihood forms one term per distinct count pair of a segment and
// keeps the bias integrals while mu, the variance and f stay: every value
// equals the plain sum over the sites in order, bit for bit, also after a
// site's counts change, and with the segments spread over a pool.
TEST(AllelicFractionTest, CachedLikelihoodEqualsThePlainSum) {
  cnvtest::TestRandom random(23);
  AllelicFraction af;
  // Ref and alt take 25 values each, at most 625 pairs for 5000 sites, so the segments hold many
  // repeated pairs for the likelihood to share.
  for (uint32_t i = 0; i < 5000; ++i) af.inputSites.push_back({"chr1", i, 1 + random.below(25), random.below(25)});
  af.sortSitesByContig();
  af.prepareSites();
  af.snpSegments = {{0, 1000}, {1000, 1000}, {1000, 3500}, {3500, 5000}};
  af.minorFractions = {0.3, 0.5, 0.2, 0.45};
  // Reads af through a reference at each call, so it follows later changes of counts and segment
  // bounds.
  const auto plain = [&af](int32_t s, double mu, double variance, double pi, double f) {
    const double alpha = mu * mu / variance, beta = mu / variance;
    double sum = 0;
    for (int32_t i = af.snpSegments[size_t(s)].firstSite; i < af.snpSegments[size_t(s)].endSite; ++i) {
      const int32_t a = af.sites[size_t(i)].altCount, r = af.sites[size_t(i)].refCount;
      const double ad = a, rd = r;
      // The mixture part of weight pi: log of pi times the beta function B(a + 1, r + 1), which
      // for a = r = 1 is 1 * 1 / 3! = 1/6. The other two parts, of weight (1 - pi) / 2 each, put
      // the minor fraction at f and at 1 - f.
      const double lo = std::log(pi) + logGamma(ad + 1) + logGamma(rd + 1) - logGamma(ad + rd + 2);
      const double l1 = std::log((1 - pi) / 2) + biasIntegratedLogLikelihood(a, r, alpha, beta, f);
      const double l2 = std::log((1 - pi) / 2) + biasIntegratedLogLikelihood(a, r, alpha, beta, 1 - f);
      // Taking out the largest log first keeps the sum from underflowing: with logs near -1000
      // each exp alone would be 0, while here the largest term becomes exp(0) = 1. The grouping of
      // the additions below matters too, as results are compared bit for bit.
      const double m = std::max(std::max(l1, lo), l2);
      sum += m + std::log((std::exp(lo - m) + std::exp(l1 - m)) + std::exp(l2 - m));
    }
    return sum;
  };
  const auto plainTotal = [&](double mu, double variance, double pi) {
    double sum = 0;
    for (size_t s = 0; s < af.snpSegments.size(); ++s) sum += plain(int32_t(s), mu, variance, pi, af.minorFractions[s]);
    return sum;
  };
  // Only pi changes (the integrals are reused), then f, then mu.
  const double settings[][4] = {{1.0, 0.1, 0.01, 0.3}, {1.0, 0.1, 0.05, 0.3}, {1.0, 0.1, 0.002, 0.3},
                                {1.0, 0.1, 0.002, 0.21}, {1.2, 0.1, 0.002, 0.21}, {1.2, 0.03, 0.02, 0.4}};
  for (const auto& v : settings) {
    for (int32_t s = 0; s < 4; ++s) {
      EXPECT_EQ(plain(s, v[0], v[1], v[2], v[3]), af.segmentLogLikelihood(s, v[0], v[1], v[2], v[3])) << s;
    }
    // The total takes each segment's own af.minorFractions and not v[3].
    EXPECT_EQ(plainTotal(v[0], v[1], v[2]), af.logLikelihood(v[0], v[1], v[2]));
  }
  // Counts changed in place, and new segment bounds.
  af.sites[1500].altCount += 7;
  // Site 1500 lies in segment 2, sites 1000 to 3500, which was already evaluated at these same
  // parameters with the old counts.
  EXPECT_EQ(plain(2, 1.0, 0.1, 0.01, 0.3), af.segmentLogLikelihood(2, 1.0, 0.1, 0.01, 0.3));
  af.snpSegments = {{0, 2500}, {2500, 5000}};
  af.minorFractions = {0.35, 0.25};
  EXPECT_EQ(plainTotal(0.9, 0.2, 0.03), af.logLikelihood(0.9, 0.2, 0.03));

  thread_coop pool;
  pool.start(3);
  af.pool = &pool;
  af.snpSegments = {{0, 1000}, {1000, 1000}, {1000, 3500}, {3500, 4000}, {4000, 5000}};
  af.minorFractions = {0.3, 0.5, 0.2, 0.45, 0.1};
  for (const auto& v : settings) EXPECT_EQ(plainTotal(v[0], v[1], v[2]), af.logLikelihood(v[0], v[1], v[2]));
  // Detached before the pool shuts down: pool is declared after af and destroyed first, so the
  // pointer would dangle.
  af.pool = nullptr;
  pool.leave();
  pool.join();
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
      // The minor allele is alt or ref with equal chance, so the fit has to find the fraction
      // without being told the side.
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
  // Reads are drawn with no preference for either allele, so the fitted bias should come out near
  // 1.
  EXPECT_NEAR(1.0, af.meanBias, 0.1);
}

}  // namespace

namespace {

// Sites of a contig with minor fraction `fraction` at depth `depth`.
void addLevel(AllelicFraction& af, cnvtest::TestRandom& random, const std::string& contig, uint32_t first, int count,
              double fraction, int depth) {
  for (int i = 0; i < count; ++i) {
    const double p = random.uniform() < 0.5 ? fraction : 1 - fraction;
    int32_t alt = 0;
    for (int k = 0; k < depth; ++k) alt += random.uniform() < p ? 1 : 0;
    // A draw without alt reads becomes one alt read, taken from the ref count, so the depth stays
    // as given.
    if (alt == 0) alt = 1;
    af.inputSites.push_back({contig, first + uint32_t(i) * 100, depth - alt, alt});
  }
}

std::string describeSegments(const AllelicFraction& af) {
  std::string out;
  for (const auto& s : af.snpSegments) out += "[" + std::to_string(s.firstSite) + "," + std::to_string(s.endSite) + ")";
  return out;
}

TEST(SnpSegmentationTest, PassesFitsAndRepeats) {
  cnvtest::TestRandom random(13);
  AllelicFraction af;
  addLevel(af, random, "chr1", 1000, 60, 0.5, 100);
  af.sortSitesByContig();
  af.prepareSites();
  // One pass, no fit.
  EXPECT_EQ(1, af.segmentSnps(1));
  EXPECT_EQ(1.0, af.meanBias);
  EXPECT_TRUE(af.minorFractions.empty());
  EXPECT_EQ("[0,60)", describeSegments(af));
  // One segment each time: the second list repeats the first, so a third
  // pass runs and only one fit happened.
  EXPECT_EQ(3, af.segmentSnps(25));
  EXPECT_NE(1.0, af.meanBias);
  EXPECT_EQ(1u, af.minorFractions.size());
  // Breakpoints are the inner segment borders, so a single segment has none.
  EXPECT_TRUE(af.breakpoints().empty());
}

// Passes whose breakpoint lists follow a script (the last list repeats once
// the script ends); each fit moves the bias, so the bias of every pass shows
// which fits came before it.
struct ScriptedSegmentation : AllelicFraction {
  // One breakpoint list per pass, ascending and below 20; at least one list is needed, since the
  // lookup uses size() - 1.
  std::vector<std::vector<int32_t>> script;
  std::vector<double> passBias;
  int fits = 0;
  void segmentSites() override {
    const std::vector<int32_t>& b = script[std::min(passBias.size(), script.size() - 1)];
    // The size of passBias before this push is the number of earlier passes, which picked the list
    // above. The bias is recorded at the start of the pass, before any fit that follows it.
    passBias.push_back(meanBias);
    snpSegments.clear();
    int32_t first = 0;
    for (int32_t end : b) {
      snpSegments.push_back({first, end});
      first = end;
    }
    snpSegments.push_back({first, 20});
  }
  double estimateParameters(int32_t*) override {
    ++fits;
    meanBias += 1;
    return 0;
  }
};

TEST(SnpSegmentationTest, PassesStopWhenABreakpointListRepeats) {
  struct Case {
    const char* name;
    int32_t maxIterations;
    std::vector<std::vector<int32_t>> script;
    std::vector<double> passBias;  // the bias of each pass: 1 + the fits before it
    const char* result;
  };
  // In the fourth row the lists [3, 7] and [3, 7, 9] are each followed by a fit, giving biases 1,
  // 2 and 3. The third pass finds [3, 7] again, so no fit follows, and one last pass at bias 3
  // yields [2, 7]: four passes, two fits.
  const Case cases[] = {
      {"one segment twice: a third pass, one fit", 25, {{}}, {1, 2, 2}, ""},
      {"one pass, no fit", 1, {{3, 7}}, {1}, "3,7"},
      {"no pass", 0, {{3, 7}}, {}, ""},
      {"[3, 7], [3, 7, 9], [3, 7]: the first repeats", 25, {{3, 7}, {3, 7, 9}, {3, 7}, {2, 7}}, {1, 2, 3, 3}, "2,7"},
      {"a list repeats one seen earlier, not the last", 25, {{3}, {5}, {3}, {9}}, {1, 2, 3, 3}, "9"},
      {"never repeating: N passes, N - 1 fits", 3, {{1}, {2}, {3}, {4}}, {1, 2, 3}, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSegmentation af;
    af.script = c.script;
    EXPECT_EQ(int32_t(c.passBias.size()), af.segmentSnps(c.maxIterations));
    EXPECT_EQ(c.passBias, af.passBias);
    // The last bias less its start of 1 counts the fits before the last pass, so equality also
    // shows that no fit comes after it.
    EXPECT_EQ(c.passBias.empty() ? 0 : int(c.passBias.back()) - 1, af.fits);
    std::string result;
    // With no pass there are no segments to read breakpoints from.
    if (!c.passBias.empty()) {
      for (int32_t b : af.breakpoints()) result += (result.empty() ? "" : ",") + std::to_string(b);
    }
    EXPECT_EQ(c.result, result);
  }
}

// Sites drawn with numpy: 80 at minor fraction 0.5, then 70 at 0.2, depth
// 100, on one contig 100 bases apart.
std::vector<HetPileupRecord> twoLevelSites(int seed) {
  testutil::TempDir dir;
  // EXPECT and not ASSERT, which needs a void function; the test's loop over the seeds checks for
  // 150 sites before it goes on.
  EXPECT_TRUE(cnvtest::runOracle("draws_oracle.py", {"sites", std::to_string(seed), "100", dir.file("sites.txt"),
                                                     "80:0.5", "70:0.2"}));
  const std::vector<double> counts = cnvtest::readNumbers(dir.file("sites.txt"));
  std::vector<HetPileupRecord> sites;
  for (size_t i = 0; i + 1 < counts.size(); i += 2) {
    // The file lists alt before ref and the record takes ref before alt, so the pair is swapped.
    // The size before the push gives the position: 10000, 10100 and so on.
    sites.push_back({"chr3", uint32_t(10000 + 100 * sites.size()), int32_t(counts[i + 1]), int32_t(counts[i])});
  }
  return sites;
}

std::string segmentSites(const std::vector<HetPileupRecord>& sites) {
  AllelicFraction af;
  af.inputSites = sites;
  af.sortSitesByContig();
  af.prepareSites();
  af.segmentSnps(25);
  char bias[32];
  // Printing the bias to 17 digits makes string equality mean the same double.
  std::snprintf(bias, sizeof bias, " %.17g", af.meanBias);
  return describeSegments(af) + bias;
}

TEST(SnpSegmentationTest, FindsOneChangeOfAlleleFraction) {
  int worst = 0;
  std::string distances;
  for (int seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<HetPileupRecord> sites = twoLevelSites(seed);
    ASSERT_EQ(150u, sites.size());
    AllelicFraction af;
    af.inputSites = sites;
    af.sortSitesByContig();
    af.prepareSites();
    af.segmentSnps(25);
    const std::vector<int32_t> b = af.breakpoints();
    // Has to stop on a wrong count, because b[0] is read next.
    ASSERT_EQ(1u, b.size()) << describeSegments(af);
    const int distance = std::abs(b[0] - 80);
    distances += (distances.empty() ? "" : ", ") + std::to_string(distance);
    worst = std::max(worst, distance);
    EXPECT_LE(distance, 5);
  }
  std::printf("SNP segmentation of five numpy data sets (change at site 80 of 150): distances %s, largest %d\n",
              distances.c_str(), worst);

  // The same input gives the same segments, twice here and on another thread.
  const std::vector<HetPileupRecord> sites = twoLevelSites(1);
  const std::string here = segmentSites(sites);
  EXPECT_EQ(here, segmentSites(sites));
  std::string there;
  std::thread thread([&] { there = segmentSites(sites); });
  thread.join();
  EXPECT_EQ(here, there);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list. The names are sorted afterwards because
  // readdir has no set order and the caller picks files by index.
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SnpSegmentationTest, DebugFilesBesideTheOutputAndResultLines) {
  testutil::TempDir dir;
  AllelicFraction af;
  af.debugOutputName = dir.file("out");
  // 1-based positions 101 and 250.
  af.inputSites = {{"chr1", 100, 30, 30}, {"chr1", 249, 28, 32}};
  af.sortSitesByContig();
  af.prepareSites();
  af.segmentSnps(1);
  EXPECT_TRUE(filesIn(dir.path()).empty());  // debug off: no file

  // The level is global and would reach other tests, so it goes back to 0 right after the call.
  cnvDebugLevel = 1;
  testing::internal::CaptureStderr();
  af.segmentSnps(1);
  const std::string err = testing::internal::GetCapturedStderr();
  cnvDebugLevel = 0;
  // The log gives a half-open range, 100 to 250, while the file checked below holds the last
  // site's own 0-based position, 249, and the site count.
  EXPECT_NE(std::string::npos, err.find("SNP segmentation result:\n0: chr1 100 -> 250\n")) << err;
  const std::vector<std::string> files = filesIn(dir.path());
  ASSERT_EQ(2u, files.size());
  // Sorted names put segmentation_signal before segments, as a sorts before s.
  EXPECT_EQ(0u, files[0].find("out.segmentation_signal_"));
  EXPECT_EQ(0u, files[1].find("out.segments_"));
  EXPECT_EQ("chr1\t100\t249\t2\n", testutil::readFile(dir.file(files[1])));

  // They outlive the run: what a run's end removes (its temporary files)
  // leaves them. A child does that removal, on its copy of the registry.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OutputFiles::run().discard();
    // _exit ends the child without exit handlers and keeps it from running the remaining tests a
    // second time.
    _exit(0);
  }
  // Starts at 1, so a waitpid that fails without filling it also fails the check.
  int status = 1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(0, status);
  EXPECT_EQ(files, filesIn(dir.path()));
}

TEST(SnpSegmentationTest, SitesWithoutEstimateAndEmptyTumours) {
  cnvtest::TestRandom random(19);
  AllelicFraction af;
  af.sampleName = "T";
  addLevel(af, random, "chr1", 1000, 30, 0.5, 60);
  af.inputSites.push_back({"chr1", 999999, 0, 0});  // no reads: no estimate
  af.sortSitesByContig();
  af.prepareSites();
  ASSERT_EQ(31u, af.sites.size());
  af.segmentSnps(1);
  // prepareSites still keeps the site without reads, 31 in all; segmentSnps drops it and has to
  // shrink targets and cached fractions in step.
  EXPECT_EQ(30u, af.sites.size());
  EXPECT_EQ(30u, af.siteTargets.size());
  EXPECT_EQ(30u, af.siteFractionCache.size());
  for (size_t i = 0; i < af.sites.size(); ++i) {
    // Compares addresses: removing a site can move the strings of others, so the targets must
    // point at the strings the sites hold now.
    EXPECT_EQ(af.sites[i].contig.c_str(), af.siteTargets[i]->contig);
    EXPECT_EQ(af.sites[i].position, af.siteTargets[i]->begin);
  }
  EXPECT_EQ("[0,30)", describeSegments(af));

  AllelicFraction empty;
  empty.sampleName = "TUMOUR_1";
  empty.sortSitesByContig();
  empty.prepareSites();
  try {
    empty.segmentSnps(25);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The error has to name the sample whose input was empty.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("TUMOUR_1"));
  }
}

}  // namespace
