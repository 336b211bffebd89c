#include "algo/genotype/AlleleCount.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "algo/genotype/GenotypeRoom.h"
#include "base/NumericUtils.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Stands for "no alternate count computed" and "allele certainly present".
constexpr double kAbsentFloor = -1000000.0;
// Stop the count loop once the likelihood is this far below the best.
constexpr double kStopBelowBest = 6.0;
// A sample whose log10 likelihoods add up to this or more says nothing.
constexpr double kUninformativeSum = -0.1;

bool informative(const std::vector<double>& gl) {
  double sum = std::accumulate(gl.begin(), gl.end(), 0.0);
  return !(sum >= kUninformativeSum);  // a NaN sum counts as informative
}

// The snapshot of the shared log10 tables, grown first when too short so
// that direct indexing up to n - 1 is safe.
Log10Tables tablesOfSize(int n) {
  Log10Tables t = log10Tables();
  if (t.size < n) {
    precomputeLog10Tables(n);
    t = log10Tables();
  }
  return t;
}

// Best-count bookkeeping shared by both biallelic recurrences.
struct CountTracker {
  double bestLik = kNegInf;
  double bestPost = kNegInf;
  int mle = -1;
  int postMax = -1;

  // Records lik(n); true when the loop should stop after n.
  bool add(int n, double lik, double prior) {
    if (lik > bestLik) {
      bestLik = lik;
      mle = n;
    }
    if (lik + prior > bestPost) {
      bestPost = lik + prior;
      postMax = n;
    }
    return bestLik - kStopBelowBest > lik;
  }
};

void finishResult(const std::vector<double>& lik, int nLast, const std::vector<double>& log10Priors,
                  const CountTracker& tracker, AlleleCountResult& result) {
  double l[2] = {lik[0], nLast == 0 ? kAbsentFloor : log10SumLog10(lik.data() + 1, lik.data() + nLast + 1)};
  result.log10PriorAC0 = log10Priors[0];
  result.log10PriorACPos = log10SumLog10(log10Priors.data() + 1, log10Priors.data() + log10Priors.size());
  double post[2] = {l[0] + result.log10PriorAC0, l[1] + result.log10PriorACPos};
  normalizeLog10(l, l + 2, true);
  normalizeLog10(post, post + 2, true);
  result.log10LikelihoodAC0 = l[0];
  result.log10LikelihoodACPos = l[1];
  result.log10PosteriorAC0 = post[0];
  result.log10PosteriorACPos = post[1];
  result.mleCounts.push_back(tracker.mle);
  result.log10PAbsent.push_back(tracker.postMax > 0 ? kAbsentFloor : 0.0);
}

// Rounds a collapsed likelihood vector to whole 0.1 log10 units (phred
// units), the best at 0.
void quantize(double* v, int n) {
  double m = *std::max_element(v, v + n);
  for (int i = 0; i < n; ++i) v[i] = -0.1 * std::round(-10.0 * (v[i] - m));
}

}  // namespace

