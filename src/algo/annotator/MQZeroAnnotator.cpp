// MQZeroAnnotator: MQ0, the number of reads of mapping quality 0 at the site,
// written when at least one read was looked at.
//
// Pileup sites with single-base ALTs only (or none) count the reads of the
// read list that cover the position (after the short-fragment clamp); other
// sites count the clips that take part in the site.

#include <cstdint>
#include <memory>
#include <string>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

class MQZeroAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string& id) {
    return std::unique_ptr<RawData>(new SumRawData(id));
  }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    int64_t total = 0, zero = 0;
    if (c.variantMask < 2 && c.readList) {
      for (const Read* read : *c.readList) {
        if (read->start > c.pos) break;
        if (c.pos >= read->end || !c.covers(*read)) continue;
        ++total;
        zero += read->mapq == 0;
      }
    } else if (c.readClips) {
      const std::vector<ReadClip>& clips = *c.readClips;
      for (size_t i = 0; i < clips.size(); ++i) {
        if (!c.clipCounts(i)) continue;
        ++total;
        zero += clips[i].read->mapq == 0;
      }
    }
    if (total > 0) setInfo(record, "MQ0", "%lld", static_cast<long long>(zero));
  }
};

TemplateAnnotatorBuilder<MQZeroAnnotator> registerMQZero(kMQZeroFields);

}  // namespace
