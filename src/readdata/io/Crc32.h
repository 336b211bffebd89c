#ifndef DRIVER_READDATA_IO_CRC32_H
#define DRIVER_READDATA_IO_CRC32_H

// CRC-32 of the gzip/zlib formats (reflected polynomial 0xedb88320, initial
// value all ones, final complement), equal to zlib's crc32() for the same
// running value and bytes. Start with crc32_fast(0, nullptr, 0), which is 0.
//
// Two engines sit behind crc32_fast, chosen once from the processor's
// features: folding with carry-less multiplication (SSSE3, SSE4.1 and
// PCLMULQDQ) for a CRC started from 0, and a table engine (four interleaved
// lanes of 64-bit words) for everything else. Both are pure functions of their
// arguments: any number of threads may call them at once.

#include <cstdint>

uint32_t crc32_fast(uint32_t crc, const void* buf, int32_t len);

// Table engine: continues crc over buf; any length.
uint32_t crc32_update(uint32_t crc, const void* buf, int32_t len);

// Folding engine: CRC-32 of buf from the initial value. Only when
// crc32_fold_supported().
uint32_t crc32_fold(const void* buf, int32_t len);

// Whether this processor can run crc32_fold.
bool crc32_fold_supported();

// Whether crc32_fast uses folding; tests and benchmarks turn it off to measure
// or check the fallback. Turning it on has no effect without processor support.
bool crc32_folding_enabled();
void crc32_set_folding(bool on);

#endif
