// RankSumAnnotator: whether the reads of ALT differ from those of REF in base
// quality at the site (BaseQRankSum), mapping quality (MQRankSum), distance
// of the site from the nearer read end (ReadPosRankSum) or bases cut off by
// the read clip (ClippingRankSum), by a Wilcoxon rank-sum test of the ALT
// values against the REF values; plus two means over the reads at the site,
// ReadPosEndDist and NBQ (base quality of ALT reads within 5 bases of the
// site).
//
// Allele-specific forms (AS_BaseQRankSum, AS_MQRankSum, AS_ReadPosRankSum)
// test each ALT against REF. gVCF output carries their raw histograms in
// their place (AS_RAW_MQRankSum=60,12|29,1,60,3: REF saw mapping quality 60
// twelve times; the ALT 29 once and 60 three times), which the joint
// genotyper sums over its inputs and turns into the finished values here.
//
// Reads count in clip mode when their mapping quality is neither 0 nor 255
// and one allele leads their likelihood row by more than 0.2; in pileup mode
// (single-base ALTs) by their base at the site. Read position of offset P in
// a read of n bases: P when P < n / 2, else n - 1 - P (offsets 49, 50 and 99
// of a 100-base read give 49, 49, 0).

#include "algo/annotator/RankSumAnnotator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

RankSumTies rankSumTies(const std::vector<int>& first, const std::vector<int>& second) {
  std::map<int, std::pair<int, int>> counts;
  for (int v : first) ++counts[v].first;
  for (int v : second) ++counts[v].second;
  RankSumTies ties;
  ties.reserve(counts.size());
  for (const auto& kv : counts) ties.push_back(kv.second);
  return ties;
}

double rankSumTest(int direction, const std::vector<int>& first, const std::vector<int>& second) {
  if (first.empty() || second.empty()) return std::numeric_limits<double>::quiet_NaN();
  return rankSumZScore(&direction, static_cast<int>(first.size()), static_cast<int>(second.size()),
                       rankSumTies(first, second));
}

int offsetAtSite(const Read& read, uint32_t pos, uint32_t kinds, DeletionOffset deletion) {
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, 0, 0xffffffffu, kinds);
  clampToFragment(read, blk.winBegin, blk.winEnd);
  while (nextAlignmentBlock(read, blk)) {
    if (blk.refEnd <= pos) continue;
    if (blk.refBegin > pos) return -1;
    if (blk.kind == BLOCK_DELETION) return deletion == DeletionOffset::kAfter ? blk.readEnd : blk.readBegin - 1;
    return static_cast<int>(pos - blk.refBegin) + blk.readBegin;
  }
  return -1;
}

namespace {

constexpr int kContinuityDirection = -1;
constexpr double kInformativeMargin = 0.2;
constexpr int kMinPileupQuality = 5;

// The three tests with allele-specific forms, in the order their values are
// merged and written.
enum Test { kMQ = 0, kReadPos = 1, kBaseQ = 2 };
const char* const kFinishedIds[3] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};
const char* const kRawIds[3] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"};

// What one record's reads give. Lists index 0 REF reads, 1 ALT reads.
struct Values : RankSumLists {
  std::unique_ptr<ASKVRawData> histograms[3];  // per written allele; null when not asked for

  // Pileup mode passes written -1: no histograms there.
  void count(Test t, int written, int value) {
    if (histograms[t] && written >= 0) histograms[t]->add(static_cast<size_t>(written), value);
  }
  template <typename Quality>
  void addPosition(bool alt, int written, int p, int n, Quality quality) {
    RankSumLists::addPosition(alt, p, n, quality);
    count(kBaseQ, written, baseQ[alt].back());
    count(kReadPos, written, readPos[alt].back());
  }
};

class RankSumAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string& id) {
    if (id.compare(0, 7, "AS_RAW_") == 0) return std::unique_ptr<RawData>(new ASKVRawData(id));
    return newMedianRawData(id);
  }

  void addHeaderLines(VCFHeader& header) override {
    for (int t = 0; t < 3; ++t) {
      const char* from = gvcf_ ? kFinishedIds[t] : kRawIds[t];
      const char* to = gvcf_ ? kRawIds[t] : kFinishedIds[t];
      if (hasInfo(from)) {
        removeInfoId(from);
        addInfoId(to);
      }
    }
    Annotator::addHeaderLines(header);
  }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override;

 private:
  void fromClips(const AnnotationContext& c, Values& v) const;
  void fromPileup(const AnnotationContext& c, Values& v) const;
  void fromMerged(VCFRecord& record, const AnnotationContext& c, Values& v) const;
  void write(VCFRecord& record, const Values& v) const;
};

