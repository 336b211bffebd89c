// CRC-32 by folding with carry-less multiplication: four 128-bit lanes each
// fold 64 bytes ahead per step, then the lanes are folded into one and the
// remainder is reduced to 32 bits with a Barrett reduction. Bit order is
// reflected throughout, like the CRC itself. The tail that is not a whole
// 16-byte block goes through the table engine.

#include <immintrin.h>

#include "readdata/io/Crc32.h"

namespace {

// x^(512+64) and x^512 mod P (fold by four blocks), reflected, shifted by one.
const uint64_t kFold4Lo = 0x154442bd4ull, kFold4Hi = 0x1c6e41596ull;
// x^(128+64) and x^128 mod P (fold by one block).
const uint64_t kFold1Lo = 0x1751997d0ull, kFold1Hi = 0x0ccaa009eull;
// x^64 mod P, for the 64 -> 32 bit step.
const uint64_t kFold32 = 0x163cd6124ull;
// Barrett constants: P itself and floor(x^64 / P), both reflected.
const uint64_t kPoly = 0x1db710641ull, kMu = 0x1f7011641ull;

inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Folded register of the first n bytes (n >= 64, a multiple of 16) starting
// from the register value reg (before the final complement).
uint32_t foldBlocks(uint32_t reg, const unsigned char* p, size_t n) {
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128((int)reg));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k4 = _mm_set_epi64x((long long)kFold4Hi, (long long)kFold4Lo);
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k4), load(p));
    x1 = _mm_xor_si128(fold(x1, k4), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k4), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k4), load(p + 48));
    p += 64;
    n -= 64;
  }
  const __m128i k1 = _mm_set_epi64x((long long)kFold1Hi, (long long)kFold1Lo);
  x0 = _mm_xor_si128(fold(x0, k1), x1);
  x0 = _mm_xor_si128(fold(x0, k1), x2);
  x0 = _mm_xor_si128(fold(x0, k1), x3);
  while (n >= 16) {
    x0 = _mm_xor_si128(fold(x0, k1), load(p));
    p += 16;
    n -= 16;
  }
  // 128 -> 64 bits (appending 32 zero bits), then 64 -> 32.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k1, 0x10), _mm_srli_si128(x0, 8));
  __m128i hi = _mm_srli_si128(x0, 4);
  x0 = _mm_and_si128(x0, mask32);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, _mm_set_epi64x(0, (long long)kFold32), 0x00), hi);
  // Barrett reduction 64 -> 32 bits.
  const __m128i ku = _mm_set_epi64x((long long)kMu, (long long)kPoly);
  __m128i t = _mm_and_si128(x0, mask32);
  t = _mm_clmulepi64_si128(t, ku, 0x10);
  t = _mm_and_si128(t, mask32);
  t = _mm_clmulepi64_si128(t, ku, 0x00);
  x0 = _mm_xor_si128(x0, t);
  return (uint32_t)_mm_extract_epi32(x0, 1);
}

}  // namespace

uint32_t crc32_fold(const void* buf, int32_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  if (len < 64) return crc32_update(0, p, len);
  size_t whole = (size_t)len & ~(size_t)15;
  uint32_t crc = ~foldBlocks(0xffffffffu, p, whole);
  return crc32_update(crc, p + whole, len - (int32_t)whole);
}
