#ifndef DRIVER_ALGO_ASSEMBLER_EVENT_H
#define DRIVER_ALGO_ASSEMBLER_EVENT_H

#include <cstdint>
#include <string>

#include "algo/assembler/GenomeLoc.h"

class Haplotype;

// One variant of a haplotype against the reference haplotype. Insertions and
// deletions start at the base before the indel: an insertion spans one
// reference base and its allele is that base and the inserted ones; a
// deletion spans that base and the deleted ones and its allele is the one
// anchor base. Events point into their haplotype: valid while it lives.
struct Event {
  enum Type : int32_t { kSnp = 0, kInsertion = 1, kDeletion = 2, kClippedEnd = 3 };

  int32_t type = kSnp;
  GenomeLoc loc;                         // reference interval, the reference's contig
  const Haplotype* haplotype = nullptr;  // carries the allele's bases
  int32_t offset = 0;                    // first allele base in haplotype->bases
  int32_t length = 0;                    // number of allele bases

  std::string alleleText() const;
};

#endif  // DRIVER_ALGO_ASSEMBLER_EVENT_H
