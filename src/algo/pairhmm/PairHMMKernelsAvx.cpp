// AVX row passes of the pair-HMM: 8 single- or 4 double-precision lanes of
// 256-bit arithmetic; the byte test runs on 128-bit vectors and is widened.
// Built with -mavx -ffp-contract=off (no AVX2, no FMA); everything but the
// entry point has internal linkage.

#include "algo/pairhmm/PairHMMKernels.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

#include "algo/pairhmm/PairHMMRows.inc"

// Rows in flight: two haplotype-major rows one block apart; read-major rows
// one at a time (their next row loads what the sequential step has just
// stored, and with 256-bit loads that costs more than the overlap gains).
constexpr int32_t kGroupHR = 2;
constexpr int32_t kGroupRH = 1;

struct ByteTest {
  __m128i fixed;
  __m128i fixedIsN;
};

inline ByteTest makeByteTest(char c) { return {_mm_set1_epi8(c), _mm_set1_epi8(c == 'N' ? -1 : 0)}; }

inline __m128i byteMatch(const ByteTest& t, __m128i v) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, t.fixed), _mm_cmpeq_epi8(v, _mm_set1_epi8('N'))), t.fixedIsN);
}

inline __m128i load4(const char* p) {
  int32_t w;
  std::memcpy(&w, p, 4);
  return _mm_cvtsi32_si128(w);
}

inline __m128i load8(const char* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Byte flags 0 ... 7 to eight 32-bit lane masks.
inline __m256 spread8(__m128i flags) {
  const __m128 lo = _mm_castsi128_ps(_mm_cvtepi8_epi32(flags));
  const __m128 hi = _mm_castsi128_ps(_mm_cvtepi8_epi32(_mm_srli_si128(flags, 4)));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// Byte flags 0 ... 3 to four 64-bit lane masks.
inline __m256d spread4(__m128i flags) {
  const __m128d lo = _mm_castsi128_pd(_mm_cvtepi8_epi64(flags));
  const __m128d hi = _mm_castsi128_pd(_mm_cvtepi8_epi64(_mm_srli_si128(flags, 2)));
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
}

struct AvxFloat {
  using T = float;
  using vec = __m256;
  using ByteTest = ::ByteTest;
  static constexpr int32_t kLanes = 8;
  static vec load(const T* p) { return _mm256_loadu_ps(p); }
  static void store(T* p, vec v) { _mm256_storeu_ps(p, v); }
  static vec gather(const T* x) { return _mm256_setr_ps(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]); }
  static vec set1(T v) { return _mm256_set1_ps(v); }
  static vec add(vec a, vec b) { return _mm256_add_ps(a, b); }
  static vec mul(vec a, vec b) { return _mm256_mul_ps(a, b); }
  static vec select(vec mask, vec a, vec b) { return _mm256_blendv_ps(b, a, mask); }
  static ByteTest byteTest(char c) { return makeByteTest(c); }
  static vec matchAsc(const ByteTest& t, const char* p) { return spread8(byteMatch(t, load8(p))); }
  static vec matchDesc(const ByteTest& t, const char* p) {
    const __m128i reversed = _mm_shuffle_epi8(load8(p), _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1,
                                                                      -1, -1, -1));
    return spread8(byteMatch(t, reversed));
  }
};

struct AvxDouble {
  using T = double;
  using vec = __m256d;
  using ByteTest = ::ByteTest;
  static constexpr int32_t kLanes = 4;
  static vec load(const T* p) { return _mm256_loadu_pd(p); }
  static void store(T* p, vec v) { _mm256_storeu_pd(p, v); }
  static vec gather(const T* x) { return _mm256_setr_pd(x[0], x[1], x[2], x[3]); }
  static vec set1(T v) { return _mm256_set1_pd(v); }
  static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
  static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
  static vec select(vec mask, vec a, vec b) { return _mm256_blendv_pd(b, a, mask); }
  static ByteTest byteTest(char c) { return makeByteTest(c); }
  static vec matchAsc(const ByteTest& t, const char* p) { return spread4(byteMatch(t, load4(p))); }
  static vec matchDesc(const ByteTest& t, const char* p) {
    const __m128i reversed = _mm_shuffle_epi8(load4(p), _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                      -1, -1, -1, -1));
    return spread4(byteMatch(t, reversed));
  }
};

// ---- Many reads at once: lane q is read q, against one haplotype. -----------
//
// Each lane runs the scalar haplotype-major recurrences of its own read with
// the scalar grouping of operands, so its cells equal the single-read
// engines' bit for bit; no lane waits on a sequential step. Lanes past their
// read's end compute values nothing reads (their arrays are zero).

// a where mask (all bits set or clear per lane), else b.
inline __m256 laneSelect(__m256 mask, __m256 a, __m256 b) {
  return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
}

inline __m256 laneValue(const PairHMMLanePass& p, const float* arrays, PairHMMLaneValue v, std::size_t at) {
  return _mm256_loadu_ps(arrays + v * p.arrayStride + at);
}

