#include "base/NumericUtils.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>

// The correction tables, computed at build time (gen/JacobianTableGen.cpp).
extern const double kJacobianTableValues[kJacobianTableSize];
extern const float kJacobianTableFloatValues[kJacobianTableSize];

namespace {

constexpr double kLog10OfE = 0.4342944819032518;
constexpr int kInitialLog10TableSize = 201;

// The growable log10 and log10-factorial tables.
//
// Readers never lock: they load the current View (one acquire load) and index
// below its size. A grower, under the mutex, writes the new entries past the
// published size (into the current arrays when they have room, else into new
// arrays holding a copy of the old entries) and then publishes a new View.
// Entries below a published size are never written again, and no array or
// View is ever freed, so a reader holding an old View stays valid.
class Log10TableStore {
 public:
  struct View {
    int size;
    const double* log10;
    const double* log10Factorial;
  };

  Log10TableStore() { grow(kInitialLog10TableSize); }

  const View* current() const { return current_.load(std::memory_order_acquire); }

  void grow(int n) {
    const View* cur = current();
    if (cur != nullptr && cur->size >= n) return;
    std::lock_guard<std::mutex> lock(mutex_);
    cur = current();
    int oldSize = cur == nullptr ? 0 : cur->size;
    if (oldSize >= n) return;
    if (n > capacity_) {
      // Geometric capacity keeps the retained old arrays within twice the
      // final size; the published size is still exactly what was asked for.
      int64_t cap = std::max<int64_t>(n, std::min<int64_t>(2 * int64_t(capacity_), INT32_MAX));
      std::unique_ptr<double[]> log10(new double[cap]);
      std::unique_ptr<double[]> fact(new double[cap]);
      std::copy(log10_, log10_ + oldSize, log10.get());
      std::copy(fact_, fact_ + oldSize, fact.get());
      log10_ = log10.get();
      fact_ = fact.get();
      arrays_.push_back(std::move(log10));
      arrays_.push_back(std::move(fact));
      capacity_ = int(cap);
    }
    int from = oldSize;
    if (from == 0) {
      log10_[0] = -std::numeric_limits<double>::infinity();
      fact_[0] = 0.0;
      from = 1;
    }
    for (int i = from; i < n; ++i) {
      log10_[i] = std::log10(double(i));
      fact_[i] = fact_[i - 1] + log10_[i];
    }
    views_.push_back(std::make_unique<View>(View{n, log10_, fact_}));
    current_.store(views_.back().get(), std::memory_order_release);
  }

 private:
  std::atomic<const View*> current_{nullptr};
  std::mutex mutex_;
  // Guarded by mutex_:
  int capacity_ = 0;
  double* log10_ = nullptr;
  double* fact_ = nullptr;
  std::vector<std::unique_ptr<double[]>> arrays_;
  std::vector<std::unique_ptr<View>> views_;
};

// Never destroyed: worker threads may still read while the process exits.
Log10TableStore& log10Store() {
  static Log10TableStore* store = new Log10TableStore;
  return *store;
}

struct FloatLog10Tables {
  float log10[kLog10TableFloatSize];
  float fact[kLog10TableFloatSize];
  FloatLog10Tables() {
    log10[0] = -std::numeric_limits<float>::infinity();
    fact[0] = 0.0f;
    for (int i = 1; i < kLog10TableFloatSize; ++i) {
      log10[i] = float(std::log10(double(i)));
      fact[i] = fact[i - 1] + log10[i];
    }
  }
};

const FloatLog10Tables& floatLog10() {
  static const FloatLog10Tables* tables = new FloatLog10Tables;
  return *tables;
}

// Built on the main thread before main runs.
struct StartupTables {
  StartupTables() {
    log10Store();
    floatLog10();
  }
} gStartupTables;

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// log-gamma without the shared sign variable that plain lgamma writes.
double lgammaPositive(double x) {
  int sign = 0;
  return lgamma_r(x, &sign);
}

}  // namespace

double log10Int(int n) {
  if (n < 0) return nan();
  const Log10TableStore::View* v = log10Store().current();
  if (n < v->size) return v->log10[n];
  return std::log10(double(n));
}

double log10Factorial(int n) {
  if (n < 0) return nan();
  const Log10TableStore::View* v = log10Store().current();
  if (n < v->size) return v->log10Factorial[n];
  return lgammaPositive(double(n) + 1.0) * kLog10OfE;
}

