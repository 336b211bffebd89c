/*
 * Computes CRCs by treating each value as a polynomial modulo P. newEngine checks its arguments
 * and picks 64-bit or 128-bit arithmetic, and build places the engine in aligned memory. The
 * constructor derives the tables and powers of x from mulX and multiply; afterwards the const
 * methods only read them. Values enter and leave as low and high words through read, join and
 * split. The engine owns its allocation until release, which must be the last call on it.
 */
#include "readdata/io/Crc32Engine.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace crcutil_interface {
namespace {

using UINT64 = CRC::UINT64;
using U128 = unsigned __int128;

template <typename T>
T join(UINT64 lo, UINT64 hi);
template <>
UINT64 join<UINT64>(UINT64 lo, UINT64) {
  return lo;
}
template <>
U128 join<U128>(UINT64 lo, UINT64 hi) {
  return ((U128)hi << 64) | lo;
}

template <typename T>
UINT64 highWord(T v) {
  // Widening to 128 bits first keeps the shift by 64 defined when T has only 64 bits.
  return sizeof(T) > 8 ? (UINT64)((U128)v >> 64) : 0;
}

template <typename T>
void split(T v, UINT64* lo, UINT64* hi) {
  *lo = (UINT64)v;
  if (hi) *hi = highWord(v);
}

// Bits of v above the low 64, moved down by 64 (0 for a 64-bit value).
template <typename T>
T above64(T v) {
  return sizeof(T) > 8 ? (T)((U128)v >> 64) : 0;
}

// Engine over values of type T (64 or 128 bits) for degrees that fit in T.
template <typename T>
class Engine final : public CRC {
 public:
  Engine(T poly, size_t degree, bool canonical, T rollStart, size_t window)
      : degree_(degree), window_(window), poly_(poly), rollStart_(rollStart) {
    // The polynomial 1: x^0 sits in the top bit, so degree 32 gives 0x80000000.
    one_ = (T)1 << (degree - 1);
    // The full-width case is separate because shifting by the whole width of T is undefined.
    mask_ = canonical ? (degree == sizeof(T) * 8 ? ~(T)0 : (((T)1 << degree) - 1)) : 0;
    bytes_ = (degree + 7) / 8;
    xPow2_[0] = mulX(one_);
    for (int i = 1; i < kPowers; ++i) xPow2_[i] = multiply(xPow2_[i - 1], xPow2_[i - 1]);
    // Every table by linearity from its single-bit entries.
    for (int bit = 1; bit < 256; bit <<= 1) {
      T r = (T)bit;
      for (int i = 0; i < 8; ++i) r = mulX(r);
      byte_[bit] = r;
    }
    fillLinear(byte_);
    for (int k = 0; k < 8; ++k) {
      for (int b = 0; b < 256; ++b) {
        T r = byte_[b];
        for (int z = 0; z < 7 - k; ++z) r = zeroByte(r);
        // Byte k of a word is followed by 7 - k others, so its table entry is advanced by that
        // many zero bytes.
        word_[k][b] = r;
      }
    }
    // Rolling: out[b] cancels byte b entered window bytes earlier, and the
    // share of the start value, so the CRC stays that of the last window.
    T xw = xPow8n(window_);
    // Moving the window multiplies the start value's share by x^8 once too often; the first term
    // undoes that. The other terms account for the inversion mask, which rollByte leaves in the
    // CRC while shifting.
    T constant = multiply(multiply(rollStart_ ^ mask_, xw), mulX8(one_) ^ one_) ^ multiply(mask_, mulX8(one_)) ^ mask_;
    for (int b = 0; b < 256; ++b) out_[b] = multiply(byte_[b], xw) ^ constant;
    residue_ = multiply(mask_, xPow8n(bytes_)) ^ mask_;
  }

  void release() const override {
    // The pointer is copied out first because members may not be read once the destructor has run.
    void* raw = raw_;
    this->~Engine();
    free(raw);
  }
  void polynomial(UINT64* lo, UINT64* hi) const override { split(poly_, lo, hi); }
  size_t degree() const override { return degree_; }
  void xorMask(UINT64* lo, UINT64* hi) const override { split(mask_, lo, hi); }
  void rollSeed(UINT64* lo, UINT64* hi) const override { split(rollStart_, lo, hi); }
  size_t rollWindow() const override { return window_; }

