/*
 * Splits the log ratios of each contig into stretches of constant level by circular binary
 * segmentation. Parameters are set first; prepare then transforms, groups and smooths the values
 * and must run before segment. For each contig, segment runs a recursion that finds the best arc,
 * tests it by permutation and splits there, after which an optional undo step joins segments
 * again. Segments refer to probes by half-open index ranges into values_. One random generator
 * serves the whole run, so the order of the tests is part of the result.
 */
#include "algo/cnv/Segments.h"

#include <algorithm>
#include <boost/math/special_functions/erf.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/CnvStatistics.h"
#include "algo/cnv/MTRandom.h"
#include "base/NumericUtils.h"
#include "base/RunCost.h"

// i counts over the whole probe list, not from the start of the segment.
double Segment::valueAt(int32_t i) const {
  if (values.empty()) throw std::invalid_argument("No valid signal is available.");
  if (i < start || i >= end) throw std::invalid_argument("Subsegment signal index should be between start and end points.");
  return values[size_t(i - start)];
}

namespace cbs {

// z is the part of the total sum of squares explained by the split, and the rest is divided by n -
// 2: z = 8, tss = 12, n = 10 give 8 / (4 / 8) = 16. When z explains practically everything, the
// remainder is taken as 1, which avoids dividing by zero or by a negative rounding error. strict
// matters only when tss equals z + 0.0001.
double tStatistic(double z, double tss, int32_t n, bool strict) {
  const bool all = strict ? tss < z + 0.0001 : tss <= z + 0.0001;
  if (all) return (n - 2) * z;
  return z / ((tss - z) / (n - 2));
}

namespace {

// Block b (1-based) of B over n values ends at round(b n / B) - 1.
std::vector<int32_t> blockEnds(int32_t n, int32_t blocks) {
  std::vector<int32_t> ends(static_cast<size_t>(blocks));
  // For n = 10 and 3 blocks the ends are 2, 6 and 9. The last end is n - 1, so the blocks cover
  // every value.
  for (int32_t b = 1; b <= blocks; ++b) ends[size_t(b - 1)] = int32_t(std::lround(double(b) * n / blocks)) - 1;
  return ends;
}

// For centred values, the sum of squares explained by setting k of n probes, with sum diff, apart
// from the rest: diff = 6, n = 8, k = 4 give 18. It is the same for k and n - k, so an arc and its
// complement score alike. k must lie strictly between 0 and n.
inline double score(double diff, int32_t n, int32_t k) { return diff * diff * n / (double(k) * double(n - k)); }

// Partial sums with the last one (the empty prefix) exactly 0.
void partialSums(const double* x, int32_t n, std::vector<double>& s) {
  s.resize(size_t(n));
  double acc = 0;
  for (int32_t j = 0; j < n; ++j) {
    acc += x[j];
    s[size_t(j)] = acc;
  }
  // The values are centred, so the full sum is 0 except for rounding. This lets index n - 1 also
  // stand for the position before the first probe.
  s[size_t(n - 1)] = 0;
}

// The extremes of the partial sums in first .. last, with the first position of each. They bound
// the difference between two blocks without visiting every pair inside them.
struct Block {
  int32_t first, last;
  double min, max;
  int32_t minPos, maxPos;
};

std::vector<Block> makeBlocks(const std::vector<double>& s, const std::vector<int32_t>& ends) {
  std::vector<Block> blocks(ends.size());
  int32_t first = 0;
  for (size_t b = 0; b < ends.size(); ++b) {
    Block& k = blocks[b];
    k.first = first;
    k.last = ends[b];
    k.min = k.max = s[size_t(first)];
    k.minPos = k.maxPos = first;
    for (int32_t j = first + 1; j <= k.last; ++j) {
      if (s[size_t(j)] < k.min) {
        k.min = s[size_t(j)];
        k.minPos = j;
      }
      if (s[size_t(j)] > k.max) {
        k.max = s[size_t(j)];
        k.maxPos = j;
      }
    }
    first = k.last + 1;
  }
  return blocks;
}

}  // namespace

// Finds i < j so that the probes i + 1 .. j differ most from the rest. It starts with the arc
// between the global extremes, bounds the score of each pair of blocks, and scans only pairs that
// can still beat the best. x must be centred, with tss its sum of squares.
Arc maximalArc(const double* x, int32_t n, int32_t minWidth, double tss) {
  Arc best;
  best.i = best.j = n - 1;
  if (n < 2) return best;
  std::vector<double> s;
  partialSums(x, n, s);
  // About sqrt(n) blocks, such as 10 for n = 100, balance the number of block pairs against the
  // work inside each pair. Short inputs use a single block.
  const int32_t nBlocks = n >= 50 ? int32_t(std::lround(std::sqrt(float(n)))) : 1;
  const std::vector<Block> blocks = makeBlocks(s, blockEnds(n, nBlocks));

  double smin = 0, smax = 0;
  int32_t pmin = n - 1, pmax = n - 1;
  for (int32_t j = 0; j < n; ++j) {
    if (s[size_t(j)] < smin) {
      smin = s[size_t(j)];
      pmin = j;
    }
    if (s[size_t(j)] > smax) {
      smax = s[size_t(j)];
      pmax = j;
    }
  }
  // All partial sums are 0, so no arc stands out and the division by an arc length of 0 is
  // avoided.
  if (smax - smin <= 0) return best;
  {
    // The extremes differ, so their positions do too and g lies in 1 .. n - 1. A high first score
    // lets many pairs be discarded early.
    const int32_t g = std::abs(pmax - pmin);
    best.i = std::min(pmin, pmax);
    best.j = std::max(pmin, pmax);
    best.z = score(smax - smin, n, g);
  }

  // For blocks p and q: v .. w are the arc lengths allowed, h is the length between the extremes
  // with the largest difference, e is the score of that arc, and u is a bound no arc of the pair
  // can exceed.
  struct Pair {
    int32_t p, q;
    int32_t v, w, h;
    double u, e;
  };
  std::vector<Pair> pairs;
  const int32_t m = minWidth;
  for (int32_t p = 0; p < nBlocks; ++p) {
    const Block& bp = blocks[size_t(p)];
    for (int32_t q = p; q < nBlocks; ++q) {
      const Block& bq = blocks[size_t(q)];
      const double d1 = std::fabs(bp.max - bq.min);
      const double d2 = std::fabs(bq.max - bp.min);
      double d;
      int32_t h;
      if (d1 >= d2) {
        d = d1;
        h = std::abs(bq.minPos - bp.maxPos);
      } else {
        d = d2;
        h = std::abs(bq.maxPos - bp.minPos);
      }
      if (d <= 0 || h == 0) continue;
      // The shortest arc runs from the end of p to the start of q, the longest from the start of p
      // to the end of q. Both are cut to minWidth .. n - minWidth, so the arc and its complement
      // keep enough probes.
      const int32_t v = std::max(m, p == q ? 1 : bq.first - bp.last);
      const int32_t w = std::min(n - m, p == q ? bp.last - bp.first : bq.last - bp.first);
      if (v > w) continue;
      // k (n - k) is smallest at one end of v .. w, so using the smaller end with the largest
      // difference bounds the whole pair. For n = 100, v = 10, w = 95 the divisor is min(475, 900)
      // = 475.
      const double u = d * d * n / std::min(double(w) * (n - w), double(v) * (n - v));
      if (u < best.z) continue;
      pairs.push_back({p, q, v, w, h, u, score(d, n, h)});
    }
  }
  // Promising pairs come first so that the best score rises quickly. The stable sort keeps equal
  // pairs in block order, which makes the choice among equal arcs repeatable.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.e > b.e; });

  for (const Pair& pr : pairs) {
    // The best may have risen since the pair was stored.
    if (pr.u < best.z) continue;
    const Block& bp = blocks[size_t(pr.p)];
    const Block& bq = blocks[size_t(pr.q)];
    auto scanLength = [&](int32_t k) {
      // Limits i so that i stays in block p while i + k stays in block q.
      const int32_t lo = std::max(bp.first, bq.first - k);
      const int32_t hi = std::min(bp.last, bq.last - k);
      for (int32_t i = lo; i <= hi; ++i) {
        const double z = score(s[size_t(i + k)] - s[size_t(i)], n, k);
        if (z > best.z) {
          best.z = z;
          best.i = i;
          best.j = i + k;
        }
      }
    };
    // Only lengths with a smaller k (n - k) than h can beat e, and they lie at or outside h and n
    // - h. For n = 100 and h = 30 these are up to 30 and from 70; length 50 has 2500 against 2100
    // and so scores lower for the same difference.
    const int32_t low = std::min(pr.h, n - pr.h);
    const int32_t high = std::max(pr.h, n - pr.h);
    int32_t upTo = pr.v - 1;  // lengths scanned from below: v .. upTo
    if (2 * pr.v <= n) {
      for (int32_t k = pr.v; k <= std::min(low, pr.w); ++k) scanLength(k);
      upTo = std::min(low, pr.w);
    }
    int32_t downTo = pr.w + 1;  // lengths scanned from above: downTo .. w
    if (2 * pr.w >= n) {
      // Starting above upTo keeps a length from being scanned twice when the two ranges meet.
      for (int32_t k = pr.w; k >= std::max(high, upTo + 1); --k) scanLength(k);
      downTo = std::max(high, upTo + 1);
    }
    // The lengths in between score at most e, which the best usually holds
    // already; when the arc behind e is too short to count it does not.
    if (best.z < pr.e) {
      for (int32_t k = std::max(pr.v, upTo + 1); k < std::min(downTo, pr.w + 1); ++k) scanLength(k);
    }
  }
  best.t = tStatistic(best.z, tss, n, false);
  return best;
}

// Returns the largest T over arcs of minWidth .. kmax probes, counting arcs that wrap around the
// ends. Only the statistic is needed for a permutation, so no positions are kept.
double maximalShortArc(const double* x, int32_t n, int32_t minWidth, int32_t kmax, double tss) {
  std::vector<double> s;
  partialSums(x, n, s);
  // Each block holds at least kmax values when n >= kmax, so a short arc touches at most two
  // adjacent blocks: n = 1000 and kmax = 25 give 40 blocks of 25.
  const int32_t nBlocks = std::max(1, n / kmax);
  const std::vector<Block> blocks = makeBlocks(s, blockEnds(n, nBlocks));
  double best = 0;
  // Pairs (i, j) with i in block p, j in block q, j - i = k.
  auto scan = [&](const Block& bp, const Block& bq, double range, bool wrapped) {
    for (int32_t len = minWidth; len <= kmax; ++len) {
      // A short arc across the ends is the complement of one with n - len probes, which has the
      // same score. This is why the bound below can use len in both cases.
      const int32_t k = wrapped ? n - len : len;
      if (k <= 0 || k >= n) continue;
      // The bound falls with len up to n / 2 and rises after it.
      if (score(range, n, len) < best) continue;
      const int32_t lo = std::max(bp.first, bq.first - k);
      const int32_t hi = std::min(bp.last, bq.last - k);
      for (int32_t i = lo; i <= hi; ++i) {
        const double z = score(s[size_t(i + k)] - s[size_t(i)], n, k);
        if (z > best) best = z;
      }
    }
  };
  for (int32_t b = 0; b < nBlocks; ++b) {
    const Block& bb = blocks[size_t(b)];
    scan(bb, bb, bb.max - bb.min, false);
    if (b + 1 < nBlocks) {
      const Block& bn = blocks[size_t(b + 1)];
      scan(bb, bn, std::max(bb.max, bn.max) - std::min(bb.min, bn.min), false);
    }
  }
  // Pairing the first block with the last closes the circle.
  const Block& first = blocks.front();
  const Block& last = blocks.back();
  scan(first, last, std::max(std::fabs(last.max - first.min), std::fabs(first.max - last.min)), true);
  return tStatistic(best, tss, n, true);
}

namespace {

double normalCdf(double y) { return boost::math::erfc(-y / std::sqrt(2.0)) / 2; }

// The logarithm of 2 / x^2 * exp(-2 * sum), where term k of the sum is normalCdf(-x sqrt(k) / 2) /
// k. Near 0 the series converges slowly, so a linear form replaces it. The result is compared
// after 2, 4, 8, 16 ... terms, so each comparison covers as many new terms as had been summed
// before it.
double logNu(double x, double tolerance) {
  if (x <= 0.01) return -0.583 * x;
  double lnu0 = std::log(2.0) - 2 * std::log(x);
  double sum = 0;
  int32_t k = 0;
  for (int32_t batch = 2;; batch = k) {
    for (int32_t t = 0; t < batch; ++t) {
      ++k;
      sum += normalCdf(-x * std::sqrt(double(k)) / 2) / k;
    }
    const double lnu1 = std::log(2.0) - 2 * std::log(x) - 2 * sum;
    // The cap only guards against a series that never settles (NaN).
    if (std::fabs(lnu1 - lnu0) <= tolerance * std::fabs(lnu1) || k > (1 << 20)) return lnu1;
    lnu0 = lnu1;
  }
}

// An antiderivative of 1 / (t (1 - t))^2 at t = 1/2 + u, so differences of it integrate that
// factor exactly over a grid cell. u must stay below 1/2.
double fWeight(double u) { return 2 * std::log((1 + 2 * u) / (1 - 2 * u)) + 8 * u / (1 - 4 * u * u); }

}  // namespace

// Approximates the chance that an arc covering more than the fraction delta reaches b when there
// is no change. In each cell nu^2 is taken at the midpoint while the steep factor is integrated
// exactly. delta must be above 0 to keep t below 1.
double tailProbability(double b, int32_t n, double delta, int32_t gridPoints, double tolerance) {
  const double m = n;
  const double dincr = (0.5 - delta) / gridPoints;
  // Half a step before the first cell, so adding dincr lands on midpoints: delta = 0.1 with 100
  // points gives steps of 0.004 and t from 0.502 to 0.898.
  double t = 0.5 - 0.5 * dincr;
  double total = 0;
  for (int32_t i = 1; i <= gridPoints; ++i) {
    t += dincr;
    const double x = (b / std::sqrt(m)) / std::sqrt(t * (1 - t));
    const double nu = std::exp(logNu(x, tolerance));
    const double w = fWeight(i * dincr) - fWeight((i - 1) * dincr);
    total += nu * nu * w;
  }
  return 0.19947114 * b * b * b * std::exp(-b * b / 2) * total;
}

// Shuffles from the last place down. Each call starts from the unchanged source and takes n draws,
// including one for k = 0 that moves nothing; dropping that draw would shift every later
// permutation.
void permute(const double* source, double* work, int32_t n, MTRandom& random) {
  std::copy(source, source + n, work);
  for (int32_t k = n - 1; k >= 0; --k) {
    const int32_t r = int32_t(random.uniform() * (k + 1));
    if (r < k) std::swap(work[r], work[k]);
  }
}

double twoSamplePermutationP(const double* x, int32_t n1, int32_t n2, int32_t nperm, MTRandom& random) {
  // A group of one probe counts as not significant, and no random numbers are drawn.
  if (n1 == 1 || n2 == 1) return 1.0;
  const int32_t total = n1 + n2;
  double sum = 0, squares = 0;
  for (int32_t i = 0; i < total; ++i) {
    sum += x[i];
    squares += x[i] * x[i];
  }
  const double mu = sum / total;
  const bool firstSmaller = n1 <= n2;
  // Only the smaller group is drawn. Around the overall mean the two groups' deviations are tied
  // to each other, so one is enough for the test.
  const int32_t ns = firstSmaller ? n1 : n2;
  const int32_t nOther = total - ns;
  double groupSum = 0;
  for (int32_t i = firstSmaller ? 0 : n1; i < (firstSmaller ? n1 : total); ++i) groupSum += x[i];
  // The slight reduction lets a permutation that restores the observed grouping count despite
  // rounding.
  const double d = 0.99999 * std::fabs(groupSum / ns - mu);
  const double q = d * d * ns * total / nOther;
  const double r = squares - total * mu * mu;
  // q is the sum of squares between the groups and r - q the rest, so this is a squared t above
  // 25. With at least 10 probes in the smaller group the result is taken as 0 without permuting.
  if (q / ((r - q) / (total - 2)) > 25 && ns > 9) return 0.0;
  std::vector<double> work(x, x + total);
  int32_t count = 0;
  for (int32_t p = 0; p < nperm; ++p) {
    double s = 0;
    // A partial shuffle fills just the last ns places. work is not reset between rounds, because a
    // random draw from any starting order is equally random.
    for (int32_t k = total - 1; k >= total - ns; --k) {
      const int32_t c = int32_t(random.uniform() * (k + 1));
      std::swap(work[size_t(k)], work[size_t(c)]);
      s += work[size_t(k)];
    }
    if (std::fabs(s / ns - mu) >= d) ++count;
  }
  return double(count) / nperm;
}

namespace {

double lnBinomial(int64_t n, int64_t k) {
  // Impossible choices get the logarithm of 0, so their terms vanish in the later exp; lnCount
  // does the same for empty ranges.
  if (k < 0 || n < k) return -INFINITY;
  return log10Binomial(int(n), int(k)) * M_LN10;
}

double lnCount(int64_t v) { return v > 0 ? std::log(double(v)) : -INFINITY; }

// P(X <= x) for X the marked items among `draws` of m items with r marked.
// Summed from the smallest possible count with the ratio of successive
// terms: a general hypergeometric cdf costs far more, and the boundary asks
// for hundreds of thousands of these.
double hyperCdf(int32_t x, int32_t r, int32_t draws, int32_t m) {
  // Some marked items are unavoidable: 8 draws from 10 items with 4 marked contain at least 2, so
  // P(X <= 1) is 0.
  if (x < r + draws - m) return 0.0;
  if (x >= std::min(r, draws)) return 1.0;
  const int32_t k0 = std::max(0, r + draws - m);
  double term = std::exp(lnBinomial(r, k0) + lnBinomial(m - r, draws - k0) - lnBinomial(m, draws));
  double sum = term;
  for (int32_t k = k0; k < x; ++k) {
    // Moves from the probability of k to that of k + 1. With r = 2, draws = 2, m = 4 the term goes
    // from 1/6 to 4/6, and the sum for x = 1 is 5/6.
    term *= double(r - k) * double(draws - k) / (double(k + 1) * double(m - r - draws + k + 1));
    sum += term;
  }
  return std::min(sum, 1.0);
}

// One row of r counts for the target error e; returns its exceedance
// probability.
double boundaryRow(int32_t m, int32_t r, double e, std::vector<int32_t>& b) {
  b.assign(size_t(r), 0);
  for (int32_t x = 0; x < r; ++x) {
    // Searches for the fewest draws at which x or fewer exceedances have probability at most e.
    // The probability falls as draws are added, so bisection works, and a larger x needs more
    // draws, so the search starts past the previous entry.
    int32_t lo = x == 0 ? 1 : b[size_t(x - 1)] + 1;
    int32_t hi = m;
    while (hi - lo > 1) {
      const int32_t mid = (lo + hi) / 2;
      if (hyperCdf(x, r, mid, m) > e)
        lo = mid;
      else
        hi = mid;
    }
    b[size_t(x)] = hi;
  }
  const double lnAll = lnBinomial(m, r);
  double p = 0;
  for (int32_t i = 0; i < r; ++i) {
    // Term i covers arrangements with exactly i of the r marks in the first b[i] places: lnR
    // counts the places of the other r - i, and the factors below count the earlier i.
    const double lnR = lnBinomial(m - b[size_t(i)], r - i) - lnAll;
    if (i == 0) {
      p += std::exp(lnR);
    } else if (i == 1) {
      p += std::exp(lnCount(b[0]) + lnR);
    } else if (i == 2) {
      p += std::exp(lnBinomial(b[0], 2) + lnR) + std::exp(lnCount(b[0]) + lnCount(b[1] - b[0]) + lnR);
    } else {
      // From i = 3 on, only the last three limits are checked, so arrangements that crossed an
      // earlier limit are counted as well.
      const int64_t b3 = b[size_t(i - 3)], b2 = b[size_t(i - 2)], b1 = b[size_t(i - 1)];
      p += std::exp(lnBinomial(b3, i) + lnR) + std::exp(lnBinomial(b3, i - 1) + lnCount(b1 - b3) + lnR) +
           std::exp(lnBinomial(b3, i - 2) + lnCount(b2 - b3) + lnCount(b1 - b2) + lnR) +
           std::exp(lnBinomial(b3, i - 2) + lnBinomial(b2 - b3, 2) + lnR);
    }
  }
  return p;
}

}  // namespace

// Builds a triangular table: row r has r entries, where entry x is the number of permutations
// after which x exceedances are few enough to stop. Each row's target error is tuned until the
// row's total chance of a false stop is about eta.
std::vector<int32_t> buildStoppingBoundary(int32_t nperm, double alpha, double eta) {
  const int32_t m = nperm;
  const int32_t rows = int32_t(std::floor(m * alpha)) + 1;
  // Must come before the first boundaryRow, whose binomials go through log10Binomial.
  precomputeLog10Tables(m + 1);
  std::vector<int32_t> table;
  table.reserve(size_t(rows) * size_t(rows + 1) / 2);
  // The single entry of row 1: m = 1000 and eta = 0.05 give 950, as one mark placed at random
  // falls beyond 950 with probability 0.05.
  table.push_back(m - int32_t(std::floor(m * eta)));
  double epsilon = eta;
  std::vector<int32_t> row;
  for (int32_t r = 2; r <= rows; ++r) {
    double hi = 1.1 * epsilon, lo = 0.25 * epsilon;
    double pHi = boundaryRow(m, r, hi, row);
    // lo is evaluated last, so row matches next = lo when the loop does not run. Inside the loop,
    // row likewise belongs to the latest next.
    double pLo = boundaryRow(m, r, lo, row);
    double next = lo;
    while ((hi - lo) / lo > 0.01 && pHi != pLo) {
      // Interpolates linearly between the ends of the bracket. The condition pHi != pLo above
      // keeps the divisor from being 0.
      next = lo + (eta - pLo) * (hi - lo) / (pHi - pLo);
      const double p = boundaryRow(m, r, next, row);
      if (p > eta) {
        hi = next;
        pHi = p;
      } else {
        lo = next;
        pLo = p;
      }
    }
    epsilon = next;
    table.insert(table.end(), row.begin(), row.end());
  }
  return table;
}

double stoppingBoundaryBytes(int32_t nperm, double alpha) {
  const double rows = std::floor(double(nperm) * alpha) + 1;
  // The first part is the table at 4 bytes per entry: nperm = 1000 and alpha = 0.05 give 51 rows,
  // 1326 entries and 5304 bytes.
  return 4.0 * rows * (rows + 1) / 2 + 16.0 * (double(nperm) + 1);
}

std::string describeBoundaryTime(double rows) {
  // 2001 rows take about 30 s on a current core; cubic in the rows.
  return describeDuration(30.0 * std::pow(rows / 2001.0, 3));
}

std::shared_ptr<const std::vector<int32_t>> stoppingBoundary(int32_t nperm, double alpha, double eta) {
  static std::mutex lock;
  static std::map<std::tuple<int32_t, double, double>, std::shared_ptr<const std::vector<int32_t>>> tables;
  // The lock is held during the build, so threads asking for the same table wait for it instead of
  // building it twice. If the build throws, the slot stays null and the next call tries again.
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = tables[{nperm, alpha, eta}];
  if (!slot) slot = std::make_shared<const std::vector<int32_t>>(buildStoppingBoundary(nperm, alpha, eta));
  return slot;
}

}  // namespace cbs

