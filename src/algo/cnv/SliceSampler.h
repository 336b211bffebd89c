#ifndef DRIVER_ALGO_CNV_SLICESAMPLER_H
#define DRIVER_ALGO_CNV_SLICESAMPLER_H

// The univariate slice sampler of the copy-number models, with interval
// doubling and shrinkage, and the random draws it is built on.
//
// A whole model fit is reproducible from its seed because the draws of a
// call come in a fixed order: the slice level (sampleExponential: one
// nextDouble, or three and more), one nextDouble to place the interval, one
// nextBoolean per doubling (at most 16), one nextDouble per candidate (at
// most 100 evaluated, then one more returned unevaluated).
//
// The random source is any type with nextDouble() and nextBoolean() (the
// models use Lcg48Random; tests count the draws).
//
// A log density is a natural-log density up to a constant; minus infinity
// is a valid value, and comparisons with NaN are simply false.
//
// Thread-safety: the functions share only the exponential table, built
// once under std::call_once; each caller brings its own random source.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using LogDensity = std::function<double(double)>;

// The partial sums of (ln 2)^j / j! up to the first that reaches 1: 16
// entries, the last exactly 1.
const std::vector<double>& exponentialQuantileTable();

// An exponential variate of the given mean (the SA algorithm of Ahrens and
// Dieter).
template <class Random>
double sampleExponential(double mean, Random& random) {
  const std::vector<double>& q = exponentialQuantileTable();
  double a = 0;
  double u = random.nextDouble();
  while (u < 0.5) {
    u += u;
    a += q[0];
  }
  u += u - 1;
  if (u <= q[0]) return mean * (a + u);
  double umin = random.nextDouble();
  for (size_t k = 1;; ++k) {
    const double v = random.nextDouble();
    umin = std::min(v, umin);
    if (u <= q[k]) break;
  }
  return mean * (a + umin * q[0]);
}

// One slice-sampling step from x with initial width w; the result lies in
// [lo + 1e-10, hi - 1e-10] (so does the start, clamped before use). Calls f
// at most 119 times.
template <class Random>
double sliceSample(Random& random, const LogDensity& f, double lo, double hi, double x, double w) {
  constexpr double kEps = 1e-10;
  constexpr int kMaxDoublings = 16;
  constexpr int kMaxCandidates = 100;
  const double minusInf = -std::numeric_limits<double>::infinity();
  const auto clampInside = [lo, hi](double v) { return std::min(hi - kEps, std::max(lo + kEps, v)); };

  const double x0 = clampInside(x);
  const double z = f(x0) - sampleExponential(1.0, random);
  double left = x0 - random.nextDouble() * w;
  double right = left + w;
  // An end on or beyond its bound is not evaluated (nor clamped).
  double fLeft = left > lo ? f(left) : minusInf;
  double fRight = right < hi ? f(right) : minusInf;
  for (int i = 0; i < kMaxDoublings && (z < fLeft || z < fRight); ++i) {
    if (random.nextBoolean()) {
      left -= right - left;
      fLeft = left > lo ? f(left) : minusInf;
    } else {
      right += right - left;
      fRight = right < hi ? f(right) : minusInf;
    }
  }
  for (int i = 0; i < kMaxCandidates; ++i) {
    const double c = left + random.nextDouble() * (right - left);
    if (lo < c && c < hi && f(c) > z) return clampInside(c);
    if (c < x0) {
      left = c;
    } else {
      right = c;
    }
  }
  return clampInside(left + random.nextDouble() * (right - left));
}

// sqrt(-1 / f'') at x by a central difference with step min(|x| / 2, 1e-6);
// |x| / 10 where f is not concave there (NaN curvature included). Calls f
// three times: at x + h, x, x - h.
double estimateSliceWidth(const LogDensity& f, double x);

#endif
