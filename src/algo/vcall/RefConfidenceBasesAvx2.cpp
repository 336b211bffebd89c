// What the bases of a read's gapless run add to the diploid reference
// confidence, four positions per step (AVX2). The three cells of four
// positions are twelve consecutive doubles: three registers, each assembled
// from the positions' entries by loads and blends alone (an entry and its
// neighbours are contiguous), so no step waits on the shuffle port. Each
// cell still gets one addition per base, in the order of the bases. A base
// of quality 6 or less adds its zero entry: a cell starts at +0 and only
// ever adds values of at most 0, so it never holds -0, and adding +0 leaves
// it as it was.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "algo/vcall/RefConfidence.h"

namespace refconf {

namespace {

constexpr int kMinQuality = 6;  // bases at or below add nothing and count in no depth

inline __m128i fourBytes(const void* p) {
  int32_t w;
  std::memcpy(&w, p, sizeof w);
  return _mm_cvtsi32_si128(w);
}

// One position alone: the runs' ends and the positions left after the
// steps of four.
[[gnu::always_inline]] inline void addOne(const DiploidRun& run, int32_t j, bool compared, const double* entries,
                                          double* cells, int32_t* depth) {
  const int32_t off = run.offset + j;
  const int q = run.quals[off];
  const bool disagrees = !compared || run.bases[off] != run.ref[j];
  const double* e = entries + 8 * q + (disagrees ? 4 : 0);
  double* c = cells + 3 * static_cast<size_t>(j);
  _mm_storeu_pd(c, _mm_add_pd(_mm_loadu_pd(c), _mm_load_pd(e)));
  c[2] += e[2];
  depth[j] += q > kMinQuality;
}

// Positions [from, to) of the run; compared says whether their bases meet
// the reference or all count as disagreeing.
// The entries of four positions (offsets in doubles in the lanes of at)
// added to their twelve cells.
[[gnu::always_inline]] inline void addFourEntries(const double* entries, __m128i at, double* c) {
  const double* e0 = entries + static_cast<uint32_t>(_mm_cvtsi128_si32(at));
  const double* e1 = entries + static_cast<uint32_t>(_mm_extract_epi32(at, 1));
  const double* e2 = entries + static_cast<uint32_t>(_mm_extract_epi32(at, 2));
  const double* e3 = entries + static_cast<uint32_t>(_mm_extract_epi32(at, 3));
  const __m256d v0 = _mm256_blend_pd(_mm256_load_pd(e0), _mm256_broadcast_sd(e1), 0x8);
  const __m256d v1 = _mm256_blend_pd(_mm256_loadu_pd(e1 + 1), _mm256_loadu_pd(e2 - 2), 0xc);
  const __m256d v2 = _mm256_blend_pd(_mm256_broadcast_sd(e2 + 2), _mm256_loadu_pd(e3 - 1), 0xe);
  _mm256_storeu_pd(c, _mm256_add_pd(_mm256_loadu_pd(c), v0));
  _mm256_storeu_pd(c + 4, _mm256_add_pd(_mm256_loadu_pd(c + 4), v1));
  _mm256_storeu_pd(c + 8, _mm256_add_pd(_mm256_loadu_pd(c + 8), v2));
}

// Positions [from, to) of the run; compared says whether their bases meet
// the reference or all count as disagreeing. Eight positions per step share
// the work on their indices and depths, then at most one step of four.
template <bool compared>
[[gnu::always_inline]] inline void addSegment(const DiploidRun& run, int32_t from, int32_t to,
                                              const double* entries, double* cells, int32_t* depth) {
  int32_t j = from;
  if (to - from >= 4) {
    // Locals, as the stores to the cells could otherwise reach the run.
    const uint8_t* quals = run.quals + (run.offset + from);
    const char* bases = run.bases + (run.offset + from);
    const char* ref = run.ref + from;
    double* c = cells + 3 * static_cast<size_t>(from);
    int32_t* d = depth + from;
    // Entry 2q + 1 for a disagreeing base, 4 doubles an entry; a counted
    // base compares as -1 against the quality bound.
    const __m128i disagrees = compared ? _mm_set1_epi8(4) : _mm_set1_epi32(4);
    for (; j + 8 <= to; j += 8, quals += 8, bases += 8, ref += 8, c += 24, d += 8) {
      const __m256i q = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(quals)));
      __m256i at = _mm256_slli_epi32(q, 3);
      if constexpr (compared) {
        const __m128i same = _mm_cmpeq_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bases)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref)));
        at = _mm256_add_epi32(at, _mm256_cvtepu8_epi32(_mm_andnot_si128(same, disagrees)));
      } else {
        at = _mm256_add_epi32(at, _mm256_set1_epi32(4));
      }
      addFourEntries(entries, _mm256_castsi256_si128(at), c);
      addFourEntries(entries, _mm256_extracti128_si256(at, 1), c + 12);
      __m256i* dv = reinterpret_cast<__m256i*>(d);
      _mm256_storeu_si256(dv, _mm256_sub_epi32(_mm256_loadu_si256(dv),
                                               _mm256_cmpgt_epi32(q, _mm256_set1_epi32(kMinQuality))));
    }
    if (j + 4 <= to) {
      const __m128i q = _mm_cvtepu8_epi32(fourBytes(quals));
      __m128i at = _mm_slli_epi32(q, 3);
      if constexpr (compared) {
        const __m128i same = _mm_cmpeq_epi8(fourBytes(bases), fourBytes(ref));
        at = _mm_add_epi32(at, _mm_cvtepu8_epi32(_mm_andnot_si128(same, disagrees)));
      } else {
        at = _mm_add_epi32(at, disagrees);
      }
      addFourEntries(entries, at, c);
      __m128i* dv = reinterpret_cast<__m128i*>(d);
      _mm_storeu_si128(dv, _mm_sub_epi32(_mm_loadu_si128(dv), _mm_cmpgt_epi32(q, _mm_set1_epi32(kMinQuality))));
      j += 4;
    }
  }
  for (; j < to; ++j) addOne(run, j, compared, entries, cells, depth);
}

}  // namespace

void addDiploidBasesAvx2(const DiploidRun& run, const double* entries, double* cells, int32_t* depth) {
  if (run.end <= run.begin) return;
  const int32_t matchBegin = std::clamp(run.matchBegin, run.begin, run.end);
  const int32_t matchEnd = std::clamp(run.matchEnd, matchBegin, run.end);
  // Before matchBegin: in the engine's runs, at most the base after an indel.
  for (int32_t j = run.begin; j < matchBegin; ++j) addOne(run, j, false, entries, cells, depth);
  addSegment<true>(run, matchBegin, matchEnd, entries, cells, depth);
  addSegment<false>(run, matchEnd, run.end, entries, cells, depth);
}

}  // namespace refconf
