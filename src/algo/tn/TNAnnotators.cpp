/*
 * Computes read-based annotations for a called alternate and writes them into a VCF record. The
 * annotators cast the context to its tumour-normal form, and those that need reads walk the clips,
 * let seenFor choose the ones that count for a sample, and assign each to an allele by its
 * likelihood row. Most results go to FORMAT, one value set per sample column; read positions and
 * tandem repeats go to INFO. Several results are also handed back through the context's out
 * pointer when it is set.
 */
#include "algo/tn/TNAnnotators.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/TandemRepeatAnnotator.h"
#include "algo/tn/PowerTables.h"
#include "algo/tn/RankSumPerSample.h"
#include "algo/tn/SiteReads.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace tn {

// INFO fields, since only tumour reads are measured. The inner quotes belong to the text because a
// VCF header line wants its description quoted, and the all-null row ends the table for readers
// that get no length.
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

// The names here must match those annotate writes, as nothing else ties the two together.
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

const AnnotationFieldDef kBaseQualSumFields[] = {
    {kFormatField, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Although the count is left open, annotate writes two values: REF and the called alternate.
const AnnotationFieldDef kDepthPerAlleleFields[] = {
    {kFormatField, "AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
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

// Atomic, so that the traces can be switched while other threads annotate. The three flags are set
// one after another, not as a unit.
std::atomic<bool> traceDepthPerAllele{false};
std::atomic<bool> traceBaseQualSum{false};
std::atomic<bool> tracePositionInRead{false};

void setAnnotatorTraces(bool on) {
  traceDepthPerAllele = on;
  traceBaseQualSum = on;
  tracePositionInRead = on;
}

namespace {

// A read without a read group gets -1 and so matches no real sample index.
int sampleOf(const Read& read) { return read.readGroup ? read.readGroup->sampleId : -1; }

const AnnotationContextTNnovo& contextOf(const AnnotationContext& context) {
  // The cast is to a reference, so a context of another type throws std::bad_cast rather than
  // giving null.
  return dynamic_cast<const AnnotationContextTNnovo&>(context);
}

// Must hold before seenFor is called, which dereferences the clips and the status without testing
// them.
bool hasClips(const AnnotationContextTNnovo& c) { return c.readClips && c.readLikelihoods && c.clipstatus; }

}  // namespace

// The result indexes all alleles with REF at 0, so the called alternate is calledAlt + 1. It is -1
// when no allele leads clearly.
int informativeFor(const AnnotationContextTNnovo& c, size_t i) {
  return informativeAllele(c.likelihoodRow(i), c.alleleCount());
}

bool seenFor(const AnnotationContextTNnovo& c, size_t i, int sample, bool mapqRule) {
  const ReadClip& clip = (*c.readClips)[i];
  // The read pointer is tested first because the sample and mapping quality tests below use it. A
  // NaN in the first cell marks a clip that takes no part at this site.
  if (!clip.read || std::isnan(c.likelihoodRow(i)[0])) return false;
  // Every bit of the mask is required. A clip beyond the end of the status vector counts as not
  // passed.
  if (i >= c.clipstatus->size() || ((*c.clipstatus)[i] & c.annotateMask) != c.annotateMask) return false;
  if (sampleOf(*clip.read) != sample) return false;
  // Normal reads are exempt from the quality rule. For the others 0 and 255 are refused, 255 being
  // the SAM value for a mapping quality that is not available.
  return !mapqRule || sample == c.normalSampleIndex || (clip.read->mapq >= 1 && clip.read->mapq <= 254);
}

// Differs from the other counts in looking at two cells only. For REF -6, called -3 and a third
// allele at -1 the read counts as alt here, while informativeFor would give it to the third
// allele.
void DepthPerAlleleAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  const AnnotationContextTNnovo& c = contextOf(context);
  if (!hasClips(c)) return;
  const size_t called = static_cast<size_t>(c.calledAlt) + 1;
  forEachColumn(c, [&](const std::string& name, int sample) {
    int ref = 0, alt = 0;
    for (size_t i = 0; i < c.readClips->size(); ++i) {
      if (!seenFor(c, i, sample, false)) continue;
      // Only REF and the called allele are compared.
      const double* r = c.likelihoodRow(i);
      // The same 0.2 lead as elsewhere is needed in either direction; a read between the limits
      // counts for neither. Two -infinity cells give NaN and also count for neither.
      if (r[0] - r[called] > 0.2) {
        ++ref;
      } else if (r[called] - r[0] > 0.2) {
        ++alt;
        if (traceDepthPerAllele)
          std::fprintf(stderr, "AD alt for %s : R%zu %s \n", name.c_str(), i, (*c.readClips)[i].read->name);
      }
    }
    setFormat(record, name, "AD", "%d,%d", ref, alt);
    // Besides the FORMAT field, the normal sample's alt count is handed back through the context.
    if (sample == c.normalSampleIndex && c.out) c.out->normalAltCount = alt;
  });
}

void BaseQualSumPerAlleleAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  const AnnotationContextTNnovo& c = contextOf(context);
  if (!hasClips(c)) return;
  const int called = c.calledAlt + 1;
  forEachColumn(c, [&](const std::string& name, int sample) {
    int refSum = 0, altSum = 0;
    for (size_t i = 0; i < c.readClips->size(); ++i) {
      if (!seenFor(c, i, sample, true)) continue;
      const int b = informativeFor(c, i);
      // Reads informative for another alternate, or for none, add to neither sum.
      if (b != 0 && b != called) continue;
      const Read& read = *(*c.readClips)[i].read;
      int soff = 0, eoff = 0;
      // Maps the reference range from the site to the read's end onto read offsets, so soff is the
      // base at the site. The end test comes first because otherwise that range would be empty.
      if (c.pos >= read.end || !getAlignment(read, c.pos, read.end, soff, eoff)) continue;
      // A read that starts at or after the site has no aligned base before it, so its first base
      // stands in.
      const int offset = read.start < c.pos ? soff : 0;
      // Keeps the index inside the quality array, and passes over a read that has no qualities.
      if (offset < 0 || offset >= read.len || !read.qual) continue;
      const int q = read.qual[offset];
      if (b == 0) {
        refSum += q;
      } else {
        altSum += q;
        if (traceBaseQualSum) std::fprintf(stderr, "QSS alt : %s %d\n", read.name, q);
      }
    }
    setFormat(record, name, "QSS", "%d,%d", refSum, altSum);
    if (sample == c.normalSampleIndex && c.out) c.out->normalAltQualSum = altSum;
  });
}

// Sorts the informative reads by allele and pair orientation, then takes the share of alt reads in
// the orientation the artifact would produce.
void OxoGReadCountsAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  const AnnotationContextTNnovo& c = contextOf(context);
  if (!hasClips(c)) return;
  const int called = c.calledAlt + 1;
  // The OxoG artifact is a base substitution, so the fraction is given only where REF and the
  // first alternate are one base long.
  const bool snv = record.ref.length == 1 && !record.alts.empty() && record.alts[0].length == 1;
  forEachColumn(c, [&](const std::string& name, int sample) {
    int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
    for (size_t i = 0; i < c.readClips->size(); ++i) {
      if (!seenFor(c, i, sample, true)) continue;
      const uint16_t flag = (*c.readClips)[i].read->flag;
      // Orientation is a property of a pair, so unpaired reads are left out of all four counts.
      if (!(flag & 0x1)) continue;
      const bool f1r2 = isF1R2(flag);
      const int b = informativeFor(c, i);
      if (b == called)
        ++(f1r2 ? altF1R2 : altF2R1);
      else if (b == 0)
        ++(f1r2 ? refF1R2 : refF2R1);
    }
    setFormat(record, name, "ALT_F1R2", "%d", altF1R2);
    setFormat(record, name, "ALT_F2R1", "%d", altF2R1);
    setFormat(record, name, "REF_F1R2", "%d", refF1R2);
    setFormat(record, name, "REF_F2R1", "%d", refF2R1);
    const int alt = altF1R2 + altF2R1;
    // alt above 0 also guards the division. With REF C, 3 alt reads in F2R1 and 1 in F1R2 the
    // result is 0.750; without alt reads, or for an indel, the field is written as missing.
    if (alt > 0 && snv) {
      // The artifact's pair orientation flips with the strand its base
      // sits on: F2R1 for a REF of A or C, F1R2 for the others.
      const char base = record.ref.bases[0];
      const int artifact = base == 'A' || base == 'C' ? altF2R1 : altF1R2;
      setFormat(record, name, "FOXOG", "%.3f", double(artifact) / alt);
    } else {
      setFormat(record, name, "FOXOG", "%s", ".");
    }
  });
}

// Needs no reads: it compares the two alleles with the reference that follows the site, and writes
// nothing when they do not differ by whole repeat units.
void TandemRepeatAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  const AnnotationContextTNnovo& c = contextOf(context);
  // calledAlt indexes alts directly here, without the + 1 used for likelihood rows, so both bounds
  // are tested before it is used.
  if (!c.longestRefAllele || !c.alts || c.calledAlt < 0 || static_cast<size_t>(c.calledAlt) >= c.alts->size())
    return;
  // The longest reference allele and the called alternate in its padded
  // form span the same reference bases.
  const Allele& ref = *c.longestRefAllele;
  const Allele& alt = (*c.alts)[static_cast<size_t>(c.calledAlt)];
  if (alt.length == 0) return;
  int64_t length = 0;
  const char* after = referenceAfterAnchor(c, length);
  TandemRepeat repeat;
  if (!findTandemRepeat(ref, alt, after, length, repeat)) return;
  // The unit is passed with its length, here and in the copy below, and is not relied on to end in
  // a null character.
  setInfo(record, "RU", "%.*s", repeat.unitLength, repeat.unit);
  if (hasInfo("STR")) record.setInfoFlag("STR", true);
  setInfo(record, "RPA", "%d", static_cast<int>(repeat.refCount));
  setInfo(record, "RPA", "%d", static_cast<int>(repeat.altCount));
  if (c.out) {
    c.out->repeatUnitLength = repeat.unitLength;
    c.out->repeatUnit.assign(repeat.unit, static_cast<size_t>(repeat.unitLength));
    c.out->repeatCountRef = static_cast<int>(repeat.refCount);
    c.out->repeatCountAlt = static_cast<int>(repeat.altCount);
  }
}

