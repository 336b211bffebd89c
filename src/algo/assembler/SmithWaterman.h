#ifndef DRIVER_ALGO_ASSEMBLER_SMITHWATERMAN_H
#define DRIVER_ALGO_ASSEMBLER_SMITHWATERMAN_H

// Vocabulary of the affine-gap Smith-Waterman aligners: the score block, the
// result record, the overhang strategies and the abstract aligner.
//
// Orientation: the reference runs down the rows of the dynamic-programming
// matrices (row i = the first i reference bases consumed), the read across
// the columns. The CIGAR describes the read against the reference: I = read
// bases against nothing, D = reference bases against nothing.
//
//   reference  ACGTTACG        read ACGTACG, SOFTCLIP, {200,-150,-260,-11}
//   read       ACG-TACG   ->   CIGAR 3M1D4M, alignmentOffset 0

#include <cstdint>

#include "algo/assembler/Cigar.h"

namespace SMITHWATERMAN {

struct SWParameters {
  int32_t match;      // added for a pair of equal characters
  int32_t mismatch;   // added for a pair of different characters
  int32_t gapOpen;    // score of the first base of a gap
  int32_t gapExtend;  // score of each further base of the same gap
};

// {200, -150, -260, -11}: haplotype-to-reference and read-to-haplotype
// alignment.
extern const SWParameters kHaplotypeScores;

// How the ends of the read that hang over the reference are treated. The
// numbers are part of the interface.
enum OverhangStrategy : int32_t {
  SOFTCLIP = 0,        // free ends; unaligned read ends become S
  ANCHOR_BOTH = 1,     // both sequences end to end
  ANCHOR_START = 2,    // both start together; the read is aligned to its end
  OVERHANG_MATCH = 3,  // like SOFTCLIP, overhanging read bases counted as M
  LOCAL = 4,           // best cell anywhere, zero floor (plain matrix only)
};

// Unreachable score of the fills.
constexpr int32_t kUnreachableScore = -1073741824;

// Filled by every align call. The caller owns it (and the CIGAR it points
// to) and resets it before each call; the CIGAR must be empty on entry.
struct SWAlignmentResult {
  CigarArray* cigar = nullptr;
  int32_t alignmentOffset = -1;  // reference position of the first aligned base
  int32_t score = 0;             // score of the end cell
  int32_t bestRow = -1;          // reference bases consumed at the end cell
  int32_t bestColumn = -1;       // read bases consumed at the end cell
  bool fillFlag = false;
  bool secondaryMarkFlag = false;
  bool tieMarkFlag = false;
  bool shiftableIndelFlag = false;

  SWAlignmentResult() = default;
  explicit SWAlignmentResult(CigarArray* out) : cigar(out) {}

  // Back to the caller's initial values, the CIGAR emptied (storage kept).
  void reset();
};

// An aligner object is used by one thread at a time.
class SmithWaterman {
 public:
  virtual ~SmithWaterman() = default;

  // Aligns read[0, readLength) against reference[0, refLength). Characters
  // are compared as bytes, case-sensitively. alphabet, when not null, turns
  // on alphabet scoring (equal characters of the alphabet match, anything
  // else mismatches). Throws std::runtime_error "strlen(reference) == 0" or
  // "strlen(read) == 0" on an empty sequence, and on a pair too large to
  // align.
  virtual void align(SWAlignmentResult& result, const char* reference, int32_t refLength,
                     const char* read, int32_t readLength, const SWParameters& params,
                     const char* alphabet = nullptr, int32_t alphabetLength = 0) = 0;
};

// Appends a run of the traceback: state 0 M, 1 I, 2 D, 3 S; nothing for a
// length <= 0; merges with an equal last operation.
void appendCigarRun(CigarArray& cigar, int state, int64_t length);

// Gathers the steps of a traceback, which walks from the alignment's end
// back to its start, into CIGAR runs: a step in the open run's state
// lengthens it, a step in another state appends it and opens a new one. The
// CIGAR comes out backwards; finishTraceback reverses it.
class CigarRunBuilder {
 public:
  // openMatch: an M run already open when the walk starts (a trailing
  // overhang counted as aligned).
  explicit CigarRunBuilder(CigarArray& cigar, int64_t openMatch = 0) : cigar_(cigar), runLength_(openMatch) {}

  // state 0 M, 1 I, 2 D, 3 S, as appendCigarRun.
  void step(int state, int64_t length) {
    if (state == state_) {
      runLength_ += length;
      return;
    }
    appendCigarRun(cigar_, state_, runLength_);
    state_ = state;
    runLength_ = length;
  }

  // Appends the open run; once, after the last step.
  void close() {
    appendCigarRun(cigar_, state_, runLength_);
    runLength_ = 0;
  }

  CigarArray& cigar() { return cigar_; }

 private:
  CigarArray& cigar_;  // borrowed; outlives the builder
  int state_ = 0;
  int64_t runLength_;
};

// Where a traceback starts: row i (reference bases), column j (read bases),
// the cell's score, and t read bases left after column j.
struct TracebackStart {
  int64_t i;
  int64_t j;
  int64_t t;
  int32_t score;
};

// The end cell of every strategy but LOCAL, over a score matrix H of R + 1
// rows of rowStride entries: ANCHOR_BOTH takes the corner; the others the
// best of the last column (the later row on ties), and all but ANCHOR_START
// then the best of the last row, a tie going to the cell nearer the diagonal.
TracebackStart findTracebackStart(const int32_t* H, int64_t rowStride, int64_t R, int64_t Q, int32_t strategy);

// The same over any matrix layout: scores.score(i, j) for 0 <= i <= R,
// 0 <= j <= Q, borders included.
template <class Scores>
TracebackStart findTracebackStartIn(const Scores& scores, int64_t R, int64_t Q, int32_t strategy) {
  TracebackStart s{0, Q, 0, scores.score(0, Q)};
  if (strategy == ANCHOR_BOTH) {
    s.i = R;
    s.score = scores.score(R, Q);
    return s;
  }
  for (int64_t i = 1; i <= R; ++i) {
    const int32_t v = scores.score(i, Q);
    if (v >= s.score) {
      s.score = v;
      s.i = i;
    }
  }
  if (strategy == ANCHOR_START) return s;
  for (int64_t c = 0; c <= Q; ++c) {
    const int32_t v = scores.score(R, c);
    const int64_t d = R > c ? R - c : c - R;
    const int64_t bestD = s.i > s.j ? s.i - s.j : s.j - s.i;
    if (v > s.score || (v == s.score && d < bestD)) {
      s.score = v;
      s.i = R;
      s.j = c;
      s.t = Q - c;
    }
  }
  return s;
}

// Ends a traceback that stopped with i reference and j read bases left: with
// clipEnds the j read bases are soft-clipped and the alignment starts at i;
// under OVERHANG_MATCH they are counted as M, starting j before i; otherwise
// the rest of the longer side becomes a gap and the alignment starts at 0.
// Closes the open run, sets alignmentOffset and turns the CIGAR forwards.
void finishTraceback(SWAlignmentResult& result, CigarRunBuilder& runs, bool clipEnds, int32_t strategy, int64_t i,
                     int64_t j);

}  // namespace SMITHWATERMAN

#endif  // DRIVER_ALGO_ASSEMBLER_SMITHWATERMAN_H
