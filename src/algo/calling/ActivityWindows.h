#ifndef DRIVER_ALGO_CALLING_ACTIVITYWINDOWS_H
#define DRIVER_ALGO_CALLING_ACTIVITYWINDOWS_H

// The two sliding per-position windows of an assembly caller's engine: the
// read depth (DepthWindow) and the unsmoothed activity (ActivityWindow) of
// the stretch between the oldest region still to be queued and the newest
// scanned batch. The scan appends each batch (assign); queuing a region reads
// them and trims their front (trim). Values are addressed by absolute
// position; positions are 0-based offsets on one contig.
//
// One pair per engine, used by its thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class DepthWindow {
 public:
  // Empty, starting width / 2 before pos (at 0 when pos is smaller), for
  // windowed means over width positions (width >= 1).
  void reset(uint32_t pos, int32_t width);
  // Makes the window end at to (padding with 0 or dropping values), then
  // stores depths[p - from] for every p in [from, to) the window holds.
  void assign(uint32_t from, uint32_t to, const int32_t* depths);
  // Drops the values before pos - width / 2.
  void trim(uint32_t pos);
  // The smallest mean depth, rounded up, over the windows of width positions
  // centred (at c - width / 2 .. c - width / 2 + width - 1) at each c in
  // [from, to] that fits inside the values; 0 when no two centres fit.
  uint32_t minWindowMean(uint32_t from, uint32_t to) const;

  uint32_t start() const { return start_; }
  size_t size() const { return values_.size(); }

 private:
  std::deque<int32_t> values_;
  uint32_t start_ = 0;
  int32_t width_ = 1;
};

// Holds each activity p negated (-p): active positions come out negative and
// the non-positive values of inactive positions come out as 0 or above, the
// form the multi-k-mer assembler reads.
class ActivityWindow {
 public:
  // Empty, starting at pos.
  void reset(uint32_t pos);
  // As DepthWindow::assign, storing -activity[p - from].
  void assign(uint32_t from, uint32_t to, const double* activity);
  // Drops the values before pos.
  void trim(uint32_t pos);
  // out = the stored values of [from, to), 0 where the window holds none.
  void copy(uint32_t from, uint32_t to, std::vector<double>& out) const;

  uint32_t start() const { return start_; }
  size_t size() const { return values_.size(); }

 private:
  std::deque<double> values_;
  uint32_t start_ = 0;
};

#endif  // DRIVER_ALGO_CALLING_ACTIVITYWINDOWS_H
