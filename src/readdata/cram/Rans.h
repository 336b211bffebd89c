#ifndef DRIVER_READDATA_CRAM_RANS_H
#define DRIVER_READDATA_CRAM_RANS_H

// Static rANS entropy coder of CRAM 3.0 (block method 4), orders 0 and 1:
// four interleaved 32-bit states, byte-wise renormalisation with the lower
// bound 2^23, frequency tables stored in the stream and scaled to 12 bits.
//
// Stream (integers little-endian):
//   order (1 byte: 0 or 1)
//   compressed size (4 bytes: bytes after this 9-byte prefix)
//   decoded size (4 bytes)
//   frequency table
//   four final states (4 bytes each, state 0 first)
//   renormalisation bytes, in the order the decoder takes them
//
// Order-0 table: per symbol with a non-zero frequency, in increasing order,
// the symbol byte and its frequency (one byte below 128, else
// 0x80 | f >> 8 and f & 0xff), ended by a 0 byte. When symbol s - 1 also
// has an entry, s is followed by a run count r and the r symbols s+1 ...
// s+r that follow without gap are written as frequencies only:
//   'A' fA 'B' 1 fB fC 0        ('A', 'B', 'C' present; '@', 'D' absent)
// Order-1 table: per context byte (same run rule over contexts) an order-0
// table of the symbols that follow it, the whole ended by a 0 byte; a
// stored frequency of 0 means 4096 there.
//
// Order 0 codes byte i with state i mod 4; order 1 cuts the input into four
// quarters of n / 4 bytes (state 3 also takes the tail), each starting in
// context 0.
//
// The decoder checks everything it reads before using it and never reads
// past its input or writes past its output: a bad stream gives null.
// Thread-safe: no shared state.

#include <cstdint>

// Upper bound on the decoded size accepted when the caller names none.
constexpr uint32_t kRansMaxDecodedSize = 1u << 30;

// A malloc'ed stream of in[0, n) at order 0 or (any other value) order 1;
// *outSize receives its length. n must be at least 1. Null when memory runs
// out. Order 1 on fewer than 4 bytes writes an order-0 stream.
unsigned char* rans_compress(const unsigned char* in, uint32_t n, uint32_t* outSize, int order);
unsigned char* rans_compress_O0(const unsigned char* in, uint32_t n, uint32_t* outSize);
unsigned char* rans_compress_O1(const unsigned char* in, uint32_t n, uint32_t* outSize);

// The malloc'ed decoded bytes of a stream of n bytes, or null when it is
// not a valid stream. The stored decoded size must equal expected (the size
// the caller knows from elsewhere); kRansAnySize accepts any size up to
// kRansMaxDecodedSize. Nothing is allocated before that check.
constexpr uint32_t kRansAnySize = 0xffffffffu;
unsigned char* rans_uncompress(const unsigned char* in, uint32_t n, uint32_t* outSize,
                               uint32_t expected = kRansAnySize);
unsigned char* rans_uncompress_O0(const unsigned char* in, uint32_t n, uint32_t* outSize, uint32_t expected);
unsigned char* rans_uncompress_O1(const unsigned char* in, uint32_t n, uint32_t* outSize, uint32_t expected);

#endif