Segments::Segments(const TargetList& targets, const double* values)
    : probeCount_(int32_t(targets.size())), targets_(targets), externalValues_(values) {
  if (values) values_.assign(values, values + targets.size());
}

Segments::~Segments() = default;

void Segments::setParameters(int32_t minWidth, int32_t nperm, int32_t kmax, int32_t nmin, const std::string& undoMethod,
                             double alpha, double eta, double trim, double undoPrune, double undoSD) {
  params_.minWidth = minWidth;
  params_.nperm = nperm;
  params_.kmax = kmax;
  params_.nmin = nmin;
  undoMethod_ = undoMethod;
  params_.alpha = alpha;
  params_.eta = eta;
  params_.trim = trim;
  params_.undoPrune = undoPrune;
  params_.undoSD = int32_t(undoSD);
}

std::unique_ptr<Segment> Segments::makeSegment(const std::string& contig, int32_t start, int32_t end) const {
  auto seg = std::make_unique<Segment>();
  seg->contig = contig;
  seg->owner = this;
  seg->start = start;
  seg->end = end;
  seg->n = end - start;
  seg->params = params_;
  if (!values_.empty() && end > start) seg->values.assign(values_.begin() + start, values_.begin() + end);
  return seg;
}

// Probes without a positive value have no logarithm and are dropped together with their targets.
// Probe indices then refer to the filtered list, so this must run before runs or segments are
// formed.
void Segments::logTransform() {
  if (probeCount_ == 0) return;
  const bool allPositive = std::all_of(values_.begin(), values_.end(), [](double v) { return v > 0; });
  if (allPositive) {
    for (double& v : values_) v = std::log2(v);
    return;
  }
  TargetList kept;
  std::vector<double> keptValues;
  for (int32_t i = 0; i < probeCount_; ++i) {
    if (values_[size_t(i)] > 0) {
      kept.push_back(targets_[size_t(i)]);
      keptValues.push_back(std::log2(values_[size_t(i)]));
    }
  }
  targets_ = std::move(kept);
  values_ = std::move(keptValues);
  probeCount_ = int32_t(targets_.size());
}