// ---------------------------------------------------------------------------
// One alternate allele.

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipUninformative) {
  result.mleCounts.clear();
  result.log10PAbsent.clear();
  // Scratch of the thread: this runs for every active locus.
  thread_local std::vector<const double*> taken;
  thread_local std::vector<double> lik, rowStore;
  taken.clear();
  for (const GenotypeLikelihoods& s : samples) {
    if (s.gl.empty() || (skipUninformative && !informative(s.gl))) continue;
    assert(s.gl.size() >= 3);
    taken.push_back(s.gl.data());
  }
  const int K = int(taken.size());
  const int numChr = 2 * K;
  assert((int)log10Priors.size() >= numChr+1);
  const double* T = tablesOfSize(numChr + 1).log10;
  const double* J = jacobianTable();

  // L(n, k): log10 likelihood that the first k samples carry n alternate
  // copies, normalised by C(2k, n). Rows for n, n - 1 and n - 2.
  lik.assign(numChr + 1, 0.0);
  rowStore.assign(3 * size_t(K + 1), 0.0);
  double* cur = rowStore.data();
  double* prev1 = cur + (K + 1);
  double* prev2 = prev1 + (K + 1);
  CountTracker tracker;

  cur[0] = 0;
  for (int k = 1; k <= K; ++k) cur[k] = cur[k - 1] + taken[k - 1][0];
  lik[0] = cur[K];
  int nLast = 0;
  bool stop = tracker.add(0, lik[0], log10Priors[0]);
  for (int n = 1; n <= numChr && !stop; ++n) {
    double* freeRow = prev2;  // row n - 3, no longer needed
    prev2 = prev1;
    prev1 = cur;
    cur = freeRow;
    cur[0] = kNegInf;
    for (int k = 1; k <= K; ++k) {
      const double* g = taken[k - 1];
      const int two_k = 2 * k;
      double aa = n < two_k - 1 ? T[two_k - n - 1] + T[two_k - n] + cur[k - 1] + g[0] : kNegInf;
      double ab = n < two_k ? T[2] + T[n] + T[two_k - n] + prev1[k - 1] + g[1] : kNegInf;
      double sum;
      if (n >= 2) {
        double bb = T[n] + T[n - 1] + prev2[k - 1] + g[2];
        sum = approxLog10SumLog10(aa, approxLog10SumLog10(ab, bb, J), J);
      } else {
        sum = approxLog10SumLog10(aa, ab, J);
      }
      cur[k] = sum - (T[two_k - 1] + T[two_k]);
    }
    lik[n] = cur[K];
    nLast = n;
    stop = tracker.add(n, lik[n], log10Priors[n]);
  }
  finishResult(lik, nLast, log10Priors, tracker, result);
}

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 bool /*skipUninformative*/) {
  result.mleCounts.clear();
  result.log10PAbsent.clear();
  std::vector<const GenotypeLikelihoods*> taken;
  taken.reserve(samples.size());
  int numChr = 0, maxPloidy = 0;
  for (const GenotypeLikelihoods& s : samples) {
    if (s.gl.empty() || !informative(s.gl)) continue;
    const std::vector<double>& gl = s.gl;
    const int ploidy = s.ploidy;
    assert((int)gl.size() == ploidy+1);
    taken.push_back(&s);
    numChr += ploidy;
    maxPloidy = std::max(maxPloidy, ploidy);
  }
  const int K = int(taken.size());
  assert((int)log10Priors.size() >= numChr+1);
  const double* F = tablesOfSize(numChr + 1).log10Factorial;
  auto log10C = [F](int n, int k) { return F[n] - F[k] - F[n - k]; };
  const double* J = jacobianTable();

  // A ring of maxPloidy + 1 rows: row n lives at n % (maxPloidy + 1).
  const int ring = maxPloidy + 1;
  std::vector<double> rowStore(size_t(ring) * (K + 1));
  auto row = [&](int n) { return rowStore.data() + size_t(n % ring) * (K + 1); };
  std::vector<double> lik(numChr + 1);
  CountTracker tracker;

  double* r0 = row(0);
  r0[0] = 0;
  for (int k = 0; k < K; ++k) r0[k + 1] = r0[k] + taken[k]->gl[0];
  lik[0] = r0[K];
  int nLast = 0;
  bool stop = tracker.add(0, lik[0], log10Priors[0]);
  for (int n = 1; n <= numChr && !stop; ++n) {
    double* cur = row(n);
    cur[0] = kNegInf;
    int before = 0;  // D: copies of the samples before k
    for (int k = 0; k < K; ++k) {
      const int p = taken[k]->ploidy;
      const double* g = taken[k]->gl.data();
      const int through = before + p;  // D'
      const int lo = std::max(0, n - before);
      if (lo > p) {
        cur[k + 1] = kNegInf;
      } else {
        double acc = kNegInf;
        const int hi = std::min(n, p);
        for (int j = lo; j <= hi; ++j) {
          acc = approxLog10SumLog10(acc, row(n - j)[k] + g[j] + log10C(n, j) + log10C(through - n, p - j), J);
        }
        cur[k + 1] = acc - log10C(through, p);
      }
      before = through;
    }
    lik[n] = cur[K];
    nLast = n;
    stop = tracker.add(n, lik[n], log10Priors[n]);
  }
  finishResult(lik, nLast, log10Priors, tracker, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result) {
  assert(alts == 1);
  biallelic_diploid_compute(samples, log10Priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
  assert(alts == 1);
  biallelic_omniploid_compute(samples, log10Priors, result, true);
}

// ---------------------------------------------------------------------------
// Several alternate alleles.

namespace {

// Turns the per-allele runs (fields 7 and 8 of result holding each allele's
// maximum-likelihood count and sort key, pairs its normalised likelihoods)
// into each allele's probability of absence: the allele most likely present
// gets the plain prior of AC > 0, the next twice that in log10, and so on.
void rankAlleles(const std::vector<double>& log10Priors, const std::vector<std::pair<double, double>>& pairs,
                 AlleleCountResult& result) {
  const double priorAlt = log10SumLog10(log10Priors.data() + 1, log10Priors.data() + log10Priors.size());
  std::vector<int> order(pairs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&result](int a, int b) { return result.log10PAbsent[a] < result.log10PAbsent[b]; });
  for (size_t r = 0; r < order.size(); ++r) {
    const int a = order[r];
    const double rankedAlt = double(r + 1) * priorAlt;
    double prior[2] = {std::log10(1.0 - std::pow(10.0, rankedAlt)), rankedAlt};
    normalizeLog10(prior, prior + 2, true);
    double post[2] = {pairs[a].first + prior[0], pairs[a].second + prior[1]};
    normalizeLog10(post, post + 2, true);
    result.log10PAbsent[a] = post[0];
  }
}

void copySiteFields(const AlleleCountResult& from, AlleleCountResult& to) {
  to.log10LikelihoodAC0 = from.log10LikelihoodAC0;
  to.log10LikelihoodACPos = from.log10LikelihoodACPos;
  to.log10PriorAC0 = from.log10PriorAC0;
  to.log10PriorACPos = from.log10PriorACPos;
  to.log10PosteriorAC0 = from.log10PosteriorAC0;
  to.log10PosteriorACPos = from.log10PosteriorACPos;
}

}  // namespace

namespace {

// Collapses diploid samples into three genotype classes, summing each class
// exactly. A sample's likelihoods are scaled to linear space once, relative
// to its best genotype, and reused for every split; a class whose sum would
// lose precision that way (all of it below 1e-280 of the best) is summed in
// log space instead.
class DiploidCollapser {
 public:
  DiploidCollapser(int alts, const std::vector<GenotypeLikelihoods>& samples)
      : alts_(alts), numGenotypes_((alts + 1) * (alts + 2) / 2), samples_(samples) {
    linear_.resize(samples.size() * size_t(numGenotypes_));
    best_.resize(samples.size());
    informative_.resize(samples.size());
    for (size_t s = 0; s < samples.size(); ++s) {
      const std::vector<double>& gl = samples[s].gl;
      if (gl.empty()) continue;
      assert((int)gl.size() >= numGenotypes_);
      informative_[s] = informative(gl);
      if (!informative_[s]) continue;
      best_[s] = *std::max_element(gl.begin(), gl.begin() + numGenotypes_);
      for (int g = 0; g < numGenotypes_; ++g) linear_[s * numGenotypes_ + g] = std::pow(10.0, gl[g] - best_[s]);
    }
    for (auto& c : byClass_) c.reserve(numGenotypes_);
  }

  bool informativeSample(size_t s) const { return informative_[s]; }

  // out := the three class values of sample s, where classOf(j, i) gives the
  // class of genotype j/i (j <= i), quantised to whole 0.1 units.
  template <typename ClassOf>
  void collapse(size_t s, ClassOf classOf, std::vector<double>& out) {
    const double* lin = linear_.data() + s * numGenotypes_;
    double sums[3] = {0, 0, 0};
    for (int i = 0; i <= alts_; ++i) {
      for (int j = 0; j <= i; ++j) sums[classOf(j, i)] += lin[i * (i + 1) / 2 + j];
    }
    out.resize(3);
    for (int c = 0; c < 3; ++c) {
      out[c] = sums[c] >= 1e-280 ? best_[s] + std::log10(sums[c]) : exactClassSum(s, classOf, c);
    }
    quantize(out.data(), 3);
  }

 private:
  template <typename ClassOf>
  double exactClassSum(size_t s, ClassOf classOf, int c) {
    const double* gl = samples_[s].gl.data();
    std::vector<double>& v = byClass_[c];
    v.clear();
    for (int i = 0; i <= alts_; ++i) {
      for (int j = 0; j <= i; ++j)
        if (classOf(j, i) == c) v.push_back(gl[i * (i + 1) / 2 + j]);
    }
    return log10SumLog10(v);
  }

  int alts_;
  int numGenotypes_;
  const std::vector<GenotypeLikelihoods>& samples_;
  std::vector<double> linear_;
  std::vector<double> best_;
  std::vector<char> informative_;
  std::vector<double> byClass_[3];
};

}  // namespace

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                         const std::vector<double>& log10Priors, AlleleCountResult& result) {
  if (alts <= 1) {
    assert(alts == 1);
    biallelic_diploid_compute(samples, log10Priors, result, true);
    return;
  }
  result.mleCounts.clear();
  result.log10PAbsent.clear();
  DiploidCollapser collapser(alts, samples);
  std::vector<GenotypeLikelihoods> collapsed(samples.size());
  for (auto& c : collapsed) c.ploidy = 2;
  AlleleCountResult sub;
  std::vector<std::pair<double, double>> pairs(alts);

  for (int a = 1; a <= alts; ++a) {
    for (size_t s = 0; s < samples.size(); ++s) {
      std::vector<double>& out = collapsed[s].gl;
      out.clear();
      if (samples[s].gl.empty() || !collapser.informativeSample(s)) continue;
      collapser.collapse(s, [a](int j, int i) { return (i == a) + (j == a); }, out);
    }
    biallelic_diploid_compute(collapsed, log10Priors, sub, false);
    result.mleCounts.push_back(sub.mleCounts[0]);
    result.log10PAbsent.push_back(-sub.log10PosteriorACPos);  // sort key until ranked
    pairs[a - 1] = {sub.log10LikelihoodAC0, sub.log10LikelihoodACPos};
  }
  rankAlleles(log10Priors, pairs, result);

  // Reference against every alternate allele; flat samples take part.
  for (size_t s = 0; s < samples.size(); ++s) {
    std::vector<double>& out = collapsed[s].gl;
    out.clear();
    if (samples[s].gl.empty()) continue;
    if (!collapser.informativeSample(s)) {
      out.assign(3, 0.0);
      continue;
    }
    collapser.collapse(s, [](int j, int i) { return (i > 0) + (j > 0); }, out);
  }
  biallelic_diploid_compute(collapsed, log10Priors, sub, false);
  copySiteFields(sub, result);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                  const std::vector<double>& log10Priors, AlleleCountResult& result) {
  if (alts <= 1) {
    assert(alts == 1);
    biallelic_omniploid_compute(samples, log10Priors, result, true);
    return;
  }
  result.mleCounts.clear();
  result.log10PAbsent.clear();
  std::vector<GenotypeLikelihoods> collapsed(samples.size());
  // A sample is collapsed when it has likelihoods, says something and has at
  // least one copy (a ploidy-0 sample has no genotype to walk).
  std::vector<char> collapses(samples.size());
  for (size_t s = 0; s < samples.size(); ++s) {
    const GenotypeLikelihoods& in = samples[s];
    collapsed[s].ploidy = in.ploidy;
    if (in.gl.empty()) continue;
    collapses[s] = in.ploidy > 0 && informative(in.gl);
    if (collapses[s]) assert(double(in.gl.size()) >= genotypeCount(size_t(alts), in.ploidy));
  }
  GenotypeIndex walk(size_t(alts), 0);
  const double* J = jacobianTable();
  AlleleCountResult sub;
  std::vector<std::pair<double, double>> pairs(alts);

  // Folds each sample's genotype likelihoods into ploidy + 1 classes given by
  // classOf(counts), then runs the general biallelic model.
  auto collapseAndRun = [&](auto classOf) {
    for (size_t s = 0; s < samples.size(); ++s) {
      const GenotypeLikelihoods& in = samples[s];
      std::vector<double>& out = collapsed[s].gl;
      out.clear();
      if (in.gl.empty()) continue;
      if (!collapses[s]) {
        out.assign(size_t(std::max(in.ploidy, 0)) + 1, 0.0);  // skipped as uninformative
        continue;
      }
      out.assign(size_t(in.ploidy) + 1, kNegInf);
      for (walk.reset(in.ploidy); walk.index != -1; walk.next()) {
        double& v = out[classOf(walk)];
        v = approxLog10SumLog10(v, in.gl[walk.index], J);
      }
      quantize(out.data(), in.ploidy + 1);
    }
    biallelic_omniploid_compute(collapsed, log10Priors, sub, true);
  };

  for (int a = 1; a <= alts; ++a) {
    collapseAndRun([a](const GenotypeIndex& g) { return g.counts[a]; });
    result.mleCounts.push_back(sub.mleCounts[0]);
    result.log10PAbsent.push_back(-sub.log10PosteriorACPos);
    pairs[a - 1] = {sub.log10LikelihoodAC0, sub.log10LikelihoodACPos};
  }
  rankAlleles(log10Priors, pairs, result);
  collapseAndRun([](const GenotypeIndex& g) { return g.ploidy - g.counts[0]; });
  copySiteFields(sub, result);
}

