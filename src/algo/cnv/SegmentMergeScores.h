#ifndef DRIVER_ALGO_CNV_SEGMENTMERGESCORES_H
#define DRIVER_ALGO_CNV_SEGMENTMERGESCORES_H

// How strongly a middle segment belongs to its left and to its right
// neighbour, from two-sample statistics of the values inside them. A score
// pair (left, right) of (-1, -1) means there is no evidence; otherwise the
// larger score names the side the middle joins.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Lcg48Random;

using ScorePair = std::pair<double, double>;

// The two-sample Kolmogorov-Smirnov statistic: the largest distance between
// the two empirical distribution functions, each evaluated at the other's
// values by a binary search (so with repeated values the result depends on
// which of the equal entries the search lands on; it is fixed as written).
double kolmogorovSmirnovStatistic(const std::vector<double>& x, const std::vector<double>& y);

// The median of all differences x_i - y_j (both lists non-empty).
double hodgesLehmannDistance(const std::vector<double>& x, const std::vector<double>& y);

// From dL = distance(left, middle) and dR = distance(middle, right): (0.5,
// 0.5) when both are 0; the shares (|dR / (dL + dR)|, |dL / (dL + dR)|) when
// the middle lies between its neighbours; else all to the nearer side.
ScorePair hodgesLehmannScores(const std::vector<double>& left, const std::vector<double>& middle,
                              const std::vector<double>& right);

// From the gaps to the neighbours (64-bit, so overlapping neighbours cannot
// wrap): the closer side scores higher; touching on both sides: (0.5, 0.5).
// Throws std::logic_error when a neighbour overlaps the middle.
ScorePair lengthScores(uint32_t leftEnd, uint32_t middleStart, uint32_t middleEnd, uint32_t rightStart);

// True when the middle goes left: by the scores, a tie (or NaN) by a coin
// flip of random (one step).
bool chooseLeft(const ScorePair& scores, Lcg48Random& random);

// "contig:start:end".
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);

#endif