double Segments::trimmedStandardDeviation(double trim) const {
  const double t = trim < 0 ? params_.trim : trim;
  // Written as a negation so that a NaN trim is rejected too.
  if (!(t >= 0 && t <= 1)) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "Probability argument is %g, but must be >= 0 and <= 1 !", 1 - t);
    throw std::domain_error(buf);
  }
  // g: the second moment of a standard normal cut to its central 1 - 2t.
  // Untrimmed (t = 0), the quantile is infinite and the moment the whole
  // normal's, 1.
  double g = 1;
  if (t > 0) {
    // Integrates by the midpoint rule from -q to q; t = 0.025 gives q of about 1.96.
    const double q = -std::sqrt(2.0) * boost::math::erfc_inv(2 * (1 - t));
    g = 0;
    for (int32_t m = 0; m < 10000; ++m) {
      const double h = -q + (2 * m + 1) * q / 10000;
      g += std::exp(-h * h / 2) / 2.5066282746310002 * h * h / (1 - 2 * t) * (2 * q / 10000);
    }
  }
  const int32_t n = probeCount_;
  if (n < 2) return 0;
  std::vector<double> d(static_cast<size_t>(n - 1));
  // A change of level affects only one neighbour difference, and the trimming below removes the
  // largest ones, so real changes hardly raise the noise estimate.
  for (int32_t j = 0; j + 1 < n; ++j) d[size_t(j)] = std::fabs(values_[size_t(j + 1)] - values_[size_t(j)]);
  std::sort(d.begin(), d.end());
  // With 1001 probes and t = 0.025, the 950 smallest of 1000 differences remain.
  const int32_t keep = int32_t(std::round((n - 1) * (1 - 2 * t)));
  if (keep <= 0) return 0;
  double sum = 0;
  for (int32_t j = 0; j < keep; ++j) sum += d[size_t(j)] * d[size_t(j)];
  // The difference of two independent values has twice their variance, hence the 2; dividing by g
  // makes up for the spread lost by trimming.
  return std::sqrt((1 / g) * sum / (2.0 * keep));
}

