#ifndef DRIVER_READDATA_REFERENCE_CONTIG_H
#define DRIVER_READDATA_REFERENCE_CONTIG_H

// Contig: one entry of a contig list, the form in which contig sets pass
// between the reference, the alignment headers, the interval lists and the
// variant files. Lists are kept in reference order, usually beside a map from
// name to position in the list.

#include <cstdint>

struct Contig {
  // NUL-terminated name, not owned: it lives as long as whatever produced the
  // list (the reference index, the merged header, the interval list).
  const char* name;
  // Always 0 for a whole contig; kept so that contig lists of every producer
  // share one layout. Compared together with the length where sizes matter.
  uint32_t begin;
  // Number of bases.
  uint32_t length;
};

#endif
