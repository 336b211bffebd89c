#ifndef DRIVER_ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H
#define DRIVER_ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H

// The feature-graph assembler: candidate haplotypes of one active region
// built directly from the differences its reads show against the reference,
// without a k-mer graph, so it stays cheap at any depth.
//
//   1. collectSites: the alleles the reads put at each window position, and
//      their high-quality soft-clipped ends (FeatureSites.h);
//   2. extendSoftClips: clipped ends aligned back to the reference become
//      alleles too (SoftClipExtension.h);
//   3. selectFeatures: positions with two or more well-supported alleles are
//      features; positions with one non-reference allele are single features,
//      carried by every haplotype;
//   4. with two or more features, buildScaffolds and colorScaffolds decide
//      which alleles go together (FeatureColoring.h);
//   5. one haplotype per coloring (or per allele of a lone feature), the
//      reference first, then by score.
//
// An assembler is built on the stack for one region; it keeps nothing
// between calls and only reads its parameter block, so regions assemble on
// any number of threads at once. Debug lines go to the debug stream as they
// are made; a caller that traces several regions at once serialises them.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureColoring.h"
#include "algo/assembler/FeatureGraphParam.h"
#include "algo/assembler/FeatureSites.h"
#include "algo/assembler/Haplotype.h"
#include "readdata/reads/ReadClip.h"

class FeatureGraphAssembler {
 public:
  using Param = FeatureGraphAssemblerParam;

  // `param` is borrowed and must outlive the assembler. debugLevel is the
  // region's dbgloc level: bit 4 prints the detailed trace, any non-zero
  // value the coverage table; both go to debugOut.
  FeatureGraphAssembler(const Param* param, int debugLevel, FILE* debugOut = stderr)
      : param_(param), debugLevel_(debugLevel), debugOut_(debugOut) {}
  FeatureGraphAssembler(const FeatureGraphAssembler&) = delete;
  FeatureGraphAssembler& operator=(const FeatureGraphAssembler&) = delete;

  // Adds the reference haplotype and the assembled haplotypes of the window
  // refHaplotype spans (its loc and bases) to `result`, reference first,
  // then by score. The clips are the region's, in the caller's order. On an
  // error `result` is left as it was.
  void assemble(const Haplotype& refHaplotype, const std::vector<ReadClip>& clips, AssemblyResultSet& result);

 private:
  void printExtensions(const std::vector<SoftClipExtensions>& extensions, int32_t start, const char* contig) const;

  const Param* param_;
  int debugLevel_;
  FILE* debugOut_;
};

// The haplotype of a choice of alleles: the window's reference bases with
// each chosen feature allele and every single feature in place of its
// reference base. Its loc is left for the caller, its score is 0, and its
// CIGAR is built from the alleles, or recomputed by aligning it to the
// window when alignToReference is set (kept as built when that alignment
// does not span the window). Throws std::runtime_error
// "p_scaffold == p_singleFeature" when a feature and a single feature share
// a position.
std::unique_ptr<Haplotype> buildHaplotype(const std::vector<Feature>& features, const ChoiceVector& choice,
                                          const std::vector<Feature>& singleFeatures, int32_t start, int32_t end,
                                          const char* refBases, bool alignToReference);

// The debug text of a haplotype, its score included.
std::string describeHaplotype(const Haplotype& haplotype);

#endif  // DRIVER_ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H
