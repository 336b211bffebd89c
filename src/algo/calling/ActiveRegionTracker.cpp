/*
 * Spreads activity values over nearby positions, sums them in a sliding array and cuts the runs
 * above the threshold into regions. add writes through valuesOver, which grows the array on
 * demand; addActivity also moves ready_, the bound popRegion checks before it cuts. popRegion
 * drops what it has passed through forgetBefore. Batches and pops can alternate; finish releases
 * the tail, and reset prepares for the next shard.
 */
#include "algo/calling/ActiveRegionTracker.h"

#include <algorithm>
#include <cmath>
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
  // Built again rather than shortened, so that the weights that remain sum to 1 once more.
  setKernel(h, sigma);
}

void ActiveRegionTracker::setKernel(int n, double sigma) {
  kernel_.assign(static_cast<size_t>(n) + 1, 0.0);
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    kernel_[static_cast<size_t>(i)] = std::exp(-double(i) * i / (2 * sigma * sigma)) / (2.5066282746310002 * sigma);
    // Only one side of the symmetric kernel is stored, so each weight but the centre counts twice.
    // n = 1, sigma = 1: 0.399 and 0.242 sum to 0.883, and the weights become 0.452 and 0.274.
    sum += i == 0 ? kernel_[0] : 2 * kernel_[static_cast<size_t>(i)];
  }
  for (double& k : kernel_) k /= sum;
}

void ActiveRegionTracker::add(uint32_t pos, double x) {
  if (kernel_.empty()) {
    *valuesOver(pos, pos + 1) += x;
    return;
  }
  const int n = static_cast<int>(kernel_.size()) - 1;
  // Taken as a signed difference: nothing lands below the clamp, also for a
  // position below it.
  const int32_t aboveClamp = static_cast<int32_t>(pos - clamp_);
  // Where the spread begins, relative to pos. Clamp 100, n 50: pos 103 gives -3 and pos 90 gives
  // 10, both writing from 100 on; pos 40 gives 60, beyond the kernel, and writes nothing. Weight
  // cut off here is lost, not moved elsewhere.
  const int lo = -std::min(aboveClamp, n);
  if (lo > n) return;
  double* v = valuesOver(pos + static_cast<uint32_t>(lo), pos + static_cast<uint32_t>(n) + 1);
  for (int d = lo; d <= n; ++d) v[d - lo] += x * kernel_[static_cast<size_t>(d < 0 ? -d : d)];
}

