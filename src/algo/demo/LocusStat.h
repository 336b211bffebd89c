#ifndef DRIVER_ALGO_DEMO_LOCUSSTAT_H
#define DRIVER_ALGO_DEMO_LOCUSSTAT_H

// Per-library statistics of duplicate marking: the named counters and the
// histogram of optical-duplicate cluster sizes.
//
// Engines count into LibraryCounts (a fixed array: no string lookups per
// read); the algorithm keeps run-wide counters by name, since partial
// metrics files may carry any name. A counter exists in the named form once
// it was touched, even when its value stays 0.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum DupCounter {
  kCounterReads,
  kCounterPaired,
  kCounterUnpaired,
  kCounterChimericPaired,
  kCounterSecondarySupplementary,
  kCounterOpticalDup,
  kCounterUnmapped,
  kCounterDuped,
  kCounterDupedPaired,
  kCounterDupedUnpaired,
  kCounterDupedChimericPaired,
  kCounterUErrors,
  kCounterRErrors,
  kCounterIsizeErrors,
  kDupCounterCount
};

// "reads", "paired", ... as the report and the metrics files name them.
const char* dupCounterName(int counter);

using NamedCounters = std::map<std::string, int64_t>;

struct LibraryCounts {
  int64_t value[kDupCounterCount] = {};
  uint32_t touched = 0;

  void add(int counter, int64_t n = 1) {
    value[counter] += n;
    touched |= 1u << counter;
  }
  // Adds the touched counters into named (missing names start at 0).
  void addTo(NamedCounters* named) const;
};

// Counts of values in bins of binsize from min: value v goes to bin
// ceil((min(v, upperBound) - min) / binsize), 0 when negative. Bins grow
// with zeros as needed.
struct Histogram {
  std::vector<uint32_t> bins;
  double binsize = 1;
  double min = 1;
  double upperBound = 2147483647.0;
  double largest = 1;

  void add(double v);
  // Bin-wise sum; both must have the same min and binsize.
  Histogram& operator+=(const Histogram& a);
  void reset() {
    bins.clear();
    largest = min;
  }
};

#endif
