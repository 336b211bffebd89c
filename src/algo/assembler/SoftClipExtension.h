#ifndef DRIVER_ALGO_ASSEMBLER_SOFTCLIPEXTENSION_H
#define DRIVER_ALGO_ASSEMBLER_SOFTCLIPEXTENSION_H

// Soft-clip extension of the feature-graph assembler. Reads that cross a
// large indel or a sequence absent from the reference are often soft-clipped
// by the mapper, so their alignments show nothing at the variant. The
// high-quality clipped ends captured by collectSites are aligned back to the
// reference next to the read's alignment (outward from it), and an accepted
// alignment becomes alleles at the positions it covers, counted once per
// read carrying the clip.
//
// A clip that is a prefix (read outward from the alignment) of a longer clip
// at the same position joins the longer one: ACG and AC read from the
// alignment start make one entry ACG with the reads of both, aligned once.
//
// A trailing clip "ATCGC" after an alignment ending at 120, reference from
// 120 on "ATGC...": the ANCHOR_START alignment 2M1I2M gives the alleles
// 120 "A", 121 "TC" (the base at 121, then the inserted base), 122 "G",
// 123 "C".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/FeatureSites.h"

struct SoftClipExtension {
  std::string clip;                 // the merged key as stored (a leading clip reversed)
  std::vector<const Read*> reads;   // sorted by address, for bisection
  std::vector<std::pair<int32_t, std::string>> alleles;  // increasing position; empty when rejected

  bool hasRead(const Read* read) const;
};

struct SoftClipExtensions {
  std::vector<SoftClipExtension> leading;
  std::vector<SoftClipExtension> trailing;
};

// Sizes `table` to end - start entries and fills it from the piles; adds the
// alleles of every accepted alignment to `sites`. An alignment is accepted
// when its score reaches threshold x the clip length. Throws
// std::runtime_error "invalid cigar op " or "pos != s + i" on an alignment
// the aligner cannot produce.
void extendSoftClips(int32_t start, int32_t end, const char* refBases, const std::vector<SoftClipPile>& piles,
                     std::vector<Feature>& sites, int32_t threshold, std::vector<SoftClipExtensions>& table);

#endif  // DRIVER_ALGO_ASSEMBLER_SOFTCLIPEXTENSION_H
