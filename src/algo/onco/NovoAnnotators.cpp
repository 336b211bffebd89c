#include "algo/onco/NovoAnnotators.h"

#include <cmath>
#include <string>
#include <utility>

#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/RankSumPerSample.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/somatic/TNhaplotyper2Annotators.h"

namespace novo {

const AnnotationFieldDef kRankSumPerSampleFields[] = {
    {kFormatField, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {kFormatField, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {kFormatField, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {kFormatField, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {kFormatField, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {kFormatField, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

void RankSumPerSampleAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  const AnnotationContextTNnovo& c = dynamic_cast<const AnnotationContextTNnovo&>(context);
  if (!c.readClips || !c.readLikelihoods || !c.clipstatus) return;
  const int called = c.calledAlt + 1;
  tnhaplotyper2::forEachColumn(c, [&](const std::string& name, int sample) {
    RankSumLists lists;
    for (size_t i = 0; i < c.readClips->size(); ++i) {
      if (!tnhaplotyper::seenFor(c, i, sample, true)) continue;
      const int b = tnhaplotyper::informativeFor(c, i);
      if (b != 0 && b != called) continue;
      const ReadClip& clip = (*c.readClips)[i];
      addRankSumRead(*clip.read, clip.soff, clip.eoff, c.pos, b == called, lists);
    }
    const PerSampleRankSums sums = perSampleRankSums(lists);
    const std::pair<const char*, double> values[] = {
        {"BaseQRankSumPS", sums.baseQ},     {"ClippingRankSumPS", sums.clipping}, {"MQRankSumPS", sums.mq},
        {"ReadPosRankSumPS", sums.readPos}, {"ReadPosEndDistPS", sums.endDist},   {"NBQPS", sums.nbq}};
    // An undefined statistic (an empty group, no read) is left out.
    for (const auto& v : values)
      if (!std::isnan(v.second)) setFormat(record, name, v.first, "%.3f", v.second);
  });
}

namespace {

// In this order, for the order of the registries.
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, TNhaplotyperNovoBase> registerPositionInRead(
    tnhaplotyper::kPositionInReadFields);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, TNhaplotyperNovoBase> registerOxoG(tnhaplotyper::kOxoGFields);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, TNhaplotyperNovoBase> registerRankSumPerSample(
    kRankSumPerSampleFields);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, TNhaplotyperNovoBase> registerBaseQualSum(
    tnhaplotyper::kBaseQualSumFields);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, TNhaplotyperNovoBase> registerDepthPerAllele(
    tnhaplotyper2::kAlleleDepthFields);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, TNhaplotyperNovoBase> registerTandemRepeat(
    ::kTandemRepeatFields);

}  // namespace

}  // namespace novo