void RankSumAnnotator::annotate(VCFRecord& record, const AnnotationContext& c) const {
  if (c.variantMask == 0) {
    // A merged non-variant site keeps none of the inputs' values.
    if (!c.readClips && !c.readList) {
      for (const char* id : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                             "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
        record.info.erase(id);
    }
    return;
  }
  int written = 0;
  for (int k = 0; k < c.alleleCount(); ++k) written += !c.dropped(k);
  Values v;
  for (int t = 0; t < 3; ++t) {
    if (hasInfo(kFinishedIds[t]) || hasInfo(kRawIds[t])) {
      v.histograms[t].reset(new ASKVRawData(kRawIds[t]));
      v.histograms[t]->resize(static_cast<size_t>(written));
    }
  }
  if (c.readClips)
    fromClips(c, v);
  else if (c.readList)
    fromPileup(c, v);
  else
    fromMerged(record, c, v);
  write(record, v);
}

void RankSumAnnotator::fromClips(const AnnotationContext& c, Values& v) const {
  const std::vector<ReadClip>& clips = *c.readClips;
  std::vector<uint8_t> adjusted;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& clip = clips[i];
    const Read& read = *clip.read;
    if (read.mapq == 0 || read.mapq == 255 || !c.readLikelihoods) continue;
    double margin = 0;
    const int b = bestAllele(*c.alts, c.likelihoodRow(i), &margin);
    if (b < 0 || !(margin > kInformativeMargin)) continue;
    const bool alt = b != 0;
    const int w = c.writtenIndex(b);
    const int n = read.len;
    const int p = offsetAtSite(read, c.pos, BLOCK_MATCH | BLOCK_DELETION);
    if (p >= 0 && p < n) {
      // Overlap-adjusted qualities cover [soff, eoff) only; other offsets
      // take the read's own.
      const uint8_t* own = read.quals();
      const uint8_t* inClip = own + clip.soff;
      if (clip.mate && clip.eoff > clip.soff) {
        adjusted.resize(static_cast<size_t>(clip.eoff - clip.soff));
        inClip = clip.overlapAdjustedQuals(adjusted.data());
      }
      auto quality = [&](int offset) -> int {
        return offset >= clip.soff && offset < clip.eoff ? inClip[offset - clip.soff] : own[offset];
      };
      v.addPosition(alt, w, p, n, quality);
    }
    if (!c.readList) v.clipping[alt].push_back(n - (clip.eoff - clip.soff));
    v.mq[alt].push_back(read.mapq);
    v.count(kMQ, w, read.mapq);
  }
}

void RankSumAnnotator::fromPileup(const AnnotationContext& c, Values& v) const {
  for (const Read* read : *c.readList) {
    if (read->start > c.pos) break;
    if (c.pos >= read->end || read->mapq == 0 || read->mapq == 255) continue;
    const int p = offsetAtSite(*read, c.pos, BLOCK_MATCH);
    if (p < 0 || p >= read->len) continue;
    const uint8_t* quals = read->quals();
    if (quals[p] <= kMinPileupQuality) continue;
    const char base = read->bases()[p];
    // REF by its first base, ALT only of length 1 (an insertion's reads
    // never match).
    bool alt = false;
    if (c.ref.length == 0 || base != c.ref.bases[0]) {
      for (const Allele& a : *c.alts)
        if (a.length == 1 && a.bases[0] == base) alt = true;
      if (!alt) continue;
    }
    v.addPosition(alt, -1, p, read->len, [quals](int offset) -> int { return quals[offset]; });
    v.mq[alt].push_back(read->mapq);
  }
}

void RankSumAnnotator::fromMerged(VCFRecord& record, const AnnotationContext& c, Values& v) const {
  // Written allele w reads the input's group of allele index amap[w].
  std::vector<int> amap;
  for (int k = 0; k < c.alleleCount(); ++k)
    if (!c.dropped(k)) amap.push_back(k);
  for (int t = 0; t < 3; ++t) {
    auto it = record.info.find(kRawIds[t]);
    if (v.histograms[t] && it != record.info.end() && !it->second.empty()) {
      const std::string text = joinedValues(it->second);
      v.histograms[t]->accumulate(amap, text.data(), text.size());
    }
  }
  for (const char* id : kRawIds) record.info.erase(id);
}

void RankSumAnnotator::write(VCFRecord& record, const Values& v) const {
  auto plain = [&](const char* id, const std::vector<int>* lists) {
    const double z = rankSumTest(kContinuityDirection, lists[1], lists[0]);
    if (!std::isnan(z)) setInfo(record, id, "%.3f", z);
  };
  plain("BaseQRankSum", v.baseQ);
  plain("ClippingRankSum", v.clipping);
  plain("MQRankSum", v.mq);
  plain("ReadPosRankSum", v.readPos);
  if (v.endDistCount) setInfo(record, "ReadPosEndDist", "%.3f", double(v.endDistSum) / double(v.endDistCount));
  if (v.nbqCount) setInfo(record, "NBQ", "%.3f", double(v.nbqSum) / double(v.nbqCount));
  for (int t = 0; t < 3; ++t) {
    const ASKVRawData* h = v.histograms[t].get();
    if (!h) continue;
    if (gvcf_) {
      std::string id, value;
      if (h->format(id, value)) setInfo(record, kRawIds[t], "%s", value.c_str());
      continue;
    }
    const std::vector<ASKVRawData::Histogram>& counts = h->counts();
    if (counts.empty()) continue;
    // The tie table straight from the histograms: ALT counts first.
    auto totalOf = [](const ASKVRawData::Histogram& m) {
      int64_t n = 0;
      for (const auto& kv : m) n += kv.second;
      return n;
    };
    const int64_t refTotal = totalOf(counts[0]);
    for (size_t w = 1; w < counts.size(); ++w) {
      const int64_t altTotal = totalOf(counts[w]);
      if (refTotal == 0 || altTotal == 0) {
        setInfo(record, kFinishedIds[t], "%s", ".");
        continue;
      }
      std::map<long, std::pair<int, int>> merged;
      for (const auto& kv : counts[w]) merged[kv.first].first += static_cast<int>(kv.second);
      for (const auto& kv : counts[0]) merged[kv.first].second += static_cast<int>(kv.second);
      RankSumTies ties;
      for (const auto& kv : merged)
        if (kv.second.first || kv.second.second) ties.push_back(kv.second);
      int direction = kContinuityDirection;
      const double z =
          rankSumZScore(&direction, static_cast<int>(altTotal), static_cast<int>(refTotal), ties);
      if (std::isnan(z))
        setInfo(record, kFinishedIds[t], "%s", ".");
      else
        setInfo(record, kFinishedIds[t], "%.3f", z);
    }
  }
}

TemplateAnnotatorBuilder<RankSumAnnotator> registerRankSum(kRankSumFields);

}  // namespace
