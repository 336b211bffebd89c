// The eight-lane full-matrix fill, built for AVX2 (eight 32-bit lanes, lane
// rotation across the whole register).

#include <immintrin.h>

#include <cstring>

#include "algo/assembler/SmithWatermanStrips.h"

namespace SMITHWATERMAN {
namespace stripfill {
namespace {

// Lane k takes lane k - 1 of v; lane 0 takes `first`.
inline __m256i shiftIn(__m256i v, const int32_t* first, __m256i rotate) {
  return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v, rotate), _mm256_set1_epi32(*first), 1);
}

inline __m256i loadv(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void storev(int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace

StripMatrices fillStripsAvx2(int32_t* area, const char* reference, int32_t refLength, const char* read,
                             int32_t readLength, const SWParameters& params, const FillOptions& options) {
  const int64_t R = refLength;
  const int64_t Q = readLength;
  const int64_t S = Q + 7;              // steps per strip
  const int64_t strips = (R + 7) / 8;
  const int64_t side = (S + 8) * 8;     // a strip's worth of side entries, plus the reads past its end
  StripMatrices m{nullptr, nullptr, S, params.gapOpen, params.gapExtend, options.gapBorders, 0, 0, 0};

  // Work area, 32-byte aligned: H and B per strip; row 0 as the last lane
  // of a strip above the first; vertical gap scores and lengths of the strip above and of this
  // one; the reversed read.
  int32_t* H = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(area) + 31) & ~uintptr_t(31));
  int32_t* B = H + strips * S * 8;
  int32_t* row0 = B + strips * S * 8;
  int32_t* downScores[2] = {row0 + side, row0 + 2 * side};
  int32_t* downLengths[2] = {row0 + 3 * side, row0 + 4 * side};
  uint8_t* reversed = reinterpret_cast<uint8_t*>(row0 + 5 * side);

  // Lane k of step s reads read[s - 1 - k] = reversedRead[Q - s + k]; the
  // eight bytes before and after the read are padding that only cells
  // outside the matrix see.
  uint8_t* rr = reversed + 8;
  std::memset(reversed, 0, size_t(Q) + 16);
  for (int64_t m = 0; m < Q; ++m) rr[m] = static_cast<uint8_t>(read[Q - 1 - m]);
  std::memset(row0, 0, sizeof(int32_t) * size_t(side));
  for (int64_t j = 1; j <= S + 1; ++j) row0[(j + 6) * 8 + 7] = m.border(j);
  for (int64_t x = 0; x < side; ++x) {
    downScores[0][x] = kUnreachableScore;
    downLengths[0][x] = 0;
  }
  // Lane 0 also reads the side entries past the last step (cells right of
  // the matrix); the area comes uninitialised.
  for (int64_t x = S * 8; x < side; ++x) {
    downScores[1][x] = kUnreachableScore;
    downLengths[1][x] = 0;
  }

  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i vOpen = _mm256_set1_epi32(params.gapOpen);
  const __m256i vExt = _mm256_set1_epi32(params.gapExtend);
  const __m256i vMatch = _mm256_set1_epi32(params.match);
  const __m256i vMismatch = _mm256_set1_epi32(params.mismatch);
  const __m256i unreachable = _mm256_set1_epi32(kUnreachableScore);
  const __m256i pastRead = _mm256_set1_epi32(int32_t(Q + 1));
  const __m256i floor = _mm256_set1_epi32(options.floor);
  const __m256i tieMarker = _mm256_set1_epi32(options.tieMarker);
  __m256i best = zero;

  for (int64_t r = 0; r < strips; ++r) {
    const int64_t i0 = r * 8 + 1;
    // The row above lane 0: the last lane of the strip above (or row 0),
    // which reached column j at step j + 7.
    const int32_t* above = r == 0 ? row0 : H + (r - 1) * S * 8;
    const int32_t* aboveDown = downScores[r & 1];
    const int32_t* aboveDownLength = downLengths[r & 1];
    int32_t* down = downScores[(r + 1) & 1];
    int32_t* downLength = downLengths[(r + 1) & 1];
    int32_t* hStrip = H + r * S * 8;
    int32_t* bStrip = B + r * S * 8;

    alignas(32) int32_t refChars[8];
    for (int k = 0; k < 8; ++k) refChars[k] = i0 + k <= R ? static_cast<uint8_t>(reference[i0 + k - 1]) : 0;
    const __m256i refv = loadv(refChars);
    const __m256i rowInside = _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(R - i0 + 1)), lanes);
    alignas(32) int32_t borders[8];
    for (int k = 0; k < 8; ++k) borders[k] = m.border(i0 + k);
    const __m256i columnZero = loadv(borders);  // column 0 of each lane's row

    // State after step 0: lane 0 on column 0, the others left of it.
    // h: this step's scores, the next step's left neighbours; upPrev: the
    // previous step's upper neighbours, the next step's diagonal ones.
    __m256i h = columnZero;
    __m256i upPrev = _mm256_set1_epi32(m.border(i0 - 1));
    __m256i dScore = zero, dLength = zero;
    __m256i rScore = unreachable, rLength = zero;
    __m256i column = _mm256_sub_epi32(one, lanes);  // column of each lane at step 1

