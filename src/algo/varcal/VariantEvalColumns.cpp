/*
 * Declares, for each evaluator, the column names and formats of its report table, and the value
 * lists of two stratifiers. One macro generates the table functions; each builds its vector on the
 * first call and returns a reference to that same vector afterwards, so callers may keep the
 * reference for the life of the process. The language makes the first call thread-safe. The tables
 * are tied to the evaluators by position alone: entry i describes the i-th value the matching
 * print method writes.
 */
#include "algo/varcal/VariantEvalColumns.h"

namespace variant_eval {

// Function-local statics: built on first use, never destroyed (the process
// may end with quick_exit while a report is written elsewhere).
#define VARIANT_EVAL_TABLE(fn, ...)                                                     \
  const std::vector<VariantEvalColumn>& fn() {                                          \
    static const auto* table = new std::vector<VariantEvalColumn>{__VA_ARGS__};         \
    return *table;                                                                      \
  }

// The commas inside the braces split each name and format into separate macro arguments, and
// __VA_ARGS__ joins them again, which is why the macro is variadic. The order must follow
// CompOverlap::print, as a printed row carries no names: 8 evaluated records with 6 at a
// comparison site start the row with 8, 2, 6 and 75.00. Adding, dropping or moving an entry in a
// table therefore needs the same change in the fprintf calls of its evaluator.
VARIANT_EVAL_TABLE(compOverlapColumns, {"nEvalVariants", "%d"}, {"novelSites", "%d"}, {"nVariantsAtComp", "%d"},
                   {"compRate", "%.2f"}, {"nConcordant", "%d"}, {"concordantRate", "%.2f"})

VARIANT_EVAL_TABLE(countVariantsColumns, {"nProcessedLoci", "%d"}, {"nCalledLoci", "%d"}, {"nRefLoci", "%d"},
                   {"nVariantLoci", "%d"}, {"variantRate", "%.8f"}, {"variantRatePerBp", "%.8f"}, {"nSNPs", "%d"},
                   {"nMNPs", "%d"}, {"nInsertions", "%d"}, {"nDeletions", "%d"}, {"nComplex", "%d"},
                   {"nSymbolic", "%d"}, {"nMixed", "%d"}, {"nNoCalls", "%d"}, {"nHets", "%d"}, {"nHomRef", "%d"},
                   {"nHomVar", "%d"}, {"nSingletons", "%d"}, {"nHomDerived", "%d"}, {"heterozygosity", "%.2e"},
                   {"heterozygosityPerBp", "%.2f"}, {"hetHomRatio", "%.2f"}, {"indelRate", "%.2e"},
                   {"indelRatePerBp", "%.2f"}, {"insertionDeletionRatio", "%.2f"})

VARIANT_EVAL_TABLE(indelLengthHistogramColumns, {"Length", "%d"}, {"Freq", "%.2f"})

VARIANT_EVAL_TABLE(indelSummaryColumns, {"n_SNPs", "%d"}, {"n_singleton_SNPs", "%d"}, {"n_indels", "%d"},
                   {"n_singleton_indels", "%d"}, {"n_indels_matching_gold_standard", "%d"},
                   {"gold_standard_matching_rate", "%s"}, {"n_multiallelic_indel_sites", "%s"},
                   {"percent_of_sites_with_more_than_2_alleles", "%s"}, {"SNP_to_indel_ratio", "%s"},
                   {"SNP_to_indel_ratio_for_singletons", "%s"}, {"n_novel_indels", "%d"},
                   {"indel_novelty_rate", "%s"}, {"n_insertions", "%s"}, {"n_deletions", "%s"},
                   {"insertion_to_deletion_ratio", "%s"}, {"n_large_deletions", "%s"},
                   {"n_large_insertions", "%s"}, {"insertion_to_deletion_ratio_for_large_indels", "%s"},
                   {"n_coding_indels_frameshifting", "%s"}, {"n_coding_indels_in_frame", "%s"},
                   {"frameshift_rate_for_coding_indels", "%s"}, {"SNP_het_to_hom_ratio", "%s"},
                   {"indel_het_to_hom_ratio", "%s"}, {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
                   {"ratio_of_1_and_2_to_3_bp_deletions", "%s"})

VARIANT_EVAL_TABLE(multiallelicSummaryColumns, {"nProcessedLoci", "%d"}, {"nSNPs", "%d"}, {"nMultiSNPs", "%d"},
                   {"processedMultiSnpRatio", "%.5f"}, {"variantMultiSnpRatio", "%.3f"}, {"nIndels", "%d"},
                   {"nMultiIndels", "%d"}, {"processedMultiIndelRatio", "%.5f"},
                   {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"}, {"nTv", "%d"}, {"TiTvRatio", "%.2f"},
                   {"knownSNPsPartial", "%d"}, {"knownSNPsComplete", "%d"}, {"SNPNoveltyRate", "%s"})

VARIANT_EVAL_TABLE(tiTvColumns, {"nTi", "%d"}, {"nTv", "%d"}, {"tiTvRatio", "%.2f"}, {"nTiInComp", "%d"},
                   {"nTvInComp", "%d"}, {"TiTvRatioStandard", "%.2f"}, {"nTiDerived", "%d"},
                   {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"})

VARIANT_EVAL_TABLE(validationReportColumns, {"nComp", "%d"}, {"TP", "%d"}, {"FP", "%d"}, {"FN", "%d"},
                   {"TN", "%d"}, {"sensitivity", "%.2f"}, {"specificity", "%.2f"}, {"PPV", "%.2f"},
                   {"FDR", "%.2f"}, {"CompMonoEvalNoCall", "%d"}, {"CompMonoEvalFiltered", "%d"},
                   {"CompMonoEvalMono", "%d"}, {"CompMonoEvalPoly", "%d"}, {"CompPolyEvalNoCall", "%d"},
                   {"CompPolyEvalFiltered", "%d"}, {"CompPolyEvalMono", "%d"}, {"CompPolyEvalPoly", "%d"},
                   {"CompFiltered", "%d"}, {"nDifferentAlleleSites", "%d"})

VARIANT_EVAL_TABLE(variantSummaryColumns, {"nSamples", "%d"}, {"nProcessedLoci", "%d"}, {"nSNPs", "%d"},
                   {"TiTvRatio", "%.2f"}, {"SNPNoveltyRate", "%s"}, {"nSNPsPerSample", "%d"},
                   {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
                   {"IndelNoveltyRate", "%s"}, {"nIndelsPerSample", "%d"}, {"IndelDPPerSample", "%.1f"},
                   {"nSVs", "%d"}, {"SVNoveltyRate", "%s"}, {"nSVsPerSample", "%d"})

#undef VARIANT_EVAL_TABLE

const std::vector<std::string>& expressionStates() {
  // A single value, matching the single bit that JexlExpression::stratify sets; a second value
  // here would need a second bit there.
  static const auto* states = new std::vector<std::string>{"none"};
  return *states;
}

// The positions are fixed by Novelty::stratify, which addresses its bits by number: 0 is set for
// every pair, 1 for a known one and 2 for a novel one. Reordering the names alone would put the
// counts under the wrong label.
const std::vector<std::string>& noveltyStates() {
  static const auto* states = new std::vector<std::string>{"all", "known", "novel"};
  return *states;
}

}  // namespace variant_eval
