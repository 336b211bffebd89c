#ifndef DRIVER_ALGO_ANNOTATOR_RANKSUMANNOTATOR_H
#define DRIVER_ALGO_ANNOTATOR_RANKSUMANNOTATOR_H

// The rank-sum test of the rank-sum annotator (BaseQRankSum, MQRankSum,
// ReadPosRankSum, ClippingRankSum and their allele-specific forms), which
// registers itself; callers use the annotator through the registry.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/NumericUtils.h"

class Read;

// The tie table of two value lists: per distinct value, ascending, the pair
// (occurrences in first, occurrences in second).
RankSumTies rankSumTies(const std::vector<int>& first, const std::vector<int>& second);

// The Mann-Whitney z of first against second (rankSumZScore over their tie
// table, continuity towards direction); NaN when either list is empty. The
// annotator passes the ALT values first and direction -1.
double rankSumTest(int direction, const std::vector<int>& first, const std::vector<int>& second);

// The read values of the rank-sum tests at one site; index 0 of each pair
// the reference reads, 1 the alternate reads.
struct RankSumLists {
  static constexpr int kNeighbourhood = 5;  // NBQ: bases on each side

  std::vector<int> baseQ[2], clipping[2], mq[2], readPos[2];
  int64_t endDistSum = 0, endDistCount = 0;
  int64_t nbqSum = 0, nbqCount = 0;

  // The base quality and read position of offset p of a read of n bases,
  // quality(i) giving the quality of offset i; an alternate read adds the
  // qualities of the bases within kNeighbourhood of p to NBQ.
  template <typename Quality>
  void addPosition(bool alt, int p, int n, Quality quality) {
    const int r = p < n / 2 ? p : n - 1 - p;
    baseQ[alt].push_back(quality(p));
    readPos[alt].push_back(r);
    if (alt) {
      for (int i = std::max(p - kNeighbourhood, 0); i <= std::min(p + kNeighbourhood, n - 1); ++i) {
        nbqSum += quality(i);
        ++nbqCount;
      }
    }
    endDistSum += r;
    ++endDistCount;
  }
};

// How offsetAtSite places a site inside a deletion of the read.
enum class DeletionOffset { kAfter, kBefore };

// The read offset of the base at pos within the read's fragment (its span,
// narrowed where the two reads of a short pair read into each other), over
// the alignment blocks of kinds; inside a deletion the offset of the base
// after it or before it (-1 for a read that starts with it). -1 when no
// block holds pos.
int offsetAtSite(const Read& read, uint32_t pos, uint32_t kinds, DeletionOffset deletion = DeletionOffset::kAfter);

#endif
