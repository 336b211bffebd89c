#ifndef DRIVER_ALGO_ASSEMBLER_CLIPDOWNSAMPLING_H
#define DRIVER_ALGO_ASSEMBLER_CLIPDOWNSAMPLING_H

// Downsampling a region's read clips for the multi-k-mer assembler to
// about `depth` reads per read length of span. Clips are bucketed by their
// read's start; buckets at or below their share keep every clip, larger
// ones keep a shuffled share. The shuffle uses its own generator (the
// minimal standard Lehmer generator, seeded anew for every bucket), so the
// output depends only on the input order, on any platform and library.

#include <cstdint>
#include <vector>

#include "readdata/reads/ReadClip.h"

// x(n+1) = 16807 x(n) mod 2147483647, from seed 1: 16807, 282475249, ...
class MinstdRandom {
 public:
  explicit MinstdRandom(uint32_t seed = 1) : state_(seed) {}
  uint32_t next() {
    state_ = static_cast<uint32_t>((uint64_t(state_) * 16807u) % 2147483647u);
    return state_;
  }
  // Uniform in [0, bound], bound < 2147483645, by rejection.
  uint32_t uniform(uint32_t bound);

 private:
  uint32_t state_;
};

// Fills `out` (emptied first) with copies of the kept clips, in input
// order within each start bucket and buckets in position order. span is
// the reference window's length. A target larger than the clips keeps them
// all in input order; clips of reads without bases give nothing.
void downsampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int32_t span,
                         int32_t depth);

#endif  // DRIVER_ALGO_ASSEMBLER_CLIPDOWNSAMPLING_H
