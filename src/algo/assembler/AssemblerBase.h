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

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequence.h"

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
};

#endif  // DRIVER_ALGO_ASSEMBLER_ASSEMBLERBASE_H
