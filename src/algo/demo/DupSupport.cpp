/*
 * Clamps sums on read positions and raises window lengths through the caller's pointer;
 * ensureReadWindow computes its need from the readahead it is passed, so that value must already
 * be final.
 */
#include "algo/demo/DupSupport.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

// Negating INT32_MIN would overflow, so INT32_MAX stands in, one base short.
uint32_t positionMinus(uint32_t x, int32_t y) { return positionPlus(x, y == INT32_MIN ? INT32_MAX : -y); }

uint32_t positionPlus(uint32_t x, int32_t y) {
  // Summed in 64 bits so that nothing wraps before the clamp: 100 and -600 give -500, returned as
  // 0.
  const int64_t v = int64_t(x) + y;
  return v < 0 ? 0 : v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

void ensureReadWindow(const std::string& algo, int32_t readahead, int32_t* readbehind, int32_t pairStartDistThr) {
  // A negative threshold counts as 0, so it cannot shrink the need below readahead.
  const int64_t need = int64_t(readahead) + (pairStartDistThr > 0 ? pairStartDistThr : 0);
  if (*readbehind >= need) return;
  const int32_t raised = need > INT32_MAX ? INT32_MAX : int32_t(need);
  fprintf(stderr,
          "%s: readbehind %d is less than readahead %d plus pair_start_dist_thr %d; using readbehind %d so that "
          "no read is missed\n",
          algo.c_str(), *readbehind, readahead, pairStartDistThr, raised);
  *readbehind = raised;
}

void ensureReadAhead(const std::string& algo, int32_t* readahead, int32_t pairStartDistThr) {
  // A threshold above kMaxReadWindow raises readahead only to that cap.
  const int32_t need = std::min(pairStartDistThr, kMaxReadWindow);
  if (*readahead >= need) return;
  fprintf(stderr,
          "%s: readahead %d is less than pair_start_dist_thr %d; using readahead %d so that every read is decided "
          "with its near mate\n",
          algo.c_str(), *readahead, pairStartDistThr, need);
  *readahead = need;
}
