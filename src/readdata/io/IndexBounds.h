#ifndef DRIVER_READDATA_IO_INDEXBOUNDS_H
#define DRIVER_READDATA_IO_INDEXBOUNDS_H

// What the values of an index file (".bai", ".tbi", ".idx") may be, so that
// a loader can refuse a damaged index before a reader seeks by it.
//
// Offsets into the indexed data file are byte offsets for a plain file and
// BGZF virtual offsets (block address << 16 | offset in the block's data) for
// a compressed one. An offset may point at the end of the data (the next
// record's start after the last one), never beyond it.
//
// Bins follow the six-level scheme of .bai and .tbi files: bin 0 spans
// 2^29 bases, bins 1-8 2^26, 9-72 2^23, 73-584 2^20, 585-4680 2^17 and
// 4681-37448 2^14 bases each.

#include <cstdint>

struct DataExtent {
  int64_t size = -1;  // bytes of the data file; -1 when not known
  bool bgzf = false;

  // The extent of the file at path (size -1 when it cannot be sized).
  static DataExtent of(const char* path, bool bgzf);

  // Whether offset can address a position of the data: never negative; with
  // a known size, a block address (or byte offset) not past the end, and at
  // the very end only the offset 0 into that block.
  bool holds(int64_t offset) const;
};

namespace binning {

constexpr uint32_t kLastBin = 37448;  // the last 2^14-base bin
// The end of the positions the bins place (bin 0 spans them all): a record
// that reaches past it ([begin, end) with end above it) has no bin.
constexpr uint32_t kPositionEnd = uint32_t(1) << 29;
constexpr int kWindowShift = 14;      // linear indexes: one entry per 16384 bases

// First position covered by a bin (bin <= kLastBin).
uint32_t firstPosition(uint32_t bin);

}  // namespace binning

// a + b and a - b of signed 64-bit values; false (and out untouched) when
// the result does not fit.
inline bool addChecked(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool subChecked(int64_t a, int64_t b, int64_t* out) { return !__builtin_sub_overflow(a, b, out); }

#endif
