#include "algo/onco/NovoAnnotators.h"

#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/somatic/TNhaplotyper2Annotators.h"

namespace novo {

const AnnotationFieldDef kPositionInReadFields[] = {
    {kInfoField, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {kInfoField, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {kInfoField, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and "
     "the variant\""},
    {kInfoField, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

const AnnotationFieldDef kOxoGFields[] = {
    {kFormatField, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {kFormatField, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {kFormatField, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {kFormatField, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {kFormatField, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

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

const AnnotationFieldDef kBaseQualSumFields[] = {
    {kFormatField, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

void PositionInReadAnnotator::annotate(VCFRecord&, const AnnotationContext&) const {}
void OxoGReadCountsAnnotator::annotate(VCFRecord&, const AnnotationContext&) const {}
void RankSumPerSampleAnnotator::annotate(VCFRecord&, const AnnotationContext&) const {}
void BaseQualSumPerAlleleAnnotator::annotate(VCFRecord&, const AnnotationContext&) const {}
void DepthPerAlleleAnnotator::annotate(VCFRecord&, const AnnotationContext&) const {}
void TandemRepeatAnnotator::annotate(VCFRecord&, const AnnotationContext&) const {}

namespace {

// In this order, for the order of the registries.
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, TNhaplotyperNovoBase> registerPositionInRead(
    kPositionInReadFields);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, TNhaplotyperNovoBase> registerOxoG(kOxoGFields);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, TNhaplotyperNovoBase> registerRankSumPerSample(
    kRankSumPerSampleFields);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, TNhaplotyperNovoBase> registerBaseQualSum(
    kBaseQualSumFields);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, TNhaplotyperNovoBase> registerDepthPerAllele(
    tnhaplotyper2::kAlleleDepthFields);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, TNhaplotyperNovoBase> registerTandemRepeat(
    ::kTandemRepeatFields);

}  // namespace

}  // namespace novo
