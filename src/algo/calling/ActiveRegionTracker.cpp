#include "algo/calling/ActiveRegionTracker.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

ActiveRegionTracker::ActiveRegionTracker(int n, double sigma, double minWeight) {
  if (n <= 0) return;
  setKernel(n, sigma);
  int h = n;
  for (int i = n; i >= 0; --i) {
    if (kernel_[static_cast<size_t>(i)] >= minWeight) {
      h = i;
      break;
    }
  }
  setKernel(h, sigma);
}

void ActiveRegionTracker::setKernel(int n, double sigma) {
  kernel_.assign(static_cast<size_t>(n) + 1, 0.0);
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    kernel_[static_cast<size_t>(i)] = std::exp(-double(i) * i / (2 * sigma * sigma)) / (2.5066282746310002 * sigma);
    sum += i == 0 ? kernel_[0] : 2 * kernel_[static_cast<size_t>(i)];
  }
  for (double& k : kernel_) k /= sum;
}

void ActiveRegionTracker::add(uint32_t pos, double x) {
  if (kernel_.empty()) {
    activity_[pos] += x;
    return;
  }
  const int n = static_cast<int>(kernel_.size()) - 1;
  // Taken as a signed difference: nothing lands below the clamp, also for a
  // position below it.
  const int32_t aboveClamp = static_cast<int32_t>(pos - clamp_);
  const int lo = -std::min(aboveClamp, n);
  auto hint = activity_.lower_bound(pos + static_cast<uint32_t>(lo));
  for (int d = lo; d <= n; ++d) {
    const uint32_t p = pos + static_cast<uint32_t>(d);
    hint = activity_.emplace_hint(hint, p, 0.0);
    hint->second += x * kernel_[static_cast<size_t>(d < 0 ? -d : d)];
    ++hint;
  }
}

void ActiveRegionTracker::addActivity(uint32_t from, uint32_t to, const double* values, const int32_t* widths) {
  for (uint32_t pos = from; pos < to; ++pos) {
    const double x = values[pos - from];
    if (!(x > 0)) continue;
    int32_t w = widths[pos - from];
    if (w <= 0) {
      add(pos, x);
    } else if (weighting) {
      w = std::min(w, maxPropagation());
      const int64_t times = int64_t(w) + std::min<int64_t>(w, pos) + 1;
      for (int64_t t = 0; t < times; ++t) add(pos, x);
    } else {
      w = std::min(w, 50);
      for (int64_t i = -std::min<int64_t>(w, pos); i <= w; ++i) add(static_cast<uint32_t>(pos + i), x);
    }
  }
  last_ = to;
  const uint32_t p = static_cast<uint32_t>(maxPropagation());
  ready_ = to >= p ? to - p : 0;
}

bool ActiveRegionTracker::popRegion(uint32_t& start, uint32_t& end, int minSize, int maxSize) {
  const uint32_t m = static_cast<uint32_t>(minSize), M = static_cast<uint32_t>(maxSize);
  if (ready_ <= M) {
    start = end = 0;
    return false;
  }
  start = end = ready_;
  auto it = activity_.begin();
  while (it != activity_.end() && it->first < ready_ && it->second <= kActivityThreshold) it = activity_.erase(it);
  if (it == activity_.end() || it->first >= ready_) return false;
  const uint32_t s = it->first;
  start = s;
  if (s + M > ready_) {
    end = s;
    return false;
  }
  // The stretch this region belongs to, and where it is handed over.
  const bool continues = popped_ && s == poppedEnd_ && !handedOver_;
  const uint32_t stretch = continues ? stretchBegin_ : s;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (handOverGrid_) {
    const uint64_t from = std::max<uint64_t>(uint64_t(s) + 1, uint64_t(stretch) + handOverRun_);
    limit = (from + handOverGrid_ - 1) / handOverGrid_ * handOverGrid_;
  }
  end = s + 1;
  double best = std::numeric_limits<double>::infinity();
  bool haveCut = false;
  uint32_t cutEnd = 0;
  double prev2 = 0, prev1 = it->second;
  for (auto e = std::next(it);; ++e) {
    const uint32_t q = end;
    if (q >= limit) break;  // a hand-over point ends the stretch
    if (e == activity_.end()) {
      if (end == s + M && haveCut) end = cutEnd;
      break;
    }
    if (q >= s + M) {
      // The last position s + M - 1 still counts as a dip when the entry at
      // s + M (whatever its value) lies above it.
      if (haveCut) {
        if (e->first == s + M && prev2 > prev1 && prev1 <= e->second && prev1 <= best) cutEnd = s + M;
        end = cutEnd;
      }
      break;
    }
    if (e->first != q || e->second <= kActivityThreshold) {
      end = q;
      break;
    }
    if (q >= s + m && prev2 > prev1 && prev1 <= e->second && prev1 <= best) {
      best = prev1;
      cutEnd = q;
      haveCut = true;
    }
    prev2 = prev1;
    prev1 = e->second;
    end = q + 1;
  }
  activity_.erase(activity_.begin(), activity_.lower_bound(end));
  popped_ = true;
  handedOver_ = end == limit;
  stretchBegin_ = stretch;
  poppedEnd_ = end;
  return true;
}

void ActiveRegionTracker::finish(uint32_t pos) {
  last_ = std::min(last_, pos);
  activity_.erase(activity_.lower_bound(last_), activity_.end());
  ready_ = std::numeric_limits<uint32_t>::max();
}

void ActiveRegionTracker::reset(uint32_t clamp) {
  clamp_ = clamp;
  ready_ = 0;
  last_ = 0;
  activity_.clear();
  popped_ = handedOver_ = false;
  stretchBegin_ = poppedEnd_ = 0;
}

void ActiveRegionTracker::setHandOver(uint32_t grid, uint32_t run) {
  handOverGrid_ = grid;
  handOverRun_ = run;
}

uint32_t ActiveRegionTracker::handOverPointAtOrAfter(uint32_t pos) const {
  if (!handOverGrid_) return 0;
  return static_cast<uint32_t>((uint64_t(pos) + handOverGrid_ - 1) / handOverGrid_ * handOverGrid_);
}

bool ActiveRegionTracker::inactiveIn(uint32_t from, uint32_t to) const {
  auto it = activity_.lower_bound(from);
  for (uint32_t p = from; p < to; ++p, ++it)
    if (it == activity_.end() || it->first != p || it->second <= kActivityThreshold) return true;
  return false;
}
