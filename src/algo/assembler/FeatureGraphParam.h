#ifndef DRIVER_ALGO_ASSEMBLER_FEATUREGRAPHPARAM_H
#define DRIVER_ALGO_ASSEMBLER_FEATUREGRAPHPARAM_H

// The settings of the feature-graph assembler. A caller keeps one block in
// its own option block for the whole run, fills it from its option table
// (the option names are the field names) and lends the assembler a pointer;
// the assembler only reads it, from any number of threads at once.

#include <cstdint>
#include <string>

struct FeatureGraphAssemblerParam {
  // A read clip counts only when it spans at least this many read bases
  // (eoff - soff) and its read's mapping quality reaches minMappingQuality.
  int32_t minClipLength = 10;
  int32_t minMappingQuality = 20;
  // A matched or soft-clipped base counts only when its quality is strictly
  // greater than this; 0 .. 255 (setMinBaseQual checks it).
  int32_t fg_min_base_qual = 15;
  // A position with fewer allele observations yields no feature.
  int32_t fg_min_depth = 0;
  // An allele that is not one base (an indel) is accepted with at least this
  // count and at least this fraction of the position's depth.
  int32_t fg_min_indel_support = 2;
  double fg_min_indel_ratio = 0.01;
  // The same for a single-base allele.
  int32_t fg_min_snp_support = 2;
  double fg_min_snp_ratio = 0.01;
  // Read patterns seen in fewer reads are dropped before the coloring.
  int32_t fg_min_scaffold_support = 0;
  // At most this many colorings become haplotypes; compared as an unsigned
  // number, so a negative value caps nothing.
  int32_t fg_max_haplotype = 128;
  // Every built haplotype's CIGAR is recomputed by aligning it to the
  // reference window.
  bool alignToReference = true;
  // Soft-clipped read ends are aligned back to the reference and turned into
  // alleles; the option is on only for the value 1.
  bool fg_extend_softclip = true;
  // Smallest alignment score per clipped base for such an extension.
  int32_t fg_extend_softclip_thresh = -10;

  // Sets fg_min_base_qual; a value outside 0 .. 255 throws
  // std::invalid_argument "<algoName>: invalid fg_min_base_qual <value>".
  void setMinBaseQual(const std::string& algoName, int64_t value);
};

#endif  // DRIVER_ALGO_ASSEMBLER_FEATUREGRAPHPARAM_H
