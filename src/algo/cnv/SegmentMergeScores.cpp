/*
 * Turns the values and positions of three neighbouring segments into a pair of scores, left first,
 * which chooseLeft reduces to one side. The sample statistics work on sorted copies or on
 * collected differences, so the callers' lists keep their order. The distance-based scores put the
 * opposite side's distance in the numerator, so the closer neighbour gets the larger share.
 */
#include "algo/cnv/SegmentMergeScores.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/CnvStatistics.h"
#include "base/Lcg48Random.h"

namespace {

int64_t bitsOf(double v) {
  int64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Index of key in the sorted list, or -(insertion point + 1); equal values
// are told apart by their bit patterns (so -0 < +0).
int64_t binarySearch(const std::vector<double>& t, double key) {
  int64_t low = 0, high = int64_t(t.size()) - 1;
  while (low <= high) {
    const int64_t mid = (low + high) / 2;
    const double v = t[size_t(mid)];
    if (v < key) {
      low = mid + 1;
    } else if (v > key) {
      high = mid - 1;
    } else if (bitsOf(v) == bitsOf(key)) {
      return mid;
    } else if (bitsOf(v) < bitsOf(key)) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return -(low + 1);
}

double oneWay(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = double(x.size()), m = double(y.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double cx = double(i + 1) / n;
    const int64_t j = binarySearch(y, x[i]);
    // A miss returns -(insertion point + 1), so -j - 1 is the number of y below x[i]: with y = {1,
    // 3} and x[i] = 2 the search gives -2, hence cy = 1 / 2.
    const double cy = j >= 0 ? double(j + 1) / m : double(-j - 1) / m;
    d = std::max(d, std::fabs(cx - cy));
  }
  return d;
}

}  // namespace

double kolmogorovSmirnovStatistic(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> xs = x, ys = y;
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  return std::max(oneWay(xs, ys), oneWay(ys, xs));
}

double hodgesLehmannDistance(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> differences;
  differences.reserve(x.size() * y.size());
  for (double a : x) {
    for (double b : y) differences.push_back(a - b);
  }
  return medianInPlace(differences.data(), int32_t(differences.size()));
}

ScorePair hodgesLehmannScores(const std::vector<double>& left, const std::vector<double>& middle,
                              const std::vector<double>& right) {
  const double dL = hodgesLehmannDistance(left, middle);
  const double dR = hodgesLehmannDistance(middle, right);
  if (dL == 0 && dR == 0) return ScorePair(0.5, 0.5);
  // Equal signs put the middle between its neighbours: dL = 1 and dR = 3 give (0.75, 0.25), so the
  // nearer left wins. The both-zero case has returned above, so the sum is not 0.
  if (dL * dR >= 0) return ScorePair(std::fabs(dR / (dL + dR)), std::fabs(dL / (dL + dR)));
  return std::fabs(dR) > std::fabs(dL) ? ScorePair(1, 0) : ScorePair(0, 1);
}

ScorePair lengthScores(uint32_t leftEnd, uint32_t middleStart, uint32_t middleEnd, uint32_t rightStart) {
  // The + 1 makes touching segments a gap of 1, which keeps the divisor below positive; gaps of 1
  // and 3 give (0.75, 0.25).
  const int64_t gapLeft = int64_t(middleStart) - int64_t(leftEnd) + 1;
  const int64_t gapRight = int64_t(rightStart) - int64_t(middleEnd) + 1;
  if (gapLeft < 1 || gapRight < 1) {
    throw std::logic_error("Segment merging: neighbouring segments overlap (" + std::to_string(leftEnd) + " > " +
                           std::to_string(middleStart) + " or " + std::to_string(middleEnd) + " > " +
                           std::to_string(rightStart) + ")");
  }
  const double gL = double(gapLeft), gR = double(gapRight);
  return ScorePair(gR / (gL + gR), gL / (gL + gR));
}

bool chooseLeft(const ScorePair& scores, Lcg48Random& random) {
  if (scores.first > scores.second) return true;
  if (scores.second > scores.first) return false;
  // The generator advances only here, so a pair with a clear winner leaves later coin flips
  // unchanged.
  return random.nextBoolean();
}

std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end) {
  return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}
