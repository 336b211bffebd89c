#ifndef DRIVER_ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H
#define DRIVER_ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H

// The multi-k-mer local assembler. Where the read-threading assembler
// threads the reads once per k-mer size, this one threads them once, at its
// smallest size, compresses the graph into a k-mer path graph and grows
// that graph size by size from the read evidence its vertices carry, until
// no topology change can happen below the largest size (the longest read
// segment) and the graph has neither a cycle nor a long indel. Candidates
// read out of the final graph are thinned to the best covered ones and
// aligned to the reference haplotype, one by one (computeCigar) or each to
// the candidate it resembles most (computeCigarIterative).
//
//   MultiKmerAssembler assembler(k);                // one per region
//   assembler.setCoverageModel(model, min(expect, depth));
//   assembler.minBaseQuality = ...;
//   downsampleReadClips(clips, kept, refLength, expect);
//   auto sequences = assembler.addReads(kept, ref, given, nullptr, k, activity);
//   assembler.pruneFactor = ...; assembler.debugFlags = ...;
//   assembler.runLocalAssembly_(*sequences, ref, result);
//
// The run raises minKmerSize, maxKmerSize and the prune factor from the
// coverage model and the sequences, so an assembler serves one region.
// Debug flag 4 traces the run on standard error.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/KmerCoverageModel.h"
#include "algo/assembler/KmerPathGraph.h"

// What the graph build hands to haplotype finding: status 2 with the final
// path graph and the fragments the growth set aside, or status 0 (nothing
// to search).
struct KmerPathAssemblyResult {
  int32_t status = 0;
  std::unique_ptr<GRAPH::KmerPathGraph> graph;
  std::vector<GRAPH::HaplotypeInfo> fragments;
};

class MultiKmerAssembler final : public AssemblerBase {
 public:
  explicit MultiKmerAssembler(int32_t kmerSize) : minKmerSize(kmerSize), maxKmerSize(kmerSize) {}
  ~MultiKmerAssembler() override = default;

  // Installs the caller's model and the depth expected after downsampling.
  void setCoverageModel(const KmerCoverageModel& model, int32_t depth) {
    coverageModel = model;
    minDp = depth;
  }

  // Raises minKmerSize in steps of 5 while a k-mer of that size from an
  // allele at the model's fraction would still be seen by prune-factor
  // reads out of minDp (up to 0.6 x avgReadLength), then raises the prune
  // factor (never above maxPruneFactor, never down) to the error quantile
  // of the expected count of such reads. A failing check on the way ends
  // it with the prune factor untouched. Nothing below the model's minDepth.
  void estimateParameter(int32_t avgReadLength);

  // The sequence list as AssemblerBase::addReads makes it, with the active
  // positions (activity below activityThreshold) in the trace and, with
  // cleanNocallBase, quality 0 for read bases that differ from the
  // reference where the activity reaches activityThreshold. activity holds
  // one value per reference position from the reference haplotype's start.
  std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                                                    const std::vector<const Haplotype*>& givenAlleles, FILE* trace,
                                                    int32_t minLength, const std::vector<double>& activity) const;

  void runLocalAssembly_(GRAPH::ReadSequenceList& sequences, const Haplotype& refHaplotype,
                         AssemblyResultSet& result) override;

  // The k-mer graph at minKmerSize, pruned and converted, then grown. Status
  // 0 when maxKmerSize passes the reference length or falls below
  // minKmerSize, and when the pruned graph has more than
  // maxNonPathVertexNum branching vertices (a warning is logged). The
  // growth stops before the size reaches the reference length.
  KmerPathAssemblyResult buildKmerPathGraph(const GRAPH::ReadSequenceList& sequences, const Haplotype& refHaplotype);

  // Candidates of the final graph (then its fragments), thinned to the
  // maxSelectedHaplotypes best covered ones, aligned into `result`.
  // Alignment errors are contained (logged when debugFlags is non-zero).
  void findHaplotype(KmerPathAssemblyResult& built, const Haplotype& refHaplotype, AssemblyResultSet& result,
                     const GRAPH::ReadSequenceList& sequences);

  // Whether n candidates are thinned by coverage over m sequences: only
  // above the limit, and only while n x m stays below 10^8 (the ranking's
  // cost).
  static bool selectsByCoverage(size_t candidates, size_t sequences, int32_t limit);

  int32_t minKmerSize;
  int32_t maxKmerSize;
  int32_t longIndelLength = 100;
  int32_t maxSelectedHaplotypes = 16;
  int32_t maxNonPathVertexNum = 100000;
  int32_t minDp = 10;
  KmerCoverageModel coverageModel;
  double activityThreshold = 0.0;
  bool cleanNocallBase = false;
  bool realignDanglingHaps = false;
  bool coalignHap = false;
};

#endif  // DRIVER_ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H
