#ifndef DRIVER_ALGO_ONCO_NOVOANNOTATORS_H
#define DRIVER_ALGO_ONCO_NOVOANNOTATORS_H

// The annotators of Ondrisk's small-variant records: per-sample allele
// depths (AD), base-quality sums (QSS), read-orientation counts (ALT_F1R2,
// ALT_F2R1, REF_F1R2, REF_F2R1, FOXOG), per-sample rank sums, tandem repeats
// (RPA, RU, STR) and the position of the variant in the tumour reads. They
// serve TNhaplotyperNovoBase and its subclass only (priority 10), so they
// win over the general builders of the same IDs there and are unknown to
// every other algorithm.
//
// They are registered with their definition rows so that the caller's
// header can request them. Five are TNhaplotyper's own classes
// (TNhaplotyperAnnotators.h); the rank sums write no value yet.
//
// Thread-safety: annotate() is const and keeps no state.

#include "algo/annotator/Annotator.h"
#include "algo/somatic/TNhaplotyperAnnotators.h"

namespace novo {

extern const AnnotationFieldDef kRankSumPerSampleFields[];

// The five annotators Ondrisk shares with TNhaplotyper; its engine hands
// them an AnnotationContextTNnovo.
using tnhaplotyper::BaseQualSumPerAlleleAnnotator;
using tnhaplotyper::DepthPerAlleleAnnotator;
using tnhaplotyper::OxoGReadCountsAnnotator;
using tnhaplotyper::PositionInReadAnnotator;
using tnhaplotyper::TandemRepeatAnnotator;

// Per-sample rank sums (RankSumPerSample.h) of each sample's informative
// reads seen at the record (the mapping-quality rule applied), for REF and
// the called alternate: FORMAT BaseQRankSumPS, ClippingRankSumPS,
// MQRankSumPS, ReadPosRankSumPS, ReadPosEndDistPS and NBQPS ("%.3f"), each
// only where defined.
class RankSumPerSampleAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

}  // namespace novo

#endif  // DRIVER_ALGO_ONCO_NOVOANNOTATORS_H
