#ifndef DRIVER_BASE_NUMERICUTILS_H
#define DRIVER_BASE_NUMERICUTILS_H

// Log10-space arithmetic shared by the callers, annotators and models.
//
// Values are log10 probabilities or likelihoods unless a name says otherwise;
// minus infinity stands for probability 0.
//
// Tables: log10(i) and log10(i!) for small i (201 entries at start-up,
// growable with precomputeLog10Tables), and the correction table
// log10(1 + 10^-d) for d = 0 .. 8 in steps of 0.0001 (double and float).
// All are built before main runs.
//
// Thread-safety: every function may be called from any thread at any time,
// including precomputeLog10Tables while other threads read the tables: growth
// happens under a lock, into new storage that is published whole; storage
// once handed out is never moved, changed or freed.

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

// log10(n) from the table when n is within it, else computed; minus infinity
// for 0, NaN for n < 0.
double log10Int(int n);

// log10(n!) from the table when n is within it, else from log-gamma; NaN for
// n < 0.
double log10Factorial(int n);

// log10 of the binomial coefficient C(n, k); NaN when n < k, n < 0 or k < 0.
double log10Binomial(int n, int k);

// log10 of the probability of k successes in n trials with success
// probability 10^log10p. NaN when log10p > 1e-18 (a positive value up to
// 1e-18 counts as 0, and then every failure term is 0).
double log10BinomialProbability(int n, int k, double log10p);

// Makes the log10 and log10-factorial tables at least n entries long. Tables
// never shrink. Safe to call concurrently with readers and other growers.
void precomputeLog10Tables(int n);

// A snapshot of the shared tables for loops that index them directly:
// log10[i] and log10Factorial[i] are valid for 0 <= i < size, for the rest of
// the process. Grow first (precomputeLog10Tables) when a loop needs more.
struct Log10Tables {
  const double* log10;
  const double* log10Factorial;
  int size;
};
Log10Tables log10Tables();

// Fixed single-precision copies of the first 201 entries, for float code:
// log10 rounded from double; the factorial accumulated in single precision.
constexpr int kLog10TableFloatSize = 201;
const float* log10TableFloat();
const float* log10FactorialTableFloat();

// The correction table: entry j is log10(1 + 10^(-j / 10000)), j = 0 .. 80000,
// computed at build time with the library's pow and log10 (gen/JacobianTableGen.cpp);
// the float table holds the same entries rounded to float.
constexpr int kJacobianTableSize = 80001;
const double* jacobianTable();
const float* jacobianTableFloat();

// log10(10^a + 10^b) to within the table's step (2.5e-5): the larger value
// plus a table correction, or the larger value alone when the difference is
// 8 or more or when either value is minus infinity. Symmetric. NaN when
// either value is NaN (and the other is not minus infinity).
double approxLog10SumLog10(double a, double b);
float approxLog10SumLog10(float a, float b);

// The same rule with the table passed in (jacobianTable() or
// jacobianTableFloat()), inline for hot loops that fetch the table once.
template <typename T>
inline T approxLog10SumLog10(T a, T b, const T* jacobian) {
  if (a > b) std::swap(a, b);
  if (a < -std::numeric_limits<T>::max()) return b;
  T d = b - a;
  // One test in the common case; a NaN difference must not index the table
  // (a NaN value, or both values plus infinity, where a + b is the answer).
  if (!(d < T(8))) return d >= T(8) ? b : a + b;
  return b + jacobian[int(d * T(10000) + T(0.5))];
}

// log10 of the sum of 10^x over [first, last): minus infinity for an empty
// range or when every value is minus infinity.
double log10SumLog10(const double* first, const double* last);
inline double log10SumLog10(const std::vector<double>& v) {
  return log10SumLog10(v.data(), v.data() + v.size());
}

// Rewrites [first, last) in place, relative to its largest value m:
// subtractMaxOnly: x - m;
// takeLog10:       x - log10(sum of 10^x), log10 probabilities summing to 1;
// otherwise:       10^x / sum of 10^x, linear probabilities.
// An empty range is left alone.
void normalizeLog10(double* first, double* last, bool takeLog10, bool subtractMaxOnly = false);
inline void normalizeLog10(std::vector<double>& v, bool takeLog10, bool subtractMaxOnly = false) {
  normalizeLog10(v.data(), v.data() + v.size(), takeLog10, subtractMaxOnly);
}

// Rank-sum input: one (count in sample 1, count in sample 2) pair per distinct
// value, in ascending order of value.
using RankSumTies = std::vector<std::pair<int, int>>;

// Mann-Whitney rank-sum z statistic of sample 1 against sample 2 (positive
// when sample 1 ranks higher), ties at their mid-rank. NaN when nA or nB is 0.
// Both samples below 10: the exact distribution (exactRankSumZScore).
// Otherwise the tie-corrected normal approximation with a continuity
// correction of half a unit of U: towards the sign of *direction when it is
// not 0, else towards zero. direction may be null (read as 0).
double rankSumZScore(const int* direction, int nA, int nB, const RankSumTies& groups);

// The standard normal quantile of the mid-p value of the observed rank sum
// under the exact permutation distribution of the tie groups.
double exactRankSumZScore(int nA, int nB, const RankSumTies& groups);

// y with erfc(y) = x, for 0 < x < 2, to double precision.
double inverseErfc(double x);

#endif
