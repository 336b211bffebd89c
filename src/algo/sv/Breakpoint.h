#ifndef DRIVER_ALGO_SV_BREAKPOINT_H
#define DRIVER_ALGO_SV_BREAKPOINT_H

// The records the structural-variant detector passes between its steps.
//
// A breakpoint (`PointMtStruct`) is one soft-clip junction of the evidence
// file: an "alt" text (the clipped bases) and a "ref" text (the anchored
// bases), kept 2 bits a base in words of a `SequenceWordPool`. Side 'L' is
// clipped on the left (aligned part to its right), so its forward text is
// alt + ref; side 'R' is clipped on the right, forward text ref + alt.
//
//   side 'L', alt AC, ref GGT     side 'R', ref GGT, alt AC
//      AC|GGT  (clip | anchor)       GGT|AC  (anchor | clip)
//
// Side 'L' packs alt then ref as given; side 'R' packs the reverse
// complement of each piece, alt first, so that both sides begin with the
// clipped bases read away from the junction. Positions are 1-based.
//
// Records are plain data; the pool that owns their words and the vectors
// that own the records outlive every pointer into them (one detector run).

#include <cstdint>
#include <string>
#include <vector>

namespace sv {

struct PointMtStruct {
  const uint64_t* bases = nullptr;  // packed words inside the run's pool
  uint16_t refLength = 0;           // second piece
  uint16_t altLength = 0;           // first piece
  uint64_t centreKmer = 0;
  uint64_t suffixKmer = 0;
  uint64_t prefixKmer = 0;
  uint32_t position = 0;
  uint32_t end = 0;
  char side = 'L';
  bool active = true;
  int32_t groupIndex = -1;
  int32_t kmerOffset = -1;
  int32_t support = 0;
  int32_t mapqSum = 0;
  int32_t depth = 0;

  int length() const { return int(refLength) + int(altLength); }
};

// Breakpoints merged as one: the group's flag stands for each member's own.
struct PMUGroup {
  bool active = true;
  std::vector<std::pair<std::string, int>> members;  // contig, index in its vector
};

// Whether a breakpoint may still take part in an event.
inline bool isActive(const PointMtStruct& p, const std::vector<PMUGroup>& groups) {
  if (p.groupIndex >= 0 && size_t(p.groupIndex) < groups.size()) return groups[size_t(p.groupIndex)].active;
  return p.active;
}

// Two breakpoints joined by sequence. For a breakend the counters are the
// left and right matched lengths and the tumour and normal read-pair counts;
// for an insertion the tumour forward, tumour reverse, normal forward and
// normal reverse counts of reads whose mate is unmapped.
struct BNDIndex {
  std::string junctionA;
  std::string junctionB;
  const PointMtStruct* a = nullptr;
  const PointMtStruct* b = nullptr;
  int contigA = 0;
  int contigB = 0;
  int positionA = 0;  // 1-based junction; side 'R' junctions are position - 1
  int positionB = 0;
  int junctionOffset = 0;
  uint32_t counts[4] = {0, 0, 0, 0};
};

}  // namespace sv

#endif
