/*
 * Checks allele-count models against sums over all copy-count combinations, then on hand-made
 * sites, and compares a genotype walker with an independent enumeration. Random sites come from
 * randomSample and priorsFor with fixed seeds, so adding or reordering a draw changes the sites
 * that follow. The models receive the raw samples, while oracleBiallelic needs them filtered, by
 * takenBiallelic or inside oracleMulti. For several alternates, oracleMulti collapses samples into
 * ploidy + 1 classes and runs oracleBiallelic on the result, once per alternate and once for
 * reference against the rest. The expect helpers then compare both sides within a tolerance.
 */
#include "algo/genotype/AlleleCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>

#include "base/NumericUtils.h"

namespace {

// Starting point for the running maxima, and the log10 prior of presence when a site has a single
// prior entry.
const double kInf = std::numeric_limits<double>::infinity();
// Each approxLog10SumLog10 is off by at most 2.5e-5; a handful of them chain
// per sample in the recurrences.
const double kTableTolerance = 5e-4;

// ---------------------------------------------------------------------------
// Brute-force oracle, written from the model's definition rather than its
// recurrence: for every combination of per-sample alternate copy counts c_k,
//   L(n) = log10 sum_{sum c_k = n} prod_k C(p_k, c_k) 10^g_k[c_k] - log10 C(N, n).

struct Expected {
  // All six are log10 values. The likelihood pair and the posterior pair are each scaled so that
  // their linear values add up to 1; the priors are left as given.
  double lik0, likPos, prior0, priorPos, post0, postPos;
  // mle maximises the likelihood alone, postMax likelihood plus prior, so the two can differ.
  int mle, postMax;
};

// After step i, c holds C(n-k+i, i), so every division is exact while the values fit: choose(4, 2)
// goes 1, 3, 6.
long double choose(int n, int k) {
  long double c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

// samples: the ones the model takes (already filtered), ploidy + 1 values each.
Expected oracleBiallelic(const std::vector<GenotypeLikelihoods>& samples, const std::vector<double>& priors) {
  // The total number of chromosomes N. priors must hold at least N + 1 entries, since the scan
  // below reads priors[n] up to n = N.
  int numChr = 0;
  for (auto& s : samples) numChr += s.ploidy;
  std::vector<long double> sum(numChr + 1, 0.0L);
  std::vector<int> c(samples.size(), 0);
  // Visits every combination of copy counts once. With no samples the body still runs once with
  // term 1, giving sum[0] = 1 and a log10 likelihood of 0 for count 0.
  for (;;) {
    int n = 0;
    long double term = 1;
    for (size_t k = 0; k < samples.size(); ++k) {
      n += c[k];
      term *= choose(samples[k].ploidy, c[k]) * std::pow(10.0L, (long double)samples[k].gl[c[k]]);
    }
    sum[n] += term;
    // Steps c like an odometer whose digit k runs from 0 to that sample's ploidy: two diploid
    // samples go (0,0), (1,0), (2,0), (0,1) and so on. After (2,2) every digit wraps to 0, k
    // reaches the end and the loop stops.
    size_t k = 0;
    while (k < c.size() && ++c[k] > samples[k].ploidy) c[k++] = 0;
    if (k == c.size()) break;
  }
  std::vector<double> lik(numChr + 1);
  // For a single sample the binomials cancel and lik[n] is simply gl[n], which makes one-sample
  // cases readable by eye: {0, 0, -5} gives 2 * 10^0 / C(2,1) = 1 at n = 1, so log10 is 0.
  for (int n = 0; n <= numChr; ++n) lik[n] = double(std::log10(sum[n]) - std::log10(choose(numChr, n)));
  Expected e{};
  double bestLik = -kInf, bestPost = -kInf;
  e.mle = e.postMax = -1;
  // Last count examined. It includes the count that triggers the stop, whose likelihood therefore
  // still enters the sum for AC > 0.
  int nLast = 0;
  for (int n = 0; n <= numChr; ++n) {
    nLast = n;
    // The strict comparison, here and for the posterior, leaves a tie with the smaller count.
    if (lik[n] > bestLik) bestLik = lik[n], e.mle = n;
    if (lik[n] + priors[n] > bestPost) bestPost = lik[n] + priors[n], e.postMax = n;
    // The scan gives up once a count lies more than 6 below the best so far, even if a later one
    // would be higher. With likelihoods -1, -20, 0 it stops at n = 1, so mle stays 0 and n = 2 is
    // never seen.
    if (bestLik - 6 > lik[n]) break;
  }
  long double pos = 0;
  for (int n = 1; n <= nLast; ++n) pos += std::pow(10.0L, (long double)lik[n]);
  long double priorPos = 0;
  // Sums the whole prior vector, including entries beyond N, so a longer vector raises the prior
  // of presence.
  for (size_t i = 1; i < priors.size(); ++i) priorPos += std::pow(10.0L, (long double)priors[i]);
  // nLast is 0 only when there are no chromosomes, because count 0 cannot fall below itself. The
  // sum is then empty and -1e6 stands in for log10(0).
  double l0 = lik[0], l1 = nLast == 0 ? -1e6 : double(std::log10(pos));
  e.prior0 = priors[0];
  e.priorPos = priors.size() > 1 ? double(std::log10(priorPos)) : -kInf;
  // Takes the larger value out before exponentiating, so one term is 1 and the sum cannot
  // underflow to 0: for -400 and -401 it adds 1 and 0.1 and puts -400 back afterwards.
  auto norm = [](double a, double b, double& x, double& y) {
    double m = std::max(a, b);
    double t = m + std::log10(std::pow(10.0, a - m) + std::pow(10.0, b - m));
    x = a - t;
    y = b - t;
  };
  norm(l0, l1, e.lik0, e.likPos);
  norm(l0 + e.prior0, l1 + e.priorPos, e.post0, e.postPos);
  return e;
}

// The cut is strict: a sum of exactly -0.1 is uninformative, and so is an empty vector, which sums
// to 0.
bool sumsBelowCut(const std::vector<double>& gl) { return std::accumulate(gl.begin(), gl.end(), 0.0) < -0.1; }

// Genotypes of a ploidy over some alleles in VCF order, as copy counts: the
// sorted allele lists ordered by their largest allele, then the next, ...
std::vector<std::vector<int>> vcfGenotypes(int ploidy, int alleles) {
  std::vector<std::vector<int>> lists;
  std::vector<int> cur;
  // Appends only alleles not below the last one, so each genotype is listed once, as a sorted
  // list. It is a std::function because the lambda calls itself.
  std::function<void(int)> grow = [&](int from) {
    if (int(cur.size()) == ploidy) {
      lists.push_back(cur);
      return;
    }
    for (int a = from; a < alleles; ++a) {
      cur.push_back(a);
      grow(a);
      cur.pop_back();
    }
  };
  grow(0);
  // Comparing from the back puts the largest allele first in the order. For ploidy 2 and three
  // alleles, grow yields 00 01 02 11 12 22 and the sort turns that into 00 01 11 02 12 22.
  std::sort(lists.begin(), lists.end(), [](const std::vector<int>& x, const std::vector<int>& y) {
    return std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend());
  });
  std::vector<std::vector<int>> counts;
  for (auto& l : lists) {
    std::vector<int> c(alleles, 0);
    for (int a : l) c[a]++;
    counts.push_back(c);
  }
  return counts;
}

// Collapses a sample into ploidy + 1 classes, exact sums, whole 0.1 units.
// Returns false when a value lies too close to a rounding boundary for the
// table-driven sums of the general model to round it the same way.
bool collapse(const GenotypeLikelihoods& s, int alleles, const std::function<int(const std::vector<int>&)>& classOf,
              std::vector<double>& out) {
  // The genotypes must come in the same order as s.gl, which is indexed in parallel below; classOf
  // must return a value from 0 to the ploidy.
  auto gts = vcfGenotypes(s.ploidy, alleles);
  std::vector<long double> lin(s.ploidy + 1, 0.0L);
  for (size_t i = 0; i < gts.size(); ++i) lin[classOf(gts[i])] += std::pow(10.0L, (long double)s.gl[i]);
  out.assign(s.ploidy + 1, 0);
  double m = -kInf;
  for (int c = 0; c <= s.ploidy; ++c) m = std::max(m, out[c] = double(std::log10(lin[c])));
  bool clear = true;
  // Rescales so that the best class is 0, then rounds to whole tenths of a log10 unit. A class
  // 0.2047 below the best is 2.047 tenths down and becomes -0.2; one at 2.503 tenths lies within
  // 0.006 of the boundary and clears the flag. The loop goes on regardless, so out is complete
  // either way.
  for (double& v : out) {
    double phred = -10 * (v - m);
    if (std::isfinite(phred) && std::fabs(phred - std::floor(phred) - 0.5) < 0.006) clear = false;
    v = -0.1 * std::round(phred);
  }
  return clear;
}

// site is the run of the reference against all alternates together. mle and absent hold one entry
// per alternate allele, with allele a at index a - 1; absent is the log10 posterior that the
// allele is missing.
struct MultiExpected {
  Expected site;
  std::vector<int> mle;
  std::vector<double> absent;
};

// The several-allele models by brute force. diploidFlavour: uninformative
// samples enter the reference-against-all run as flat (0, 0, 0) samples.
// Returns false when the data sit on a rounding boundary.
bool oracleMulti(int alts, const std::vector<GenotypeLikelihoods>& samples, const std::vector<double>& priors,
                 bool diploidFlavour, MultiExpected& out) {
  bool clear = true;
  std::vector<std::pair<double, double>> pairs;
  std::vector<double> keys;
  for (int a = 1; a <= alts; ++a) {
    std::vector<GenotypeLikelihoods> taken;
    for (auto& s : samples) {
      // Uninformative samples stay out of the per-allele runs in both flavours; the flavours treat
      // them differently only in the reference run further down.
      if (s.gl.empty() || !sumsBelowCut(s.gl) || s.ploidy == 0) continue;
      GenotypeLikelihoods c;
      c.ploidy = s.ploidy;
      // The class is the number of copies of allele a. Using &= rather than && matters: collapse
      // must run even when clear is already false, because it fills c.gl.
      clear &= collapse(s, alts + 1, [a](const std::vector<int>& g) { return g[a]; }, c.gl);
      // The diploid model keeps a sample whose classes all round to 0; the
      // general one drops it.
      if (diploidFlavour || sumsBelowCut(c.gl)) taken.push_back(c);
    }
    Expected e = oracleBiallelic(taken, priors);
    out.mle.push_back(e.mle);
    // Negated so that an ascending sort puts the allele with the strongest evidence of presence
    // first; the stable sort keeps equal ones in allele order.
    keys.push_back(-e.postPos);
    pairs.push_back({e.lik0, e.likPos});
  }
  long double priorAltLin = 0;
  for (size_t i = 1; i < priors.size(); ++i) priorAltLin += std::pow(10.0L, (long double)priors[i]);
  double priorAlt = double(std::log10(priorAltLin));
  std::vector<int> order(alts);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return keys[x] < keys[y]; });
  out.absent.assign(alts, 0);
  for (int r = 0; r < alts; ++r) {
    int a = order[r];
    // The allele ranked r (from 0) gets r + 1 times the log10 prior of presence, so weaker alleles
    // face a harsher prior. With priorsFor(2, 0.001) the presence prior is 0.0015, log10 about
    // -2.82, and the second allele gets about -5.65.
    double p1 = (r + 1) * priorAlt, p0 = std::log10(1 - std::pow(10.0, p1));
    double l0 = pairs[a].first + p0, l1 = pairs[a].second + p1;
    // Plain powers suffice here because the pair is normalised: its larger member is at least
    // log10(0.5), so the two terms do not both vanish for priors of ordinary size.
    out.absent[a] = l0 - std::log10(std::pow(10.0, l0) + std::pow(10.0, l1));
  }
  std::vector<GenotypeLikelihoods> taken;
  for (auto& s : samples) {
    if (s.gl.empty()) continue;
    GenotypeLikelihoods c;
    c.ploidy = s.ploidy;
    // A flat sample carries no evidence but still adds its chromosomes to N, which changes the
    // binomial weights and so the result. The three zeros fit ploidy 2 only, as oracleBiallelic
    // reads ploidy + 1 values.
    if (!sumsBelowCut(s.gl) || s.ploidy == 0) {
      if (!diploidFlavour) continue;
      c.gl.assign(3, 0.0);
    } else {
      // The class is the number of non-reference copies: all counts but the first, which belongs
      // to the reference.
      clear &= collapse(s, alts + 1, [](const std::vector<int>& g) { return std::accumulate(g.begin() + 1, g.end(), 0); },
                        c.gl);
      if (!diploidFlavour && !sumsBelowCut(c.gl)) continue;
    }
    taken.push_back(c);
  }
  out.site = oracleBiallelic(taken, priors);
  return clear;
}

