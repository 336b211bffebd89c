#ifndef DRIVER_ALGO_ASSEMBLER_SMITHWATERMANSTRIPS_H
#define DRIVER_ALGO_ASSEMBLER_SMITHWATERMANSTRIPS_H

// The eight-lane fill of the LOCAL plain-matrix aligner (scores clamped at
// 0, a move matrix with gap lengths). Internal to the aligners.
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
// operations and choices, so scores, moves and the chosen end cell are the
// same bit for bit.
//
// Storage follows the steps: strip r (rows 8r+1 .. 8r+8) holds Q + 7 steps
// of eight entries, and cell (i, j), i, j >= 1, sits at
// ((r * (Q + 7)) + j + k - 1) * 8 + k with k = (i - 1) mod 8. Row 0 and
// column 0 are the zero border and not stored.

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

// The filled matrices in the work area, and the LOCAL end cell: the best
// score, then the smallest |i - j|, then the first in row-major order (the
// scalar scan's choice). score 0 means no cell scored above 0: (0, 0).
struct StripMatrices {
  const int32_t* scores;
  const int32_t* moves;
  int64_t stepsPerStrip;  // Q + 7
  int64_t bestRow;
  int64_t bestColumn;
  int32_t bestScore;

  int64_t at(int64_t i, int64_t j) const {
    const int64_t k = (i - 1) & 7;
    return (((i - 1) >> 3) * stepsPerStrip + j + k - 1) * 8 + k;
  }
  int32_t score(int64_t i, int64_t j) const { return i == 0 || j == 0 ? 0 : scores[at(i, j)]; }
  int32_t move(int64_t i, int64_t j) const { return i == 0 || j == 0 ? 0 : moves[at(i, j)]; }
};

// Fills the LOCAL matrices of reference (length R, rows) against read
// (length Q, columns) in `area` (at least areaWords words); call only where
// available(). Characters match when their bytes are equal.
StripMatrices fillLocalAvx2(int32_t* area, const char* reference, int32_t refLength, const char* read,
                            int32_t readLength, const SWParameters& params);

}  // namespace stripfill
}  // namespace SMITHWATERMAN

#endif  // DRIVER_ALGO_ASSEMBLER_SMITHWATERMANSTRIPS_H
