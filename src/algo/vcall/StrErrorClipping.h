#ifndef DRIVER_ALGO_VCALL_STRERRORCLIPPING_H
#define DRIVER_ALGO_VCALL_STRERRORCLIPPING_H

// Short-tandem-repeat error clipping: reads that run through a long
// homopolymer often carry a burst of sequencing errors on the side the
// sequencer reads after the repeat (right of it on the forward strand, left
// of it on the reverse strand). clipStrErrors shortens such clips so that
// the burst takes part neither in assembly nor in genotyping.
//
//   ref      ...ACGAAAAAAAAAAAAGTCAGTCAG...      a 12-base homopolymer
//   fwd read    ACGAAAAAAAAAAAAGTTATTGAG         4 errors after the repeat
//                                 ^ the clip ends before the first error
//
// A clip is cut when it has at least minErrors bases past its repeat that
// differ from the reference with a quality above minQual, and no candidate
// variant of varMap lies in the stretch (from one base before the first
// error to the clip's end on the forward strand, from one base before the
// clip's start to the last error on the reverse strand). A forward clip ends
// just before its first error, a reverse clip starts just after its last.
//
// Stateless; works on the caller's clips, one thread at a time.

#include <cstdint>
#include <vector>

#include "algo/calling/VarMap.h"
#include "readdata/reads/ReadClip.h"

// A homopolymer of the reference: [begin, end) in reference coordinates.
struct HomopolymerRun {
  Locus begin;
  Locus end;
};

// The runs of at least minLength identical bytes (any byte, N included) of
// reference[0, n), which starts at referenceStart; runs do not overlap.
void findHomopolymers(const char* reference, size_t n, Locus referenceStart, int minLength,
                      std::vector<HomopolymerRun>* runs);

// Clips the clips (see above) against the reference window reference[0, n)
// starting at referenceStart, with runs of 10 bases or more as repeats;
// varMap may be null. Clips whose start moved are sorted again. Returns the
// number of clips cut.
int clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const char* reference, size_t n,
                  Locus referenceStart, const VarMap* varMap);

#endif  // DRIVER_ALGO_VCALL_STRERRORCLIPPING_H
