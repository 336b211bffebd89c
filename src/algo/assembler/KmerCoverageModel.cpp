/*
 * Turns an error budget into a depth and a z threshold by two stepwise searches, each stopping at
 * the first value that meets the budget or at a fixed cap.
 */
#include "algo/assembler/KmerCoverageModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/NumericUtils.h"

namespace {

constexpr int32_t kMaxDepth = 10000000;
constexpr double kMaxZScore = 40.0;

}  // namespace

double KmerCoverageModel::log10PrunedProbability(int32_t depth, int32_t pruneFactor, double log10q) {
  double sum = -std::numeric_limits<double>::infinity();
  // Beyond depth successes the binomial terms are 0.
  const int32_t last = std::min(pruneFactor - 1, depth);
  for (int32_t i = 0; i <= last; ++i) sum = approxLog10SumLog10(sum, log10BinomialProbability(depth, i, log10q));
  return sum;
}

void KmerCoverageModel::init(int32_t k, int32_t pruneFactor, double alleleFraction, double probability,
                             int32_t readLength) {
  af = alleleFraction;
  errorProb = probability;
  log10ErrorProb = std::log10(probability);
  // Written as !(x > 0) so that a NaN fraction also returns here, before the logarithm.
  if (k >= readLength || readLength <= 0 || !(alleleFraction > 0)) return;

  // With a fraction of 0.2, k 25 and reads of 100 bases, q is 0.2 * 75 / 100 = 0.15.
  const double log10q = std::log10(alleleFraction * (readLength - k) / readLength);
  for (int32_t d = 10;; d += 5) {
    minDepth = d;
    if (log10PrunedProbability(d, pruneFactor, log10q) < log10ErrorProb || d >= kMaxDepth) break;
  }
  for (double z = 3.0;; z += 0.2) {
    zScore = z;
    if (0.5 * std::erfc(-z / 1.4142135623730951) > 1.0 - errorProb || z >= kMaxZScore) break;
  }
}
