// MedianMetricsAnnotator: per sample, medians over the reads supporting each
// allele (a read supports the allele that leads its likelihood row by more
// than 0.2; reads of mapping quality 0 or 255 are left out):
//
//   MFRL  fragment length |insert size|, REF and every kept ALT
//   MBQ   base quality at the site, every kept ALT
//   MPOS  distance of the site from the nearer end of the read's aligned
//         part (soft clips counted), every kept ALT
//   MMQ   mapping quality, every kept ALT
//
// A read with a deletion at the site gives no MBQ or MPOS. The median of an
// even count is the rounded-up mean of the middle two; no read gives 0.
// Written only when the caller passed read clips.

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
#include "algo/annotator/RawData.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

constexpr double kInformativeMargin = 0.2;

int64_t median(std::vector<int64_t>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  if (v.size() % 2) return v[m];
  return (v[m - 1] + v[m] + 1) / 2;
}

// The read offset of the site, -1 for none; deleted is set when the site
// lies in a deletion of the read. Sites come before the read's end, so a
// soft clip can hold the site only when it leads the read and the site lies
// before the aligned part:
//
//   site       v
//   read     ssssMMMMMM      4S6M at 100, site 98: offset 4 - (100 - 98) = 2
int siteOffset(const Read& read, uint32_t pos, bool& deleted) {
  deleted = false;
  AlignmentBlock blk;
  const uint32_t begin = std::min(pos, read.end - 1), end = std::max(read.start + 1, pos + 1);
  initAlignmentBlocks(read, blk, begin, end, BLOCK_MATCH | BLOCK_DELETION | BLOCK_SOFTCLIP);
  while (nextAlignmentBlock(read, blk)) {
    if (blk.refBegin > pos) {
      const int readLength = blk.readEnd - blk.readBegin;
      if (blk.kind == BLOCK_SOFTCLIP && int64_t(blk.refBegin) - pos <= readLength)
        return blk.readEnd - static_cast<int>(blk.refBegin - pos);
      return -1;
    }
    if (blk.kind == BLOCK_SOFTCLIP || pos >= blk.refEnd) continue;
    if (blk.kind == BLOCK_DELETION) {
      deleted = true;
      return blk.readBegin;
    }
    return static_cast<int>(pos - blk.refBegin) + blk.readBegin;
  }
  return -1;
}

// min(d, L - d - 1): d the reference distance of offset from the read's
// first aligned or clipped base, L the length of its match and soft-clip
// blocks.
int64_t readPosition(const Read& read, int offset) {
  int64_t d = 0, c = 0, total = 0;
  bool done = false;
  for (int i = 0; i < read.ncigar; ++i) {
    const int op = bam_cigar_op(read.cigar[i]);
    const int64_t len = bam_cigar_oplen(read.cigar[i]);
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
        total += len;
        if (!done) {
          if (c + len > offset) {
            d += offset - c;
            done = true;
          } else {
            d += len;
            c += len;
          }
        }
        break;
      case kCigarD:
        if (!done) d += len;
        break;
      case kCigarS:
        total += len;
        if (!done) {
          c += len;
          done = c >= offset;
        }
        break;
      case kCigarI:
        if (!done) {
          c += len;
          done = c >= offset;
        }
        break;
      default:
        break;
    }
  }
  return std::min(d, total - d - 1);
}

class MedianMetricsAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    if (!c.readClips || !c.readLikelihoods) return;
    const std::vector<std::string>& names = *c.sampleNames;
    const size_t samples = names.size();
    const size_t alleles = static_cast<size_t>(c.alleleCount());
    // Per sample and allele.
    std::vector<std::vector<int64_t>> fl(samples * alleles), bq(fl.size()), rp(fl.size()), mq(fl.size());
    const std::vector<ReadClip>& clips = *c.readClips;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Read& read = *clips[i].read;
      const int column = c.columnOf(read);
      if (column < 0 || static_cast<size_t>(column) >= samples || read.mapq == 0 || read.mapq == 255) continue;
      double margin = 0;
      const int b = bestKeptAllele(*c.alts, c.likelihoodRow(i), &margin);
      if (b < 0 || !(margin > kInformativeMargin)) continue;
      const size_t at = static_cast<size_t>(column) * alleles + static_cast<size_t>(b);
      fl[at].push_back(std::llabs(static_cast<long long>(read.isize)));
      if (b == 0) continue;
      mq[at].push_back(read.mapq);
      if (c.pos >= read.end) continue;
      bool deleted;
      const int offset = siteOffset(read, c.pos, deleted);
      if (offset < 0 || offset >= read.len || deleted) continue;
      bq[at].push_back(read.quals()[offset]);
      rp[at].push_back(readPosition(read, offset));
    }
    for (size_t s = 0; s < samples; ++s) {
      for (size_t k = 0; k < alleles; ++k) {
        if (c.dropped(static_cast<int>(k))) continue;
        const size_t at = s * alleles + k;
        setFormat(record, names[s], "MFRL", "%lld", static_cast<long long>(median(fl[at])));
        if (k == 0) continue;
        setFormat(record, names[s], "MBQ", "%lld", static_cast<long long>(median(bq[at])));
        setFormat(record, names[s], "MPOS", "%lld", static_cast<long long>(median(rp[at])));
        setFormat(record, names[s], "MMQ", "%lld", static_cast<long long>(median(mq[at])));
      }
    }
  }
};

TemplateAnnotatorBuilder<MedianMetricsAnnotator> registerMedianMetrics(kMedianMetricsFields);

}  // namespace