  void tableChecksum(UINT64* lo, UINT64* hi) const override {
    T crc = updateT(0, byte_, sizeof(byte_));
    crc = updateT(crc, word_, sizeof(word_));
    crc = updateT(crc, out_, sizeof(out_));
    split(crc, lo, hi);
  }

  void update(const void* data, size_t bytes, UINT64* lo, UINT64* hi) const override {
    split(updateT(read(lo, hi), data, bytes), lo, hi);
  }

  void startWindow(const void* data, UINT64* lo, UINT64* hi) const override {
    split(updateT(rollStart_, data, window_), lo, hi);
  }

  // byteOut must be the byte that entered rollWindow() bytes before byteIn, since out_ cancels it
  // at exactly that distance.
  void rollByte(size_t byteOut, size_t byteIn, UINT64* lo, UINT64* hi) const override {
    T crc = read(lo, hi);
    crc = (crc >> 8) ^ out_[byteOut & 0xff] ^ byte_[(size_t)((crc ^ (T)byteIn) & 0xff)];
    split(crc, lo, hi);
  }

  void appendZeros(size_t bytes, UINT64* lo, UINT64* hi) const override {
    // Zero bytes only multiply the unmasked register by x^(8 * bytes), so the cost grows with the
    // bits of the count, not with the count.
    split(multiply(read(lo, hi) ^ mask_, xPow8n(bytes)) ^ mask_, lo, hi);
  }

  void reseed(UINT64 oldLo, UINT64 oldHi, UINT64 newLo, UINT64 newHi, size_t bytes, UINT64* lo,
              UINT64* hi) const override {
    // Two start values differ by delta, and that difference passes through the message as if
    // through zero bytes; data and mask cancel out.
    T delta = join<T>(oldLo, oldHi) ^ join<T>(newLo, newHi);
    split(read(lo, hi) ^ multiply(delta, xPow8n(bytes)), lo, hi);
  }

  void combine(UINT64 crcBLo, UINT64 crcBHi, size_t bytesB, UINT64* lo, UINT64* hi) const override {
    // The CRC of B must have been computed from start value 0. The masks then cancel, and an empty
    // B with CRC 0 leaves the CRC of A unchanged.
    split(join<T>(crcBLo, crcBHi) ^ multiply(read(lo, hi), xPow8n(bytesB)), lo, hi);
  }

  size_t storeFixup(void* dst, UINT64 crcLo, UINT64 crcHi, UINT64 wantedLo, UINT64 wantedHi) const override {
    if ((poly_ & one_) == 0) return 0;  // x has no inverse
    // x^-1 = (P - 1) / x: the polynomial's coefficients moved down one place.
    T invX = (poly_ << 1) | 1;
    if (degree_ < sizeof(T) * 8) invX &= ((T)1 << degree_) - 1;
    T inv = power(invX, 8 * bytes_);
    // Runs the wanted register backwards over the appended bytes; the XOR with the current
    // register gives the bytes that lead there.
    T fix = join<T>(crcLo, crcHi) ^ mask_ ^ multiply(join<T>(wantedLo, wantedHi) ^ mask_, inv);
    return store(dst, fix);
  }

  size_t storeValue(void* dst, UINT64 lo, UINT64 hi) const override { return store(dst, join<T>(lo, hi)); }

  void residue(UINT64* lo, UINT64* hi) const override { split(residue_, lo, hi); }

  void* raw_ = nullptr;

 private:
  static constexpr int kPowers = 72;  // x^(2^i) for every bit of a 64-bit count times 8

  T read(const UINT64* lo, const UINT64* hi) const { return join<T>(*lo, hi ? *hi : 0); }

  // Bit 0 holds x^(D-1), so shifting it out produces x^D, which is replaced by poly_.
  T mulX(T v) const { return (v & 1) ? (v >> 1) ^ poly_ : v >> 1; }
  T mulX8(T v) const {
    for (int i = 0; i < 8; ++i) v = mulX(v);
    return v;
  }
  T zeroByte(T r) const { return (r >> 8) ^ byte_[(size_t)(r & 0xff)]; }

