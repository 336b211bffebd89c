// The indel-informative pass with sixteen 16-bit lanes per side (AVX2): the
// read shifts 0 .. 15 in one register, the reference shifts 0 .. 15 in the
// other; lanes past 10 are computed and ignored. It only takes runs whose
// lane sums all fit in 15 bits, so the sums equal the 32-bit ones.
//
// The run is first copied into 16-bit lanes, and the bytes each step
// compares against all lanes into 32-bit words holding two copies. A step
// then only loads, compares and adds: widening bytes or broadcasting a
// byte would go through the one shuffle port on every step and held the
// pass at half this speed. A judged step stores its comparison bits; they
// are judged after the pass, eight positions at a time.
//
// The pass is given the run's whole unshifted sum as a bound: once every
// shifted sum is above it, the read is informative at that position and at
// every one before (sums only grow backwards, and no unshifted suffix sum
// exceeds the whole), so the pass stops there. A read with a few
// mismatches gets there within a few dozen positions of its end.

#include <immintrin.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "algo/vcall/RefConfidence.h"

namespace refconf {

namespace {

// Comparison bits of the judged lanes, two per 16-bit lane: shifts 1 .. 10.
constexpr int kShifts = 0x3ffffc;
// 16 bytes loaded from kLastBytes + k keep the last k bytes of a block.
alignas(16) constexpr uint8_t kLastBytes[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// One run in 16-bit lanes, padded so that 32-byte loads up to 16 positions
// past the compared length stay inside. Bases past the read's end meet
// quality 0 and add nothing; reference bases past its end are masked by
// valid (0xffff only before the end). Each base and quality of the first
// `length` positions is also held twice in a 32-bit word, for broadcasts.
struct WideRun {
  std::vector<uint16_t> bases, quals, ref, valid;
  std::vector<uint32_t> basePairs, qualPairs, refPairs;
  std::vector<uint32_t> flags;  // per judged position, the lanes' comparison bits

  // Returns the sum of the read qualities widened: every lane sums some of
  // them.
  uint64_t fill(const uint8_t* r, const uint8_t* q, int32_t readLength, const uint8_t* f, int32_t refLength,
                int32_t length) {
    const size_t size = static_cast<size_t>(length) + 32;
    if (bases.size() < size) {
      for (auto* v : {&bases, &quals, &ref, &valid}) v->resize(size);
      for (auto* v : {&basePairs, &qualPairs, &refPairs, &flags}) v->resize(size);
    }
    const size_t nr = std::min<size_t>(static_cast<size_t>(readLength), size);
    const size_t nf = std::min<size_t>(static_cast<size_t>(refLength), size);
    widen<false>(r, nr, bases.data(), basePairs.data());
    const uint64_t qualities = widen<true>(q, nr, quals.data(), qualPairs.data());
    widen<false>(f, nf, ref.data(), refPairs.data());
    std::fill(quals.begin() + static_cast<ptrdiff_t>(nr), quals.begin() + static_cast<ptrdiff_t>(size), 0);
    if (nf < size) {
      std::fill(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(nf), 0xffff);
      std::fill(valid.begin() + static_cast<ptrdiff_t>(nf), valid.begin() + static_cast<ptrdiff_t>(size), 0);
    }
    return qualities;
  }

  // to[i] = from[i] and pairs[i] = from[i] twice, for i < n; returns the
  // sum of from[i] if kSum (else 0).
  template <bool kSum>
  static uint64_t widen(const uint8_t* from, size_t n, uint16_t* to, uint32_t* pairs) {
    __m128i sums = _mm_setzero_si128();
    // The 16 bytes from i; when summing, the last `fresh` of them count.
    const auto block = [&](size_t i, size_t fresh) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      if constexpr (kSum) {
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastBytes + fresh));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(b, last), _mm_setzero_si128()));
      }
      const __m256i w = _mm256_cvtepu8_epi16(b);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), w);
      // Unpacking works within 128-bit halves: the four quarters go back in order.
      const __m256i lo = _mm256_unpacklo_epi16(w, w), hi = _mm256_unpackhi_epi16(w, w);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + i), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + i + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    };
    if (n < 16) {
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) {
        to[i] = from[i];
        pairs[i] = from[i] * 0x10001u;
        if constexpr (kSum) sum += from[i];
      }
      return sum;
    }
    size_t i = 0;
    for (; i + 16 <= n; i += 16) block(i, 16);
    // The last block overlaps the one before: it writes the same values.
    if (i < n) block(n - 16, n - i);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
};

}  // namespace

