#ifndef DRIVER_ALGO_ANNOTATOR_RANKSUMANNOTATOR_H
#define DRIVER_ALGO_ANNOTATOR_RANKSUMANNOTATOR_H

// The rank-sum test of the rank-sum annotator (BaseQRankSum, MQRankSum,
// ReadPosRankSum, ClippingRankSum and their allele-specific forms), which
// registers itself; callers use the annotator through the registry.

#include <vector>

#include "base/NumericUtils.h"

// The tie table of two value lists: per distinct value, ascending, the pair
// (occurrences in first, occurrences in second).
RankSumTies rankSumTies(const std::vector<int>& first, const std::vector<int>& second);

// The Mann-Whitney z of first against second (rankSumZScore over their tie
// table, continuity towards direction); NaN when either list is empty. The
// annotator passes the ALT values first and direction -1.
double rankSumTest(int direction, const std::vector<int>& first, const std::vector<int>& second);

#endif