// ---------------------------------------------------------------------------
// Random sites.

std::vector<double> priorsFor(int numChr, double het) {
  // Count i gets het / i and count 0 the remainder, so the linear priors add up to 1: numChr 2 and
  // het 0.001 give 0.9985, 0.001, 0.0005. The sum over i must stay below 1 or p[0] has no finite
  // log.
  std::vector<double> p(numChr + 1);
  double sum = 0;
  for (int i = 1; i <= numChr; ++i) sum += het / i, p[i] = std::log10(het / i);
  p[0] = std::log10(1 - sum);
  return p;
}

// A sample with a likely genotype and noisy others; now and then an empty or
// flat (uninformative) one.
GenotypeLikelihoods randomSample(std::mt19937& rng, int ploidy, int alleles) {
  GenotypeLikelihoods s;
  s.ploidy = ploidy;
  // A marker value; the biallelic test checks that it is still there after the models have run.
  s.id = 77;
  std::uniform_real_distribution<double> u(0, 1);
  // One draw picks the kind: below 0.08 empty, below 0.16 flat, below 0.5 weak evidence, otherwise
  // evidence five times as strong.
  double kind = u(rng);
  if (kind < 0.08) return s;  // no data
  int n = int(vcfGenotypes(ploidy, alleles).size());
  if (kind < 0.16) {
    // Each value is above -0.09 / n, so the total stays above -0.09 and the sample falls on the
    // uninformative side of the cut.
    for (int i = 0; i < n; ++i) s.gl.push_back(-0.09 * u(rng) / n);  // sums above -0.1
    return s;
  }
  int best = int(rng() % unsigned(n));
  double scale = kind < 0.5 ? 1.0 : 5.0;
  // The chosen genotype lies within 0.05 of 0 and the others at least 0.2 * scale below it, so the
  // sum is under -0.1 and the sample takes part.
  for (int i = 0; i < n; ++i) s.gl.push_back(i == best ? -0.05 * u(rng) : -scale * (0.2 + 2 * u(rng)));
  return s;
}

