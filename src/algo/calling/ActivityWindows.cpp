/*
 * Keeps two deques of per-position values that grow at the back as batches are assigned and shrink
 * at the front when trimmed. Position p sits at index p - start_, and both classes share resizeTo
 * and trimFront to keep that true.
 */
#include "algo/calling/ActivityWindows.h"

#include <algorithm>

namespace {

// Makes values (starting at start) end at to.
template <typename T>
void resizeTo(std::deque<T>& values, uint32_t start, uint32_t to) {
  const uint64_t end = uint64_t(start) + values.size();
  if (to <= start) {
    values.clear();
  } else if (end < to) {
    values.resize(to - start, T());
  } else if (end > to) {
    values.resize(to - start);
  }
}

template <typename T>
void trimFront(std::deque<T>& values, uint32_t& start, uint32_t pos) {
  // The start never moves back. A pos past the end empties the deque and still becomes the start.
  if (start >= pos) return;
  if (uint64_t(pos) >= uint64_t(start) + values.size())
    values.clear();
  else
    values.erase(values.begin(), values.begin() + (pos - start));
  start = pos;
}

}  // namespace

void DepthWindow::reset(uint32_t pos, int32_t width) {
  width_ = width;
  const uint32_t half = static_cast<uint32_t>(width / 2);
  start_ = pos < half ? 0 : pos - half;
  values_.clear();
}

void DepthWindow::assign(uint32_t from, uint32_t to, const int32_t* depths) {
  resizeTo(values_, start_, to);
  // Start 100, end 110, batch [120, 130): 110 to 119 stay 0 from the padding.
  for (uint32_t p = std::max(from, start_); p < to; ++p) values_[p - start_] = depths[p - from];
}

void DepthWindow::trim(uint32_t pos) {
  const uint32_t half = static_cast<uint32_t>(width_ / 2);
  if (pos < half) return;
  // Half a width stays in front of pos, so a window centred at pos keeps its left part.
  trimFront(values_, start_, pos - half);
}

uint32_t DepthWindow::minWindowMean(uint32_t from, uint32_t to) const {
  const int64_t n = static_cast<int64_t>(values_.size());
  const int64_t w = width_, h = width_ / 2;
  if (w >= n) return 0;
  const int64_t c0 = std::max<int64_t>(from, start_ + h);
  const int64_t c1 = std::min<int64_t>(to, start_ + n - w + h);
  if (c1 <= c0) return 0;
  int64_t first = c0 - h - start_;
  int64_t sum = 0;
  for (int64_t i = first; i < first + w; ++i) sum += values_[static_cast<size_t>(i)];
  int64_t best = sum;
  // Slides by one position, adding the entering value and subtracting the leaving one. Width 3
  // over 5 4 0 3 8 6: sums 9, 7, 11, 17; the smallest gives (3 + 7 - 1) / 3 = 3.
  for (int64_t c = c0 + 1; c <= c1; ++c) {
    sum += values_[static_cast<size_t>(first + w)] - values_[static_cast<size_t>(first)];
    ++first;
    best = std::min(best, sum);
  }
  return static_cast<uint32_t>((w + best - 1) / w);
}

void ActivityWindow::reset(uint32_t pos) {
  start_ = pos;
  values_.clear();
}

void ActivityWindow::assign(uint32_t from, uint32_t to, const double* activity) {
  resizeTo(values_, start_, to);
  for (uint32_t p = std::max(from, start_); p < to; ++p) values_[p - start_] = -activity[p - from];
}

void ActivityWindow::trim(uint32_t pos) { trimFront(values_, start_, pos); }

void ActivityWindow::copy(uint32_t from, uint32_t to, std::vector<double>& out) const {
  out.clear();
  if (from >= to) return;
  out.assign(to - from, 0.0);
  // A window holding [100, 110) copied for [95, 105) gives five zeros, then the values at 100 to
  // 104.
  const uint32_t lo = std::max(from, start_);
  const uint64_t hi = std::min<uint64_t>(to, uint64_t(start_) + values_.size());
  for (uint64_t p = lo; p < hi; ++p) out[p - from] = values_[p - start_];
}
