#ifndef DRIVER_ALGO_ASSEMBLER_ITERATIVECOALIGNMENT_H
#define DRIVER_ALGO_ASSEMBLER_ITERATIVECOALIGNMENT_H

// Co-aligning candidate haplotypes: instead of aligning every candidate to
// the reference on its own, candidates join the result set one at a time,
// each aligned to the haplotype it matches best among those already in.
// Every pass aligns the remaining candidates against the haplotype added
// last (complete candidates end to end, {200, -150, -260, -11}; dangling
// ones locally, {1, -4, -6, -1}), each remembers its best alignment so far,
// and the best remembered one joins next (a dangling candidate only when no
// complete one competes). Its CIGAR against the reference is the
// composition of that alignment with the target's own CIGAR, re-derived
// base by base by normalizeHapCigar. Similar candidates thus get
// consistent CIGARs: the shared variant is written the same way in both.
//
// Everything belongs to one assembly task.

#include <cstdint>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/GenomeLoc.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KmerPathGraph.h"

// The state of one candidate across the passes.
struct IterativeCandidate {
  const Haplotype* bestTarget = nullptr;  // not owned; null until aligned
  CigarArray bestCigar;                   // candidate against bestTarget
  int32_t bestOffset = -1;                // first aligned base on bestTarget
  int32_t bestScore = 0;                  // lowered by 1000000 for a dangling candidate
  bool done = false;                      // added, dropped, or a reference candidate
};

// Adds the candidates' haplotypes to `result`, which must hold only the
// reference haplotype (std::logic_error otherwise). loc is the reference
// haplotype's interval. Bit 4 of debugFlags traces every pass on standard
// error. A candidate whose CIGAR cannot be placed inside the reference is
// dropped.
void computeCigarIterative(const std::vector<GRAPH::HaplotypeInfo>& candidates, AssemblyResultSet& result,
                           const GenomeLoc& loc, const Haplotype& refHaplotype, uint32_t debugFlags);

// Rewrites hap's CIGAR (and loc) from a base-by-base comparison with the
// reference haplotype, guided by its current CIGAR: mismatches stay inside
// M, each run of differences is written as paired bases (M) followed by
// the surplus as I or D at its right end, and differences at either end of
// hap become soft clips (moving the start past a leading one). With ref
// ACGTACGTAC at 100:
//
//   hap ACGTTCGTAC 10M at 100           ->  10M at 100
//   hap TTGTACGTAC 10M at 100           ->  2S8M at 102
//   hap ACGTTTTCGTAC 4M2I6M at 100      ->  5M2I5M at 100 (A>T, then TT)
//
// Returns false and leaves hap unchanged when its CIGAR does not fit it
// (query length other than hap's length, reference stretch outside ref, an
// operation other than M I D S = X).
bool normalizeHapCigar(const Haplotype& refHaplotype, Haplotype& hap);

#endif  // DRIVER_ALGO_ASSEMBLER_ITERATIVECOALIGNMENT_H
