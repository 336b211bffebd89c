#ifndef DRIVER_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
#define DRIVER_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H

// The read-threading local assembler, the assembly callers' default: for
// each k-mer size it tries, a k-mer graph of the region's sequences is
// threaded, pruned, has its dangling ends joined back to the reference and
// is simplified into a sequence graph; the best source-to-sink paths of the
// graphs, aligned to the reference, become the candidate haplotypes.
//
//   HCLocalAssembler assembler;               // one per region
//   assembler.minBaseQuality = ...;
//   auto sequences = assembler.addReads(clips, ref, given, nullptr, k);
//   assembler.pruneFactor = ...; assembler.debugFlags = ...;
//   assembler.runLocalAssembly_(*sequences, ref, result);
//
// Sizes are tried in the order given; when all are rejected (a cycle, too
// little complexity, a repeated reference k-mer) larger sizes follow, 10 at
// a time, up to six tries. Errors of one size or one graph are contained:
// logged (tag "HCAssembler") when debugFlags is non-zero, and the run goes
// on; a region with no usable graph gets the reference alone.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/Graph.h"
#include "algo/assembler/KmerPathGraph.h"
#include "readdata/reads/ReadClip.h"

class HCLocalAssembler : public AssemblerBase {
 public:
  HCLocalAssembler() = default;
  ~HCLocalAssembler() override = default;

  void runLocalAssembly_(GRAPH::ReadSequenceList& sequences, const Haplotype& refHaplotype,
                         AssemblyResultSet& result) override;

  // One k-mer size: null when the size is rejected, status 0 when the
  // reference is shorter than k, 1 when the cleaned graph lacks a reference
  // end, 2 with a usable sequence graph. Virtual so that tests can watch the
  // sizes tried.
  virtual std::unique_ptr<GRAPH::AssemblyResult> createGraph(const GRAPH::ReadSequenceList& sequences,
                                                     const Haplotype& refHaplotype, int k, bool skipComplexityTest,
                                                     bool allowRepeatedRefKmers);

  // Adds the new candidates of one graph's paths to `result`: reference
  // paths as they are, others when their alignment to the reference spans
  // it end to end (one by one up to batchAlignThreshold candidates, as one
  // sorted batch reusing matrix rows beyond).
  void addHaplotypesFromPaths(const std::vector<GRAPH::HaplotypeInfo>& paths, const Haplotype& refHaplotype,
                              int kmerSize, AssemblyResultSet& result);

  int32_t maxPaths = 128;                 // best paths taken from each graph
  bool recoverDanglingBranches = true;    // join dangling ends; let reads start threading anywhere
  int32_t minDanglingBranchLength = 4;
  std::vector<int32_t> kmerSizes = {10, 25};  // tried in this order
  bool allowLowComplexityGraphs = false;  // keep low-complexity graphs, never fall back to larger sizes
  int32_t pruningSampleCount = 1;         // per-sample counts each k-mer graph edge keeps
  bool removePathsNotConnectedToRef = true;
  bool returnUncleanedGraph = false;
  bool allowRepeatedRefKmers = false;
  // Set by a run whose graphs all came from the sizes tried after every
  // configured size was rejected (repeated or cyclic k-mers, low complexity).
  bool usedLargerKmers = false;
  int32_t kmerVertexIdCounter = 0;  // vertex ids of the k-mer graphs of this region
  int32_t seqVertexIdCounter = 0;   // and of the sequence graphs

 private:
  std::vector<std::unique_ptr<GRAPH::AssemblyResult>> assembleGraphs(const GRAPH::ReadSequenceList& sequences,
                                                                     const Haplotype& refHaplotype);
  void checkGraph(const GRAPH::SeqGraph& graph, const Haplotype& refHaplotype) const;
  void findHaplotypes(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& refHaplotype,
                      AssemblyResultSet& result);
};

#endif  // DRIVER_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
