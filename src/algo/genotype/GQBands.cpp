/*
 * Turns a band list into ascending bounds and finds the band of a GQ by binary search. The parser
 * rejects a bound that does not rise, since the search needs sorted input. The table stores that
 * search's answers for low GQs at construction, so both routes agree.
 */
#include "algo/genotype/GQBands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

bool parseGQBands(const char* text, std::vector<int>& bounds) {
  bounds.clear();
  if (!text) {
    bounds.push_back(kMaxGQBound);
    return true;
  }
  std::string list(text);
  size_t from = 0;
  for (;;) {
    size_t comma = list.find(',', from);
    std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int b = 0, e32 = 0, step = 1;
    int n = std::sscanf(item.c_str(), "%d-%d/%d", &b, &e32, &step);
    if (n < 1) return false;
    // 64 bits: the one band of "2147483647" ends one past the int range.
    int64_t e = n == 1 ? int64_t{b} + 1 : e32;
    int last = bounds.empty() ? 0 : bounds.back();
    if (b <= last || e <= b || step < 1) return false;
    // Counts the bounds, rounding up, before any is pushed, so a huge range fails without
    // allocating: 60-99/10 gives (39 + 9) / 10 = 4, namely 60, 70, 80, 90.
    if (uint64_t(e - b + step - 1) / uint64_t(step) > kMaxGQBands - bounds.size()) return false;
    for (int64_t v = b; v < e; v += step) bounds.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (bounds.back() != kMaxGQBound) bounds.push_back(kMaxGQBound);
  return true;
}

void findGQBand(const std::vector<int>& bounds, int gq, int32_t& low, int32_t& high) {
  // First bound strictly above gq, so a GQ equal to a bound opens the next band: with bounds 60
  // and 70, 60 falls in [60,70).
  auto it = std::upper_bound(bounds.begin(), bounds.end(), gq);
  if (it == bounds.end()) {
    // Beyond the last bound (only for gq == kMaxGQBound): the last band.
    high = bounds.empty() ? kMaxGQBound : bounds.back();
    low = bounds.size() > 1 ? bounds[bounds.size() - 2] : 0;
    return;
  }
  high = *it;
  low = it == bounds.begin() ? 0 : *(it - 1);
}

GQBandTable::GQBandTable(const std::vector<int>& bounds) : bounds_(bounds) {
  for (int gq = 0; gq < kTabled; ++gq) findGQBand(bounds_, gq, low_[gq], high_[gq]);
}
