// EntropyAnnotator: how evenly the reads over the site spread across the
// assembled haplotypes they were realigned to,
//
//   Entropy = (log10 n! - sum over haplotypes log10 n_h!) / n
//
// over the n clips covering the site (n_h of them on haplotype h): 10 clips
// split 5 and 5 give 0.24, all on one haplotype 0.00. Written for callers
// that realign read clips (not for pileup sites); left out when no clip
// covers the site.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "base/NumericUtils.h"
#include "readdata/reads/ReadClip.h"

namespace {

class EntropyAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string& id) {
    return std::unique_ptr<RawData>(new SumRawData(id));
  }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    if (c.readList || !c.readClips) return;
    const std::vector<ReadClip>& clips = *c.readClips;
    int n = 0;
    std::map<int, int> perHaplotype;
    for (size_t i = 0; i < clips.size(); ++i) {
      if (c.pos < clips[i].sloc || c.pos >= clips[i].eloc) continue;
      if (c.readLikelihoods) {
        const double ref = c.likelihoodRow(i)[0];
        if (std::isnan(ref) && std::signbit(ref)) continue;
      }
      ++n;
      const int h = c.clipHaplotypes ? c.clipHaplotypes[i] : -1;
      if (h >= 0) ++perHaplotype[h];
    }
    if (n == 0) return;
    double e = log10Factorial(n);
    for (const auto& kv : perHaplotype) e -= log10Factorial(kv.second);
    setInfo(record, "Entropy", "%.2f", e / n);
  }
};

TemplateAnnotatorBuilder<EntropyAnnotator> registerEntropy(kEntropyFields);

}  // namespace
