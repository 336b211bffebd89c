// CoverageAnnotator: depth and mapping-quality fields of a site.
//
//   DP      reads covering the site                         (pileup and clips)
//   UDP     reads overlapping it, before the fragment clamp and the
//           likelihood test
//   MQ      root mean square of the mapping qualities (255 = unknown left
//           out); in gVCF output RAW_MQ, the sum of squares, in its place
//   AS_MQ   per ALT, the root mean square over the reads supporting it (its
//           AD); in gVCF output AS_RAW_MQ, the sums of squares per allele
//   QD      QUAL per read of the variant samples (see qualByDepth)
//   AS_QD   per ALT, its own quality per read of REF and that ALT
//   MIN_DP  FORMAT of gVCF blocks; written with the blocks, declared here
//
// Three modes, by the reads the caller passed: a pileup read list, read clips
// with likelihoods, or neither (the joint genotyper, whose record already
// holds the merged DP, RAW_MQ, AS_RAW_MQ, AD and MIN_DP of its gVCF inputs,
// turned here into MQ and AS_MQ).
//
// Sums are 64-bit and quotients in floating point; nothing writes "nan" or
// "inf": an AS_QD without reads is ".".

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/genotype/AlleleCount.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// A read must lead by more than this to support an allele.
constexpr double kInformativeMargin = 0.2;

// The leading integer of a value text (0 when it does not start with one).
int64_t leadingInteger(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The first value of an INFO key, or null.
const std::string* firstInfo(const VCFRecord& record, const char* key) {
  auto it = record.info.find(key);
  return it == record.info.end() || it->second.empty() ? nullptr : &it->second[0];
}

class CoverageAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string& id) {
    if (id == "DP" || id == "RAW_MQ" || id == "UDP") return std::unique_ptr<RawData>(new SumRawData(id));
    if (id == "AS_RAW_MQ") return std::unique_ptr<RawData>(new ASSumRawData<double>(id, 1));
    if (id == "QD" || id == "AS_QD") return nullptr;
    return newMedianRawData(id);
  }

  // gVCF output carries the raw, summable forms (and MIN_DP with DP); other
  // output the finished ones.
  void addHeaderLines(VCFHeader& header) override {
    if (gvcf_) {
      if (hasInfo("DP")) addFormatId("MIN_DP");
      exchange("MQ", "RAW_MQ");
      exchange("AS_MQ", "AS_RAW_MQ");
    } else {
      if (hasFormat("MIN_DP")) {
        removeFormatId("MIN_DP");
        addInfoId("QD");
      }
      exchange("RAW_MQ", "MQ");
      exchange("AS_RAW_MQ", "AS_MQ");
    }
    Annotator::addHeaderLines(header);
  }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override;

 private:
  void exchange(const char* from, const char* to) {
    if (!hasInfo(from)) return;
    removeInfoId(from);
    addInfoId(to);
  }
};

struct Depths {
  explicit Depths(size_t samples) : variantDepth(samples, -1) {}

  // Per sample: the AD total of a variant sample with AD, else -1 counted
  // down by one per read of the sample (or by its FORMAT DP when merging).
  std::vector<int64_t> variantDepth;
  std::vector<int64_t> all, variant;  // AD sums per written allele
  int64_t varDepth = 0;

  // A read of column covers the site.
  void countRead(int column, const AnnotationContext& c) {
    if (column < 0 || !c.called(static_cast<size_t>(column)) || c.homRef(static_cast<size_t>(column))) return;
    int64_t& d = variantDepth[static_cast<size_t>(column)];
    if (d < 0) --d;
  }
};

void addTo(std::vector<int64_t>& sums, const std::vector<int64_t>& values) {
  if (sums.size() < values.size()) sums.resize(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) sums[i] += values[i];
}