void Segments::smoothOutliers() {
  const double s = trimmedStandardDeviation(0.025);
  const double e = outlierSDScale_ * s;
  const double f = smoothSDScale_ * s;
  const int32_t k = smoothRegion_;
  // Corrections go to a copy, so each probe is judged by its neighbours' original values.
  std::vector<double> out(values_);
  std::vector<double> window;
  window.reserve(size_t(2 * k + 1));
  int32_t a = 0;
  for (const ContigRun& run : contigRuns_) {
    const int32_t b = a + run.count;
    // A run of one probe has no neighbour to compare with: left as it is.
    if (run.count > 1) {
      for (int32_t i = a; i < b; ++i) {
        const int32_t lo = std::max(a, i - k);
        const int32_t hi = std::min(b - 1, i + k);
        const double xi = values_[size_t(i)];
        bool near = false, above = false, below = false;
        for (int32_t j = lo; j <= hi && !near; ++j) {
          if (j == i) continue;
          const double xj = values_[size_t(j)];
          if (std::fabs(xi - xj) <= e)
            near = true;
          else if (xj < xi)
            above = true;
          else
            below = true;
        }
        // An outlier has no neighbour within e and lies above all of them or below all of them.
        if (near || (above && below)) continue;
        window.assign(values_.begin() + lo, values_.begin() + hi + 1);
        std::sort(window.begin(), window.end());
        const size_t w = window.size();
        const double med = w % 2 ? window[w / 2] : (window[w / 2 - 1] + window[w / 2]) / 2;
        // Pulls the probe to f from the window's median, on the side where it was. For 0.1, 3.0,
        // 0.2 with e = 1 and f = 0.5, the median is 0.2 and the middle becomes 0.7.
        out[size_t(i)] = above ? med + f : med - f;
      }
    }
    a = b;
  }
  values_ = std::move(out);
}