  // Product mod P: walks the coefficients of a from x^0 upwards.
  T multiply(T a, T b) const {
    T result = 0;
    // At step k, b has become b * x^k. Clearing each used bit of a ends the loop once no
    // coefficients remain.
    for (T bit = one_; bit != 0 && a != 0; bit >>= 1) {
      if (a & bit) {
        result ^= b;
        a ^= bit;
      }
      b = mulX(b);
    }
    return result;
  }

  T power(T base, UINT64 n) const {
    T result = one_;
    while (n) {
      if (n & 1) result = multiply(result, base);
      base = multiply(base, base);
      n >>= 1;
    }
    return result;
  }

  // x^(8n) mod P.
  T xPow8n(UINT64 n) const {
    T result = one_;
    UINT64 e = n;
    // Starts at index 3 because one byte is 2^3 bits: n = 5 multiplies x^8 by x^32, giving x^40.
    for (int i = 3; e != 0 && i < kPowers; ++i, e >>= 1)
      if (e & 1) result = multiply(result, xPow2_[i]);
    return result;
  }

  // Needs the entries at powers of two filled in beforehand; the rest are XORs of those, such as
  // table[5] = table[4] ^ table[1].
  static void fillLinear(T* table) {
    table[0] = 0;
    for (int b = 2; b < 256; b <<= 1)
      for (int j = 1; j < b; ++j) table[b + j] = table[b] ^ table[j];
  }

  T updateT(T start, const void* data, size_t n) const {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The mask goes on at both ends, so the closing XOR of one call cancels the opening one of the
    // next and data can be fed in pieces.
    T r = start ^ mask_;
    while (n >= 8) {
      UINT64 w;
      memcpy(&w, p, 8);
      r ^= (T)w;
      UINT64 low = (UINT64)r;
      // Above degree 64 the register is wider than the word consumed, so its upper part moves down
      // and joins the lookups.
      T next = above64(r);
      for (int k = 0; k < 8; ++k) next ^= word_[k][(low >> (8 * k)) & 0xff];
      r = next;
      p += 8;
      n -= 8;
    }
    while (n--) r = zeroByte(r ^ *p++);
    return r ^ mask_;
  }

  size_t store(void* dst, T v) const {
    unsigned char* out = static_cast<unsigned char*>(dst);
    // The caller provides room for bytes_ bytes; degree 12 takes 2.
    for (size_t i = 0; i < bytes_; ++i) out[i] = (unsigned char)(v >> (8 * i));
    return bytes_;
  }

  size_t degree_, bytes_ = 0, window_;
  T byte_[256];
  T word_[8][256];
  T out_[256];
  T poly_, one_ = 0, mask_ = 0, rollStart_, residue_ = 0;
  T xPow2_[kPowers];
};

template <typename T>
CRC* build(T poly, size_t degree, bool canonical, T rollStart, size_t window, const void** allocated) {
  // Room to place the object on a 4096-byte boundary.
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, sizeof(Engine<T>)) != 0) return nullptr;
  auto* e = new (raw) Engine<T>(poly, degree, canonical, rollStart, window);
  // The engine keeps the raw pointer for release to free; the copy given to the caller is the same
  // block and must not be freed separately.
  e->raw_ = raw;
  if (allocated) *allocated = raw;
  return e;
}

}  // namespace

CRC* CRC::newEngine(UINT64 polyLo, UINT64 polyHi, size_t degree, bool canonical, UINT64 rollStartLo,
                    UINT64 rollStartHi, size_t rollWindowBytes, bool, const void** allocatedMemory) {
  if (degree == 0 || degree > 128) return nullptr;
  if (degree <= 64) {
    if (polyHi != 0 || rollStartHi != 0) return nullptr;
    // Degree 64 skips the check because every bit is then usable and the shift would be undefined.
    if (degree < 64 && ((polyLo >> degree) != 0 || (rollStartLo >> degree) != 0)) return nullptr;
    return build<UINT64>(polyLo, degree, canonical, rollStartLo, rollWindowBytes, allocatedMemory);
  }
  U128 poly = join<U128>(polyLo, polyHi), start = join<U128>(rollStartLo, rollStartHi);
  if (degree < 128 && ((poly >> degree) != 0 || (start >> degree) != 0)) return nullptr;
  return build<U128>(poly, degree, canonical, start, rollWindowBytes, allocatedMemory);
}

bool CRC::hasSse42() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 20)) != 0;
}

}  // namespace crcutil_interface
