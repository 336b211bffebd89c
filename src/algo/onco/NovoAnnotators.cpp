#include "algo/onco/NovoAnnotators.h"

#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/RawData.h"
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

void RankSumPerSampleAnnotator::annotate(VCFRecord&, const AnnotationContext&) const {}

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