// The order matters: the log step may drop probes, the runs must count those that remain,
// smoothing needs the runs, and the noise level is taken from the smoothed values. Runs are
// appended, so this is meant to be called once per object.
void Segments::prepare(bool smooth, bool log) {
  if (log) logTransform();
  if (probeCount_ == 0) throw std::runtime_error("no probe left to segment");
  for (int32_t i = 0; i < probeCount_;) {
    const char* name = targets_[size_t(i)]->contig;
    int32_t j = i + 1;
    while (j < probeCount_ && std::strcmp(targets_[size_t(j)]->contig, name) == 0) ++j;
    contigRuns_.push_back({name, j - i});
    i = j;
  }
  if (smooth) smoothOutliers();
  trimmedSD_ = trimmedStandardDeviation(params_.trim);
  // Fills the shared cache, so segment finds the table ready.
  cbs::stoppingBoundary(params_.nperm, params_.alpha, params_.eta);
}

namespace {

using SegmentList = std::vector<std::unique_ptr<Segment>>;

// The generator and the work buffer are shared by every level of the recursion, so each test
// continues the random sequence where the previous one stopped.
struct Recursion {
  MTRandom& random;
  const std::vector<int32_t>& boundary;
  std::vector<double> work;

  // A copy of seg's working values [from, to) as a new segment over
  // seg.start + [from, to).
  std::unique_ptr<Segment> piece(const Segment& seg, int32_t from, int32_t to) {
    auto p = std::make_unique<Segment>();
    p->contig = seg.contig;
    p->owner = seg.owner;
    p->start = seg.start + from;
    p->end = seg.start + to;
    p->n = to - from;
    p->params = seg.params;
    p->values.assign(seg.values.begin() + from, seg.values.begin() + to);
    return p;
  }

