/*
 * Bounds-checked contig name lookup; the returned pointer borrows from contigNames' strings.
 */
#include "readdata/MergedBamHeader.h"

const char* MergedBamHeader::contigNameAt(int32_t tid) const {
  if (tid < 0 || static_cast<size_t>(tid) >= contigNames.size()) return nullptr;
  return contigNames[static_cast<size_t>(tid)].c_str();
}