double log10Binomial(int n, int k) {
  if (n < k || n < 0 || k < 0) return nan();
  return log10Factorial(n) - log10Factorial(k) - log10Factorial(n - k);
}

double log10BinomialProbability(int n, int k, double log10p) {
  if (log10p > 1e-18) return nan();
  double q = log10p > 0 ? 0.0 : std::log10(1.0 - std::pow(10.0, log10p));
  // A term with no trials contributes nothing, even when its probability is
  // 0 (minus infinity times zero would make the whole result NaN).
  double successes = k == 0 ? 0.0 : k * log10p;
  double failures = n == k ? 0.0 : (n - k) * q;
  return log10Binomial(n, k) + successes + failures;
}

void precomputeLog10Tables(int n) { log10Store().grow(n); }

Log10Tables log10Tables() {
  const Log10TableStore::View* v = log10Store().current();
  return Log10Tables{v->log10, v->log10Factorial, v->size};
}

const float* log10TableFloat() { return floatLog10().log10; }
const float* log10FactorialTableFloat() { return floatLog10().fact; }

const double* jacobianTable() { return kJacobianTableValues; }
const float* jacobianTableFloat() { return kJacobianTableFloatValues; }

double approxLog10SumLog10(double a, double b) { return approxLog10SumLog10(a, b, kJacobianTableValues); }
float approxLog10SumLog10(float a, float b) { return approxLog10SumLog10(a, b, kJacobianTableFloatValues); }

double log10SumLog10(const double* first, const double* last) {
  if (first == last) return -std::numeric_limits<double>::infinity();
  double m = *std::max_element(first, last);
  if (m == -std::numeric_limits<double>::infinity()) return m;
  double s = 0;
  for (const double* p = first; p != last; ++p) s += std::pow(10.0, *p - m);
  return m + std::log10(s);
}

void normalizeLog10(double* first, double* last, bool takeLog10, bool subtractMaxOnly) {
  if (first == last) return;
  double m = *std::max_element(first, last);
  if (subtractMaxOnly) {
    for (double* p = first; p != last; ++p) *p -= m;
    return;
  }
  double s = 0;
  for (double* p = first; p != last; ++p) s += std::pow(10.0, *p - m);
  double total = m + std::log10(s);
  for (double* p = first; p != last; ++p) *p = takeLog10 ? *p - total : std::pow(10.0, *p - total);
}

// ---------------------------------------------------------------------------
// Rank-sum statistic.

namespace {

// Doubled mid-rank of the values of a tie group of size t after b values:
// ranks b+1 .. b+t average to (2b + t + 1) / 2.
int64_t doubledMidRank(int64_t before, int64_t size) { return 2 * before + size + 1; }

// Twice the Mann-Whitney U of sample 1, ties at their mid-rank.
int64_t doubledU(int64_t nA, const RankSumTies& groups) {
  int64_t before = 0, sum = 0;
  for (const auto& g : groups) {
    int64_t t = int64_t(g.first) + g.second;
    sum += g.first * doubledMidRank(before, t);
    before += t;
  }
  return sum - nA * (nA + 1);
}

}  // namespace

double exactRankSumZScore(int nA, int nB, const RankSumTies& groups) {
  const int n = nA + nB;
  // ways[k][s]: the number of ways to give k sample-1 labels to the positions
  // of the groups seen so far with doubled rank sum s. Counts stay below
  // C(n, nA), exact in a double for the sample sizes this is used for.
  const int maxSum = 2 * n * (n + 1);
  std::vector<double> ways(size_t(nA + 1) * (maxSum + 1), 0.0), next(ways.size());
  auto at = [maxSum](std::vector<double>& w, int k, int s) -> double& { return w[size_t(k) * (maxSum + 1) + s]; };
  at(ways, 0, 0) = 1;
  int before = 0, seen = 0;
  for (const auto& g : groups) {
    const int t = g.first + g.second;
    const int r = int(doubledMidRank(before, t));
    std::fill(next.begin(), next.end(), 0.0);
    for (int k = 0; k <= std::min(nA, seen); ++k) {
      for (int s = 0; s <= maxSum; ++s) {
        double w = at(ways, k, s);
        if (w == 0) continue;
        double choose = 1;  // C(t, j)
        for (int j = 0; j <= t && k + j <= nA; ++j) {
          at(next, k + j, s + j * r) += w * choose;
          choose = choose * (t - j) / (j + 1);
        }
      }
    }
    ways.swap(next);
    before += t;
    seen += t;
  }
  assert(seen == n);
  const int64_t observed = doubledU(nA, groups) + int64_t(nA) * (nA + 1);
  double below = 0, equal = 0, total = 0;
  for (int s = 0; s <= maxSum; ++s) {
    double w = at(ways, nA, s);
    total += w;
    if (s < observed) below += w;
    else if (s == observed) equal += w;
  }
  return -std::sqrt(2.0) * inverseErfc((2 * below + equal) / total);
}