void ActiveRegionTracker::addActivity(uint32_t from, uint32_t to, const double* values, const int32_t* widths) {
  for (uint32_t pos = from; pos < to; ++pos) {
    const double x = values[pos - from];
    // Written this way round so that NaN is skipped too.
    if (!(x > 0)) continue;
    int32_t w = widths[pos - from];
    if (w <= 0) {
      add(pos, x);
    } else if (weighting) {
      w = std::min(w, maxPropagation());
      const int64_t times = int64_t(w) + std::min<int64_t>(w, pos) + 1;
      for (int64_t t = 0; t < times; ++t) add(pos, x);
    } else {
      // This reach plus the kernel's equals maxPropagation(), 50 + 50 = 100 with 51 weights.
      // Raising the cap alone would let a later batch change positions already below ready_.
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
  // Final positions before the first active one are forgotten.
  const uint32_t stop = std::min(ready_, valuesEnd());
  uint32_t s = base_;
  while (s < stop && activityAt(s) <= kActivityThreshold) ++s;
  forgetBefore(s);
  if (s >= stop) return false;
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
    // The + 1 keeps the region from being empty when s is itself a hand-over point. Grid 1000, run
    // 500, stretch from 1700, s = 2100: max(2101, 2200) = 2200, rounded up to 3000.
    const uint64_t from = std::max<uint64_t>(uint64_t(s) + 1, uint64_t(stretch) + handOverRun_);
    limit = (from + handOverGrid_ - 1) / handOverGrid_ * handOverGrid_;
  }
  end = s + 1;
  double best = std::numeric_limits<double>::infinity();
  bool haveCut = false;
  uint32_t cutEnd = 0;
  // The values at end - 2 and end - 1. Starting prev2 at 0 keeps the region's first position from
  // counting as a dip.
  double prev2 = 0, prev1 = activityAt(s);
  for (;;) {
    const uint32_t q = end;
    if (q >= limit) break;  // a hand-over point ends the stretch
    const double value = activityAt(q);
    if (q >= s + M) {
      // The last position s + M - 1 still counts as a dip when the value at
      // s + M lies above it.
      if (haveCut) {
        if (q == s + M && prev2 > prev1 && prev1 <= value && prev1 <= best) cutEnd = s + M;
        end = cutEnd;
      }
      break;
    }
    // A run that ends by itself stays whole whatever dips it had; cutEnd is used only when the run
    // reaches s + M.
    if (value <= kActivityThreshold) break;
    // Tests whether q - 1 is a dip, one step late because its right neighbour is needed. With .4
    // .2 .3 at 3, 4 and 5, q = 5 sets cutEnd = 5, so the dip stays as the region's last position.
    if (q >= s + m && prev2 > prev1 && prev1 <= value && prev1 <= best) {
      best = prev1;
      cutEnd = q;
      haveCut = true;
    }
    prev2 = prev1;
    prev1 = value;
    end = q + 1;
  }
  forgetBefore(end);
  popped_ = true;
  // A region starting right at this end then opens a new stretch instead of continuing the old
  // one.
  handedOver_ = end == limit;
  stretchBegin_ = stretch;
  poppedEnd_ = end;
  return true;
}

void ActiveRegionTracker::finish(uint32_t pos) {
  // Smoothing carries activity past the last batch: with n 50 a value at 999 reaches 1049, and
  // with last_ at 1000 everything from 1000 on is dropped.
  last_ = std::min(last_, pos);
  if (last_ <= base_) {
    values_.clear();
    head_ = 0;
  } else if (last_ < valuesEnd()) {
    values_.resize(head_ + (last_ - base_));
  }
  ready_ = std::numeric_limits<uint32_t>::max();
}

void ActiveRegionTracker::reset(uint32_t clamp) {
  clamp_ = clamp;
  ready_ = 0;
  last_ = 0;
  values_.clear();
  head_ = 0;
  base_ = 0;
  // With poppedEnd_ back at 0, a first region starting at 0 would pass for a continuation if
  // popped_ stayed true.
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
  // An empty range gives false; positions the array does not hold read 0 and count as inactive.
  for (uint32_t p = from; p < to; ++p)
    if (activityAt(p) <= kActivityThreshold) return true;
  return false;
}

double ActiveRegionTracker::activityAt(uint32_t pos) const {
  if (pos < base_ || pos >= valuesEnd()) return 0;
  return values_[head_ + (pos - base_)];
}

std::vector<std::pair<uint32_t, double>> ActiveRegionTracker::activity() const {
  std::vector<std::pair<uint32_t, double>> out;
  for (uint32_t p = base_; p < valuesEnd(); ++p)
    if (values_[head_ + (p - base_)] != 0) out.emplace_back(p, values_[head_ + (p - base_)]);
  return out;
}

double* ActiveRegionTracker::valuesOver(uint32_t lo, uint32_t hi) {
  if (head_ == values_.size()) {
    values_.clear();
    head_ = 0;
    base_ = lo;
  }
  if (lo < base_) {
    // Room before the kept values: reuse the forgotten front where it is
    // long enough.
    const size_t more = base_ - lo;
    if (more <= head_) {
      // These slots still hold forgotten values, hence the zeros. head_ 5 and 3 more: head_
      // becomes 2 and slots 2 to 4 are cleared.
      head_ -= more;
      std::fill(values_.begin() + static_cast<std::ptrdiff_t>(head_),
                values_.begin() + static_cast<std::ptrdiff_t>(head_ + more), 0.0);
    } else {
      values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(head_), more, 0.0);
    }
    base_ = lo;
  }
  const uint32_t end = valuesEnd();
  if (hi > end) values_.resize(values_.size() + (hi - end), 0.0);
  return values_.data() + head_ + (lo - base_);
}

void ActiveRegionTracker::forgetBefore(uint32_t pos) {
  if (pos <= base_) return;
  if (pos >= valuesEnd()) {
    values_.clear();
    head_ = 0;
    base_ = pos;
    return;
  }
  head_ += pos - base_;
  base_ = pos;
  // Waiting until over half is forgotten keeps the moves few: with 100 slots and head_ at 60, only
  // 40 values shift.
  if (head_ > values_.size() / 2) {
    values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}