  // Shrinks seg to its first `to` probes.
  static void shrink(Segment& seg, int32_t to) {
    seg.end = seg.start + to;
    seg.n = to;
    seg.values.resize(size_t(to));
  }

  // True when the permutations call the change significant. threshold: the
  // deflated T; u: allowed exceedances.
  bool permutationTest(Segment& seg, double threshold, int32_t u, bool hybrid) {
    const int32_t n = seg.n;
    work.resize(size_t(n));
    int32_t exceed = 0;
    const char* mode = hybrid ? "Hybrid mode" : "Brute-force mode";
    for (int32_t np = 0; np < seg.params.nperm; ++np) {
      cbs::permute(seg.values.data(), work.data(), n, random);
      // A permutation leaves the sum of squares unchanged, so seg.tss serves for every round.
      const double t = hybrid ? cbs::maximalShortArc(work.data(), n, seg.params.minWidth, seg.params.kmax, seg.tss)
                              : cbs::maximalArc(work.data(), n, seg.params.minWidth, seg.tss).t;
      if (t >= threshold) ++exceed;
      // This check must come before the table lookup: it keeps exceed within 0 .. u, the entries
      // of the row.
      if (exceed > u) {
        if (cnvDebugLevel == 2) std::fprintf(stderr, "nrej reached %d with np = %d in %s.\n", u, np, mode);
        return false;
      }
      // Row u + 1 starts after 1 + 2 + ... + u entries: u = 2 and exceed = 1 read index 3 + 1 = 4.
      const int32_t limit = boundary[size_t(u) * size_t(u + 1) / 2 + size_t(exceed)];
      if (np + 1 >= limit) {
        if (cnvDebugLevel == 2) std::fprintf(stderr, "seg bdry reached %d with np = %d in %s.\n", limit, np, mode);
        return true;
      }
    }
    return true;
  }

  static void append(SegmentList& to, SegmentList&& from) {
    for (auto& s : from) to.push_back(std::move(s));
  }

