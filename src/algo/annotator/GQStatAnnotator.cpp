// GQStatAnnotator: NCC, the number of samples not called (always written),
// and GQ_MEAN and GQ_STDDEV of the called samples' uncapped GQ when they
// exist (a standard deviation needs two samples). CCC is declared only.

#include <cmath>
#include <memory>
#include <string>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/genotype/AlleleCount.h"

namespace {

class GQStatAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string&) { return nullptr; }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    const size_t samples = c.genotypes ? c.genotypes->size() : 0;
    int uncalled = 0;
    for (size_t s = 0; s < samples; ++s) uncalled += !c.called(s);
    setInfo(record, "NCC", "%d", uncalled);
    if (!std::isnan(c.gqMean)) setInfo(record, "GQ_MEAN", "%.2f", c.gqMean);
    if (!std::isnan(c.gqStddev)) setInfo(record, "GQ_STDDEV", "%.2f", c.gqStddev);
  }
};

TemplateAnnotatorBuilder<GQStatAnnotator> registerGQStat(kGQStatFields);

}  // namespace
