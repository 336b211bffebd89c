/*
 * Builds the table that sampleExponential searches and derives a starting interval width for
 * sliceSample from the curvature of the log density.
 */
#include "algo/cnv/SliceSampler.h"

#include <mutex>

const std::vector<double>& exponentialQuantileTable() {
  static std::once_flag once;
  static std::vector<double> table;
  std::call_once(once, [] {
    const double ln2 = 0.6931471805599453;
    double factorial = 1;
    double sum = 0;
    for (int j = 1; j <= 19; ++j) {
      factorial *= j;
      sum += std::pow(ln2, j) / factorial;
      table.push_back(sum);
      // The last entry has to reach 1, because sampleExponential's scan has no other bound on k.
      if (sum >= 1) break;
    }
  });
  return table;
}

double estimateSliceWidth(const LogDensity& f, double x) {
  const double h = std::min(0.5 * std::fabs(x), 1e-6);
  const double up = f(x + h);
  const double mid = f(x);
  const double down = f(x - h);
  const double d2 = (up - 2 * mid + down) / (h * h);
  if (d2 < 0) return std::sqrt(-1 / d2);
  return std::fabs(x) / 10;
}
