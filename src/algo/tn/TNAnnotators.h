#ifndef DRIVER_ALGO_TN_TNANNOTATORS_H
#define DRIVER_ALGO_TN_TNANNOTATORS_H

// The annotators of the records of TNhaplotyper and Ondrisk's small-variant
// caller:
//
//   DepthPerAlleleAnnotator        FORMAT AD     reads for REF and the called ALT
//   BaseQualSumPerAlleleAnnotator  FORMAT QSS    their base qualities at POS
//   OxoGReadCountsAnnotator        FORMAT ALT_F1R2 ALT_F2R1 REF_F1R2 REF_F2R1 FOXOG
//   TandemRepeatAnnotator          INFO RU STR RPA (indels)
//   PositionInReadAnnotator        INFO MEDIAN_/MAD_ LEFT_/RIGHT_OFFSET (tumour)
//   RankSumPerSampleAnnotator      FORMAT BaseQRankSumPS ClippingRankSumPS
//                                  MQRankSumPS ReadPosRankSumPS
//                                  ReadPosEndDistPS NBQPS
//
// They read an AnnotationContextTNnovo (any other context: std::bad_cast):
// the site's clips with their read-by-allele rows (REF first; a NaN REF
// cell for a clip that takes no part), the clip status words and the mask a
// clip must carry to be seen, the called alternate and the longest reference
// allele of the site. A clip is seen for a sample when its REF cell is a
// number, its status has every bit of the mask and its read belongs to the
// sample. QSS, the orientation counts and the position in read also leave
// out the reads of every sample but the normal whose mapping quality is 0 or
// 255. What the filters of the caller need (the normal's alternate count and
// base-quality sum, the repeat, the position-in-read statistics) goes to the
// context's SiteAnnotations.
//
// The classes live in their own namespace: the general and TNhaplotyper2
// annotators of the same names are other classes. Each caller registers
// them for its own algorithm class (AnnotatorRegistrations) and hands them a
// context of this class.
//
// Thread-safety: annotate() is const and keeps its state on the stack; it
// writes only the record and the context's SiteAnnotations. The trace
// switches are process-wide atomics, readable and settable from any thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/tn/ClipStatus.h"

namespace tn {

// What the annotators hand back to the caller's filters.
struct SiteAnnotations {
  int normalAltCount = 0;    // AD alternate count of the normal sample
  int normalAltQualSum = 0;  // QSS alternate sum of the normal sample
  int repeatUnitLength = 0;
  std::string repeatUnit;    // empty when the site is no tandem repeat
  int repeatCountRef = 0;
  int repeatCountAlt = 0;
  double medianLeftOffset = -1, medianRightOffset = -1;  // -1: no value
  double madLeftOffset = -1, madRightOffset = -1;
};

}  // namespace tn

// The per-record bundle of the tumour-normal annotators.
class AnnotationContextTNnovo : public AnnotationContext {
 public:
  int normalSampleIndex = -1;  // input sample indexes; -1 when absent
  int tumorSampleIndex = -1;
  const Allele* longestRefAllele = nullptr;     // the site's REF span
  const std::vector<int>* clipstatus = nullptr;  // one word per clip
  int annotateMask = kClipAnnotate;
  int calledAlt = 0;  // 0-based; the called allele is column calledAlt + 1
  tn::SiteAnnotations* out = nullptr;  // filled by the annotators when set
};

namespace tn {

// The definition tables; each caller registers its builders with them.
extern const AnnotationFieldDef kPositionInReadFields[];
extern const AnnotationFieldDef kOxoGFields[];
extern const AnnotationFieldDef kBaseQualSumFields[];
extern const AnnotationFieldDef kDepthPerAlleleFields[];
extern const AnnotationFieldDef kRankSumPerSampleFields[];

// Calls f(name, input sample index) for every output column of the context.
template <typename F>
void forEachColumn(const AnnotationContext& context, F f) {
  if (!context.sampleNames || !context.sampleIndex) return;
  const size_t n = std::min(context.sampleNames->size(), context.sampleIndex->size());
  for (size_t s = 0; s < n; ++s) f((*context.sampleNames)[s], (*context.sampleIndex)[s]);
}

// A paired read of F1R2 orientation: exactly one of first of pair (0x40)
// and reverse strand (0x10) is set; the other reads are F2R1.
inline bool isF1R2(uint16_t flag) { return ((flag & 0x10) != 0) != ((flag & 0x40) != 0); }

// Trace switches of the depth, base-quality-sum and position-in-read
// annotators: once set, each writes its trace lines to standard error for
// every record of every thread. Nothing clears them but tests.
extern std::atomic<bool> traceDepthPerAllele;
extern std::atomic<bool> traceBaseQualSum;
extern std::atomic<bool> tracePositionInRead;
void setAnnotatorTraces(bool on);

// Whether clip i is seen for the read sample sample (see above); mapqRule
// also leaves out reads of other samples than the normal with mapping
// quality 0 or 255.
bool seenFor(const AnnotationContextTNnovo& c, size_t i, int sample, bool mapqRule);
// The allele clip i is informative for over the site's alleles (its best
// leads the second by more than 0.2), or -1.
int informativeFor(const AnnotationContextTNnovo& c, size_t i);

class DepthPerAlleleAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

class OxoGReadCountsAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

class TandemRepeatAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

class PositionInReadAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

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

// The builders of the annotators above for the algorithm class A (and its
// subclasses), made in this order for the order of the registries: a
// caller's unit makes one static object of them.
template <class A>
struct AnnotatorRegistrations {
  AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, A> positionInRead{kPositionInReadFields};
  AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, A> oxoG{kOxoGFields};
  AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, A> rankSumPerSample{kRankSumPerSampleFields};
  AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, A> baseQualSum{kBaseQualSumFields};
  AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, A> depthPerAllele{kDepthPerAlleleFields};
  AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, A> tandemRepeat{::kTandemRepeatFields};
};

}  // namespace tn

#endif  // DRIVER_ALGO_TN_TNANNOTATORS_H
