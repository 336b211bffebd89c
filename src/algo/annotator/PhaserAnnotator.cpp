// PhaserAnnotator: owns the header rows of PGT and PID, so that callers that
// phase can request them; the values come from the caller's Phaser.

#include <memory>
#include <string>

#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"

namespace {

class PhaserAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string& id) { return newMedianRawData(id); }

  void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

TemplateAnnotatorBuilder<PhaserAnnotator> registerPhaser(kPhaserFields);

}  // namespace