// Equal infinities count as near (a site without priors for AC > 0).
#define EXPECT_CLOSE(got, want, tol)                     \
  do {                                                   \
    if (std::isinf(want)) {                              \
      EXPECT_EQ(got, want);                              \
    } else {                                             \
      EXPECT_NEAR(got, want, (tol) + 1e-6 * std::fabs(want)); \
    }                                                    \
  } while (0)

// Leaves the counts and the per-allele values to the caller. log10PriorAC0 is compared exactly
// because the oracle takes priors[0] unchanged.
void expectSiteNear(const AlleleCountResult& r, const Expected& e) {
  EXPECT_CLOSE(r.log10LikelihoodAC0, e.lik0, kTableTolerance);
  EXPECT_CLOSE(r.log10LikelihoodACPos, e.likPos, kTableTolerance);
  EXPECT_EQ(r.log10PriorAC0, e.prior0);
  EXPECT_CLOSE(r.log10PriorACPos, e.priorPos, 1e-12);
  EXPECT_CLOSE(r.log10PosteriorAC0, e.post0, kTableTolerance);
  EXPECT_CLOSE(r.log10PosteriorACPos, e.postPos, kTableTolerance);
}

// Applies the filter that oracleBiallelic leaves to its caller.
std::vector<GenotypeLikelihoods> takenBiallelic(const std::vector<GenotypeLikelihoods>& samples) {
  std::vector<GenotypeLikelihoods> t;
  for (auto& s : samples)
    if (!s.gl.empty() && sumsBelowCut(s.gl)) t.push_back(s);
  return t;
}

