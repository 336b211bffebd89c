/*
 * Formats a reference interval through a fixed stack buffer, so overlong text is truncated.
 */
#include "algo/assembler/GenomeLoc.h"

#include <cstdio>

std::string GenomeLoc::toString() const {
  if (contig == nullptr || contig[0] == '\0') return "unmapped";
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, "%s:%d-%d", contig, start, end);
  return buffer;
}
