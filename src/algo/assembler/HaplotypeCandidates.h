#ifndef DRIVER_ALGO_ASSEMBLER_HAPLOTYPECANDIDATES_H
#define DRIVER_ALGO_ASSEMBLER_HAPLOTYPECANDIDATES_H

// Candidate haplotypes of one region on their way into its result set.
// Duplicates (of the set or of an earlier candidate) are dropped before any
// alignment; reference candidates enter as they are; the others are aligned
// to the reference haplotype and kept when the alignment spans it end to
// end (reference length equal to the window's and at least 30, no N). Up to
// the assembler's batchAlignThreshold they are aligned one by one;
// beyond, as one batch sorted by bases, each alignment keeping the matrix
// rows it shares with the previous candidate.
//
// Dangling candidates (reaching one reference end or neither) are placed
// with a local alignment first: completed with reference flanks, or, with
// realignDanglingHaps and a clip inside the reference, kept with their
// clipped bases as S elements.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KmerPathGraph.h"

class CandidateAlignment {
 public:
  // `reference` and `result` are borrowed for the object's life.
  CandidateAlignment(const Haplotype& reference, AssemblyResultSet& result)
      : reference_(reference), result_(result) {}

  // A complete candidate: dropped when known; a reference one enters the
  // set with one M of the window length; any other waits for alignment.
  void addComplete(const GRAPH::HaplotypeInfo& candidate);
  // Whether the bases are in the set or were an earlier complete candidate.
  bool known(const char* bases, size_t length) const;
  // A haplotype (owning its bases) that waits for alignment.
  void addForAlignment(std::unique_ptr<Haplotype> haplotype);
  // Aligns the waiting haplotypes with the assembler's scratch and adds
  // the accepted ones. With logAdded each addition is logged at INFO.
  void alignAll(AssemblerBase& assembler, int kmerSize, bool logAdded);

 private:
  const Haplotype& reference_;
  AssemblyResultSet& result_;
  std::set<std::string> seen_;
  std::vector<std::unique_ptr<Haplotype>> waiting_;
  std::vector<std::string> texts_;  // bases of waiting candidates made here
};

// The candidates of the multi-k-mer assembler into `result`: complete ones
// as above; each dangling one aligned locally ({1, -4, -6, -1}, best cell
// anywhere) and then completed or (realignDanglingHaps, a clip inside the
// reference) re-aligned to its stretch of the reference and added with its
// clips. debugFlags bit 4 traces every step on standard error.
void computeCigar(const std::vector<GRAPH::HaplotypeInfo>& candidates, AssemblyResultSet& result,
                  const Haplotype& reference, AssemblerBase& assembler, int kmerSize, bool realignDanglingHaps);

#endif  // DRIVER_ALGO_ASSEMBLER_HAPLOTYPECANDIDATES_H
