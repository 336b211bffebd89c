#ifndef DRIVER_READDATA_MERGEDBAMHEADER_H
#define DRIVER_READDATA_MERGEDBAMHEADER_H

// The merged view of the headers of all input alignment files.

#include <cstdint>
#include <string>
#include <vector>

class MergedBamHeader {
 public:
  // Name of merged contig tid, or null when tid is outside the list.
  const char* contigNameAt(int32_t tid) const;

  std::vector<std::string> contigNames;
};

#endif
