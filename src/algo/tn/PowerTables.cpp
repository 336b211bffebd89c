/*
 * Turns a read depth into the chance of reaching a LOD threshold, for tumour and for normal. Each
 * table finds the smallest count that reaches the threshold, then takes the binomial probability
 * of that count or better, plus a weighted share of the count just short of it. Parameters given
 * to init are kept, because power computes depths past the table from them.
 */
#include "algo/tn/PowerTables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <boost/math/distributions/binomial.hpp>

namespace {

double pAlt(double y, double e) { return (1.0 - e) * y + e * (1.0 - y); }
double pRef(double y, double e) { return e * y + (1.0 - e) * (1.0 - y); }

// With g at or below b, g0 equals g and both terms cancel to 0, so only a fraction above b can
// give a LOD.
double tumorLod(int k, int n, double e, double b) {
  const double g = double(k) / double(n);
  const double g0 = g > b ? b : g;
  return double(k) * (std::log10(pAlt(g, e)) - std::log10(pAlt(g0, e))) +
         double(n - k) * (std::log10(pRef(g, e)) - std::log10(pRef(g0, e)));
}

// Here k counts reference reads, the opposite of tumorLod: their likelihood at error rate e is set
// against one half per read.
double normalLod(int k, int n, double e) {
  return double(k) * std::log10(1.0 - e) + double(n - k) * std::log10(e) - double(n) * std::log10(0.5);
}

// Binomial probabilities through the regularised incomplete beta: one call
// per tail instead of a sum of terms, exact to a few units of the last place
// even at depths of thousands.
using Binomial = boost::math::binomial_distribution<double>;

double binom(int n, int j, double p) {
  // Boost by default raises a domain error for a count outside 0 to n, so that case is answered
  // here.
  if (j < 0 || j > n) return 0.0;
  return boost::math::pdf(Binomial(double(n), p), double(j));
}

// P(X >= k) for X ~ Binomial(n, p).
double upperTail(int n, int k, double p) {
  if (k <= 0) return 1.0;
  if (k > n) return 0.0;
  return boost::math::cdf(boost::math::complement(Binomial(double(n), p), double(k - 1)));
}

// P(X <= k).
double lowerTail(int n, int k, double p) {
  if (k < 0) return 0.0;
  if (k >= n) return 1.0;
  return boost::math::cdf(Binomial(double(n), p), double(k));
}

// Power of fraction y from the threshold (k, phi), errors on reference reads
// counted as alternate with weight w.
double powerFromThreshold(int n, int k, double phi, double e, double w, double y) {
  if (k < 0) return 0.0;
  // With w = 1 this equals pAlt(y, e); with w = 0 a reference read misread as alternate adds
  // nothing.
  const double p = (1.0 - e) * y + w * (1.0 - y) * e;
  double sum = upperTail(n, k, p);
  if (k > 0) sum += phi * binom(n, k - 1, p);
  return sum;
}

}  // namespace

void detectionThreshold(int n, double e, double b, double T, int* k, double* phi) {
  *k = -1;
  *phi = 0.0;
  if (n <= 0) return;  // LOD(0, 0) is 0/0: never reaches a threshold
  double previous = 0.0;
  for (int j = 0; j <= n; ++j) {
    // With T = 6, a LOD of 5 at j - 1 and 8 at j give k = j and phi = 1 - 1/3 = 2/3.
    const double lod = tumorLod(j, n, e, b);
    if (lod >= T) {
      *k = j;
      *phi = 1.0 - (T - previous) / (lod - previous);
      return;
    }
    previous = lod;
  }
}

void TumorPowerTable::init(int depth, double e, double b, double T, double x, int fourth) {
  // These must be set before the fill, since compute reads them.
  e_ = e;
  b_ = b;
  T_ = T;
  x_ = x;
  countErrors_ = fourth != 0;
  powers_.fill(depth, [this](int n) { return compute(n); });
}

double TumorPowerTable::compute(int n) const {
  int k;
  double phi;
  detectionThreshold(n, e_, b_, T_, &k, &phi);
  return powerFromThreshold(n, k, phi, e_, countErrors_ ? 1.0 : 0.0, x_);
}

double TumorPowerTable::power(int n) const {
  return powers_.get(n, [this](int depth) { return compute(depth); });
}

void DetectionPowerTable::init(int depth, double e, double b, double T, double c) {
  e_ = e;
  b_ = b;
  T_ = T;
  c_ = c;
  // Thresholds are stored rather than powers because y changes from call to call.
  minCount_.assign(size_t(depth), 0);
  phi_.assign(size_t(depth), 0.0);
  for (int n = 0; n < depth; ++n) {
    int k;
    double phi;
    detectionThreshold(n, e, b, T, &k, &phi);
    minCount_[size_t(n)] = k;
    if (k != -1) phi_[size_t(n)] = phi;
  }
}

double DetectionPowerTable::power(int n, double y) const {
  int k;
  double phi;
  if (n >= 0 && size_t(n) < minCount_.size()) {
    k = minCount_[size_t(n)];
    phi = phi_[size_t(n)];
  } else {
    detectionThreshold(n, e_, b_, T_, &k, &phi);
  }
  return powerFromThreshold(n, k, phi, e_, c_, y);
}

void NormalPowerTable::init(int depth, double e, double T) {
  e_ = e;
  T_ = T;
  powers_.fill(depth, [this](int n) { return compute(n); });
}

// The LOD rises with j while e is below one half, so the first hit is the threshold. At n = 10, e
// = 0.001 and T = 2.2, nine reference reads give about 0.006 and ten give 3.006: k = 10, and a
// single error counts with weight 0.27.
double NormalPowerTable::compute(int n) const {
  int k = -1;
  for (int j = 0; j <= n; ++j)
    if (normalLod(j, n, e_) >= T_) {
      k = j;
      break;
    }
  if (k < 0) return 0.0;
  // j reference reads for j >= k: at most n - k errors.
  double sum = lowerTail(n, n - k, e_);
  if (k > 0) {
    const double lo = normalLod(k - 1, n, e_), hi = normalLod(k, n, e_);
    sum += binom(n, n - k + 1, e_) * (1.0 - (T_ - lo) / (hi - lo));
  }
  return sum;
}

double NormalPowerTable::power(int n) const {
  return powers_.get(n, [this](int depth) { return compute(depth); });
}

void medianAndMad(std::vector<uint64_t>& values, double* median, double* mad) {
  if (values.empty()) {
    *median = -1.0;
    *mad = -1.0;
    return;
  }
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  double m;
  if (n % 2 == 1) {
    m = double(values[n / 2]);
  } else {
    // A float holds 24 significant bits, so middle values 8388608 and 8388609 give 8388608 here.
    const float sum = float(values[n / 2 - 1] + values[n / 2]);
    m = double(sum * 0.5f);
  }
  std::vector<double> dev(n);
  for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(m - double(values[i]));
  std::sort(dev.begin(), dev.end());
  *median = m;
  *mad = n % 2 == 1 ? dev[n / 2] : (dev[n / 2 - 1] + dev[n / 2]) / 2.0;
}
