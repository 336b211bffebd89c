#include "algo/metrics/HetSnpSensitivity.h"

#include <algorithm>
#include <cmath>

#include "base/Lcg48Random.h"

namespace {

// Rejection draws from one weight table.
//
// The estimate makes millions of tries, most of them rejected, so the
// generator is stepped inline on a local copy of its state. A try whose
// first 26 bits already confine the index to weights of 0 is rejected at
// once, and a try whose index has weight 0 skips the conversion of its
// second draw: the state then advances by the remaining steps in one affine
// step. Every try still consumes its four steps, so the sequence is that of
// the plain rule.
class WeightedDraw {
 public:
  explicit WeightedDraw(const std::vector<double>& weights) : w_(weights), nonzero_(weights.size() + 1, 0) {
    for (size_t i = 0; i < weights.size(); ++i) nonzero_[i + 1] = nonzero_[i] + (weights[i] > 0);
  }

  int32_t draw(Lcg48Random& random) const {
    constexpr uint64_t kM = uint64_t(Lcg48Random::kMultiplier), kA = uint64_t(Lcg48Random::kAddend);
    constexpr uint64_t kMask = uint64_t(Lcg48Random::kMask);
    constexpr uint64_t kM2 = (kM * kM) & kMask, kA2 = (kA * kM + kA) & kMask;
    constexpr uint64_t kM3 = (kM2 * kM) & kMask, kA3 = (kA2 * kM + kA) & kMask;
    const size_t count = w_.size();
    if (count == 0) return 0;
    const double n = double(count);
    uint64_t state = uint64_t(random.seed);
    int32_t found = 0;
    for (int tries = 0; tries < 600; ++tries) {
      state = (state * kM + kA) & kMask;
      const uint64_t high = state >> 22;  // 26 bits
      // The index lies between those of the smallest and largest 27 low bits.
      const size_t lo = size_t(double(high << 27) * 0x1.0p-53 * n);
      const size_t hi = std::min(count - 1, size_t(double((high << 27) + ((1u << 27) - 1)) * 0x1.0p-53 * n));
      if (lo >= count || nonzero_[hi + 1] == nonzero_[lo]) {
        state = (state * kM3 + kA3) & kMask;
        continue;
      }
      state = (state * kM + kA) & kMask;
      const uint64_t low = state >> 21;  // 27 bits
      const size_t i = size_t(double((high << 27) + low) * 0x1.0p-53 * n);
      // A product rounded up to the table's size has no weight.
      if (i >= count || w_[i] <= 0) {
        state = (state * kM2 + kA2) & kMask;
        continue;
      }
      state = (state * kM + kA) & kMask;
      const uint64_t high2 = state >> 22;
      state = (state * kM + kA) & kMask;
      const uint64_t low2 = state >> 21;
      if (double((high2 << 27) + low2) * 0x1.0p-53 < w_[i]) {
        found = int32_t(i);
        break;
      }
    }
    random.seed = int64_t(state);
    return found;
  }

 private:
  const std::vector<double>& w_;
  std::vector<uint32_t> nonzero_;
};

}  // namespace

int32_t drawWeightedIndex(const std::vector<double>& weights, Lcg48Random& random) {
  return WeightedDraw(weights).draw(random);
}

double hetSnpSensitivityBytes(int32_t sampleSize, size_t depths) {
  const double n = double(std::min(depths, kSensitivityDepths));
  return 4.0 * n * double(std::max(sampleSize, 0)) + 16.0 * n * n;
}

double hetSnpSensitivity(const std::vector<double>& qualities, const std::vector<double>& depths, int32_t sampleSize,
                         double logOdds) {
  const size_t N = std::min(depths.size(), kSensitivityDepths);
  if (N == 0) return 0;
  double largest = 0;
  for (double q : qualities) largest = std::max(largest, q);
  std::vector<double> weights(qualities.size());
  for (size_t i = 0; i < qualities.size(); ++i) weights[i] = qualities[i] / largest;

  // sums[m][s]: the sum of the first m qualities of sample s.
  const size_t S = sampleSize > 0 ? size_t(sampleSize) : 0;
  std::vector<std::vector<int32_t>> sums(N);
  if (S > 0 && !weights.empty()) {
    for (auto& list : sums) list.reserve(S);
    Lcg48Random random(51);
    const WeightedDraw draws(weights);
    for (size_t s = 0; s < S; ++s) {
      int32_t sum = 0;
      for (size_t m = 0; m < N; ++m) {
        sums[m].push_back(sum);
        sum += draws.draw(random);
      }
    }
  }

  std::vector<double> thresholds(N);
  for (size_t n = 0; n < N; ++n) thresholds[n] = (double(n) * 0.3010299956639812 + logOdds) * 10;

  // exceed[m][n]: the fraction of samples whose m qualities reach t_n.
  std::vector<std::vector<double>> exceed(N, std::vector<double>(N, 0.0));
  for (size_t m = 0; m < N; ++m) {
    std::vector<int32_t>& list = sums[m];
    std::sort(list.begin(), list.end());
    const size_t count = list.size();
    size_t i = 0, j = 0;
    while (i < N && j < count) {
      if (thresholds[i] <= double(list[j])) {
        exceed[m][i] = double(count - j) / double(count);
        ++i;
      } else {
        ++j;
      }
    }
    std::vector<int32_t>().swap(list);
  }

  std::vector<std::vector<double>> binomial(N);
  binomial[0] = {1.0};
  for (size_t n = 1; n < N; ++n) {
    binomial[n].assign(n + 1, 0.0);
    const double edge = std::pow(0.5, double(n));
    binomial[n][0] = edge;
    binomial[n][n] = edge;
    for (size_t m = 1; m < n; ++m) binomial[n][m] = binomial[n - 1][m - 1] * ((double(n) * 0.5) / double(m));
  }

  double result = 0;
  for (size_t n = 0; n < N; ++n)
    for (size_t m = 0; m <= n; ++m) result += (binomial[n][m] * depths[n]) * exceed[m][n];
  return result;
}