// Counts flat samples too, though the biallelic oracle drops them, so priors sized from this also
// cover the diploid reference run that keeps them.
int totalPloidy(const std::vector<GenotypeLikelihoods>& samples) {
  int n = 0;
  for (auto& s : samples)
    if (!s.gl.empty()) n += s.ploidy;
  return n;
}

// Even rounds use diploid samples and run all four models; odd rounds mix ploidies 1 to 3 and run
// the two general ones.
TEST(AlleleCountTest, BiallelicModelsMatchBruteForce) {
  std::mt19937 rng(2024);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    int nSamples = 1 + int(rng() % 4);
    bool diploid = round % 2 == 0;
    std::vector<GenotypeLikelihoods> samples;
    for (int i = 0; i < nSamples; ++i) samples.push_back(randomSample(rng, diploid ? 2 : 1 + int(rng() % 3), 2));
    // Up to two entries more than needed, so priors longer than N + 1 are exercised as well.
    auto priors = priorsFor(totalPloidy(samples) + int(rng() % 3), 0.01);
    Expected e = oracleBiallelic(takenBiallelic(samples), priors);
    SCOPED_TRACE("round " + std::to_string(round));
    AlleleCountResult r;
    r.mleCounts = {9, 9};  // stale values from an earlier site
    BiAllelicACModel::compute(1, samples, priors, r);
    expectSiteNear(r, e);
    ASSERT_EQ(r.mleCounts, std::vector<int>{e.mle});
    // With one alternate the per-allele value is a verdict rather than a posterior: -1e6 when the
    // most probable count is above 0, otherwise 0.
    ASSERT_EQ(r.log10PAbsent, std::vector<double>{e.postMax > 0 ? -1e6 : 0.0});
    AlleleCountResult m;
    MultiAllelicACModel::compute(1, samples, priors, m);
    // With a single alternate the several-allele model must give the biallelic result to the last
    // bit, hence no tolerance.
    EXPECT_EQ(m.mleCounts, r.mleCounts);
    EXPECT_EQ(m.log10PosteriorAC0, r.log10PosteriorAC0);
    if (diploid) {
      AlleleCountResult d;
      BiAllelicDiploidACModel::compute(1, samples, priors, d);
      expectSiteNear(d, e);
      EXPECT_EQ(d.mleCounts, r.mleCounts);
      EXPECT_EQ(d.log10PAbsent, r.log10PAbsent);
      // The diploid recurrence and the general one agree at ploidy 2.
      EXPECT_NEAR(d.log10LikelihoodACPos, r.log10LikelihoodACPos, kTableTolerance);
      AlleleCountResult md;
      MultiAllelicDiploidACModel::compute(1, samples, priors, md);
      EXPECT_EQ(md.log10PosteriorACPos, d.log10PosteriorACPos);
      EXPECT_EQ(md.mleCounts, d.mleCounts);
    }
    for (auto& s : samples) EXPECT_EQ(s.id, 77);
    ++checked;
  }
  EXPECT_EQ(checked, 300);
}

