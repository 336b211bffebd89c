#ifndef DRIVER_ALGO_CNV_CNVSTATISTICS_H
#define DRIVER_ALGO_CNV_CNVSTATISTICS_H

// Order statistics and spread of arrays of doubles, shared by the whole
// copy-number code. Every function needs at least one value.
//
// Selection works in place (expected linear time). NaN has one fixed place:
// after every number, as in a sort that puts NaN last. So the median of
// {1, NaN, 3} is 3 (the middle of 1, 3, NaN) and a percentile that lands
// among the NaN values is NaN, whatever order the array came in.

#include <cstdint>
#include <vector>

// What median and percentile may do with the caller's array.
enum class StatMode {
  kCopy = 0,     // work on a private copy; the array is untouched
  kInPlace = 1,  // reorder the caller's array
};

// Partitions values[first..last] (inclusive) around values[pivot]; returns
// the pivot's final index q: nothing above it before q, nothing below after.
// A NaN pivot leaves the array as it is and returns pivot. Throws
// std::invalid_argument "Failed to perform array partition." when pivot is
// outside [first, last].
int32_t partitionAround(double* values, int32_t first, int32_t last, int32_t pivot);

// The value at index k (first <= k < end) of values[first, end) sorted
// ascending with NaN last; reorders that range.
double selectKth(double* values, int32_t first, int32_t end, int32_t k);

double median(double* values, int32_t count, StatMode mode);
inline double medianInPlace(double* values, int32_t count) { return median(values, count, StatMode::kInPlace); }
inline double medianOfCopy(const double* values, int32_t count) {
  return median(const_cast<double*>(values), count, StatMode::kCopy);
}
double medianOfVector(const std::vector<double>& values, int32_t count);

// The p-th percentile (0..100) at position p (n + 1) / 100 of the sorted
// values (1-based), interpolated linearly, clamped to the smallest and the
// largest value.
double percentile(double* values, int32_t count, StatMode mode, double p);
double percentileOfVector(const std::vector<double>& values, int32_t count, double p);

// Sample standard deviation (divisor n - 1).
double standardDeviation(const double* values, int32_t count);

#endif
