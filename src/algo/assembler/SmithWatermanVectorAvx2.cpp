// The vector fill's row loop built for AVX2: eight lanes per group, so the
// horizontal-gap scan takes three steps instead of two and half as many
// groups per row.

#include <immintrin.h>

#include "algo/assembler/SmithWatermanVector.h"
#include "algo/assembler/SmithWatermanVectorRows.h"

namespace SMITHWATERMAN {
namespace vectorfill {
namespace {

// Lane k takes lane k - n of v; lanes below n take `fill`.
template <int n>
inline __m256i shiftUp(__m256i v, __m256i fill) {
  static_assert(n == 1 || n == 2 || n == 4, "lane shifts of 1, 2 or 4");
  const __m256i order = _mm256_setr_epi32((0 - n) & 7, (1 - n) & 7, (2 - n) & 7, (3 - n) & 7, (4 - n) & 7,
                                          (5 - n) & 7, (6 - n) & 7, (7 - n) & 7);
  return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v, order), fill, (1 << n) - 1);
}

}  // namespace

void fillRowsAvx2(int32_t* H, int32_t* E, int32_t* F, const int32_t* profile, const uint8_t* profileRow,
                  const char* reference, int64_t R, int64_t W, int32_t open, int32_t ext) {
  // As the four-lane loop: diagonal and vertical terms eight lanes at a
  // time, then the horizontal gap as a prefix maximum over the lanes when
  // opening costs at least as much as extending, else a scalar chain.
  const __m256i vOpen = _mm256_set1_epi32(open);
  const __m256i vExt = _mm256_set1_epi32(ext);
  const __m256i vExt2 = _mm256_set1_epi32(2 * ext);
  const __m256i vExt4 = _mm256_set1_epi32(4 * ext);
  const __m256i unreachable = _mm256_set1_epi32(kUnreachableScore);
  const __m256i extSteps = _mm256_setr_epi32(0, ext, 2 * ext, 3 * ext, 4 * ext, 5 * ext, 6 * ext, 7 * ext);
  const bool scanGaps = open <= ext;
  for (int64_t i = 1; i <= R; ++i) {
    const auto [p, hPrev, ePrev, hCur, eCur, fCur] = fillRow(H, E, F, profile, profileRow, reference, i, W);
    const int32_t carry0 = hCur[0];
    __m256i carry = _mm256_set1_epi32(carry0);
    int32_t f = kUnreachableScore;
    for (int64_t c = 0; c < W; c += 8) {
      const __m256i hp = _mm256_load_si256(reinterpret_cast<const __m256i*>(hPrev + c));
      const __m256i d = _mm256_add_epi32(hp, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c)));
      const __m256i e = _mm256_max_epi32(
          _mm256_add_epi32(hp, vOpen),
          _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(ePrev + c)), vExt));
      _mm256_store_si256(reinterpret_cast<__m256i*>(eCur + c), e);
      const __m256i diag = shiftUp<1>(d, carry);
      carry = _mm256_permutevar8x32_epi32(d, _mm256_set1_epi32(7));
      __m256i h = _mm256_max_epi32(diag, e);
      // Column 0 keeps its border: with gaps that open more cheaply than
      // they extend, its vertical term could otherwise rise above it.
      if (c == 0) h = _mm256_blend_epi32(h, _mm256_set1_epi32(carry0), 1);
      if (scanGaps) {
        // Within the group, without the incoming gap: a[k] = the gap opened
        // after lane k-1; loc[k] = max over j <= k of a[j] + (k-j) * ext.
        const __m256i opened = _mm256_add_epi32(h, vOpen);
        const __m256i a = shiftUp<1>(opened, unreachable);
        const __m256i x = _mm256_max_epi32(a, _mm256_add_epi32(shiftUp<1>(a, unreachable), vExt));
        const __m256i y = _mm256_max_epi32(x, _mm256_add_epi32(shiftUp<2>(x, unreachable), vExt2));
        const __m256i loc = _mm256_max_epi32(y, _mm256_add_epi32(shiftUp<4>(y, unreachable), vExt4));
        // The incoming gap f extends across the lanes; only the scalar
        // carry f depends on the previous group.
        const __m256i fv = _mm256_max_epi32(loc, _mm256_add_epi32(_mm256_set1_epi32(f), extSteps));
        h = _mm256_max_epi32(h, fv);
        _mm256_store_si256(reinterpret_cast<__m256i*>(fCur + c), fv);
        _mm256_store_si256(reinterpret_cast<__m256i*>(hCur + c), h);
        const int32_t local = _mm256_extract_epi32(_mm256_max_epi32(opened, _mm256_add_epi32(loc, vExt)), 7);
        const int32_t through = f + 8 * ext;
        f = local > through ? local : through;
      } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(hCur + c), h);
        f = chainGaps(hCur, fCur, c, 8, f, open, ext);
      }
    }
  }
}

}  // namespace vectorfill
}  // namespace SMITHWATERMAN