bool indelInformativeAvx2(const uint8_t* bases, const uint8_t* quals, int32_t readLength, const uint8_t* ref,
                          int32_t refLength, int32_t e, int32_t n, int32_t bound, int32_t* spread) {
  static thread_local WideRun run;
  // Every lane sums some of the widened qualities: below 2^15 the 16-bit
  // lanes hold the sums exactly.
  if (run.fill(bases, quals, readLength, ref, refLength, e) >= 32768) return false;
  const uint16_t* r = run.bases.data();
  const uint16_t* q = run.quals.data();
  const uint16_t* f = run.ref.data();
  const uint16_t* v = run.valid.data();
  const int32_t* rb = reinterpret_cast<const int32_t*>(run.basePairs.data());
  const int32_t* qb = reinterpret_cast<const int32_t*>(run.qualPairs.data());
  const int32_t* fb = reinterpret_cast<const int32_t*>(run.refPairs.data());
  uint32_t* flags = run.flags.data();

  // Lane s of readAcc sums the read shifted by s, lane s of refAcc the
  // reference shifted by s; lane 0 of both is the unshifted sum.
  __m256i readAcc = _mm256_setzero_si256(), refAcc = _mm256_setzero_si256();
  const __m256i above = _mm256_set1_epi16(static_cast<int16_t>(bound));
  const auto at = [](const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  // Positions [lo, hi) backwards. Near the reference's end a reference base
  // past it adds nothing (validated); from n down each position is judged.
  // Once every shifted sum is above the bound, so is it at every position
  // before: the pass stops there and returns the position, else lo - 1.
  const auto pass = [&](int32_t hi, int32_t lo, auto validated, auto judged) {
    // The sums in locals: held in registers across the loop.
    __m256i readSums = readAcc, refSums = refAcc;
    int32_t i = hi - 1;
#pragma GCC unroll 2
    for (; i >= lo; --i) {
      const __m256i readSame = _mm256_cmpeq_epi16(at(r + i), _mm256_set1_epi32(fb[i]));
      readSums = _mm256_add_epi16(readSums, _mm256_andnot_si256(readSame, at(q + i)));
      const __m256i refSame = _mm256_cmpeq_epi16(at(f + i), _mm256_set1_epi32(rb[i]));
      __m256i refAdd = _mm256_andnot_si256(refSame, _mm256_set1_epi32(qb[i]));
      if constexpr (decltype(validated)::value) refAdd = _mm256_and_si256(refAdd, at(v + i));
      refSums = _mm256_add_epi16(refSums, refAdd);
      const __m256i least = _mm256_min_epi16(readSums, refSums);
      if ((static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(least, above))) & kShifts) == kShifts) break;
      if constexpr (!decltype(judged)::value) continue;
      // Two mask bits per 16-bit lane where both sides' shift sums more than
      // the unshifted sum: judged after the pass.
      const __m256i u = _mm256_broadcastw_epi16(_mm256_castsi256_si128(readSums));
      flags[i] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(least, u)));
    }
    readAcc = readSums;
    refAcc = refSums;
    return i;
  };
  // Positions from refLength - 16 on may meet the reference's end.
  const int32_t checked = std::min(e, std::max(0, refLength - 16));
  const std::true_type yes;
  const std::false_type no;
  int32_t stop = -1;
  if (checked >= n) {
    if ((stop = pass(e, checked, yes, no)) < checked) stop = pass(checked, n, no, no);
    if (stop < n) stop = pass(n, 0, no, yes);
  } else {
    if ((stop = pass(e, n, yes, no)) < n) stop = pass(n, checked, yes, yes);
    if (stop < checked) stop = pass(checked, 0, no, yes);
  }
  // Positions up to the stop are informative; after it, informative when
  // every shift 1 .. 10 on both sides summed more.
  const int32_t judgedFrom = std::min(stop + 1, n);
  countAll(spread, 0, judgedFrom);
  const __m256i shifts = _mm256_set1_epi32(kShifts);
  int32_t j = judgedFrom;
  for (; j + 8 <= n; j += 8) {
    const __m256i judged = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + j)), shifts);
    // -1 where every shift was above: subtracting it counts the read.
    __m256i* s = reinterpret_cast<__m256i*>(spread + j);
    _mm256_storeu_si256(s, _mm256_sub_epi32(_mm256_loadu_si256(s), _mm256_cmpeq_epi32(judged, shifts)));
  }
  for (; j < n; ++j) spread[j] += (flags[j] & kShifts) == kShifts;
  return true;
}

}  // namespace refconf