// Per-allele values get twice the site tolerance; in the oracle they take a further log10 sum on
// top of a run's normalised pair.
void expectMultiNear(const AlleleCountResult& r, const MultiExpected& e) {
  expectSiteNear(r, e.site);
  EXPECT_EQ(r.mleCounts, e.mle);
  ASSERT_EQ(r.log10PAbsent.size(), e.absent.size());
  for (size_t a = 0; a < e.absent.size(); ++a) EXPECT_CLOSE(r.log10PAbsent[a], e.absent[a], 2 * kTableTolerance);
}

TEST(AlleleCountTest, MultiAllelicModelsMatchBruteForce) {
  std::mt19937 rng(99);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    int nSamples = 1 + int(rng() % 4);
    int alts = 2 + int(rng() % 2);
    bool diploid = round % 2 == 0;
    std::vector<GenotypeLikelihoods> samples;
    for (int i = 0; i < nSamples; ++i)
      samples.push_back(randomSample(rng, diploid ? 2 : 1 + int(rng() % 3), alts + 1));
    auto priors = priorsFor(totalPloidy(samples) + int(rng() % 2), 0.001);
    SCOPED_TRACE("round " + std::to_string(round));
    MultiExpected general;
    // Near a rounding edge the model's approximate sums may round a class the other way, a full
    // 0.1 step, which no small tolerance would absorb.
    if (!oracleMulti(alts, samples, priors, false, general)) continue;  // on a rounding edge
    AlleleCountResult r;
    MultiAllelicACModel::compute(alts, samples, priors, r);
    expectMultiNear(r, general);
    if (diploid) {
      MultiExpected dip;
      // Cannot fail once the general flavour has passed: both flavours collapse the same
      // informative samples with the same classes, so they return the same flag.
      ASSERT_TRUE(oracleMulti(alts, samples, priors, true, dip));
      AlleleCountResult d;
      MultiAllelicDiploidACModel::compute(alts, samples, priors, d);
      expectMultiNear(d, dip);
    }
    ++checked;
  }
  // Guards against the skip above emptying the test: more than 300 of the 400 rounds must really
  // be compared.
  EXPECT_GT(checked, 300);
}

// ---------------------------------------------------------------------------
// The models' documented behaviour on hand-made sites.

GenotypeLikelihoods dip(std::vector<double> gl) {
  // gl must follow VCF genotype order: 3 values for one alternate, 6 for two, 10 for three, or
  // none for a sample without data.
  GenotypeLikelihoods s;
  s.ploidy = 2;
  s.gl = std::move(gl);
  return s;
}