// ---------------------------------------------------------------------------
// Genotype enumeration.

GenotypeIndex::GenotypeIndex(size_t alts, int ploidy) : index(0), ploidy(0), counts(alts + 1, 0) { reset(ploidy); }

void GenotypeIndex::reset(int p) {
  std::fill(counts.begin(), counts.end(), 0);
  counts[0] = p;
  ploidy = p;
  index = p == 0 ? -1 : 0;
}

void GenotypeIndex::next() {
  const int alleles = int(counts.size());
  if (alleles >= 2 && counts[0] > 0) {
    --counts[0];
    ++counts[1];
    ++index;
    return;
  }
  for (int m = 1; m <= alleles - 2; ++m) {
    if (counts[m] > 0) {
      counts[0] = counts[m] - 1;
      counts[m] = 0;
      ++counts[m + 1];
      ++index;
      return;
    }
  }
  counts.back() = 0;
  index = -1;
}

void GenotypeIndex::set(size_t allele, int c) {
  assert(c >= 0);
  assert(allele < counts.size());
  counts[allele] = c;
  index = -1;
}

void GenotypeIndex::recalc() {
  ploidy = std::accumulate(counts.begin(), counts.end(), 0);
  if (counts.empty() || ploidy == 0) {
    index = -1;
    return;
  }
  // The t-th smallest allele a_t (t from 1) adds C(a_t + t - 1, t): the
  // number of genotypes whose t lowest copies sort before it.
  auto choose = [](int64_t n, int64_t k) -> int64_t {
    if (k < 0 || n < k) return 0;
    k = std::min(k, n - k);
    int64_t c = 1;
    for (int64_t i = 1; i <= k; ++i) {
      if (c > INT64_MAX / (n - k + i)) return INT64_MAX / 4;
      c = c * (n - k + i) / i;
    }
    return c;
  };
  int64_t pos = 0;
  int t = 0;
  for (size_t a = 0; a < counts.size() && pos <= INT_MAX; ++a) {
    for (int c = 0; c < counts[a] && pos <= INT_MAX; ++c) {
      ++t;
      pos += choose(int64_t(a) + t - 1, t);
    }
  }
  index = pos > INT_MAX ? -1 : int(pos);  // a position past int cannot be used
  assert(index >= 0);
}