  // Takes ownership of seg and returns its final pieces from left to right. The right-hand parts
  // are processed first, which fixes the order of random draws, and are appended last.
  SegmentList run(std::unique_ptr<Segment> seg) {
    if (cnvDebugLevel >= 1)
      std::fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", seg->start, seg->end,
                   seg->n);
    SegmentList out;
    const int32_t n = seg->n;
    const SegmentParameters& p = seg->params;
    // Too short to give two parts of minWidth each.
    if (n < 2 * p.minWidth) {
      out.push_back(std::move(seg));
      return out;
    }
    double mean = 0;
    for (double v : seg->values) mean += v;
    mean /= n;
    seg->tss = 0;
    // Centres the values in place, as the partial sums require. A piece cut from them later is
    // centred again around its own mean.
    for (double& v : seg->values) {
      v -= mean;
      seg->tss += v * v;
    }
    seg->hybrid = p.pMethod == "hybrid" && n > p.nmin;
    // In hybrid mode arcs of up to kmax probes are tested by permutation, and longer ones, from
    // this fraction on, by tailProbability.
    if (seg->hybrid) seg->delta = double(p.kmax + 1) / n;

    const cbs::Arc arc = cbs::maximalArc(seg->values.data(), n, p.minWidth, seg->tss);
    if (std::sqrt(arc.t) <= 0.1) {
      out.push_back(std::move(seg));
      return out;
    }
    const double b = std::sqrt(arc.t);
    const double threshold = arc.t * 0.99999;
    const int32_t arcLength = arc.j - arc.i;
    // Converts to a half-open range: i = 9 and j = 19 become [10, 20). Since i >= 0, a is at least
    // 1 and there is always a part to the left of the arc.
    const int32_t a = arc.i + 1, e = arc.j + 1;  // relative to the segment
    // A very strong change with at least 10 probes both inside and outside the arc is accepted
    // without permutations.
    if (!(b >= 7 && arcLength > 9 && n - arcLength > 9)) {
      bool significant;
      // The short-arc search needs kmax probes: fewer go brute force.
      if (seg->hybrid && n >= p.kmax) {
        const double tail = cbs::tailProbability(b, n, seg->delta, seg->gridPoints, seg->tolerance);
        if (tail > p.alpha) {
          significant = false;
        } else {
          // The formula uses up part of alpha and the permutations get the rest: alpha = 0.05,
          // tail = 0.0123 and nperm = 1000 allow 37 exceedances. This never passes the table's
          // last row.
          const int32_t u = int32_t((p.alpha - tail) * p.nperm);
          significant = permutationTest(*seg, threshold, u, true);
        }
      } else {
        significant = permutationTest(*seg, threshold, int32_t(std::floor(p.nperm * p.alpha)), false);
      }
      if (!significant) {
        out.push_back(std::move(seg));
        return out;
      }
    }
    const int32_t s = seg->start;
    // Copied before seg is shrunk, because shrink discards the values past its new end.
    auto arcSeg = piece(*seg, a, e);
    arcSeg->statistic = arc.t;
    if (e == n) {
      shrink(*seg, a);
      SegmentList arcOut = run(std::move(arcSeg));
      out = run(std::move(seg));
      append(out, std::move(arcOut));
      return out;
    }
    // The arc as a whole is significant, but each of its edges must also hold against the
    // adjoining part alone. Both significant gives three pieces, one gives two, and none leaves
    // the segment whole.
    const double pLeft = cbs::twoSamplePermutationP(seg->values.data(), a, e - a, p.nperm, random);
    const double pRight = cbs::twoSamplePermutationP(seg->values.data() + a, e - a, n - e, p.nperm, random);
    const bool debug = cnvDebugLevel >= 1;
    if (pRight <= p.alpha) {
      auto right = piece(*seg, e, n);
      if (debug) std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s + e, s + n);
      SegmentList rightOut = run(std::move(right));
      if (pLeft <= p.alpha) {
        if (debug) {
          std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s, s + a);
          std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s + a, s + e);
        }
        shrink(*seg, a);
        SegmentList arcOut = run(std::move(arcSeg));
        out = run(std::move(seg));
        append(out, std::move(arcOut));
      } else {
        if (debug) std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s, s + e);
        shrink(*seg, e);
        arcSeg.reset();
        // Only the right edge holds, so the left part and the arc continue as one segment.
        out = run(std::move(seg));
      }
      append(out, std::move(rightOut));
      return out;
    }
    if (pLeft > p.alpha) {
      out.push_back(std::move(seg));
      return out;
    }
    if (debug) {
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s + a, s + n);
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s, s + a);
    }
    // Only the left edge holds, so the piece from a to the end replaces the arc.
    arcSeg = piece(*seg, a, n);
    shrink(*seg, a);
    SegmentList arcOut = run(std::move(arcSeg));
    out = run(std::move(seg));
    append(out, std::move(arcOut));
    return out;
  }
};

}  // namespace

