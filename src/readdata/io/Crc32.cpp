#include "readdata/io/Crc32.h"

#include <cpuid.h>
#include <zlib.h>

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t kPoly = 0xedb88320u;
constexpr int kLanes = 4;  // words of one lane step; lanes overlap their lookups

// Table engine for CRC-32.
//
// T advances the register by one byte. W[k][b] is the contribution of byte k
// (0 first in memory) of a 64-bit word once the whole word is consumed:
// T[b] advanced by 7 - k more zero bytes. I[k][b] is W[k][b] advanced by the
// other three words of a lane step (24 zero bytes), so each of the four lanes
// can run on its own accumulator over every fourth word.
struct CrcTables {
  alignas(4096) uint32_t I[8][256];
  uint32_t W[8][256];

  static uint32_t advanceByte(const uint32_t* T, uint32_t r) { return (r >> 8) ^ T[r & 0xff]; }

  CrcTables() {
    uint32_t T[256];
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t r = b;
      for (int i = 0; i < 8; ++i) r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
      T[b] = r;
    }
    for (int k = 0; k < 8; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = T[b];
        for (int z = 0; z < 7 - k; ++z) r = advanceByte(T, r);
        W[k][b] = r;
        for (int z = 0; z < 8 * (kLanes - 1); ++z) r = advanceByte(T, r);
        I[k][b] = r;
      }
    }
  }
};

const CrcTables& tables() {
  static const CrcTables t;
  return t;
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline uint32_t lookup(const uint32_t (*tab)[256], uint64_t v) {
  return tab[0][v & 0xff] ^ tab[1][(v >> 8) & 0xff] ^ tab[2][(v >> 16) & 0xff] ^ tab[3][(v >> 24) & 0xff] ^
         tab[4][(v >> 32) & 0xff] ^ tab[5][(v >> 40) & 0xff] ^ tab[6][(v >> 48) & 0xff] ^ tab[7][v >> 56];
}

bool probeFolding() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx) || eax < 1) return false;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned ssse3 = 1u << 9, sse41 = 1u << 19, pclmul = 1u << 1;
  return (ecx & ssse3) && (ecx & sse41) && (ecx & pclmul);
}

bool foldSupported() {
  static const bool supported = probeFolding();
  return supported;
}

std::atomic<bool>& foldingFlag() {
  static std::atomic<bool> flag{foldSupported()};
  return flag;
}

// Built before main so that no caller pays for the tables.
const struct CrcStartup {
  CrcStartup() {
    tables();
    foldingFlag();
  }
} crcStartup;

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* buf, int32_t len) {
  const CrcTables& t = tables();
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  const uint32_t* T = t.W[7];
  size_t n = len > 0 ? (size_t)len : 0;
  uint32_t c = ~crc;
  if (n >= 48) {
    if (n > 1024) {
      while (((uintptr_t)p & 7) != 0) {
        c = CrcTables::advanceByte(T, c ^ *p++);
        --n;
      }
    }
    if (n >= 64) {
      uint32_t a0 = c, a1 = 0, a2 = 0, a3 = 0;
      // Lane steps while a whole block plus one more remains.
      while (n >= 64) {
        a0 = lookup(t.I, a0 ^ load64(p));
        a1 = lookup(t.I, a1 ^ load64(p + 8));
        a2 = lookup(t.I, a2 ^ load64(p + 16));
        a3 = lookup(t.I, a3 ^ load64(p + 24));
        p += 32;
        n -= 32;
      }
      // Close the lanes on the next block (32 to 63 bytes remain).
      c = lookup(t.W, a0 ^ load64(p));
      c = lookup(t.W, c ^ a1 ^ load64(p + 8));
      c = lookup(t.W, c ^ a2 ^ load64(p + 16));
      c = lookup(t.W, c ^ a3 ^ load64(p + 24));
      p += 32;
      n -= 32;
    }
  }
  while (n >= 8) {
    c = lookup(t.W, c ^ load64(p));
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = CrcTables::advanceByte(T, c ^ *p++);
    --n;
  }
  return ~c;
}

bool crc32_fold_supported() { return foldSupported(); }

bool crc32_folding_enabled() { return foldingFlag().load(std::memory_order_relaxed); }

void crc32_set_folding(bool on) { foldingFlag().store(on && foldSupported(), std::memory_order_relaxed); }

uint32_t crc32_fast(uint32_t crc, const void* buf, int32_t len) {
  if (foldingFlag().load(std::memory_order_relaxed)) {
    if (len <= 0) return crc;
    if (crc == 0) return crc32_fold(buf, len);
  }
  if (len >= 32) return crc32_update(crc, buf, len);
  if (len <= 0) return crc;
  return (uint32_t)::crc32(crc, static_cast<const Bytef*>(buf), (uInt)len);
}
