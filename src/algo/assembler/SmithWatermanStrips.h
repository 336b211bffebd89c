#ifndef DRIVER_ALGO_ASSEMBLER_SMITHWATERMANSTRIPS_H
#define DRIVER_ALGO_ASSEMBLER_SMITHWATERMANSTRIPS_H

// The eight-lane fill of the full-matrix aligners (a score and a move
// matrix with gap lengths; scores floored at 0 or not, ties marked or not).
// Internal to the aligners.
//
// The scalar fill walks each reference row left to right, and every cell
// waits for its left neighbour's horizontal gap. Here eight reference rows
// run at once, lane k on row i0 + k, each lane one column behind the lane
// above it:
//
//            col 1  2  3  4  5 ...
//   row i0     s1 s2 s3 s4 s5        (sN: the step that fills the cell)
//   row i0+1      s2 s3 s4 s5
//   row i0+2         s3 s4 s5
//
// so a step's cells lie on one anti-diagonal of the strip: the cell above
// and the cell on the left were filled by the previous step, the diagonal
// one by the step before. Every cell is computed with the scalar fill's
// operations and choices, so scores, moves and end cells are the same bit
// for bit.
//
// Storage follows the steps: strip r (rows 8r+1 .. 8r+8) holds Q + 7 steps
// of eight entries, and cell (i, j), i, j >= 1, sits at
// ((r * (Q + 7)) + j + k - 1) * 8 + k with k = (i - 1) mod 8. Row 0 and
// column 0 are borders, computed, not stored.

#include <cstdint>

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {
namespace stripfill {

// 32-bit words of the work area for a pair; 64-bit arithmetic.
uint64_t areaWords(int32_t refLength, int32_t readLength);

// Whether the processor and the operating system run the eight-lane fill
// (AVX2). Where they do not, the aligner keeps the scalar fill.
bool available();

// Tests only: turns the eight-lane fill off (false) or back on where
// available; returns the previous setting. Not synchronised.
bool setEnabled(bool enabled);
bool enabled();

// How to fill. The scalar fill's three kinds are: plain (floor 0, no
// marks), tie-marking (no floor, marks) and alphabet (not here).
struct FillOptions {
  int32_t floor;       // scores below are raised to it (INT32_MIN: none)
  int32_t tieMarker;   // added to the magnitude of moves chosen among equals (0: none)
  bool gapBorders;     // row 0 and column 0 score open + (n - 1) * extend, else 0
  bool findLocalEnd;   // find the LOCAL end cell (needs floor 0)
};

// The filled matrices in the work area and, with findLocalEnd, the LOCAL
// end cell: the best score, then the smallest |i - j|, then the first in
// row-major order (the scalar scan's choice); score 0 means no cell scored
// above 0: (0, 0).
struct StripMatrices {
  const int32_t* scores;
  const int32_t* moves;
  int64_t stepsPerStrip;  // Q + 7
  int32_t open;           // border scores, with gapBorders
  int32_t extend;
  bool gapBorders;
  int64_t bestRow;
  int64_t bestColumn;
  int32_t bestScore;

  int64_t at(int64_t i, int64_t j) const {
    const int64_t k = (i - 1) & 7;
    return (((i - 1) >> 3) * stepsPerStrip + j + k - 1) * 8 + k;
  }
  int32_t border(int64_t n) const { return gapBorders && n > 0 ? open + int32_t(n - 1) * extend : 0; }
  int32_t score(int64_t i, int64_t j) const { return i == 0 ? border(j) : j == 0 ? border(i) : scores[at(i, j)]; }
  // Interior cells only (i, j >= 1): the tracebacks stop at the borders.
  int32_t move(int64_t i, int64_t j) const { return moves[at(i, j)]; }
};

// Fills the matrices of reference (length R, rows) against read (length Q,
// columns) in `area` (at least areaWords words); call only where
// available(). Characters match when their bytes are equal.
StripMatrices fillStripsAvx2(int32_t* area, const char* reference, int32_t refLength, const char* read,
                             int32_t readLength, const SWParameters& params, const FillOptions& options);

}  // namespace stripfill
}  // namespace SMITHWATERMAN

#endif  // DRIVER_ALGO_ASSEMBLER_SMITHWATERMANSTRIPS_H
