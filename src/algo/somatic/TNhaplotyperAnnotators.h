#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPERANNOTATORS_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPERANNOTATORS_H

// The annotators of TNhaplotyper's records:
//
//   DepthPerAlleleAnnotator        FORMAT AD     reads for REF and the called ALT
//   BaseQualSumPerAlleleAnnotator  FORMAT QSS    their base qualities at POS
//   OxoGReadCountsAnnotator        FORMAT ALT_F1R2 ALT_F2R1 REF_F1R2 REF_F2R1 FOXOG
//   TandemRepeatAnnotator          INFO RU STR RPA (indels)
//   PositionInReadAnnotator        INFO MEDIAN_/MAD_ LEFT_/RIGHT_OFFSET (tumour)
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
// annotators of the same names are other classes. Another caller registers
// them for its own algorithm class with a context of this class.
//
// Thread-safety: annotate() is const and keeps its state on the stack; it
// writes only the record and the context's SiteAnnotations. The trace
// switches are process-wide atomics, readable and settable from any thread.

#include <atomic>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

namespace tnhaplotyper {

// The clip status bit of the reads handed to the annotators at a site.
constexpr int kClipAnnotate = 0x80;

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

}  // namespace tnhaplotyper

// The per-record bundle of TNhaplotyper's annotators.
class AnnotationContextTNnovo : public AnnotationContext {
 public:
  int normalSampleIndex = -1;  // input sample indexes; -1 when absent
  int tumorSampleIndex = -1;
  const Allele* longestRefAllele = nullptr;     // the site's REF span
  const std::vector<int>* clipstatus = nullptr;  // one word per clip
  int annotateMask = tnhaplotyper::kClipAnnotate;
  int calledAlt = 0;  // 0-based; the called allele is column calledAlt + 1
  tnhaplotyper::SiteAnnotations* out = nullptr;  // filled by the annotators when set
};

namespace tnhaplotyper {

extern const AnnotationFieldDef kPositionInReadFields[];
extern const AnnotationFieldDef kOxoGFields[];
extern const AnnotationFieldDef kBaseQualSumFields[];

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

}  // namespace tnhaplotyper

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPERANNOTATORS_H