// Gathers the distance of the site from both ends of each supporting tumour read and reports the
// median and the spread of each list.
void PositionInReadAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  const AnnotationContextTNnovo& c = contextOf(context);
  if (!hasClips(c)) return;
  std::vector<uint64_t> left, right;
  // The range covers the whole reference allele, so a deletion is mapped over all the bases it
  // removes.
  const Locus end = c.pos + static_cast<Locus>(c.ref.length);
  for (size_t i = 0; i < c.readClips->size(); ++i) {
    // A result above 0 accepts any alternate, not only the called one; REF and uninformative reads
    // are left out.
    if (!seenFor(c, i, c.tumorSampleIndex, true) || informativeFor(c, i) <= 0) continue;
    const Read& read = *(*c.readClips)[i].read;
    int soff = 0, eoff = 0;
    if (!getAlignment(read, c.pos, end, soff, eoff)) continue;
    if (soff >= 0) {
      left.push_back(static_cast<uint64_t>(soff));
      if (tracePositionInRead) std::fprintf(stderr, "LEFT_PIR add read %s value %d\n", read.name, soff);
    }
    // The two offsets add up to the read length less one: with 100 bases and the site at offset
    // 30, left is 30 and right is 69. Soft-clipped bases are included, as the length is that of
    // the whole read.
    const int rightValue = read.len - soff - 1;
    if (rightValue >= 0) {
      right.push_back(static_cast<uint64_t>(rightValue));
      if (tracePositionInRead) std::fprintf(stderr, "RIGHT_PIR add read %s value %d\n", read.name, rightValue);
    }
  }
  SiteAnnotations values;
  // An empty list has no median, so its fields are left out of the record, and the copy to out
  // below then passes on the initial values.
  if (!left.empty()) {
    medianAndMad(left, &values.medianLeftOffset, &values.madLeftOffset);
    setInfoDouble(record, "MEDIAN_LEFT_OFFSET", values.medianLeftOffset);
    setInfoDouble(record, "MAD_LEFT_OFFSET", values.madLeftOffset);
  }
  if (!right.empty()) {
    medianAndMad(right, &values.medianRightOffset, &values.madRightOffset);
    setInfoDouble(record, "MEDIAN_RIGHT_OFFSET", values.medianRightOffset);
    setInfoDouble(record, "MAD_RIGHT_OFFSET", values.madRightOffset);
  }
  if (c.out) {
    c.out->medianLeftOffset = values.medianLeftOffset;
    c.out->madLeftOffset = values.madLeftOffset;
    c.out->medianRightOffset = values.medianRightOffset;
    c.out->madRightOffset = values.madRightOffset;
  }
}

void RankSumPerSampleAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  const AnnotationContextTNnovo& c = contextOf(context);
  if (!hasClips(c)) return;
  const int called = c.calledAlt + 1;
  // The lists are made anew for each column, so samples do not mix.
  forEachColumn(c, [&](const std::string& name, int sample) {
    RankSumLists lists;
    for (size_t i = 0; i < c.readClips->size(); ++i) {
      if (!seenFor(c, i, sample, true)) continue;
      const int b = informativeFor(c, i);
      // The test compares two groups, REF and the called alternate; a read for a third allele
      // would belong to neither.
      if (b != 0 && b != called) continue;
      const ReadClip& clip = (*c.readClips)[i];
      // The clip's offsets go along with the whole read, and the flag b == called chooses the
      // group it joins.
      addRankSumRead(*clip.read, clip.soff, clip.eoff, c.pos, b == called, lists);
    }
    const PerSampleRankSums sums = perSampleRankSums(lists);
    // These names must match kRankSumPerSampleFields, which declares them for the header.
    const std::pair<const char*, double> values[] = {
        {"BaseQRankSumPS", sums.baseQ},     {"ClippingRankSumPS", sums.clipping}, {"MQRankSumPS", sums.mq},
        {"ReadPosRankSumPS", sums.readPos}, {"ReadPosEndDistPS", sums.endDist},   {"NBQPS", sums.nbq}};
    // An undefined statistic (an empty group, no read) is left out.
    for (const auto& v : values)
      if (!std::isnan(v.second)) setFormat(record, name, v.first, "%.3f", v.second);
  });
}

}  // namespace tn
