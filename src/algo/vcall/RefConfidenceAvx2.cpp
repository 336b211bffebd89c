// The indel-informative pass with sixteen 16-bit lanes per side (AVX2): the
// read shifts 0 .. 15 in one register, the reference shifts 1 .. 16 in the
// other; lanes past 10 are computed and ignored. The caller only comes here
// when every lane's sum fits in 15 bits, so the sums equal the 32-bit ones.

#include <immintrin.h>

#include "algo/vcall/RefConfidence.h"

namespace refconf {

void indelInformativeAvx2(const uint8_t* r, const uint8_t* q, const uint8_t* f, const uint8_t* v, int32_t e,
                          int32_t n, int32_t* out) {
  __m256i readAcc = _mm256_setzero_si256(), refAcc = _mm256_setzero_si256();
  const auto at = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const auto step = [&](int32_t i) {
    const __m128i readSame = _mm_cmpeq_epi8(at(r + i), _mm_set1_epi8(static_cast<char>(f[i])));
    readAcc = _mm256_add_epi16(readAcc, _mm256_cvtepu8_epi16(_mm_andnot_si128(readSame, at(q + i))));
    const __m128i refSame = _mm_cmpeq_epi8(at(f + i + 1), _mm_set1_epi8(static_cast<char>(r[i])));
    const __m128i refAdd =
        _mm_and_si128(_mm_andnot_si128(refSame, at(v + i + 1)), _mm_set1_epi8(static_cast<char>(q[i])));
    refAcc = _mm256_add_epi16(refAcc, _mm256_cvtepu8_epi16(refAdd));
  };
  int32_t i = e - 1;
  for (; i >= n; --i) step(i);
  // Two mask bits per 16-bit lane: read lanes 1 .. 10, reference lanes 0 .. 9.
  constexpr uint32_t kReadLanes = 0x3ffffc, kRefLanes = 0xfffff;
  for (; i >= 0; --i) {
    step(i);
    const __m256i u = _mm256_broadcastw_epi16(_mm256_castsi256_si128(readAcc));
    const uint32_t readMask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(readAcc, u)));
    const uint32_t refMask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(refAcc, u)));
    const bool informative = (readMask & kReadLanes) == kReadLanes && (refMask & kRefLanes) == kRefLanes;
    out[i] = informative ? (_mm_cvtsi128_si32(_mm256_castsi256_si128(readAcc)) & 0xffff) : -1;
  }
}

}  // namespace refconf