TEST(AlleleCountTest, BiallelicCases) {
  // In the clear alternate case the best combination is two copies in the first sample and one in
  // the second: 1 * 2 / C(4,3) = 0.5, log10 about -0.3, at count 3. Every other count is at least
  // a few units lower.
  struct Case {
    const char* what;
    std::vector<GenotypeLikelihoods> samples;
    std::vector<double> priors;
    int mle;
    double absent;  // the per-allele value
    double likPos;  // normalised log10 likelihood of AC > 0; NaN: not checked
  } cases[] = {
      {"no sample: all empty", {dip({}), dip({})}, {-0.01}, 0, 0.0, -1e6},
      {"no sample: all uninformative", {dip({-0.05, 0, -0.05})}, {-0.01}, 0, 0.0, -1e6},
      {"sum exactly -0.1 is uninformative", {dip({-0.1, 0, 0})}, {-0.01}, 0, 0.0, -1e6},
      {"sum -0.11 takes part", {dip({-0.11, 0, 0})}, {-1, -1, -1}, 1, -1e6, NAN},
      {"clear alternate: value exactly -1000000", {dip({-9, -3, 0}), dip({-9, 0, -9})}, priorsFor(4, 0.001), 3,
       -1e6, NAN},
      {"clear reference: value exactly 0", {dip({0, -3, -9}), dip({0, -5, -9})}, priorsFor(4, 0.001), 0, 0.0, NAN},
      {"ties go to the smaller count (0 and 1)", {dip({0, 0, -5})}, {-0.5, -0.5, -2}, 0, 0.0, NAN},
      {"ties go to the smaller count (1 and 2)", {dip({-5, 0, 0})}, {-2, -0.5, -0.5}, 1, -1e6, NAN},
      // lik: n=0 -1, n=1 -20 (more than 6 below: stop), n=2 would be 0.
      {"early stop keeps the stopping count only", {dip({-1, -20, 0})}, {-0.3, -0.3, -0.3}, 0, 0.0, -19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlleleCountResult r;
    BiAllelicDiploidACModel::compute(1, c.samples, c.priors, r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{c.mle});
    EXPECT_EQ(r.log10PAbsent, std::vector<double>{c.absent});
    if (!std::isnan(c.likPos)) {
      EXPECT_NEAR(r.log10LikelihoodACPos, c.likPos, 1e-9);
    }
    AlleleCountResult o;
    BiAllelicACModel::compute(1, c.samples, c.priors, o);
    EXPECT_EQ(o.mleCounts, r.mleCounts);
    EXPECT_EQ(o.log10PAbsent, r.log10PAbsent);
    // Picks out the cases without samples. Likelihood and posterior of AC = 0 are then exactly 0,
    // since 10^-1e6 is 0 in a double and adds nothing to the normalising sum.
    if (c.likPos == -1e6) {
      EXPECT_EQ(r.log10LikelihoodAC0, 0.0);
      EXPECT_EQ(r.log10PosteriorAC0, 0.0);
    }
  }
}

// The two extra entries of -2 add 0.02 to the prior of presence, from about 0.0047 to 0.0247. The
// likelihood must not move at all, because N is still 2 and the extra counts are never reached.
TEST(AlleleCountTest, LongerPriorsRaiseThePriorOfPresence) {
  std::vector<GenotypeLikelihoods> samples = {dip({-2, 0, -3})};
  std::vector<double> exact = {-0.01, -2.5, -2.8};
  std::vector<double> longer = {-0.01, -2.5, -2.8, -2, -2};
  AlleleCountResult a, b;
  BiAllelicDiploidACModel::compute(1, samples, exact, a);
  BiAllelicDiploidACModel::compute(1, samples, longer, b);
  EXPECT_NEAR(b.log10PriorACPos, std::log10(std::pow(10, -2.5) + std::pow(10, -2.8) + 2 * 0.01), 1e-12);
  EXPECT_GT(b.log10PriorACPos, a.log10PriorACPos);
  EXPECT_GT(b.log10PosteriorACPos, a.log10PosteriorACPos);
  EXPECT_EQ(a.log10LikelihoodACPos, b.log10LikelihoodACPos);
}

TEST(AlleleCountTest, AllelesRankedByEvidenceGetGrowingPriors) {
  // Three alternate alleles on one diploid sample: allele 3 clearly present,
  // allele 1 fairly, allele 2 barely. Genotype order 0/0 0/1 1/1 0/2 1/2 2/2
  // 0/3 1/3 2/3 3/3.
  std::vector<GenotypeLikelihoods> samples = {dip({-6.01, -2.02, -4.03, -5.04, -6.05, -7.06, -1.07, -0.38, -5.09, -0.11})};
  std::vector<double> priors = priorsFor(2, 0.001);
  MultiExpected e;
  // A hand-made site has no skip: if its values are edited onto a rounding edge, this assertion
  // fails.
  ASSERT_TRUE(oracleMulti(3, samples, priors, true, e));
  AlleleCountResult r;
  MultiAllelicDiploidACModel::compute(3, samples, priors, r);
  expectMultiNear(r, e);
  // Allele 3 ranks first (priorAlt), allele 1 second (2 x priorAlt), allele 2
  // last (3 x priorAlt).
  EXPECT_LT(r.log10PAbsent[2], r.log10PAbsent[0]);
  // A lower value means less chance of absence, so the expected order of evidence is allele 3,
  // then 1, then 2.
  EXPECT_LT(r.log10PAbsent[0], r.log10PAbsent[1]);
}

TEST(AlleleCountTest, FlatSamplesJoinOnlyTheDiploidReferenceRun) {
  // An informative het 0/1 sample plus a flat one (sums to 0).
  std::vector<GenotypeLikelihoods> samples = {dip({-4, 0, -4, -5, -5, -8}), dip({0, 0, 0, 0, 0, 0})};
  // Sized for four chromosomes, since the flat sample counts in the diploid reference run; the
  // general model uses just the first sample's two.
  std::vector<double> priors = priorsFor(4, 0.001);
  MultiExpected withFlat, without;
  ASSERT_TRUE(oracleMulti(2, samples, priors, true, withFlat));
  ASSERT_TRUE(oracleMulti(2, samples, priors, false, without));
  AlleleCountResult d, g;
  MultiAllelicDiploidACModel::compute(2, samples, priors, d);
  MultiAllelicACModel::compute(2, samples, priors, g);
  expectMultiNear(d, withFlat);
  expectMultiNear(g, without);
  // The reference run sees {-4, 0, -4}. Alone that gives about -4.00 for AC = 0; with the flat
  // sample the counts 1 to 3 weigh 0.5, 0.67 and 0.5, and the value drops to about -4.22.
  EXPECT_GT(std::fabs(d.log10LikelihoodAC0 - g.log10LikelihoodAC0), 0.01);
}

// 10^-400 is 0 in a double, so the oracle relies on long double having a wider exponent range;
// where it does not, the expected values themselves would be lost.
TEST(AlleleCountTest, DeepLikelihoodsStayFinite) {
  // Every non-reference genotype 400 log10 units down: far past what linear
  // sums can hold, yet the presence likelihood is a finite number.
  std::vector<GenotypeLikelihoods> samples = {dip({0, -400.12, -400.27, -400.31, -400.46, -400.58})};
  std::vector<double> priors = priorsFor(2, 0.001);
  for (bool diploidModel : {true, false}) {
    SCOPED_TRACE(diploidModel ? "diploid model" : "general model");
    MultiExpected e;
    ASSERT_TRUE(oracleMulti(2, samples, priors, diploidModel, e));
    AlleleCountResult r;
    if (diploidModel) MultiAllelicDiploidACModel::compute(2, samples, priors, r);
    else MultiAllelicACModel::compute(2, samples, priors, r);
    expectMultiNear(r, e);
    EXPECT_TRUE(std::isfinite(r.log10LikelihoodACPos));
  }
}

TEST(AlleleCountTest, GrowsTheLog10TableForLargeCohorts) {
  // 2K + 1 well past the 201 start-up entries, without any precompute call.
  std::mt19937 rng(5);
  // Far too many samples for the oracle, whose combinations multiply by 3 with each one, so the
  // two models are checked against each other.
  std::vector<GenotypeLikelihoods> samples;
  for (int i = 0; i < 400; ++i) samples.push_back(randomSample(rng, 2, 2));
  auto priors = priorsFor(800, 0.001);
  AlleleCountResult d, o;
  BiAllelicDiploidACModel::compute(1, samples, priors, d);
  BiAllelicACModel::compute(1, samples, priors, o);
  EXPECT_EQ(d.mleCounts, o.mleCounts);
  // One percent of the value, as the approximation error grows with the number of samples chained.
  EXPECT_NEAR(d.log10PosteriorAC0, o.log10PosteriorAC0, 1e-2 * std::max(1.0, std::fabs(o.log10PosteriorAC0)));
  EXPECT_GE(log10Tables().size, 2 * int(takenBiallelic(samples).size()) + 1);
  // Keeps the table check meaningful: with more than 150 samples taking part, 2K + 1 is at least
  // 303.
  EXPECT_GT(takenBiallelic(samples).size(), 150u);
}

TEST(AlleleCountDeathTest, PreconditionsStopTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#endif
  // In this style the child process runs the test from its start instead of continuing from a
  // fork, which is the safer choice if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<GenotypeLikelihoods> samples = {dip({-1, 0, -1})};
  AlleleCountResult r;
  EXPECT_DEATH(BiAllelicDiploidACModel::compute(2, samples, priorsFor(2, 0.01), r), "alts == 1");
  EXPECT_DEATH(MultiAllelicACModel::compute(0, samples, priorsFor(2, 0.01), r), "alts == 1");
  // Two chromosomes need three priors and two are given. The expected texts are regular
  // expressions, so parentheses and plus signs are escaped.
  EXPECT_DEATH(BiAllelicDiploidACModel::compute(1, samples, {-0.1, -1}, r), "log10Priors.size\\(\\) >= numChr\\+1");
  GenotypeLikelihoods triploid = dip({-1, 0, -1});
  // Ploidy 3 needs four values, but gl still holds three.
  triploid.ploidy = 3;
  EXPECT_DEATH(BiAllelicACModel::compute(1, {triploid}, priorsFor(3, 0.01), r), "gl.size\\(\\) == ploidy\\+1");
  GenotypeIndex g(2, 2);
  EXPECT_DEATH(g.set(1, -1), "c >= 0");
}

// ---------------------------------------------------------------------------
// GenotypeIndex.

TEST(GenotypeIndexTest, WalksInVcfOrder) {
  // The walk starts at index 0 and ends when index becomes -1. Ploidy 0 has no genotype to visit
  // and starts at -1; no alternates leave a single genotype, all reference.
  struct Case {
    size_t alts;
    int ploidy;
    std::vector<std::vector<int>> visits;
  } cases[] = {
      {2, 2, {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}},
      {1, 2, {{2, 0}, {1, 1}, {0, 2}}},
      {1, 1, {{1, 0}, {0, 1}}},
      {0, 3, {{3}}},
      {3, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alts) + " alts, ploidy " + std::to_string(c.ploidy));
    GenotypeIndex g(c.alts, c.ploidy);
    std::vector<std::vector<int>> seen;
    for (; g.index != -1; g.next()) {
      EXPECT_EQ(g.index, int(seen.size()));
      seen.push_back(g.counts);
    }
    EXPECT_EQ(seen, c.visits);
    EXPECT_EQ(g.counts.size(), c.alts + 1);
  }
}