void Segments::segment() {
  if (contigRuns_.empty()) throw std::logic_error("Segments::segment needs prepare first");
  std::vector<int32_t> firstProbe(contigRuns_.size());
  int32_t first = 0;
  for (size_t r = 0; r < contigRuns_.size(); ++r) {
    firstProbe[r] = first;
    first += contigRuns_[r].count;
  }
  // A fixed seed makes repeated runs on the same input give the same segments.
  MTRandom random(25);
  const auto boundary = cbs::stoppingBoundary(params_.nperm, params_.alpha, params_.eta);
  Recursion recursion{random, *boundary, {}};
  std::vector<size_t> order(contigRuns_.size());
  for (size_t r = 0; r < order.size(); ++r) order[r] = r;
  // Contigs are processed in byte order of their names, so chr10 comes before chr2, while perRun
  // keeps the results in target order. Another order would hand each contig different random
  // numbers.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return contigRuns_[x].name < contigRuns_[y].name; });
  std::vector<SegmentList> perRun(contigRuns_.size());
  for (size_t r : order) {
    const ContigRun& run = contigRuns_[r];
    if (cnvDebugLevel >= 1) std::fprintf(stderr, "Perform segmentation on contig %s.\n", run.name.c_str());
    SegmentList list = recursion.run(makeSegment(run.name, firstProbe[r], firstProbe[r] + run.count));
    if (beforeUndo_) beforeUndo_(beforeUndoContext_, list);
    if (undoMethod_ == "prune")
      pruneSegments(list);
    else if (undoMethod_ == "sdundo")
      sdUndoSegments(list);
    if (cnvDebugLevel >= 1)
      std::fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.name.c_str(), (unsigned long)list.size());
    perRun[r] = std::move(list);
  }
  for (SegmentList& list : perRun) {
    for (auto& seg : list) segments_.push_back(std::move(seg));
  }
  // Each segment ends with its own probes' values (the recursion left them
  // centred) and their mean as a linear ratio.
  for (auto& seg : segments_) {
    seg->values.assign(values_.begin() + seg->start, values_.begin() + seg->end);
    double sum = 0;
    for (double v : seg->values) sum += v;
    // The values are log2 ratios, so this is their geometric mean: log values 1 and 3 give 2^2 =
    // 4.
    seg->mean = std::pow(2.0, sum / seg->n);
  }
  if (cnvDebugLevel >= 1) std::fprintf(stderr, "Total number of segments: %lu.\n", (unsigned long)segments_.size());
}

// Compares the residual sum of squares with and without joining adjacent segments, and joins at
// most one run of them per call.
void Segments::pruneSegments(std::vector<std::unique_ptr<Segment>>& list) const {
  const int32_t count = int32_t(list.size());
  if (count < 2) return;
  const double c = params_.undoPrune;
  double total = 0;
  for (int32_t i = list.front()->start; i < list.back()->end; ++i) total += values_[size_t(i)] * values_[size_t(i)];
  std::vector<double> sums(static_cast<size_t>(count));
  std::vector<int32_t> sizes(static_cast<size_t>(count));
  double explained = 0;
  for (int32_t k = 0; k < count; ++k) {
    Segment& seg = *list[size_t(k)];
    double sum = 0;
    for (int32_t i = seg.start; i < seg.end; ++i) sum += values_[size_t(i)];
    seg.sum = sum;
    sums[size_t(k)] = sum;
    sizes[size_t(k)] = seg.end - seg.start;
    // Each segment explains sum^2 / size, and the residual is the total minus these parts. Values
    // 1, 1 | 3, 3 have total 20 and explain 2 + 18, leaving 0; joined they explain 64 / 4 = 16,
    // leaving 4.
    explained += sum * sum / sizes[size_t(k)];
  }
  const double rss0 = total - explained;
  int32_t bestFirst = -1, bestSize = 0;
  for (int32_t j = 1; j < count; ++j) {
    double bestRss = (1 + 2 * c) * rss0;
    for (int32_t k = 0; k + j < count; ++k) {
      // The RSS with segments k .. k + j joined.
      double joinedSum = 0;
      int32_t joinedSize = 0;
      double others = explained;
      for (int32_t x = k; x <= k + j; ++x) {
        joinedSum += sums[size_t(x)];
        joinedSize += sizes[size_t(x)];
        others -= sums[size_t(x)] * sums[size_t(x)] / sizes[size_t(x)];
      }
      const double rss = total - (others + joinedSum * joinedSum / joinedSize);
      if (rss < bestRss) {
        bestRss = rss;
        bestFirst = k;
        bestSize = j;
      }
    }
    if (bestRss > (1 + c) * rss0) break;
  }
  if (bestFirst < 0) return;
  if (cnvDebugLevel >= 1) std::fprintf(stderr, "Skip segments %d - %d.\n", bestFirst + 1, bestFirst + bestSize);
  Segment& head = *list[size_t(bestFirst)];
  // The first segment of the run takes over the end of the last one, and the segments after it are
  // erased.
  head.end = list[size_t(bestFirst + bestSize)]->end;
  head.n = head.end - head.start;
  head.values.assign(values_.begin() + head.start, values_.begin() + head.end);
  head.sum = 0;
  for (double v : head.values) head.sum += v;
  list.erase(list.begin() + bestFirst + 1, list.begin() + bestFirst + bestSize + 1);
}

// Repeatedly joins the two adjacent segments with the closest medians until every remaining step
// is at least undoSD noise levels high. It needs trimmedSD_ from prepare.
void Segments::sdUndoSegments(std::vector<std::unique_ptr<Segment>>& list) const {
  if (list.size() < 2) return;
  const double threshold = params_.undoSD * trimmedSD_;
  // Reads values_, because the segments' own values were centred by the recursion and no longer
  // show their level.
  auto medianOf = [&](const Segment& seg) { return medianOfCopy(values_.data() + seg.start, seg.end - seg.start); };
  for (auto& seg : list) seg->median = medianOf(*seg);
  while (list.size() >= 2) {
    size_t best = 0;
    double bestDiff = std::fabs(list[0]->median - list[1]->median);
    for (size_t i = 1; i + 1 < list.size(); ++i) {
      const double d = std::fabs(list[i]->median - list[i + 1]->median);
      // Among equal differences the leftmost pair is joined first.
      if (d < bestDiff) {
        bestDiff = d;
        best = i;
      }
    }
    if (bestDiff >= threshold) break;
    Segment& left = *list[best];
    left.end = list[best + 1]->end;
    left.n = left.end - left.start;
    left.values.assign(values_.begin() + left.start, values_.begin() + left.end);
    // The new median must be known before the next round compares it with both neighbours. Medians
    // 0, 0.1 and 1 with threshold 0.3 join the first two, and the result is then compared with 1.
    left.median = medianOf(left);
    list.erase(list.begin() + long(best) + 1);
  }
}
