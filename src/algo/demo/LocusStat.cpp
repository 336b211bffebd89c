/*
 * Names the duplicate counters, adds an array of them into a map by name, and fills and sums
 * histograms.
 */
#include "algo/demo/LocusStat.h"

#include <algorithm>
#include <cassert>
#include <cmath>

// The names stand in the order of DupCounter; an index out of range gives an empty string.
const char* dupCounterName(int counter) {
  static const char* const kNames[kDupCounterCount] = {
      "reads",          "paired",         "unpaired",       "chimeric_paired",       "secondary_supplementary",
      "optical_dup",    "unmapped",       "duped",          "duped_paired",          "duped_unpaired",
      "duped_chimeric_paired", "U_errors", "R_errors",      "isize_errors",
  };
  return counter >= 0 && counter < kDupCounterCount ? kNames[counter] : "";
}

void LibraryCounts::addTo(NamedCounters* named) const {
  for (int c = 0; c < kDupCounterCount; ++c)
    if (touched & (1u << c)) (*named)[dupCounterName(c)] += value[c];
}

void Histogram::add(double v) {
  // Takes v itself, before the cap at upperBound.
  largest = std::max(largest, v);
  // With min 1 and binsize 1, the value 1 goes to bin 0 and 2.5 to bin 2.
  const double j = std::ceil((std::min(v, upperBound) - min) / binsize);
  const size_t bin = j < 0 ? 0 : size_t(j);
  if (bin >= bins.size()) bins.resize(bin + 1, 0);
  ++bins[bin];
}

Histogram& Histogram::operator+=(const Histogram& a) {
  assert(a.min == min && a.binsize == binsize);
  // Only grows: when a is shorter, the higher bins keep their counts.
  if (a.bins.size() > bins.size()) bins.resize(a.bins.size(), 0);
  for (size_t i = 0; i < a.bins.size(); ++i) bins[i] += a.bins[i];
  largest = std::max(largest, a.largest);
  return *this;
}
