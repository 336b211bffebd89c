#ifndef DRIVER_ALGO_CALLING_ACTIVEREGIONTRACKER_H
#define DRIVER_ALGO_CALLING_ACTIVEREGIONTRACKER_H

// ActiveRegionTracker: turns per-position activity (the probability that a
// position holds a variant) into active regions.
//
// Each value is spread to its neighbours with a Gaussian kernel (half-width
// n, the full kernel summing to 1) and accumulated per position in a flat
// array over the positions not yet forgotten (a position never added holds
// 0). A region
// is a run of consecutive positions whose smoothed value is above 0.002; a
// run reaching maxSize is cut at its deepest local dip that leaves at least
// minSize positions (the later dip on ties), or at exactly maxSize when it
// has none:
//
//   value   .1 .3 .5 .4 .2 .3 .6 .5 .1 ...   (minSize 3, maxSize 8)
//   pos      0  1  2  3  4  5  6  7  8
//   region  [0, 5): the run reaches 8 positions; the dip is the .2 at 4
//
// Positions arrive in increasing batches (addActivity). Activity spreads up
// to maxPropagation() positions back from the newest batch end, so only
// positions below ready() = end - maxPropagation() are final, and a region is
// cut only when all positions it could cover are final. finish() makes every
// remaining position final. No position below the clamp (the start of the
// current interval) ever receives activity.
//
// Regions popped without a gap make one active stretch. A stretch that has
// run at least `run` positions when it reaches a multiple of `grid` (the
// hand-over points, setHandOver) ends there and the next region begins a new
// stretch: every shard finds the same points from the same activity, so a
// long stretch is called piece by piece by the shards its points fall in.
//
//   grid 1000, run 500; active from 1200 on, without a gap:
//   stretches [1200, 2000) (800 positions run by 2000), [2000, 3000), ...
//   active from 1700 on: [1700, 3000) (only 300 run by 2000)
//
// Positions are 0-based offsets on one contig. One tracker per engine, used
// by one thread.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class ActiveRegionTracker {
 public:
  static constexpr double kActivityThreshold = 0.002;

  // The kernel half-width is the largest i <= n whose weight reaches
  // minWeight (n when none does); n = 0 means no smoothing. The callers pass
  // (50, 17.0, 1e-5), which keeps 51 weights.
  ActiveRegionTracker(int n, double sigma, double minWeight);

  // k[i] = exp(-i^2 / (2 sigma^2)) / (sqrt(2 pi) sigma) for i = 0..n, then
  // divided by the sum over -n..n.
  void setKernel(int n, double sigma);
  const std::vector<double>& kernel() const { return kernel_; }

  // How far back from the newest position activity can still change: 50
  // without a kernel, else the kernel's length + 49.
  int maxPropagation() const { return kernel_.empty() ? 50 : static_cast<int>(kernel_.size()) + 49; }

  // Adds x at pos, spread over pos - n .. pos + n (never below the clamp).
  void add(uint32_t pos, double x);
  // One batch [from, to): values and widths are indexed by pos - from;
  // non-positive values are skipped. A width w > 0 widens a value: with
  // weighting, w (at most maxPropagation()) adds it w + min(w, pos) + 1 times
  // at pos itself; without, it is added at every pos - min(w, pos) .. pos + w
  // (w at most 50). Then the positions below to - maxPropagation() are final.
  void addActivity(uint32_t from, uint32_t to, const double* values, const int32_t* widths);
  // Cuts the next final region into [start, end) and forgets its positions;
  // false when none can be cut yet (start, end then tell how far it got).
  bool popRegion(uint32_t& start, uint32_t& end, int minSize, int maxSize);
  // End of the data at pos: activity at or after the last batch end (or pos,
  // when smaller) is dropped and every position becomes final.
  void finish(uint32_t pos);
  // A new shard: empty, nothing final, the clamp at clamp. The kernel and
  // the hand-over points stay.
  void reset(uint32_t clamp);

  // Hand-over points every grid positions for stretches of at least run
  // positions (see above); grid 0, the default, has none.
  void setHandOver(uint32_t grid, uint32_t run);
  // The first hand-over point at or after pos; 0 without hand-over points.
  uint32_t handOverPointAtOrAfter(uint32_t pos) const;
  uint32_t handOverRun() const { return handOverRun_; }

  // The region popped last: the begin of its stretch and its end (0 and 0
  // before the first pop of a shard).
  uint32_t stretchBegin() const { return stretchBegin_; }
  uint32_t poppedEnd() const { return poppedEnd_; }
  // Whether a position of [from, to) is inactive: no smoothed activity above
  // the threshold. from at or after poppedEnd() (popped positions are
  // forgotten); only positions below ready() are final.
  bool inactiveIn(uint32_t from, uint32_t to) const;

  uint32_t ready() const { return ready_; }
  // The smoothed activity at pos (0 for a position never added or forgotten).
  double activityAt(uint32_t pos) const;
  // (position, smoothed activity) of every position holding activity, in
  // increasing order.
  std::vector<std::pair<uint32_t, double>> activity() const;

  bool weighting = true;

 private:
  // The values of [base_, base_ + size) sit at values_[head_ ..]: forgetting
  // the front moves head_, and the array is compacted once head_ passes half
  // of it, so a shard's scan reuses one allocation.
  double* valuesOver(uint32_t lo, uint32_t hi);
  void forgetBefore(uint32_t pos);
  uint32_t valuesEnd() const { return base_ + static_cast<uint32_t>(values_.size() - head_); }

  std::vector<double> values_;
  size_t head_ = 0;
  uint32_t base_ = 0;
  std::vector<double> kernel_;
  uint32_t clamp_ = 0;
  uint32_t last_ = 0;
  uint32_t ready_ = 0;
  uint32_t handOverGrid_ = 0;
  uint32_t handOverRun_ = 0;
  bool popped_ = false;       // a region was popped since the reset
  bool handedOver_ = false;   // the region popped last ended at a hand-over point
  uint32_t stretchBegin_ = 0;
  uint32_t poppedEnd_ = 0;
};

#endif  // DRIVER_ALGO_CALLING_ACTIVEREGIONTRACKER_H
