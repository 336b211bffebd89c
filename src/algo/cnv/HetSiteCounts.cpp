#include "algo/cnv/HetSiteCounts.h"

#include <algorithm>

#include <boost/math/distributions/binomial.hpp>

int baseCounterIndex(char base) {
  switch (base) {
    case 'A':
    case 'a':
      return 0;
    case 'C':
    case 'c':
      return 1;
    case 'G':
    case 'g':
      return 2;
    case 'T':
    case 't':
      return 3;
    default:
      return 4;
  }
}

SiteCounts siteCounts(const uint32_t counters[5], char referenceBase, int32_t minRawReads, bool testHeterozygous,
                      double pThresh) {
  SiteCounts out;
  const int ref = baseCounterIndex(referenceBase);
  if (ref == 4) return out;
  const uint64_t d = uint64_t(counters[0]) + counters[1] + counters[2] + counters[3];
  if (d + counters[4] < uint64_t(std::max(minRawReads, 0))) return out;
  const int32_t refCount = int32_t(counters[ref]);
  const int32_t altCount = int32_t(d - counters[ref]);
  if (testHeterozygous) {
    // The major allele among the four bases: an N count above them all is
    // not an allele.
    const uint64_t m = *std::max_element(counters, counters + 4);
    if (m == 0 || m == d) return out;
    const boost::math::binomial_distribution<double> binomial(double(d), 0.5);
    const double pValue = 2 * boost::math::cdf(binomial, double(d - m));
    if (!(pValue > pThresh)) return out;
  }
  out.refCount = refCount;
  out.altCount = altCount;
  return out;
}

bool markTargets(const std::vector<TargetSpan>& targets, uint32_t* cursor, uint32_t windowBegin,
                 uint32_t windowLength, std::vector<bool>& covered) {
  covered.assign(windowLength, false);
  const uint64_t windowEnd = uint64_t(windowBegin) + windowLength;
  bool any = false;
  for (size_t i = *cursor; i < targets.size(); ++i) {
    const TargetSpan& t = targets[i];
    if (t.end <= windowBegin) {
      // Ends before the window: nothing to mark.
    } else if (t.begin < windowEnd) {
      *cursor = uint32_t(i);
      const uint64_t from = std::max(t.begin, windowBegin) - windowBegin;
      const uint64_t to = std::min<uint64_t>(t.end, windowEnd) - windowBegin;
      for (uint64_t k = from; k < to; ++k) covered[k] = true;
      any = any || from < to;
    } else {
      break;
    }
    if (i + 1 == targets.size()) *cursor = uint32_t(i);
  }
  return any;
}
