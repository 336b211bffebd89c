#ifndef DRIVER_ALGO_ASSEMBLER_CIGAR_H
#define DRIVER_ALGO_ASSEMBLER_CIGAR_H

// CIGARs of the local-assembly code: growable arrays of BAM-encoded 32-bit
// elements (length << 4 | operation index in "MIDNSHP=XB"), and the
// operations the assemblers, the aligners and the callers share on them.
//
// A worked example of composeCigar: a read aligned 10M to a haplotype whose
// own alignment to the reference is 5M3D10M, starting at haplotype base 5,
// becomes 10M starting 8 reference bases after the haplotype's start (the
// deletion lies before the read's first base and moves its start).

#include <cstdint>
#include <string>
#include <vector>

using CigarArray = std::vector<uint32_t>;

enum CigarOperation : uint32_t {
  kCigarMatch = 0,     // M
  kCigarIns = 1,       // I
  kCigarDel = 2,       // D
  kCigarRefSkip = 3,   // N
  kCigarSoftClip = 4,  // S
  kCigarHardClip = 5,  // H
  kCigarPad = 6,       // P
  kCigarEqual = 7,     // =
  kCigarDiff = 8,      // X
  kCigarBack = 9,      // B
};

// The letters of the operations, by index.
extern const char kCigarLetters[];  // "MIDNSHP=XB"
extern const bool kConsumesReference[10];
extern const bool kConsumesQuery[10];

// Longest element the encoding holds (28 bits of length).
constexpr uint32_t kMaxCigarElementLength = (1u << 28) - 1;

inline uint32_t cigarOp(uint32_t element) { return element & 0xf; }
inline uint32_t cigarLength(uint32_t element) { return element >> 4; }
inline uint32_t makeCigarElement(uint32_t length, uint32_t op) { return length << 4 | op; }
inline bool consumesReference(uint32_t op) { return op < 10 && kConsumesReference[op]; }
inline bool consumesQuery(uint32_t op) { return op < 10 && kConsumesQuery[op]; }

// Appends n of op, adding n to the last element instead when it has the same
// operation. Nothing for n == 0. A merge that would overflow the 28-bit length
// starts a new element.
void appendCigarOp(CigarArray& cigar, uint64_t n, uint32_t op);

// Reference and query lengths (P and B consume neither).
int64_t cigarReferenceLength(const CigarArray& cigar);
int64_t cigarQueryLength(const CigarArray& cigar);

// Parses "3M2I5M"; adjacent equal operations merge. Empty result: empty or
// malformed text, an element length outside 1 .. 2^28-1, or a merged length
// past it.
CigarArray parseCigarString(const std::string& text);

// "3M2I5M"; the empty CIGAR gives the empty text.
std::string cigarToString(const CigarArray& cigar);

// Cuts the CIGAR in place to the query window [first, last] (both inclusive).
// Deletions touching the window at either side are kept. Throws
// std::runtime_error "Unsupported cigar operator in trimCigar" on N, H, P or B.
void trimCigar(CigarArray& cigar, int64_t first, int64_t last);

// Appends one element, merging with an equal last operation; a D on an empty
// CIGAR is not appended but added to refOffset (it moves the start).
void appendCigarElement(CigarArray& cigar, uint32_t element, int32_t& refOffset);

// Composes a read-to-haplotype CIGAR with the haplotype-to-reference CIGAR
// into `out` (cleared first), the read starting at haplotype base readOffset.
// Returns the read's start relative to the haplotype's alignment start.
int32_t composeCigar(const CigarArray& readToHap, const CigarArray& hapToRef, CigarArray& out,
                     int32_t readOffset);

// Shifts the indel of a two-element CIGAR M(p) I/D(L) left as far as the
// bases allow: M(p-k) indel M(k). ref and query point at the block start.
// With strictInsertion an insertion moves only where the reference agrees too.
void leftAlignSingleIndel(CigarArray& cigar, const char* ref, const char* query, bool strictInsertion);

// Left-aligns each indel that directly follows a single M since the previous
// indel; writes to `out` (which may be `cigar` itself). Throws std::logic_error
// "leftAlignCigarSequentially failed for <in> <out>" if the reference length
// changed (cannot happen; it guards the invariant).
void leftAlignCigarSequentially(const CigarArray& cigar, const char* ref, int32_t refLength,
                                const char* query, int32_t queryLength, int32_t refIndex,
                                int32_t queryIndex, CigarArray& out, bool strictInsertion);

#endif  // DRIVER_ALGO_ASSEMBLER_CIGAR_H
