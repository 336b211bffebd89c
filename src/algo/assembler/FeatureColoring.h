#ifndef DRIVER_ALGO_ASSEMBLER_FEATURECOLORING_H
#define DRIVER_ALGO_ASSEMBLER_FEATURECOLORING_H

// Which alleles of different features belong together. Each read that
// covers features becomes a choice vector (per feature, the index of the
// allele the read shows there, or -1); identical vectors are counted as one
// scaffold. Scaffolds are then merged greedily, feature by feature from the
// left, into colorings: choice vectors scored by the number of reads merged
// into them. The best colorings, completed with a default allele where still
// open, are the window's haplotypes.
//
//   scaffolds (0, 1, -1) x1 and (-1, 1, 0) x1  ->  coloring (0, 1, 0), score 2
//   scaffolds (0, 1) x3 and (1, 1) x2          ->  (0, 1) score 3, (1, 1) score 2

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphParam.h"
#include "algo/assembler/FeatureSites.h"
#include "algo/assembler/SoftClipExtension.h"

using ChoiceVector = std::vector<int32_t>;

struct FeatureColoring {
  ChoiceVector choice;
  double score = 0;

  // The order of scaffolds and colorings: at the first differing index, an
  // unset entry (-1) sorts after every allele index, smaller indexes first.
  static bool lessByChoice(const ChoiceVector& a, const ChoiceVector& b);
};

struct LessByChoice {
  bool operator()(const ChoiceVector& a, const ChoiceVector& b) const { return FeatureColoring::lessByChoice(a, b); }
};

// Choice vector -> number of reads showing it.
using ScaffoldMap = std::map<ChoiceVector, int32_t, LessByChoice>;

struct Scaffold {
  ChoiceVector choice;
  int32_t support = 0;
  int32_t first = 0;  // lowest set index
  int32_t end = 0;    // highest set index + 1
};

// The scaffolds of the usable clips over [start, end) (consecutive clips of
// one read make one scaffold), those seen in fewer than
// fg_min_scaffold_support reads removed. `extensions` is the soft-clip
// table of extendSoftClips (empty without soft-clip extension).
ScaffoldMap buildScaffolds(int32_t start, int32_t end, const std::vector<ReadClip>& clips,
                           const std::vector<Feature>& features, const std::vector<SoftClipExtensions>& extensions,
                           const FeatureGraphAssemblerParam& param);

// The colorings, best first, cut to maxHaplotypes (taken as unsigned), every
// entry set where the feature has an allele. With a non-zero debug level the
// coverage table goes to debugOut, features printed with `contig`. Throws
// std::runtime_error "coloring result is not compatiable" on a merge that
// the compatibility test should have refused.
std::vector<FeatureColoring> colorScaffolds(const ScaffoldMap& scaffolds, const std::vector<Feature>& features,
                                            int32_t maxHaplotypes, int debugLevel, const char* contig,
                                            FILE* debugOut);

// "k:pos_allele+" for each set entry k ("-" for the empty allele).
std::string describeScaffold(const ChoiceVector& choice, const std::vector<Feature>& features);

// "Features at contig:pos(ref,depth) " then "allele(count) " per allele
// ("-(count) " for the empty one) with the given counts, and a newline.
void printFeatureLine(FILE* out, const char* prefix, const char* contig, const Feature& feature,
                      const std::vector<int32_t>& counts);

#endif  // DRIVER_ALGO_ASSEMBLER_FEATURECOLORING_H
