// The annotators of Ondrisk's small-variant records (tn/TNAnnotators.h):
// per-sample allele depths (AD), base-quality sums (QSS), read-orientation
// counts (ALT_F1R2, ALT_F2R1, REF_F1R2, REF_F2R1, FOXOG), per-sample rank
// sums, tandem repeats (RPA, RU, STR) and the position of the variant in
// the tumour reads. They serve TNhaplotyperNovo only (priority 10), so they
// win over the general builders of the same IDs there and are unknown to
// every other algorithm. They are registered with their definition rows so
// that the caller's header can request them.

#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/tn/TNAnnotators.h"

namespace {

tn::AnnotatorRegistrations<TNhaplotyperNovo> registerAnnotators;

}  // namespace
