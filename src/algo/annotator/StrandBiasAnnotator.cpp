// StrandBiasAnnotator: whether the reads of REF and of ALT come from the two
// strands in different proportions.
//
//   FS, SOR          Fisher's exact test (phred) and the symmetric odds ratio
//                    of the site's table of allele (REF, ALT) by strand
//   AS_FS, AS_SOR    the same per ALT, REF against that ALT
//   SB               FORMAT, a sample's table: REF fwd, REF rev, ALT fwd,
//                    ALT rev (gVCF output writes it in place of FS and SOR)
//   AS_SB_TABLE      forward,reverse per allele, "|" between alleles (gVCF
//                    output, in place of AS_FS and AS_SOR)
//   SAC              FORMAT, forward and reverse reads of every allele
//
// Tables are built from the pileup reads (sites with single-base ALTs only),
// else from the read clips, else (the joint genotyper) from the merged SB and
// AS_SB_TABLE of the gVCF inputs. A sample's table joins the site's SOR table
// when it has a read and its FS table when it has three, so that a sample
// with one or two reads cannot make a test significant.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/FisherTest.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Fisher's test scales tables above twice this total down to it.
constexpr int kTargetTableTotal = 200;
constexpr double kInformativeMargin = 0.2;
// Pileup bases of this quality or less are not looked at; the high-quality
// table takes bases whose base and mapping quality are above 16.
constexpr int kMinBaseQuality = 5;
constexpr int kHighQuality = 16;

int strandOf(const Read& read) { return (read.flag & 0x10) ? 1 : 0; }

void addCell(ContingencyTable& t, int cell) {
  switch (cell) {
    case 0: ++t.c00; break;
    case 1: ++t.c01; break;
    case 2: ++t.c10; break;
    default: ++t.c11; break;
  }
}

// S takes every table with a read, F (and its kind) those with three.
void addSampleTable(const ContingencyTable& t, ContingencyTable& s, ContingencyTable* f) {
  if (t.total() > 0) s += t;
  if (f && t.total() > 2) *f += t;
}

class StrandBiasAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string& id) {
    if (id == "AS_SB_TABLE") return std::unique_ptr<RawData>(new ASSumRawData<int64_t>(id, 2));
    return newMedianRawData(id);
  }

  void addHeaderLines(VCFHeader& header) override {
    if (gvcf_) {
      if (hasInfo("FS") || hasInfo("SOR")) {
        removeInfoId("FS");
        removeInfoId("SOR");
        addFormatId("SB");
      }
      if (hasInfo("AS_FS") || hasInfo("AS_SOR")) {
        removeInfoId("AS_FS");
        removeInfoId("AS_SOR");
        addInfoId("AS_SB_TABLE");
      }
    } else {
      if (hasFormat("SB")) {
        removeFormatId("SB");
        addInfoId("FS");
        addInfoId("SOR");
      }
      if (hasInfo("AS_SB_TABLE")) {
        removeInfoId("AS_SB_TABLE");
        addInfoId("AS_FS");
        addInfoId("AS_SOR");
      }
    }
    Annotator::addHeaderLines(header);
  }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    ContingencyTable s, f;
    bool seen;
    if (c.variantMask == 1 && c.readList) {
      ContingencyTable fq;
      seen = fromPileup(c, s, f, fq);
      if (!seen) return;
      ContingencyTable copyQ = fq, copyF = f;
      const double p = std::max(fisherExactTest(kTargetTableTotal, copyQ, false),
                                fisherExactTest(kTargetTableTotal, copyF, false));
      writeSite(record, p, s);
    } else if (c.readClips) {
      std::vector<int64_t> pairs;  // site forward/reverse per allele
      if (!fromClips(record, c, s, f, pairs)) return;
      if (gvcf_)
        writeTable(record, c, pairs);
      else
        writeTests(record, c, pairs);
      ContingencyTable copy = f;
      writeSite(record, fisherExactTest(kTargetTableTotal, copy, false), s);
    } else {
      fromMerged(record, c);
    }
  }

 private:
  // Per sample tables of all bases and of high-quality bases, from the reads
  // of the read list covering pos. True when a read of an output sample
  // covered the site.
  bool fromPileup(const AnnotationContext& c, ContingencyTable& s, ContingencyTable& f, ContingencyTable& fq) const {
    const size_t samples = c.sampleNames->size();
    std::vector<ContingencyTable> all(samples), high(samples);
    bool seen = false;
    for (const Read* read : *c.readList) {
      if (read->start > c.pos) break;
      if (c.pos >= read->end) continue;
      const int column = c.columnOf(*read);
      if (column < 0 || static_cast<size_t>(column) >= samples) continue;
      seen = true;
      if (read->mapq == 0 || read->mapq == 255) continue;
      AlignmentBlock blk;
      initAlignmentBlocks(*read, blk, 0, 0xffffffffu, BLOCK_MATCH);
      clampToFragment(*read, blk.winBegin, blk.winEnd);
      int offset = -1;
      while (nextAlignmentBlock(*read, blk)) {
        if (blk.refBegin <= c.pos && c.pos < blk.refEnd) {
          offset = static_cast<int>(c.pos - blk.refBegin) + blk.readBegin;
          break;
        }
      }
      if (offset < 0 || offset >= read->len) continue;
      const int quality = read->quals()[offset];
      if (quality <= kMinBaseQuality) continue;
      const char base = read->bases()[offset];
      int isAlt;
      if (c.ref.length > 0 && base == c.ref.bases[0]) {
        isAlt = 0;
      } else {
        isAlt = -1;
        for (int k = 1; k < c.alleleCount() && isAlt < 0; ++k) {
          const Allele& a = (*c.alts)[static_cast<size_t>(k) - 1];
          if (a.length > 0 && a.bases[0] == base) isAlt = 1;
        }
        if (isAlt < 0) continue;
      }
      const int cell = 2 * isAlt + strandOf(*read);
      addCell(all[static_cast<size_t>(column)], cell);
      if (std::min<int>(quality, read->mapq) > kHighQuality) addCell(high[static_cast<size_t>(column)], cell);
    }
    for (size_t i = 0; i < samples; ++i) {
      addSampleTable(all[i], s, &f);
      if (high[i].total() > 2) fq += high[i];
    }
    return seen;
  }

  // Per sample SAC, SB and allele pairs from the clips; the pairs of samples
  // with three supporting reads go to the site's pairs. False when no clip
  // of an output sample was seen (SAC and SB are written either way).
  bool fromClips(VCFRecord& record, const AnnotationContext& c, ContingencyTable& s, ContingencyTable& f,
                 std::vector<int64_t>& pairs) const {
    const std::vector<std::string>& names = *c.sampleNames;
    const size_t samples = names.size();
    const size_t width = 2 * static_cast<size_t>(c.alleleCount());
    std::vector<int64_t> sac(samples * width, 0), p(samples * width, 0);
    std::vector<ContingencyTable> t(samples);
    bool seen = false;
    const std::vector<ReadClip>& clips = *c.readClips;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Read& read = *clips[i].read;
      const int column = c.columnOf(read);
      if (column < 0 || static_cast<size_t>(column) >= samples) continue;
      seen = true;
      if (!c.readLikelihoods) continue;
      const double* row = c.likelihoodRow(i);
      const size_t base = static_cast<size_t>(column) * width;
      const int strand = strandOf(read);
      double margin = 0;
      int k = bestKeptAllele(*c.alts, row, &margin);
      if (k != -1 && margin > kInformativeMargin) ++sac[base + 2 * static_cast<size_t>(k) + strand];
      if (std::isnan(row[0])) continue;
      k = bestAllele(*c.alts, row, &margin);
      if (k != -1 && margin > kInformativeMargin) {
        addCell(t[static_cast<size_t>(column)], 2 * (k != 0) + strand);
        ++p[base + 2 * static_cast<size_t>(k) + strand];
      }
    }
    pairs.assign(width, 0);
    for (size_t col = 0; col < samples; ++col) {
      const size_t base = col * width;
      for (int k = 0; k < c.alleleCount(); ++k) {
        if (c.dropped(k)) continue;
        setFormat(record, names[col], "SAC", "%lld", static_cast<long long>(sac[base + 2 * static_cast<size_t>(k)]));
        setFormat(record, names[col], "SAC", "%lld",
                  static_cast<long long>(sac[base + 2 * static_cast<size_t>(k) + 1]));
      }
      const ContingencyTable& tc = t[col];
      for (int64_t cell : {tc.c00, tc.c01, tc.c10, tc.c11})
        setFormat(record, names[col], "SB", "%lld", static_cast<long long>(cell));
      addSampleTable(tc, s, &f);
      int64_t supported = 0;
      for (size_t j = 0; j < width; ++j) supported += p[base + j];
      if (supported > 2)
        for (size_t j = 0; j < width; ++j) pairs[j] += p[base + j];
    }
    return seen;
  }

  // AS_SB_TABLE: the pairs of REF and the kept ALTs.
  void writeTable(VCFRecord& record, const AnnotationContext& c, const std::vector<int64_t>& pairs) const {
    if (!hasInfo("AS_SB_TABLE")) return;
    std::vector<int64_t> kept;
    for (int k = 0; k < c.alleleCount(); ++k) {
      if (c.dropped(k)) continue;
      kept.push_back(pairs[2 * static_cast<size_t>(k)]);
      kept.push_back(pairs[2 * static_cast<size_t>(k) + 1]);
    }
    setInfo(record, "AS_SB_TABLE", "%s", ASSumRawData<int64_t>::formatValues(kept, 2).c_str());
  }

  // AS_FS and AS_SOR of every kept ALT: REF's pair against the ALT's.
  void writeTests(VCFRecord& record, const AnnotationContext& c, const std::vector<int64_t>& pairs) const {
    if (!hasInfo("AS_FS") && !hasInfo("AS_SOR")) return;
    for (int k = 1; k < c.alleleCount(); ++k) {
      if (c.dropped(k)) continue;
      const size_t a = static_cast<size_t>(k);
      ContingencyTable t;
      t.c00 = pairs[0];
      t.c01 = pairs[1];
      t.c10 = a * 2 < pairs.size() ? pairs[2 * a] : 0;
      t.c11 = a * 2 + 1 < pairs.size() ? pairs[2 * a + 1] : 0;
      ContingencyTable copy = t;
      setInfo(record, "AS_FS", "%.3f", phredOfPValue(fisherExactTest(kTargetTableTotal, copy, false)));
      copy = t;
      setInfo(record, "AS_SOR", "%.3f", symmetricOddsRatio(copy));
    }
  }

  void writeSite(VCFRecord& record, double p, ContingencyTable s) const {
    setInfo(record, "FS", "%.3f", phredOfPValue(p));
    setInfo(record, "SOR", "%.3f", symmetricOddsRatio(s));
  }

  // The joint genotyper's record: the inputs' SB per sample and their summed
  // AS_SB_TABLE become FS, SOR, AS_FS and AS_SOR; the raw values go.
  void fromMerged(VCFRecord& record, const AnnotationContext& c) const {
    if (hasInfo("AS_FS") || hasInfo("AS_SOR")) {
      auto it = record.info.find("AS_SB_TABLE");
      if (it != record.info.end() && !it->second.empty()) {
        ASSumRawData<int64_t> sums("AS_SB_TABLE", 2);
        std::vector<int> identity(static_cast<size_t>(c.alleleCount()));
        for (int k = 0; k < c.alleleCount(); ++k) identity[static_cast<size_t>(k)] = k;
        const std::string text = joinedValues(it->second);
        sums.accumulate(identity, text.data(), text.size());
        record.info.erase("AS_FS");
        record.info.erase("AS_SOR");
        std::vector<int64_t> pairs = sums.values();
        pairs.resize(2 * static_cast<size_t>(c.alleleCount()), 0);
        writeTests(record, c, pairs);
      }
    }
    record.info.erase("AS_SB_TABLE");
    ContingencyTable s, f;
    bool counted = false;
    const std::vector<std::string>& names = *c.sampleNames;
    for (size_t i = 0; i < names.size(); ++i) {
      auto sample = record.format.find(names[i]);
      if (sample == record.format.end()) continue;
      auto sb = sample->second.find("SB");
      if (sb == sample->second.end()) continue;
      if (c.called(i) && !sb->second.empty()) {
        // Up to four numbers, read as far as they are numbers.
        ContingencyTable t;
        int64_t* cells[4] = {&t.c00, &t.c01, &t.c10, &t.c11};
        const std::string joined = joinedValues(sb->second);
        const char* text = joined.c_str();
        for (int k = 0; k < 4 && *text; ++k) {
          char* end = nullptr;
          *cells[k] = std::strtoll(text, &end, 10);
          if (end == text) break;
          text = *end == ',' ? end + 1 : end;
        }
        addSampleTable(t, s, &f);
        counted = true;
      }
      sample->second.erase(sb);
    }
    if (!counted) return;
    record.info.erase("FS");
    record.info.erase("SOR");
    ContingencyTable copy = f;
    writeSite(record, fisherExactTest(kTargetTableTotal, copy, false), s);
  }
};

TemplateAnnotatorBuilder<StrandBiasAnnotator> registerStrandBias(kStrandBiasFields);

}  // namespace
