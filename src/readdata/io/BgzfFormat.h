#ifndef DRIVER_READDATA_IO_BGZFFORMAT_H
#define DRIVER_READDATA_IO_BGZFFORMAT_H

// BGZF: a series of independent gzip members ("blocks"), each holding at most
// 64 KiB of data, so that a position in the uncompressed stream can be named
// by a virtual offset (file offset of the block << 16 | offset in its data)
// and reached with one seek and one block decompression.
//
// Block layout, integers little-endian:
//   0  1f 8b 08 04        gzip magic, deflate, FEXTRA set
//   4  00 00 00 00        MTIME (0)
//   8  00 ff              XFL, OS (unknown)
//   10 06 00              XLEN: the one extra subfield below
//   12 42 43 02 00        subfield 'BC' of length 2
//   16 BSIZE (2 bytes)    total block length - 1
//   18 deflate data       raw deflate, BSIZE - 25 bytes
//   -8 CRC32 (4 bytes)    CRC-32 of the uncompressed data
//   -4 ISIZE (4 bytes)    uncompressed length
// A stream ends with the 28-byte empty block kBgzfEof.

#include <cstddef>
#include <cstdint>

namespace bgzf {

constexpr int kHeaderSize = 18;
constexpr int kTrailerSize = 8;
constexpr int kMaxBlockSize = 0x10000;  // compressed or uncompressed
// Most bytes gathered into one block: any such block compresses into at most
// kMaxBlockSize bytes, even when the data does not compress at all.
constexpr int kMaxBlockData = 0xff00;
// Room given to one compressed block (header + deflate data + trailer).
constexpr int kBlockRoom = 0xfff8;
constexpr int kDeflateRoom = kBlockRoom - kHeaderSize - kTrailerSize;

constexpr unsigned char kHeader[16] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};

constexpr size_t kEofSize = 28;
constexpr unsigned char kEof[kEofSize] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                          0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

inline uint32_t le16(const unsigned char* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
inline uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline void putLe16(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
inline void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// True when the 18 bytes at h start a valid block header.
inline bool validHeader(const unsigned char* h) {
  return h[0] == 0x1f && h[1] == 0x8b && h[2] == 8 && (h[3] & 4) != 0 && le16(h + 10) == 6 && h[12] == 'B' &&
         h[13] == 'C' && le16(h + 14) == 2;
}

inline int64_t makeVirtualOffset(int64_t blockAddress, int offsetInBlock) {
  return (blockAddress << 16) | offsetInBlock;
}

}  // namespace bgzf

#endif
