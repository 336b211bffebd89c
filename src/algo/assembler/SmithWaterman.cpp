#include "algo/assembler/SmithWaterman.h"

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
  static const uint32_t kStateOps[4] = {kCigarMatch, kCigarIns, kCigarDel, kCigarSoftClip};
  if (length <= 0 || state < 0 || state > 3) return;
  appendCigarOp(cigar, static_cast<uint64_t>(length), kStateOps[state]);
}

}  // namespace SMITHWATERMAN
