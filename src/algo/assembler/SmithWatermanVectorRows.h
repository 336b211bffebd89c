#ifndef DRIVER_ALGO_ASSEMBLER_SMITHWATERMANVECTORROWS_H
#define DRIVER_ALGO_ASSEMBLER_SMITHWATERMANVECTORROWS_H

// The row loop of the vector fill, included by its SSE2 and SSE4.1 kernel
// files (and its row helpers by the AVX2 one) only; everything stays in an
// anonymous namespace so that no copy built for one instruction set leaks
// into another.

#include <emmintrin.h>

#include <cstdint>

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {
namespace vectorfill {
namespace {

// Row i's pointers into the matrices and its profile row.
struct FillRow {
  const int32_t* profile;
  const int32_t* hPrev;
  const int32_t* ePrev;
  int32_t* hCur;
  int32_t* eCur;
  int32_t* fCur;
};

inline FillRow fillRow(int32_t* H, int32_t* E, int32_t* F, const int32_t* profile, const uint8_t* profileRow,
                       const char* reference, int64_t i, int64_t W) {
  return {profile + profileRow[static_cast<uint8_t>(reference[i - 1])] * W,
          H + (i - 1) * W,
          E + (i - 1) * W,
          H + i * W,
          E + i * W,
          F + i * W};
}

// The horizontal gaps of `lanes` cells from column c on, one after the
// other, for gaps that open more cheaply than they extend; f is the gap
// entering column c. Returns the gap leaving the last cell.
inline int32_t chainGaps(int32_t* hCur, int32_t* fCur, int64_t c, int lanes, int32_t f, int32_t open, int32_t ext) {
  for (int k = 0; k < lanes; ++k) {
    fCur[c + k] = f;
    int32_t hk = hCur[c + k];
    if (hk < f) hCur[c + k] = hk = f;
    const int32_t o = hk + open;
    const int32_t x = f + ext;
    f = o > x ? o : x;
  }
  return f;
}

// Fills rows 1..R of H, E and F (row width W) from row 0, the borders of
// column 0 and the profile rows (profileRow[c] = the row of reference
// character c). Max32 is the signed 32-bit lane maximum of the instruction
// set.
template <__m128i (*Max32)(__m128i, __m128i)>
void fillRows(int32_t* H, int32_t* E, int32_t* F, const int32_t* profile, const uint8_t* profileRow,
              const char* reference, int64_t R, int64_t W, int32_t open, int32_t ext) {
  // Rows: the diagonal and vertical terms four lanes at a time. The
  // horizontal gap needs its left neighbour: F[c] = max(H[c-1] + open,
  // F[c-1] + ext). When opening costs at least as much as extending, the
  // final H[c-1] = max(H'[c-1], F[c-1]) may be replaced by H'[c-1] (the
  // value before F), and F becomes a prefix maximum that a two-step scan
  // over the lanes computes exactly; otherwise the chain runs in scalar
  // code.
  const __m128i vOpen = _mm_set1_epi32(open);
  const __m128i vExt = _mm_set1_epi32(ext);
  const __m128i vExt2 = _mm_set1_epi32(2 * ext);
  const __m128i unreachLane0 = _mm_set_epi32(0, 0, 0, kUnreachableScore);
  const __m128i unreachLanes01 = _mm_set_epi32(0, 0, kUnreachableScore, kUnreachableScore);
  const __m128i extSteps = _mm_set_epi32(3 * ext, 2 * ext, ext, 0);
  const __m128i keepLanes123 = _mm_set_epi32(-1, -1, -1, 0);
  const bool scanGaps = open <= ext;
  for (int64_t i = 1; i <= R; ++i) {
    const auto [p, hPrev, ePrev, hCur, eCur, fCur] = fillRow(H, E, F, profile, profileRow, reference, i, W);
    int32_t carry = hCur[0];
    const int32_t carry0 = carry;
    int32_t f = kUnreachableScore;
    for (int64_t c = 0; c < W; c += 4) {
      __m128i hp = _mm_load_si128(reinterpret_cast<const __m128i*>(hPrev + c));
      __m128i d = _mm_add_epi32(hp, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c)));
      __m128i e = Max32(_mm_add_epi32(hp, vOpen),
                        _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(ePrev + c)), vExt));
      _mm_store_si128(reinterpret_cast<__m128i*>(eCur + c), e);
      __m128i diag = _mm_or_si128(_mm_slli_si128(d, 4), _mm_cvtsi32_si128(carry));
      carry = _mm_cvtsi128_si32(_mm_srli_si128(d, 12));
      __m128i h = Max32(diag, e);
      // Column 0 keeps its border: with gaps that open more cheaply than
      // they extend, its vertical term could otherwise rise above it.
      if (c == 0) h = _mm_or_si128(_mm_and_si128(h, keepLanes123), _mm_cvtsi32_si128(carry0));
      if (scanGaps) {
        // Within the group, without the incoming gap: a[k] = the gap opened
        // after lane k-1; loc[k] = max over j <= k of a[j] + (k-j) * ext.
        const __m128i opened = _mm_add_epi32(h, vOpen);
        __m128i a = _mm_or_si128(_mm_slli_si128(opened, 4), unreachLane0);
        __m128i x = Max32(a, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(a, 4), unreachLane0), vExt));
        __m128i loc = Max32(x, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(x, 8), unreachLanes01), vExt2));
        // The incoming gap f extends across the lanes; only the scalar
        // carry f depends on the previous group.
        __m128i fv = Max32(loc, _mm_add_epi32(_mm_set1_epi32(f), extSteps));
        h = Max32(h, fv);
        _mm_store_si128(reinterpret_cast<__m128i*>(fCur + c), fv);
        _mm_store_si128(reinterpret_cast<__m128i*>(hCur + c), h);
        const int32_t local = _mm_cvtsi128_si32(_mm_srli_si128(Max32(opened, _mm_add_epi32(loc, vExt)), 12));
        const int32_t through = f + 4 * ext;
        f = local > through ? local : through;
      } else {
        _mm_store_si128(reinterpret_cast<__m128i*>(hCur + c), h);
        f = chainGaps(hCur, fCur, c, 4, f, open, ext);
      }
    }
  }
}

}  // namespace
}  // namespace vectorfill
}  // namespace SMITHWATERMAN

#endif  // DRIVER_ALGO_ASSEMBLER_SMITHWATERMANVECTORROWS_H
