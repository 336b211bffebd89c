#ifndef DRIVER_ALGO_ASSEMBLER_GENOMELOC_H
#define DRIVER_ALGO_ASSEMBLER_GENOMELOC_H

#include <cstdint>
#include <string>

// A reference interval of the assembly code: 0-based start, end exclusive.
// The contig text is borrowed (it must outlive the location); the empty
// text, never null, stands for no position.
struct GenomeLoc {
  int32_t start = 0;
  int32_t end = 0;
  const char* contig = "";

  // "contig:start-end" (start as stored, 0-based), or "unmapped" without a
  // contig; cut to 1023 characters.
  std::string toString() const;
};

#endif  // DRIVER_ALGO_ASSEMBLER_GENOMELOC_H
