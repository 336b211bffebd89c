#ifndef DRIVER_ALGO_ASSEMBLER_ACTIVEREGIONTRIMMER_H
#define DRIVER_ALGO_ASSEMBLER_ACTIVEREGIONTRIMMER_H

// ActiveRegionTrimmer: after assembly, narrows an active region to where its
// haplotypes differ from the reference, pads it, and cuts every haplotype to
// that padded window, so that likelihoods and genotyping work on short,
// comparable sequences.
//
//   events      the given events, then every haplotype's against the reference
//   callable    the smallest span holding the events that overlap the region
//   extended    callable + padding (150 when an event other than a SNP
//               overlaps, else 20), within region +- maxExtension
//   trimmed     the extended (or, with trimToCallableSpan, the callable) span
//               clipped to the region
//   padded      trimmed + a flank of at most maxFlank reaching the extended
//               span; with markIndelZones its edges move out of the zones
//               around insertions, deletions and clipped ends
//
// Each haplotype is cut to the padded window (widened by its longest run of
// deletions with widenByDeletions); cuts that start or end with an indel are
// dropped and equal sequences kept once. Spans are clipped to the reference
// haplotype's interval.
//
// A small parameter object: read-only during a call, which keeps all its
// working data local, so calls run on any number of threads at once. Errors
// of single haplotypes are caught: the haplotype is left out (logged under
// "Trimmer" when a debug stream is given).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/Event.h"
#include "algo/assembler/Haplotype.h"
#include "readdata/reference/Interval.h"

class ActiveRegionTrimmer {
 public:
  int32_t indelPadding = 150;
  int32_t snpPadding = 20;
  int32_t maxExtension = 25;
  bool markIndelZones = false;
  bool widenByDeletions = false;

  // Appends the trimmed haplotypes (new, owned by the caller; shortest first,
  // equal lengths in byte order) and sets trimmedRegion and paddedRegion,
  // both on region's contig. Without any event nothing is written at all.
  void trimActiveRegionWithEvents(const Interval& region, int maxFlank, const Haplotype& refHaplotype,
                                  const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events,
                                  Interval& trimmedRegion, Interval& paddedRegion,
                                  std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes, bool trimToCallableSpan,
                                  FILE* debugFile) const;
  // The same without given events.
  void trimActiveRegion(const Interval& region, int maxFlank, const Haplotype& refHaplotype,
                        const std::vector<Haplotype*>& haplotypes, Interval& trimmedRegion, Interval& paddedRegion,
                        std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes, bool trimToCallableSpan,
                        FILE* debugFile) const;
};

// A new array of length + 1 characters: the first length bases and a NUL (two
// NULs for length 0). Owned by the caller (delete[]).
char* copyBases(const char* bases, size_t length);

#endif  // DRIVER_ALGO_ASSEMBLER_ACTIVEREGIONTRIMMER_H