    for (int64_t s = 1; s <= S; ++s) {
      const int64_t fromAbove = (s + 6) * 8 + 7;
      const __m256i up = shiftIn(h, above + fromAbove, rotate);
      const __m256i upDown = shiftIn(dScore, aboveDown + fromAbove, rotate);
      const __m256i upDownLength = shiftIn(dLength, aboveDownLength + fromAbove, rotate);

      int64_t readBytes;
      std::memcpy(&readBytes, rr + (Q - s), sizeof readBytes);
      const __m256i qc = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(readBytes));
      const __m256i diag =
          _mm256_add_epi32(upPrev, _mm256_blendv_epi8(vMismatch, vMatch, _mm256_cmpeq_epi32(qc, refv)));

      // Vertical gap: open from the cell above or extend its gap; equal
      // scores extend.
      const __m256i extendDown = _mm256_add_epi32(upDown, vExt);
      const __m256i openDown = _mm256_add_epi32(up, vOpen);
      const __m256i opensDown = _mm256_cmpgt_epi32(openDown, extendDown);
      dScore = _mm256_blendv_epi8(extendDown, openDown, opensDown);
      dLength = _mm256_blendv_epi8(_mm256_add_epi32(upDownLength, one), one, opensDown);

      // Horizontal gap, the same from the cell on the left.
      const __m256i extendRight = _mm256_add_epi32(rScore, vExt);
      const __m256i openRight = _mm256_add_epi32(h, vOpen);
      const __m256i opensRight = _mm256_cmpgt_epi32(openRight, extendRight);
      rScore = _mm256_blendv_epi8(extendRight, openRight, opensRight);
      rLength = _mm256_blendv_epi8(_mm256_add_epi32(rLength, one), one, opensRight);

      // The vertical gap only when strictly above the horizontal one; the
      // diagonal unless strictly below the gap chosen. Marked moves: a
      // diagonal equal to the gap, and every horizontal gap.
      const __m256i downWins = _mm256_cmpgt_epi32(dScore, rScore);
      const __m256i gap = _mm256_blendv_epi8(rScore, dScore, downWins);
      const __m256i gapMove =
          _mm256_blendv_epi8(_mm256_sub_epi32(zero, _mm256_add_epi32(rLength, tieMarker)), dLength, downWins);
      const __m256i gapWins = _mm256_cmpgt_epi32(gap, diag);
      const __m256i diagMove = _mm256_and_si256(_mm256_cmpeq_epi32(gap, diag), tieMarker);
      const __m256i move = _mm256_blendv_epi8(diagMove, gapMove, gapWins);
      __m256i score = _mm256_max_epi32(_mm256_blendv_epi8(diag, gap, gapWins), floor);

      // Lanes outside the matrix take their row's column-0 border (0 past
      // the read and below the reference): left of column 1 that is the
      // border the row's first cell reads, and the end-cell search sees
      // no stray value. A lane reaching column 1 starts its row's
      // horizontal gap afresh (the gap then opens, length 1).
      const __m256i inside = _mm256_and_si256(
          _mm256_and_si256(_mm256_cmpgt_epi32(column, zero), _mm256_cmpgt_epi32(pastRead, column)), rowInside);
      const __m256i beforeRow = _mm256_cmpgt_epi32(one, column);
      score = _mm256_blendv_epi8(_mm256_and_si256(columnZero, beforeRow), score, inside);
      rScore = _mm256_blendv_epi8(rScore, unreachable, beforeRow);

      storev(hStrip + (s - 1) * 8, score);
      storev(bStrip + (s - 1) * 8, move);
      storev(down + (s - 1) * 8, dScore);
      storev(downLength + (s - 1) * 8, dLength);
      if (options.findLocalEnd) best = _mm256_max_epi32(best, score);
      upPrev = up;
      h = score;
      column = _mm256_add_epi32(column, one);
    }
  }

  m.scores = H;
  m.moves = B;
  if (!options.findLocalEnd) return m;
  alignas(32) int32_t lanesBest[8];
  storev(lanesBest, best);
  for (int32_t v : lanesBest) m.bestScore = v > m.bestScore ? v : m.bestScore;
  if (m.bestScore == 0) return m;  // every cell 0: the scan's first cell, (0, 0)

  // End cell among the cells holding the best score (none outside the
  // matrix: those hold 0).
  const __m256i target = _mm256_set1_epi32(m.bestScore);
  int64_t bestDistance = -1;
  for (int64_t r = 0; r < strips; ++r) {
    const int32_t* hStrip = H + r * S * 8;
    for (int64_t s = 1; s <= S; ++s) {
      int bits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(loadv(hStrip + (s - 1) * 8), target)));
      while (bits != 0) {
        const int k = __builtin_ctz(bits);
        bits &= bits - 1;
        const int64_t i = r * 8 + 1 + k, j = s - k;
        const int64_t distance = i > j ? i - j : j - i;
        if (bestDistance < 0 || distance < bestDistance ||
            (distance == bestDistance && (i < m.bestRow || (i == m.bestRow && j < m.bestColumn)))) {
          bestDistance = distance;
          m.bestRow = i;
          m.bestColumn = j;
        }
      }
    }
  }
  return m;
}

}  // namespace stripfill
}  // namespace SMITHWATERMAN
