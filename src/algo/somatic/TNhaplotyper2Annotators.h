#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ANNOTATORS_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ANNOTATORS_H

// The annotators of TNhaplotyper2's records: INFO DP, FORMAT AD, F1R2/F2R1
// and the strand-artifact fields SA_POST_PROB/SA_MAP_AF. They read the
// AnnotationContextMutect2 that region calling builds per record: the
// clips, the allele likelihood matrix (one row per clip, reference first,
// NaN first cell for clips that take no part), the site alleles (length 0
// for dropped ones), the output columns and the tumour sample.
//
// A clip is informative for a sample when its row takes part, its read
// belongs to the sample and has mapping quality 1 to 254; it supports its
// best allele e when e leads the runner-up f by more than 0.2 (alleles
// within 0.0001 of each other keep the earlier column as best).
//
// The classes live in their own namespace: the general annotators of the
// same names are other classes.
//
// Thread-safety: annotate() is const and keeps its state on the stack; the
// Gauss-Legendre table fills each order once under its mutex.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

struct ReadClip;

// The per-record bundle of TNhaplotyper2's annotators.
class AnnotationContextMutect2 : public AnnotationContext {
 public:
  int normalIndex = -1;  // input sample index; -1 in a tumour-only run
  int tumorIndex = -1;
};

namespace tnhaplotyper2 {

extern const AnnotationFieldDef kCoverageFields[];
extern const AnnotationFieldDef kStrandArtifactFields[];
extern const AnnotationFieldDef kOxoGFields[];

// The allele clip i supports for the read sample sampleIndex, or -1.
int supportedAllele(const AnnotationContext& context, size_t i, int sampleIndex);

class CoverageAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

class AlleleDepthAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

class OxoGReadCountsAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;
};

class StrandArtifactAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext& context) const override;

  // The strand-artifact fields of one sample from its forward and reverse
  // counts: posteriors of artifact on the forward strand, on the reverse
  // strand and none, and the MAP allele fractions.
  struct Result {
    bool hasPosterior = false;
    double posterior[3] = {0, 0, 0};
    double mapAf[3] = {0, 0, 0};
  };
  static Result compute(int nForward, int xForward, int nReverse, int xReverse);

  void computeStrandArtifact(VCFRecord& record, const AnnotationContext& context, int sampleIndex,
                             const std::string& sampleName) const;

  // Gauss-Legendre quadrature on [-1, 1], orders 1 to 100, each computed
  // once on first use.
  class Gauss_Legendre {
   public:
    static const std::vector<double>& get_abscissa(int n);
    static const std::vector<double>& get_weight(int n);
    static void compute_abscissa_weight(int n);
  };
};

}  // namespace tnhaplotyper2

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ANNOTATORS_H
