#ifndef DRIVER_READDATA_IO_CRC32ENGINE_H
#define DRIVER_READDATA_IO_CRC32ENGINE_H

// A general table-driven CRC engine: any generating polynomial of degree 1 to
// 128, with or without the initial and final inversion ("canonical"), with
// rolling-window, concatenation and zero-extension operations. The CRC-32 of
// crc32_fast uses its own specialised tables (Crc32.h); this engine serves
// other CRCs and checks.
//
// Polynomials and CRC values are reflected: a value of degree D holds the
// coefficient of x^0 in bit D - 1 and that of x^(D-1) in bit 0; the generating
// polynomial is given without its x^D term (0xedb88320 for CRC-32). Values
// wider than 64 bits are passed as a low and a high word; a null high word
// pointer is allowed (the high word is then dropped, or read as 0).
//
// An engine is immutable after creation: any number of threads may use it.

#include <cstddef>
#include <cstdint>

namespace crcutil_interface {

class CRC {
 public:
  using UINT64 = unsigned long long;

  // Null for a degree outside 1..128, or a polynomial or roll start value with
  // bits at or above the degree. The tables start on a 4096-byte boundary;
  // allocatedMemory (may be null) receives the raw allocation. The SSE4.2 flag
  // is accepted for compatibility and does not change the result.
  static CRC* newEngine(UINT64 polyLo, UINT64 polyHi, size_t degree, bool canonical, UINT64 rollStartLo,
                        UINT64 rollStartHi, size_t rollWindowBytes, bool useSse42,
                        const void** allocatedMemory = nullptr);
  // Whether the processor reports SSE4.2.
  static bool hasSse42();

  // Frees the engine and its allocation.
  virtual void release() const = 0;
  virtual void polynomial(UINT64* lo, UINT64* hi = nullptr) const = 0;
  virtual size_t degree() const = 0;
  // All ones in the degree's bits when canonical, else 0.
  virtual void xorMask(UINT64* lo, UINT64* hi = nullptr) const = 0;
  virtual void rollSeed(UINT64* lo, UINT64* hi = nullptr) const = 0;
  virtual size_t rollWindow() const = 0;
  // CRC of the engine's tables: detects corrupted memory.
  virtual void tableChecksum(UINT64* lo, UINT64* hi = nullptr) const = 0;
  // Continues *crc over data.
  virtual void update(const void* data, size_t bytes, UINT64* lo, UINT64* hi = nullptr) const = 0;
  // CRC of the first rollWindow() bytes of data from the roll start value.
  virtual void startWindow(const void* data, UINT64* lo, UINT64* hi = nullptr) const = 0;
  // Moves the window one byte on: byteOut leaves, byteIn enters.
  virtual void rollByte(size_t byteOut, size_t byteIn, UINT64* lo, UINT64* hi = nullptr) const = 0;
  // CRC of the data followed by `bytes` zero bytes.
  virtual void appendZeros(size_t bytes, UINT64* lo, UINT64* hi = nullptr) const = 0;
  // Turns the CRC of `bytes` bytes computed from start value old into the one
  // computed from start value new.
  virtual void reseed(UINT64 oldLo, UINT64 oldHi, UINT64 newLo, UINT64 newHi, size_t bytes, UINT64* lo,
                      UINT64* hi = nullptr) const = 0;
  // *crc (of A) becomes the CRC of A followed by B.
  virtual void combine(UINT64 crcBLo, UINT64 crcBHi, size_t bytesB, UINT64* lo, UINT64* hi = nullptr) const = 0;
  // Writes the (degree + 7) / 8 bytes that, appended to a message whose CRC is
  // crc, make its CRC equal wanted; returns their count (0 when the
  // polynomial has no x^0 term and no such bytes exist).
  virtual size_t storeFixup(void* dst, UINT64 crcLo, UINT64 crcHi, UINT64 wantedLo, UINT64 wantedHi) const = 0;
  // Writes the CRC as (degree + 7) / 8 bytes, least significant first.
  virtual size_t storeValue(void* dst, UINT64 lo, UINT64 hi = 0) const = 0;
  // The CRC of any message followed by its own stored CRC.
  virtual void residue(UINT64* lo, UINT64* hi = nullptr) const = 0;

 protected:
  CRC() = default;
  virtual ~CRC() = default;
};

}  // namespace crcutil_interface

#endif
