#ifndef DRIVER_READDATA_READS_ALIGNMENTBLOCK_H
#define DRIVER_READDATA_READS_ALIGNMENTBLOCK_H

// Walking a read's CIGAR over a reference window, block by block.
//
// A block is one CIGAR operation clipped to the window, with its reference
// interval [refBegin, refEnd) and read interval [readBegin, readEnd). For a
// read at start 100 with CIGAR 5S10M2I10M3S and the window [105, 112):
//
//   ref       100  105  110 112     120
//   read  SSSSS MMMMMMMMMM II MMMMMMMMMM SSS
//   blocks          M[105,110) read [10,15)
//                        I[110,110) read [15,17)
//                          M[110,112) read [17,19)
//
// Reference-consuming blocks are clipped to the window, and M/=/X read
// intervals by the same amounts; a deletion or skip straddling a window edge
// comes with an empty read interval; insertions and soft clips come whole
// when their reference position lies in [winBegin, winEnd]. Blocks of kinds
// not in the mask still move the cursors, so read offsets are always true.
//
//   AlignmentBlock blk;
//   initAlignmentBlocks(read, blk, begin, end, BLOCK_MATCH);
//   while (nextAlignmentBlock(read, blk)) use(blk.refBegin, blk.readBegin, ...);
//
// All of it is const on the read, allocates nothing and keeps its state in
// the caller's AlignmentBlock, so threads may walk one read at once.

#include <cstdint>
#include <string>

#include "readdata/reads/Read.h"

// Block kinds, tested as bit masks.
constexpr uint32_t BLOCK_MATCH = 1;       // M, =, X
constexpr uint32_t BLOCK_INSERTION = 2;   // I
constexpr uint32_t BLOCK_DELETION = 4;    // D
constexpr uint32_t BLOCK_SOFTCLIP = 16;   // S
constexpr uint32_t BLOCK_OTHER = 0x80000000u;  // N, P, B, unknown (H as a following op)

struct AlignmentBlock {
  uint32_t refBegin;
  uint32_t refEnd;     // also the walk's reference cursor
  uint32_t winBegin;   // max(requested begin, read start)
  uint32_t winEnd;     // min(requested end, read end)
  int32_t readBegin;
  int32_t readEnd;     // also the walk's read cursor
  uint32_t op;         // letter of "MIDNSHP=XB"
  uint32_t index;      // next CIGAR operation
  uint32_t mask;       // kinds the caller wants
  uint32_t kind;       // kind of the operation last passed; 0 after H
  uint32_t prevKind;   // kind before the block (its own when cut at winBegin)
  uint32_t nextKind;   // kind after the block (its own when cut at winEnd); 0 at the end
};

// Starts a walk over [begin, end) showing the kinds in mask.
void initAlignmentBlocks(const Read& read, AlignmentBlock& blk, Locus begin, Locus end, uint32_t mask);
// Advances to the next wanted block inside the window; false when done.
bool nextAlignmentBlock(const Read& read, AlignmentBlock& blk);

// The read offsets [soff, eoff) aligned to [begin, end): an insertion or soft
// clip at begin is excluded, one at end included. False (outputs untouched)
// when the read does not overlap the window. eoff is clamped to the read
// length for a CIGAR that consumes more bases than the read has.
bool getAlignment(const Read& read, Locus begin, Locus end, int& soff, int& eoff);

// Bases with quality >= minQual in the leading (head) and trailing (tail)
// soft clips (hard clips passed over). A read of only soft clips counts its
// bases in both.
void countSoftClipped(const Read& read, int& head, int& tail, uint8_t minQual);

// "5S10M2I10M3S"; the empty string without operations.
std::string cigarToString(const Read* read);
std::string cigarToString(int count, const uint32_t* cigar);

// Tie order of reads at one position: forward strand first, then name,
// flag, mapq, mate contig, mate start, insert size. <0, 0 or >0.
int compareReads(const Read* a, const Read* b);

#endif