void laneForward(const PairHMMLanePass& p) {
  constexpr int32_t L = kPairHMMLanes;
  const float* a = p.fwd;
  for (int32_t j = p.P + 1; j <= p.k; ++j) {
    const float* pM = p.fM + (j - 1) * p.stride;
    const float* pY = p.fY + (j - 1) * p.stride;
    float* cM = p.fM + j * p.stride;
    float* cY = p.fY + j * p.stride;
    const ByteTest test = makeByteTest(p.hap[j - 1]);
    // Column 0 (no read base consumed) is written with its row, so that the
    // matrices' memory is touched only as far as rows are computed.
    _mm256_storeu_ps(cM, _mm256_setzero_ps());
    _mm256_storeu_ps(cY, _mm256_set1_ps(p.w));
    __m256 x = _mm256_setzero_ps();
    __m256 xEnd = _mm256_setzero_ps();
    for (int32_t i = 1; i <= p.Rmax; ++i) {
      const std::size_t o = static_cast<std::size_t>(i - 1) * L;
      const __m256 e = laneSelect(spread8(byteMatch(test, load8(p.bases + o))), laneValue(p, a, kLaneEm, o),
                                  laneValue(p, a, kLaneMis, o));
      const __m256 xPrev = x;
      const __m256 mPrev = _mm256_loadu_ps(pM + o);
      const __m256 yPrev = _mm256_loadu_ps(pY + o);
      x = _mm256_add_ps(_mm256_mul_ps(xPrev, laneValue(p, a, kLaneII, o)),
                        _mm256_mul_ps(mPrev, laneValue(p, a, kLaneMI, o)));
      _mm256_storeu_ps(cM + o + L,
                       _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(xPrev, yPrev), laneValue(p, a, kLaneGM, o)),
                                                   _mm256_mul_ps(mPrev, laneValue(p, a, kLaneMM, o))),
                                     e));
      _mm256_storeu_ps(cY + o + L, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(pY + o + L), laneValue(p, a, kLaneDD, o)),
                                                 _mm256_mul_ps(_mm256_loadu_ps(pM + o + L), laneValue(p, a, kLaneMD, o))));
      xEnd = laneSelect(_mm256_loadu_ps(p.endMask + o + L), x, xEnd);
    }
    _mm256_storeu_ps(p.fX + static_cast<std::size_t>(j - 1) * L, xEnd);
  }
}

void laneBackward(const PairHMMLanePass& p) {
  constexpr int32_t L = kPairHMMLanes;
  const float* a = p.bwd;
  if (p.S == 0) {
    // The row past the haplotype's end: the rest of the read is inserted.
    __m256 x = _mm256_set1_ps(p.w);
    _mm256_storeu_ps(p.bM, x);
    _mm256_storeu_ps(p.bY, _mm256_setzero_ps());
    for (int32_t u = 1; u <= p.Rmax; ++u) {
      const std::size_t o = static_cast<std::size_t>(u) * L;
      _mm256_storeu_ps(p.bM + o, _mm256_mul_ps(x, laneValue(p, a, kLaneMI, o)));
      x = _mm256_mul_ps(x, laneValue(p, a, kLaneII, o));
      _mm256_storeu_ps(p.bY + o, _mm256_setzero_ps());
    }
  }
  for (int32_t C = p.S + 1; C <= p.m; ++C) {
    const float* nM = p.bM - (C - 1) * p.stride;
    const float* nY = p.bY - (C - 1) * p.stride;
    float* cM = p.bM - C * p.stride;
    float* cY = p.bY - C * p.stride;
    const ByteTest test = makeByteTest(p.hap[p.H - C]);
    __m256 x = _mm256_set1_ps(p.w);
    _mm256_storeu_ps(cM, x);
    _mm256_storeu_ps(cY, _mm256_setzero_ps());
    for (int32_t u = 1; u <= p.Rmax; ++u) {
      const std::size_t o = static_cast<std::size_t>(u) * L;
      const __m256 e = laneSelect(spread8(byteMatch(test, load8(p.basesR + o))), laneValue(p, a, kLaneEm, o),
                                  laneValue(p, a, kLaneMis, o));
      const __m256 bme = _mm256_mul_ps(_mm256_loadu_ps(nM + o - L), e);
      const __m256 t = _mm256_add_ps(_mm256_mul_ps(bme, laneValue(p, a, kLaneMM, o)),
                                     _mm256_mul_ps(x, laneValue(p, a, kLaneMI, o)));
      const __m256 g = _mm256_mul_ps(bme, laneValue(p, a, kLaneGM, o));
      const __m256 ny = _mm256_loadu_ps(nY + o);
      // The read's first base has no transition into it.
      const __m256 first = _mm256_loadu_ps(p.firstMask + o);
      _mm256_storeu_ps(cM + o, laneSelect(first, t, _mm256_add_ps(t, _mm256_mul_ps(ny, laneValue(p, a, kLaneMD, o)))));
      _mm256_storeu_ps(cY + o, laneSelect(first, g, _mm256_add_ps(g, _mm256_mul_ps(ny, laneValue(p, a, kLaneDD, o)))));
      x = _mm256_add_ps(g, _mm256_mul_ps(x, laneValue(p, a, kLaneII, o)));
    }
  }
}

}  // namespace

PairHMMLaneKernels pairHMMLaneKernelsAvx() { return {&laneForward, &laneBackward}; }

PairHMMKernelSet pairHMMKernelsAvx() {
  PairHMMKernelSet set;
  set.f = {&rhForwardVec<AvxFloat, kGroupRH, 1>, &rhBackwardVec<AvxFloat, kGroupRH, 1>,
           &hrForwardVec<AvxFloat, kGroupHR, 1>, &hrBackwardVec<AvxFloat, kGroupHR, 1>};
  set.d = {&rhForwardVec<AvxDouble, kGroupRH, 1>, &rhBackwardVec<AvxDouble, kGroupRH, 1>,
           &hrForwardVec<AvxDouble, kGroupHR, 1>, &hrBackwardVec<AvxDouble, kGroupHR, 1>};
  return set;
}
