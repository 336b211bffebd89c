/*
 * Holds the traceback steps the aligners share: choosing an end cell in a row-major score matrix,
 * appending CIGAR runs, and finishing the CIGAR. Runs arrive from the alignment's end towards its
 * start, so finishTraceback adds the leading clip or gap last and then reverses everything.
 */
#include "algo/assembler/SmithWaterman.h"

#include <algorithm>

namespace SMITHWATERMAN {

const SWParameters kHaplotypeScores = {200, -150, -260, -11};

void SWAlignmentResult::reset() {
  if (cigar) cigar->clear();
  alignmentOffset = -1;
  score = 0;
  bestRow = -1;
  bestColumn = -1;
  fillFlag = false;
  secondaryMarkFlag = false;
  tieMarkFlag = false;
  shiftableIndelFlag = false;
}

void appendCigarRun(CigarArray& cigar, int state, int64_t length) {
  // Indexed by state, so the order must stay M, I, D, S.
  static const uint32_t kStateOps[4] = {kCigarMatch, kCigarIns, kCigarDel, kCigarSoftClip};
  if (length <= 0 || state < 0 || state > 3) return;
  appendCigarOp(cigar, static_cast<uint64_t>(length), kStateOps[state]);
}

namespace {

struct RowMajorScores {
  const int32_t* H;
  int64_t W;
  int32_t score(int64_t i, int64_t j) const { return H[i * W + j]; }
};

}  // namespace

TracebackStart findTracebackStart(const int32_t* H, int64_t rowStride, int64_t R, int64_t Q, int32_t strategy) {
  return findTracebackStartIn(RowMajorScores{H, rowStride}, R, Q, strategy);
}

void finishTraceback(SWAlignmentResult& result, CigarRunBuilder& runs, bool clipEnds, int32_t strategy, int64_t i,
                     int64_t j) {
  CigarArray& cigar = runs.cigar();
  if (clipEnds) {
    runs.close();
    appendCigarRun(cigar, 3, j);
    result.alignmentOffset = static_cast<int32_t>(i);
  } else if (strategy == OVERHANG_MATCH) {
    // The read bases left before the reference start overhang as M.
    runs.step(0, j);
    runs.close();
    // Negative when the read overhangs: i = 0, j = 3 gives -3.
    result.alignmentOffset = static_cast<int32_t>(i - j);
  } else {
    runs.close();
    // Only one side is written: with i > 0 a nonzero j would be dropped, so the walk must stop
    // with either at 0.
    if (i > 0)
      appendCigarRun(cigar, 2, i);
    else
      appendCigarRun(cigar, 1, j);
    result.alignmentOffset = 0;
  }
  std::reverse(cigar.begin(), cigar.end());
}

}  // namespace SMITHWATERMAN
