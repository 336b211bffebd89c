#ifndef DRIVER_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
#define DRIVER_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H

// The read-threading local assembler: for each k-mer size it tries, a k-mer
// graph of the region's sequences, pruned, with its dangling ends joined
// back to the reference, simplified into a sequence graph whose best
// source-to-sink paths become the candidate haplotypes.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "readdata/reads/ReadClip.h"

class HCLocalAssembler : public AssemblerBase {
 public:
  HCLocalAssembler() = default;
  ~HCLocalAssembler() override = default;

  // The sequences of one region: the reference haplotype ("ref"), each given
  // allele haplotype ("activeAllele", weight 1000) and the usable stretches
  // of each clip (mate-adjusted qualities where a clip overlaps its mate),
  // stretches shorter than minLength left out. With `trace` the clips are
  // written there first ("sorted read clips : "). The haplotypes and the
  // clips' reads must outlive the list.
  std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                                                    const std::vector<const Haplotype*>& givenAlleles, FILE* trace,
                                                    int32_t minLength) const;

  int32_t maxPaths = 128;                 // best paths taken from each graph
  bool recoverDanglingBranches = true;    // join dangling ends; let reads start threading anywhere
  int32_t minDanglingBranchLength = 4;
  std::vector<int32_t> kmerSizes = {10, 25};  // tried in this order; never empty
  bool allowLowComplexityGraphs = false;  // keep low-complexity graphs, never fall back to larger sizes
  int32_t pruningSampleCount = 1;         // per-sample counts each k-mer graph edge keeps
  bool removePathsNotConnectedToRef = true;
  bool returnUncleanedGraph = false;
  bool allowRepeatedRefKmers = false;
  int32_t kmerVertexIdCounter = 0;  // vertex ids of the k-mer graphs of this region
  int32_t seqVertexIdCounter = 0;   // and of the sequence graphs
};

#endif  // DRIVER_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