TEST(GenotypeIndexTest, WalkAndRecalcAgreeWithEnumeration) {
  for (int ploidy = 1; ploidy <= 5; ++ploidy) {
    for (int alleles = 1; alleles <= 6; ++alleles) {
      SCOPED_TRACE("ploidy " + std::to_string(ploidy) + ", alleles " + std::to_string(alleles));
      auto expected = vcfGenotypes(ploidy, alleles);
      // Built with ploidy 0, which leaves it at the end; reset then starts the walk for the wanted
      // ploidy.
      GenotypeIndex walk(size_t(alleles - 1), 0);
      walk.reset(ploidy);
      GenotypeIndex built(size_t(alleles - 1), 0);
      size_t i = 0;
      for (; walk.index != -1; walk.next(), ++i) {
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(walk.counts, expected[i]);
        EXPECT_EQ(walk.index, int(i));
        // Changing counts by hand makes the index stale, and it must read -1 until recalc works
        // out index and ploidy from the counts.
        for (int a = 0; a < alleles; ++a) built.set(size_t(a), expected[i][a]);
        EXPECT_EQ(built.index, -1);
        built.recalc();
        EXPECT_EQ(built.index, int(i));
        EXPECT_EQ(built.ploidy, ploidy);
      }
      EXPECT_EQ(i, expected.size());
      // The number of genotypes is checked against the binomial as well: ploidy 2 over 3 alleles
      // gives C(4, 2) = 6. The log10 value is rounded back to an integer because it is inexact.
      if (alleles == 2 || ploidy == 2) {
        // Closed forms: diploid j/k at k(k+1)/2 + j; C(P + A - 1, A - 1) genotypes.
        EXPECT_EQ(expected.size(), size_t(std::lround(std::pow(10, log10Binomial(ploidy + alleles - 1, alleles - 1)))));
      }
    }
  }
  // With no copies at all there is no genotype, so recalc must leave the index at -1 rather than
  // report 0.
  GenotypeIndex none(2, 0);
  EXPECT_EQ(none.index, -1);
  none.recalc();
  EXPECT_EQ(none.index, -1);
  none.set(2, 1);
  none.recalc();
  EXPECT_EQ(none.index, 2);  // one copy of allele 2 at ploidy 1: genotypes 0, 1, 2
  EXPECT_EQ(none.ploidy, 1);
}

}  // namespace
