#ifndef DRIVER_ALGO_ASSEMBLER_HAPLOTYPE_H
#define DRIVER_ALGO_ASSEMBLER_HAPLOTYPE_H

// A candidate sequence of one active region with its reference interval,
// reference flag, score and CIGAR against the reference haplotype's bases.
// One assembly task owns its haplotypes; nothing here is shared between
// threads.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Event.h"
#include "algo/assembler/GenomeLoc.h"

class Haplotype {
 public:
  // Borrows the bases (they must outlive the haplotype).
  Haplotype(const char* bases, uint64_t len, const GenomeLoc& loc, bool isRef, double score = 0.0)
      : bases(const_cast<char*>(bases)), len(len), loc(loc), isRef(isRef), score(score) {}
  // A copy that owns its bases (len + 1 characters, terminated) and copies
  // loc (the contig pointer, not its text), isRef, score and cigar.
  static Haplotype* deepCopy(const Haplotype& other);

  virtual ~Haplotype();
  Haplotype(const Haplotype&) = delete;
  Haplotype& operator=(const Haplotype&) = delete;

  // Appends the SNP, insertion, deletion and clipped-end events of this
  // haplotype's CIGAR against ref (never clears `events`). Bases other than
  // A, C, G, T (either case) suppress events.
  void getEvents(const Haplotype& ref, std::vector<Event>& events) const;

  // "bases=%s,len=%d,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", cut to
  // 1023 characters; the score printed only withScore.
  std::string toString(bool withScore) const;

  char* bases;
  uint64_t len;
  GenomeLoc loc;
  bool isRef;
  double score;
  CigarArray cigar;
  bool ownsBases = false;  // the destructor releases bases when set
};

// The order in which assemblers hand on haplotypes and traces list them: a
// reference haplotype first, then the higher score (compared as whole
// millionths, truncated toward zero), then the shorter, then the smaller
// bases in byte order. A strict weak order for std::stable_sort.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b);

// Writes "<haplotype>,events=EventMap{<loc>/<allele>,...}" with no line end.
void printHaplotypeEvents(FILE* out, const Haplotype& hap, const Haplotype& ref, bool withScore);

#endif  // DRIVER_ALGO_ASSEMBLER_HAPLOTYPE_H
