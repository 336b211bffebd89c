// SSE4.1 row passes of the pair-HMM: 4 single- or 2 double-precision lanes.
// Built with -msse4.1 -ffp-contract=off; everything but the entry point has
// internal linkage.

#include "algo/pairhmm/PairHMMKernels.h"

#include <smmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

#include "algo/pairhmm/PairHMMRows.inc"

// Two rows in flight, the second two blocks behind (measured best here).
constexpr int32_t kGroup = 2;
constexpr int32_t kSkew = 2;

// Byte test of the emission choice: a byte is all ones where the loaded base
// equals the row's fixed base, or either of them is 'N' (only upper case).
struct ByteTest {
  __m128i fixed;
  // All ones when the row's own base is 'N', so OR-ing it in makes every loaded base match without
  // a branch per byte.
  __m128i fixedIsN;
};

inline ByteTest makeByteTest(char c) { return {_mm_set1_epi8(c), _mm_set1_epi8(c == 'N' ? -1 : 0)}; }

// With fixed 'A' and loaded bases A, C, N, T the flags are FF, 00, FF, 00; with fixed 'N' all are
// FF.
inline __m128i byteMatch(const ByteTest& t, __m128i v) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, t.fixed), _mm_cmpeq_epi8(v, _mm_set1_epi8('N'))), t.fixedIsN);
}

// Reads exactly four bytes, at any alignment; the twelve bytes above them are zero.
inline __m128i load4(const char* p) {
  int32_t w;
  std::memcpy(&w, p, 4);
  return _mm_cvtsi32_si128(w);
}

inline __m128i load2(const char* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return _mm_cvtsi32_si128(w);
}

// Lane operations handed to the row pass templates as a type. SseDouble offers the same member
// names, so one template body serves both precisions.
struct SseFloat {
  using T = float;
  using vec = __m128;
  using ByteTest = ::ByteTest;
  static constexpr int32_t kLanes = 4;
  static vec load(const T* p) { return _mm_loadu_ps(p); }
  static void store(T* p, vec v) { _mm_storeu_ps(p, v); }
  static vec gather(const T* x) { return _mm_setr_ps(x[0], x[1], x[2], x[3]); }
  static vec set1(T v) { return _mm_set1_ps(v); }
  static vec add(vec a, vec b) { return _mm_add_ps(a, b); }
  static vec mul(vec a, vec b) { return _mm_mul_ps(a, b); }
  // blendv takes its second operand where a lane's sign bit is set, hence b before a.
  static vec select(vec mask, vec a, vec b) { return _mm_blendv_ps(b, a, mask); }
  static ByteTest byteTest(char c) { return makeByteTest(c); }
  // Sign extension turns a flag byte FF into 32 set bits and 00 into none, which gives select a
  // full lane mask; lane n tests p[n].
  static vec matchAsc(const ByteTest& t, const char* p) {
    return _mm_castsi128_ps(_mm_cvtepi8_epi32(byteMatch(t, load4(p))));
  }
  // p is the lowest address of the block, not its first base in row order: bases A, C, G, T at p
  // land in lanes as T, G, C, A.
  static vec matchDesc(const ByteTest& t, const char* p) {
    // An index of -1 has its high bit set, which makes the shuffle write zero there.
    const __m128i reversed = _mm_shuffle_epi8(load4(p), _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                      -1, -1, -1, -1));
    return _mm_castsi128_ps(_mm_cvtepi8_epi32(byteMatch(t, reversed)));
  }
};

struct SseDouble {
  using T = double;
  using vec = __m128d;
  using ByteTest = ::ByteTest;
  static constexpr int32_t kLanes = 2;
  static vec load(const T* p) { return _mm_loadu_pd(p); }
  static void store(T* p, vec v) { _mm_storeu_pd(p, v); }
  static vec gather(const T* x) { return _mm_setr_pd(x[0], x[1]); }
  static vec set1(T v) { return _mm_set1_pd(v); }
  static vec add(vec a, vec b) { return _mm_add_pd(a, b); }
  static vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
  static vec select(vec mask, vec a, vec b) { return _mm_blendv_pd(b, a, mask); }
  static ByteTest byteTest(char c) { return makeByteTest(c); }
  // Two flags widen to 64 bits each, so only two bases are read.
  static vec matchAsc(const ByteTest& t, const char* p) {
    return _mm_castsi128_pd(_mm_cvtepi8_epi64(byteMatch(t, load2(p))));
  }
  static vec matchDesc(const ByteTest& t, const char* p) {
    const __m128i reversed = _mm_shuffle_epi8(load2(p), _mm_setr_epi8(1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                      -1, -1, -1, -1));
    return _mm_castsi128_pd(_mm_cvtepi8_epi64(byteMatch(t, reversed)));
  }
};

}  // namespace

// The initialisers fill the fields by position: rhForward, rhBackward, hrForward, hrBackward. All
// four share one function type, so a swapped pair would still compile.
PairHMMKernelSet pairHMMKernelsSse41() {
  PairHMMKernelSet set;
  set.f = {&rhForwardVec<SseFloat, kGroup, kSkew>, &rhBackwardVec<SseFloat, kGroup, kSkew>,
           &hrForwardVec<SseFloat, kGroup, kSkew>, &hrBackwardVec<SseFloat, kGroup, kSkew>};
  set.d = {&rhForwardVec<SseDouble, kGroup, kSkew>, &rhBackwardVec<SseDouble, kGroup, kSkew>,
           &hrForwardVec<SseDouble, kGroup, kSkew>, &hrBackwardVec<SseDouble, kGroup, kSkew>};
  return set;
}