double rankSumZScore(const int* direction, int nA, int nB, const RankSumTies& groups) {
  if (nA == 0 || nB == 0) return nan();
  if (nA < 10 && nB < 10) return exactRankSumZScore(nA, nB, groups);
  const int64_t a = nA, b = nB, n = a + b;
  const int64_t u2 = doubledU(a, groups);
  int64_t ties = 0;
  for (const auto& g : groups) {
    int64_t t = int64_t(g.first) + g.second;
    ties += t * (t * t - 1);
  }
  const int64_t cube = n * (n * n - 1);
  if (ties == cube) return 0.0;
  const double variance = double(a * b) * double(n + 1) * (1.0 - double(ties) / double(cube)) / 3.0;
  const int64_t centred = u2 - a * b;
  int c;
  int dir = direction != nullptr ? *direction : 0;
  if (dir != 0) c = dir > 0 ? 1 : -1;
  else c = centred > 0 ? 1 : (centred < 0 ? -1 : 0);
  return double(centred - c) / std::sqrt(variance);
}

// ---------------------------------------------------------------------------
// Inverse complementary error function.
//
// A closed-form start good to about 2e-3 relative, then Halley steps on
// erf(y) = 1 - x near the centre (where 1 - x is exact and erf keeps full
// relative precision for small y) or on erfc(y) = x in the upper tail. The
// lower tail (x > 1) mirrors the upper: erfc(-y) = 2 - erfc(y). Below 1e-300,
// where erfc and exp(-y^2) approach the subnormal range, Newton steps on
// log erfc with its asymptotic series take over.

namespace {

constexpr double kTwoOverSqrtPi = 1.1283791670955126;

double initialGuess(double x) {
  // 1 - a^2 = x (2 - x), formed without cancellation for small x.
  const double alpha = 0.147;
  const double pi = 3.141592653589793;
  double l = std::log(x * (2.0 - x));
  double t1 = 2.0 / (pi * alpha) + l / 2.0;
  return std::sqrt(std::sqrt(t1 * t1 - l / alpha) - t1);
}

double logErfcAsymptotic(double y) {
  double z = 1.0 / (2.0 * y * y);
  // 1 - z + 3 z^2 - 15 z^3 + 105 z^4 - 945 z^5
  double s = 1.0 + z * (-1.0 + z * (3.0 + z * (-15.0 + z * (105.0 - 945.0 * z))));
  return -y * y - std::log(y * 1.7724538509055159) + std::log(s);
}

// The positive root of erfc(y) = x for 0 < x <= 1.
double upperRoot(double x) {
  const double a = 1.0 - x;
  double y = initialGuess(x);
  if (x < 1e-300) {
    const double target = std::log(x);
    for (int it = 0; it < 50; ++it) {
      double step = (logErfcAsymptotic(y) - target) / (-2.0 * y - 1.0 / y);
      y -= step;
      if (std::fabs(step) <= 1e-17 * y) break;
    }
    return y;
  }
  const bool central = a <= 0.5;
  for (int it = 0; it < 8; ++it) {
    double deriv = kTwoOverSqrtPi * std::exp(-y * y);
    double r = central ? (std::erf(y) - a) / deriv : (x - std::erfc(y)) / deriv;
    double step = r / (1.0 + y * r);
    y -= step;
    if (std::fabs(step) <= 1e-17 * std::fabs(y)) break;
  }
  return y;
}

}  // namespace

double inverseErfc(double x) {
  if (x == 1.0) return 0.0;
  if (!(x > 0.0 && x < 2.0)) {
    if (x == 0.0) return std::numeric_limits<double>::infinity();
    if (x == 2.0) return -std::numeric_limits<double>::infinity();
    return nan();
  }
  if (x < 1.0) return upperRoot(x);
  // 2 - x is exact for x in [1, 2).
  return -upperRoot(2.0 - x);
}
