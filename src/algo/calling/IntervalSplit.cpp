/*
 * Walks back from the current work interval to the earliest one still reaching into the region,
 * then clips each to the region and cuts it up, in array order.
 */
#include "algo/calling/IntervalSplit.h"

#include <algorithm>
#include <cstring>

void splitByIntervals(const Contig* current, int index, const Interval& region, uint32_t maxLength,
                      std::vector<Interval>* out) {
  if (!current || index < 0 || std::strcmp(current->name, region.contig) != 0 || current->length <= region.begin)
    return;
  int first = 0;
  while (first < index) {
    const Contig* previous = current - (first + 1);
    if (std::strcmp(previous->name, region.contig) != 0 || previous->length <= region.begin) break;
    ++first;
  }
  for (int k = first; k >= 0; --k) {
    const Contig* iv = current - k;
    const uint32_t lo = std::max(iv->begin, region.begin), hi = std::min(iv->length, region.end);
    for (uint32_t b = lo; b < hi;) {
      // Comparing the remaining length avoids overflow in b + maxLength; maxLength must be above 0
      // for b to advance. With 100 to 350 and maxLength 100 the pieces are 100-200, 200-300 and
      // 300-350.
      const uint32_t e = hi - b > maxLength ? b + maxLength : hi;
      out->push_back({region.contig, b, e});
      b = e;
    }
  }
}
