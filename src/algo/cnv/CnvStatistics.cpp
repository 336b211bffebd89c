/*
 * Finds medians and percentiles by quickselect, picking the one or two ranks needed instead of
 * sorting. selectKth moves NaN values to the back, then partitionAround narrows the remaining
 * numbers until the wanted rank is fixed. Selection only swaps elements, so a second pick may run
 * on the array the first one reordered.
 */
#include "algo/cnv/CnvStatistics.h"

#include <cmath>
#include <stdexcept>
#include <utility>

int32_t partitionAround(double* values, int32_t first, int32_t last, int32_t pivot) {
  if (pivot < first || pivot > last) throw std::invalid_argument("Failed to perform array partition.");
  const double p = values[pivot];
  if (std::isnan(p)) return pivot;
  if (first >= last) return last;
  // Three-way partition: [first, lt) < p, [lt, i) == p, (gt, last] > p.
  int32_t lt = first, i = first, gt = last;
  while (i <= gt) {
    if (values[i] < p) {
      // The value swapped in from lt has already been examined, so i may advance.
      std::swap(values[i++], values[lt++]);
    } else if (values[i] > p) {
      // The value swapped in from gt has not been compared yet, so i stays where it is.
      std::swap(values[i], values[gt--]);
    } else {
      ++i;
    }
  }
  // Returns the start of the run equal to p: {3, 1, 2, 2} with pivot index 2 becomes {1, 2, 2, 3}
  // and gives 1.
  return lt;
}

namespace {

// Moves every NaN of values[first, end) behind the numbers; returns the end
// of the numbers.
int32_t moveNanLast(double* values, int32_t first, int32_t end) {
  int32_t out = first;
  for (int32_t i = first; i < end; ++i) {
    if (!std::isnan(values[i])) {
      // Swapping rather than overwriting keeps the NaN values in the array, which a later pick
      // still counts.
      if (i != out) std::swap(values[i], values[out]);
      ++out;
    }
  }
  return out;
}

// Needs a range free of NaN with first <= k < end; each round discards the side that cannot hold
// index k.
double selectNumbers(double* values, int32_t first, int32_t end, int32_t k) {
  int32_t last = end - 1;
  while (first < last) {
    const int32_t pivot = first + static_cast<int32_t>(std::floor(0.6 * (last - first)));
    // The pivot is a number, so the three-way partition places it exactly.
    const double p = values[pivot];
    const int32_t q = partitionAround(values, first, last, pivot);
    // Stepping over duplicates of the pivot lets an array of equal values finish in one round.
    int32_t qEnd = q;
    while (qEnd + 1 <= last && values[qEnd + 1] == p) ++qEnd;
    if (k >= q && k <= qEnd) return p;
    if (k < q) {
      last = q - 1;
    } else {
      first = qEnd + 1;
    }
  }
  return values[first];
}

}  // namespace

double selectKth(double* values, int32_t first, int32_t end, int32_t k) {
  const int32_t numbersEnd = moveNanLast(values, first, end);
  if (k >= numbersEnd) return std::nan("");
  return selectNumbers(values, first, numbersEnd, k);
}

namespace {

double medianWork(double* v, int32_t n) {
  if (n % 2 == 1) return selectKth(v, 0, n, (n - 1) / 2);
  const double a = selectKth(v, 0, n, n / 2);
  const double b = selectKth(v, 0, n, n / 2 - 1);
  return (b + a) * 0.5;
}

double percentileWork(double* v, int32_t n, double p) {
  if (p <= 0) return selectKth(v, 0, n, 0);
  // For {10, 20, 30, 40} and p = 50, pos is 2.5 and c is 2, so the result lies halfway between 20
  // and 30: 25.
  const double pos = p >= 100 ? n : p * (n + 1) / 100.0;
  const int32_t c = static_cast<int32_t>(std::floor(pos));
  if (c <= 0) return selectKth(v, 0, n, 0);
  if (c >= n) return selectKth(v, 0, n, n - 1);
  const double lower = selectKth(v, 0, n, c - 1);
  const double upper = selectKth(v, 0, n, c);
  return lower + (upper - lower) * (pos - c);
}

}  // namespace

double median(double* values, int32_t count, StatMode mode) {
  if (mode == StatMode::kCopy) {
    std::vector<double> copy(values, values + count);
    return medianWork(copy.data(), count);
  }
  return medianWork(values, count);
}

double medianOfVector(const std::vector<double>& values, int32_t count) {
  std::vector<double> copy(values.begin(), values.begin() + count);
  return medianWork(copy.data(), count);
}

double percentile(double* values, int32_t count, StatMode mode, double p) {
  if (mode == StatMode::kCopy) {
    std::vector<double> copy(values, values + count);
    return percentileWork(copy.data(), count, p);
  }
  return percentileWork(values, count, p);
}

double percentileOfVector(const std::vector<double>& values, int32_t count, double p) {
  std::vector<double> copy(values.begin(), values.begin() + count);
  return percentileWork(copy.data(), count, p);
}

double standardDeviation(const double* values, int32_t count) {
  double sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += values[i];
  const double mean = sum / count;
  double ss = 0;
  for (int32_t i = 0; i < count; ++i) ss += (values[i] - mean) * (values[i] - mean);
  // A single value makes this 0/0, so the result is NaN.
  return std::sqrt(ss / (count - 1));
}
