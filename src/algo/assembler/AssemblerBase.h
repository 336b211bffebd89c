#ifndef DRIVER_ALGO_ASSEMBLER_ASSEMBLERBASE_H
#define DRIVER_ALGO_ASSEMBLER_ASSEMBLERBASE_H

// What both local assemblers share: the settings an assembly caller fills
// for one region, and the Smith-Waterman scratch the assembler keeps for
// aligning its candidates. An assembler lives for one region, on one task.
//
// Calling order: construct; set minBaseQuality; addReads; set pruneFactor
// and debugFlags; runLocalAssembly_; read the result set.

#include <cstdint>
#include <vector>

#include <cstdio>
#include <memory>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequence.h"
#include "readdata/reads/ReadClip.h"

class Logger;

// The logger of the local assemblers (tag "HCAssembler").
Logger& assemblerLogger();

class AssemblerBase {
 public:
  // One haplotype's place in the read-coverage ranking.
  struct HapCoverInfo {
    int32_t hapIndex = 0;
    int32_t o_cover = 0;     // sequences whose text occurs in the haplotype
    int32_t o_distinct = 0;  // sequences it alone explains, before any was removed
    int32_t p_distinct = 0;  // sequences it alone explained when it was picked
    int32_t p_cover = 0;     // running sum of p_distinct from the top
  };

  // Ranks haplotypes (NUL-terminated texts) by the sequences of the list
  // (every entry, reference included, from start to stop) they contain:
  // repeatedly the haplotype explaining the fewest sequences alone (then
  // the fewest in all, then the lowest index) is removed; the ranking is
  // the reverse order of removal, best first. A sequence contained in no
  // haplotype counts nowhere. Keeps no state; any thread.
  //
  //   haplotypes 0 and 1 identical, both containing 3 reads: 1 ranks first
  //   with p_distinct 3, 0 last with p_distinct 0.
  static void evaluateHaps(const GRAPH::ReadSequenceList& sequences, const std::vector<const char*>& haplotypes,
                           std::vector<HapCoverInfo>& result);

  AssemblerBase() = default;
  virtual ~AssemblerBase();
  AssemblerBase(const AssemblerBase&) = delete;
  AssemblerBase& operator=(const AssemblerBase&) = delete;

  // Adds the reference haplotype first, then the assembled haplotypes. The
  // sequences' bases must outlive the call.
  virtual void runLocalAssembly_(GRAPH::ReadSequenceList& sequences, const Haplotype& refHaplotype,
                                 AssemblyResultSet& result) = 0;

  // The sequences of one region: the reference haplotype ("ref"), each given
  // allele haplotype ("activeAllele", weight 1000) and the usable stretches
  // of each clip (mate-adjusted qualities where a clip overlaps its mate),
  // stretches shorter than minLength left out. With `trace` the clips are
  // written there first ("sorted read clips : "). The haplotypes and the
  // clips' reads must outlive the list.
  std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                                                    const std::vector<const Haplotype*>& givenAlleles, FILE* trace,
                                                    int32_t minLength) const {
    return buildSequenceList(clips, refHaplotype, givenAlleles, trace, minLength, nullptr);
  }

  // Smith-Waterman scratch of the batch haplotype alignment, grown as needed
  // (prepareAlignmentScratch) and released with the assembler.
  void* alignmentScratch = nullptr;
  uint32_t alignmentScratchCapacity = 0;
  int32_t batchAlignThreshold = 16;  // more candidates than this are aligned as one sorted batch
  bool dumpGraphs = false;           // graph dumps to files and the INFO messages; no caller sets it
  uint32_t debugFlags = 0;           // region's dbgloc level: 4 graph dumps, 32 threading dumps
  int32_t minBaseQuality = 10;       // read bases below it split a read
  int32_t pruneFactor = 2;           // chains whose edges all stay below it are pruned
  int32_t maxPruneFactor = 15;       // the multi-k-mer assembler's upper bound

 protected:
  // An error the run contains (one k-mer size, one graph, the alignment of
  // the candidates): logged at ERROR when debugFlags is non-zero.
  void logContainedError(const char* what) const;

  // What the multi-k-mer assembler adds to the sequence list's making: the
  // active positions in the trace, and no-call cleaning (the quality of a
  // read base that differs from the reference at a position whose activity
  // reaches the threshold becomes 0).
  struct ActivityCleaning {
    const std::vector<double>* activity = nullptr;  // by reference position from the window start
    double threshold = 0.0;
    bool cleanNocallBase = false;
  };
  std::unique_ptr<GRAPH::ReadSequenceList> buildSequenceList(const std::vector<ReadClip>& clips,
                                                             const Haplotype& refHaplotype,
                                                             const std::vector<const Haplotype*>& givenAlleles,
                                                             FILE* trace, int32_t minLength,
                                                             const ActivityCleaning* cleaning) const;
};

#endif  // DRIVER_ALGO_ASSEMBLER_ASSEMBLERBASE_H
