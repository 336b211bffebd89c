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

#include <algorithm>
#include <cstdint>
#include <vector>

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

// The levels below bin 0: each numbers its bins from `first` on, every one
// spanning 1 << shift bases (bins 1-8, ..., the 16 KiB bins last).
struct Level {
  uint32_t first;
  int shift;
};
constexpr Level kLevels[] = {{1, 26}, {9, 23}, {73, 20}, {585, 17}, {4681, 14}};

// The offset of the first record that reaches pos's window or a later one,
// by a linear index (one offset per window; 0 for a window no record
// reaches, as some indexers leave it): that of the last window at or
// before pos's that names one. 0 where none does.
template <class Offset>
Offset linearFrom(const std::vector<Offset>& linear, uint32_t pos) {
  if (linear.empty()) return 0;
  for (size_t w = std::min(size_t(pos >> kWindowShift), linear.size() - 1);; --w)
    if (linear[w] != 0 || w == 0) return linear[w];
}

// How far the bins of one contig (bin number -> its chunks, sorted, as a
// std::map) say a reader may skip to find the records that start at or
// after pos: past the last chunk of the nearest bin of each level that
// lies wholly before pos, every record of which starts before pos. Records
// come by their start, so none that starts at pos or later lies before
// that chunk's end. A record that starts far before pos and reaches past
// it (a spliced read, a long deletion) sits in a bin above them and makes
// no reader pass the records since its start, as a linear index's offset
// does. end(chunk) is a chunk's end offset, begin(chunk) its start; 0
// where no such bin holds records.
//
// So in a sound index every record of the contig from there on that starts
// before a query's end lies in a bin the query reads: its bin holds its
// start, and one wholly before pos would lie before the last chunk of the
// level's nearest such bin.
template <class BinMap, class Begin, class End>
auto binsEndBefore(const BinMap& bins, uint32_t pos, Begin begin, End end) {
  decltype(end(bins.begin()->second.front())) best = 0;
  pos = std::min(pos, kPositionEnd);
  for (const Level& level : kLevels) {
    const uint32_t before = pos >> level.shift;  // the level's bins wholly before pos
    if (before == 0) continue;
    // The nearest of them with records: the last chunk that holds some (an
    // empty one holds nothing).
    bool found = false;
    for (auto it = bins.lower_bound(level.first + before); !found && it != bins.begin();) {
      if ((--it)->first < level.first) break;
      for (auto c = it->second.rbegin(); c != it->second.rend() && !found; ++c)
        if (begin(*c) < end(*c)) {
          best = std::max(best, end(*c));
          found = true;
        }
    }
  }
  return best;
}

}  // namespace binning

// a + b and a - b of signed 64-bit values; false (and out untouched) when
// the result does not fit.
inline bool addChecked(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool subChecked(int64_t a, int64_t b, int64_t* out) { return !__builtin_sub_overflow(a, b, out); }

#endif
