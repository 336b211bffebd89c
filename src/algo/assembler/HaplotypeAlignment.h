#ifndef DRIVER_ALGO_ASSEMBLER_HAPLOTYPEALIGNMENT_H
#define DRIVER_ALGO_ASSEMBLER_HAPLOTYPEALIGNMENT_H

// Aligning a candidate haplotype to the reference haplotype of its region:
// both are padded with ten N at each end, aligned with Smith-Waterman
// {200, -150, -260, -11}, and the result, when it spans the reference end to
// end, becomes the haplotype's CIGAR (padding trimmed, indels left-aligned).

#include <cstdint>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SWPairwiseAlignment.h"

// "NNNNNNNNNN"
extern const char kHaplotypePadding[];
constexpr int32_t kHaplotypePaddingLength = 10;

// Rewrites, in place, every stretch of deletions over reference N bases and
// insertions (at most 30 matched bases between two of them) into a match over
// the shorter of the stretch's reference and haplotype lengths (the rest stays
// a deletion or an insertion); ref holds the reference the CIGAR starts at.
void alignOverReferenceN(CigarArray& cigar, const char* ref);

// Returns whether the haplotype aligns end to end; then `out` holds its CIGAR
// against the reference. An empty haplotype gives D of the reference length.
bool alignHapToRef(const char* ref, int32_t refLength, const char* hap, int32_t hapLength, CigarArray& out);

// The same answer for one haplotype of a sorted batch, computed in the
// scratch of prepareAlignmentScratch with no allocation, keeping the matrix
// rows the previous haplotype of the batch left valid (see
// SWPairwiseAlignment::alignWithScratch for firstRow, rowsEnd,
// prevSuffixRows and suffixRows, in padded haplotype rows).
bool alignHapToRefWithScratch(const char* ref, int32_t refLength, const char* hap, int32_t hapLength,
                              int32_t firstRow, int32_t rowsEnd, int32_t prevSuffixRows, int32_t suffixRows,
                              int32_t longestHapLength, CigarArray& out,
                              const SMITHWATERMAN::AlignmentScratchArrays& arrays);

// Makes the scratch block (capacity in bytes, 8-byte aligned, released with
// releaseAlignmentScratch) large enough for a reference and haplotypes up to
// maxLength bases, growing it by half again over the need, and cuts and
// initialises the arrays. Throws std::runtime_error when the sizes pass the
// 32-bit capacity.
void prepareAlignmentScratch(uint32_t& capacity, void*& block, int32_t refLength, int32_t maxLength,
                             SMITHWATERMAN::AlignmentScratchArrays& arrays);
void releaseAlignmentScratch(uint32_t& capacity, void*& block);

#endif  // DRIVER_ALGO_ASSEMBLER_HAPLOTYPEALIGNMENT_H
