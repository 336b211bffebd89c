// AlleleCountAnnotator: AC, AF, AN of the called genotypes and the allele-count
// model's maximum-likelihood counts MLEAC, MLEAF.
//
//   AN     copies in the called samples (sum of their ploidies)
//   AC     copies of each kept ALT in the called genotypes   "%d" per ALT
//   AF     AC / AN                                             "%.3f" per ALT
//   MLEAC  the model's maximum-likelihood count of each ALT    "%d" per ALT
//   MLEAF  MLEAC / AN                                          "%.3f" per ALT
// Nothing is written at a site without ALT or without a called sample.

#include <cstdint>
#include <memory>
#include <string>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/genotype/AlleleCount.h"

namespace {

class AlleleCountAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  // Nothing here is merged across gVCF inputs.
  static std::unique_ptr<RawData> newRawData(const std::string&) { return nullptr; }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    const size_t samples = c.genotypes ? c.genotypes->size() : 0;
    if (c.alts->empty() || samples == 0) return;
    int64_t an = 0;
    for (size_t s = 0; s < samples; ++s)
      if (c.called(s)) an += (*c.genotypes)[s].ploidy;
    if (an <= 0) return;
    const double total = static_cast<double>(an);
    for (int k = 1; k < c.alleleCount(); ++k) {
      if (c.dropped(k)) continue;
      int64_t ac = 0;
      for (size_t s = 0; s < samples; ++s)
        if (c.called(s) && static_cast<size_t>(k) < c.calledAlleleCounts[s].size()) ac += c.calledAlleleCounts[s][k];
      setInfo(record, "AC", "%lld", static_cast<long long>(ac));
      setInfo(record, "AF", "%.3f", static_cast<double>(ac) / total);
      const AlleleCountResult* r = c.alleleCounts;
      if (r && static_cast<size_t>(k - 1) < r->mleCounts.size()) {
        const int mle = r->mleCounts[static_cast<size_t>(k - 1)];
        setInfo(record, "MLEAC", "%d", mle);
        setInfo(record, "MLEAF", "%.3f", mle / total);
      }
    }
    setInfo(record, "AN", "%lld", static_cast<long long>(an));
  }
};

TemplateAnnotatorBuilder<AlleleCountAnnotator> registerAlleleCount(kAlleleCountFields);

}  // namespace
