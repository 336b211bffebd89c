/*
 * Checks offsets taken from an index against the size of the data file, and maps bin numbers back
 * to the first base they cover.
 */
#include "readdata/io/IndexBounds.h"

#include "readdata/io/IOHandle.h"

DataExtent DataExtent::of(const char* path, bool bgzf) {
  DataExtent e;
  e.size = getFileSize(path);
  e.bgzf = bgzf;
  return e;
}

bool DataExtent::holds(int64_t offset) const {
  if (offset < 0) return false;
  if (size < 0) return true;
  if (!bgzf) return offset <= size;
  const int64_t block = offset >> 16;
  return block < size || (block == size && (offset & 0xffff) == 0);
}

namespace binning {

// Levels are tested from the highest numbers down, so one lower bound picks each: bin 4683 gives
// (4683 - 4681) << 14 = 32768.
uint32_t firstPosition(uint32_t bin) {
  if (bin >= 4681) return (bin - 4681) << 14;
  if (bin >= 585) return (bin - 585) << 17;
  if (bin >= 73) return (bin - 73) << 20;
  if (bin >= 9) return (bin - 9) << 23;
  if (bin >= 1) return (bin - 1) << 26;
  return 0;
}

}  // namespace binning