// QD's divisor: the read count of the variant samples, stretched for long
// indels (their reads carry more evidence per read).
double qualByDepthDivisor(const AnnotationContext& c, const Depths& d) {
  int64_t depth = d.varDepth;
  if (depth == 0) {
    for (int64_t x : d.variantDepth) depth += x >= 0 ? x : -x - 1;
  }
  if (depth <= 0 || c.variantMask == 0) return 0;
  double f = 1;
  if (c.variantMask != 1 && c.readList && c.readClips) {
    double w = 0, n = 0;
    for (int k = 1; k < c.alleleCount(); ++k) {
      if (c.dropped(k)) continue;
      const Allele& a = (*c.alts)[static_cast<size_t>(k) - 1];
      int64_t copies = 0;
      for (size_t s = 0; s < c.calledAlleleCounts.size(); ++s)
        if (c.called(s) && static_cast<size_t>(k) < c.calledAlleleCounts[s].size()) copies += c.calledAlleleCounts[s][k];
      int64_t diff = std::llabs(static_cast<long long>(c.ref.length) - a.length);
      if (a.length == c.ref.length)
        for (int i = 0; i < a.length; ++i) diff += a.bases[i] != c.ref.bases[i];
      w += static_cast<double>(diff) * static_cast<double>(copies);
      n += static_cast<double>(copies);
    }
    if (n != 0) f = std::max(1.0, w / n / 3.0);
  }
  return static_cast<double>(depth) * f;
}

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& c) const {
  const std::vector<std::string>& names = *c.sampleNames;
  const size_t samples = std::min(names.size(), c.genotypes ? c.genotypes->size() : 0);
  const int alleles = c.alleleCount();
  Depths d(samples);

  // AD as written by the sample fields or merged from gVCF inputs.
  std::vector<int64_t> ad;
  for (size_t s = 0; s < samples; ++s) {
    if (!c.called(s)) continue;
    const VCFRecord::Values& values = getSampleFormatValues(record, names[s], "AD");
    if (values.empty()) continue;
    ad.clear();
    const std::string text = joinedValues(values);
    for (const char* p = text.c_str();;) {
      char* end = nullptr;
      ad.push_back(std::strtoll(p, &end, 10));
      const char* comma = std::strchr(p, ',');
      if (!comma) break;
      p = comma + 1;
    }
    addTo(d.all, ad);
    if (c.homRef(s)) continue;
    int64_t t = 0;
    for (int64_t v : ad) t += v;
    if (t > ad[0] + 1) {  // at least two reads of ALTs
      addTo(d.variant, ad);
      d.varDepth += t;
    }
    d.variantDepth[s] = t;
  }

  std::vector<int64_t> squares(static_cast<size_t>(alleles), 0);  // per allele, of supporting reads
  int64_t udp = 0, dp = 0, n = 0, sum = 0;
  bool merged = false;
  if (c.readList) {
    for (const Read* read : *c.readList) {
      if (read->start > c.pos) break;
      if (c.pos >= read->end) continue;
      ++udp;
      if (!c.covers(*read)) continue;
      if (read->mapq != 255) {
        ++n;
        sum += int64_t(read->mapq) * read->mapq;
      }
      ++dp;
      d.countRead(c.columnOf(*read), c);
    }
    if (dp == 0) return;
  } else if (c.readClips) {
    const std::vector<ReadClip>& clips = *c.readClips;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Read& read = *clips[i].read;
      if (read.start <= c.pos && c.pos < read.end) ++udp;
      if (!c.clipCounts(i)) continue;
      if (read.mapq != 255) {
        const int64_t q2 = int64_t(read.mapq) * read.mapq;
        ++n;
        sum += q2;
        double margin = 0;
        int k = bestAllele(*c.alts, c.likelihoodRow(i), &margin);
        if (k != -1 && margin > kInformativeMargin) squares[static_cast<size_t>(k)] += q2;
      }
      ++dp;
      d.countRead(c.columnOf(read), c);
    }
  } else {
    merged = true;
    int64_t depth = -1, raw = 0;
    if (!firstInfo(record, "MQ")) {
      const std::string* dpText = firstInfo(record, "DP");
      const std::string* rawText = firstInfo(record, "RAW_MQ");
      if (dpText && rawText) {
        depth = leadingInteger(*dpText);
        raw = static_cast<int64_t>(std::strtod(rawText->c_str(), nullptr));
      }
    }
    record.info.erase("RAW_MQ");
    auto asRaw = record.info.find("AS_RAW_MQ");
    if (asRaw != record.info.end() && !asRaw->second.empty()) {
      if (hasInfo("AS_MQ")) {
        ASSumRawData<double> sums("AS_RAW_MQ", 1);
        std::vector<int> identity(static_cast<size_t>(alleles));
        for (int k = 0; k < alleles; ++k) identity[static_cast<size_t>(k)] = k;
        const std::string text = joinedValues(asRaw->second);
        sums.accumulate(identity, text.data(), text.size());
        for (size_t k = 0; k < sums.values().size() && k < squares.size(); ++k)
          squares[k] = static_cast<int64_t>(std::llround(sums.values()[k]));
      }
    }
    record.info.erase("AS_RAW_MQ");
    for (size_t s = 0; s < samples; ++s) {
      if (c.homRef(s) && depth >= 0) {
        const VCFRecord::Values& minDp = getSampleFormatValues(record, names[s], "MIN_DP");
        if (!minDp.empty()) depth -= leadingInteger(minDp[0]);
      } else if (c.called(s) && !c.homRef(s) && d.variantDepth[s] < 0) {
        const VCFRecord::Values& sampleDp = getSampleFormatValues(record, names[s], "DP");
        if (!sampleDp.empty()) d.variantDepth[s] -= leadingInteger(sampleDp[0]);
      }
    }
    for (auto& f : record.format) f.second.erase("MIN_DP");
    n = depth;
    sum = raw;
  }

  // Per ALT quality by the reads of REF and that ALT.
  if (!gvcf_ && !d.variant.empty() && c.alleleCounts && hasInfo("AS_QD")) {
    const AlleleCountResult& r = *c.alleleCounts;
    for (int k = 1; k < alleles; ++k) {
      const int j = c.writtenIndex(k);
      if (j < 0) continue;
      const double l = r.log10PAbsent.size() >= 2 && static_cast<size_t>(k - 1) < r.log10PAbsent.size()
                           ? r.log10PAbsent[static_cast<size_t>(k - 1)]
                           : r.log10PosteriorAC0;
      const int64_t reads = d.variant[0] + (static_cast<size_t>(j) < d.variant.size() ? d.variant[j] : 0);
      if (reads == 0)
        setInfo(record, "AS_QD", "%s", ".");
      else
        setInfo(record, "AS_QD", "%.2f", -10.0 * l / static_cast<double>(reads));
    }
  }

  if (!merged) {
    setInfo(record, "UDP", "%lld", static_cast<long long>(udp));
    setInfo(record, "DP", "%lld", static_cast<long long>(dp));
  }

  if (gvcf_) {
    setInfo(record, "RAW_MQ", "%.2f", static_cast<double>(sum));
    if (hasInfo("AS_RAW_MQ")) {
      std::vector<double> raw;
      for (int k = 0; k < alleles; ++k)
        if (!c.dropped(k)) raw.push_back(static_cast<double>(squares[static_cast<size_t>(k)]));
      setInfo(record, "AS_RAW_MQ", "%s", ASSumRawData<double>::formatValues(raw, 1).c_str());
    }
  } else {
    if (!merged || n >= 0) {
      setInfo(record, "MQ", "%.2f", n > 0 ? std::sqrt(static_cast<double>(sum) / static_cast<double>(n)) : 0.0);
    }
    if (!d.all.empty()) {
      for (int k = 1; k < alleles; ++k) {
        const int j = c.writtenIndex(k);
        if (j < 0) continue;
        const int64_t reads = static_cast<size_t>(j) < d.all.size() ? d.all[j] : 0;
        setInfo(record, "AS_MQ", "%.2f",
                reads > 0 ? std::sqrt(static_cast<double>(squares[static_cast<size_t>(k)]) / static_cast<double>(reads))
                          : 0.0);
      }
    }
  }

  const double divisor = qualByDepthDivisor(c, d);
  if (divisor > 0 && !std::isnan(c.qual)) setInfo(record, "QD", "%.2f", c.qual / divisor);
}

TemplateAnnotatorBuilder<CoverageAnnotator> registerCoverage(kCoverageFields);

}  // namespace
