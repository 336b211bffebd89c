// The Haplotyper's activity scan: a pileup-level screen of every covered
// base that decides how likely each position is to hold a variant.
//
// Per batch of positions and per output sample, every read base adds the
// log10 likelihoods of the observation under 0..K non-reference copies
// (K = max(ploidy, 2)) from the BaseLikelihoodTable; only positions where some
// base disagreed with the reference (the evidence mark, bit 31 of the depth)
// go through the allele-count model, whose posterior that the position is not
// reference becomes its activity. Reads bordering a long high-quality soft
// clip widen the activity of the clip's edge (the spread).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/calling/GivenAlleles.h"
#include "algo/genotype/BaseLikelihoodTable.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "base/Profile.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace {

constexpr int32_t kEvidenceMark = INT32_MIN;  // bit 31 of a depth
constexpr int kDeletionQuality = 30;
constexpr uint8_t kSoftClipQuality = 29;
constexpr double kSpreadMinMean = 6.0;

bool isIndelOrClip(uint32_t kind) { return kind == BLOCK_INSERTION || kind == BLOCK_DELETION || kind == BLOCK_SOFTCLIP; }

}  // namespace

void Haplotyper::Engine::prepareBatch(uint32_t n, int rowLength, uint32_t rows) {
  const size_t samples = std::max<size_t>(outputSamples_.size(), 1);
  const size_t stride = size_t(std::min(n, rows)) * static_cast<size_t>(rowLength);
  if (batchLikelihoods_.size() < samples * stride) {
    // At the size asked, the old block freed first: the engine never holds
    // both, nor room it was not asked for (Haplotyper::memoryBytes).
    std::vector<double>().swap(batchLikelihoods_);
    batchLikelihoods_.resize(samples * stride);
  }
  if (batchDepth_.size() < n) {
    batchDepth_.resize(n);
    batchSpread_.resize(n);
    batchActivity_.resize(n);
  }
  batchStride_ = stride;
  batchRowLength_ = rowLength;
  std::fill_n(batchLikelihoods_.begin(), samples * stride, 0.0);
  std::fill_n(batchDepth_.begin(), n, 0);
  std::fill_n(batchSpread_.begin(), n, 0);
  std::fill_n(batchActivity_.begin(), n, 0.0);
}

LocusScores Haplotyper::Engine::scoreLoci(const LocusBatch& batch) {
  static ProfileCounter* calc = getProfileCounter("calc");
  static ProfileCounter* active = getProfileCounter("active");
  const uint32_t from = batch.from, end = batch.end;
  const std::vector<Read*>& reads = *batch.reads;
  prepareBatch(end - from, std::max(param_.ploidy, 2) + 1, kScanPositions);
  refBegin_ = from;
  refEnd_ = end;
  refBases_ = batch.ref;
  pipeline_.intervalMask(from, end, intervalMask_);
  double* activity = batchActivity_.data();
  int32_t* spread = batchSpread_.data();
  const size_t cells = std::max<size_t>(outputSamples_.size(), 1) * batchStride_;
  // Every position's activity comes from its own pileup: the batch is scored
  // a part of at most kScanPositions positions at a time, in the one block
  // of likelihood rows.
  for (uint32_t part = from; part < end;) {
    const uint32_t partEnd = end - part > kScanPositions ? part + kScanPositions : end;
    if (part > from) std::fill_n(batchLikelihoods_.begin(), cells, 0.0);
    scanFrom_ = part - from;
    if (!reads.empty()) {
      ProfileTimer timer(calc);
      accumulatePileup(part, partEnd, batch.ref + (part - from), reads);
    }
    for (uint32_t i = part - from; i < partEnd - from; ++i)
      if (!intervalMask_[i]) batchDepth_[i] = 0;
    if (!reads.empty()) {
      ProfileTimer timer(active);
      computeActivity(part, partEnd, activity + (part - from), spread + (part - from));
    }
    part = partEnd;
  }
  // The reference window ends with the pileup: records held back later take
  // their bases from the region being called.
  refBases_ = nullptr;
  if (given_) markGivenSites(*given_, pipeline_.spanBegin(), from, end, activity, spread, givenEvents_);
  return {activity, spread, batchDepth_.data()};
}

void Haplotyper::Engine::accumulatePileup(uint32_t from, uint32_t end, const char* ref,
                                          const std::vector<Read*>& reads) {
  const int k = std::max(param_.ploidy, 2);
  const int width = k + 1;
  const BaseLikelihoodTable& table = *likelihoods_;
  const double* deletionRow = table.row(BaseLikelihoodTable::kActivityRow + kDeletionQuality);
  int32_t* depth = batchDepth_.data() + scanFrom_;
  int32_t* spread = batchSpread_.data() + scanFrom_;
  double* clipMean = batchActivity_.data() + scanFrom_;
  for (Read* read : reads) {
    const int sample = outputSample(*read);
    if (sample < 0 || read->mapq < param_.min_map_qual) continue;
    double* sums = batchLikelihoods_.data() + static_cast<size_t>(sample) * batchStride_;
    AlignmentBlock blk;
    initAlignmentBlocks(*read, blk, from, end, BLOCK_MATCH | BLOCK_DELETION);
    // Short fragments: bases past the mate's end are adapter.
    const uint16_t flag = read->flag;
    const bool forward = !(flag & 0x10);
    // Only a fragment of 100 bases or less either way: a long pair whose
    // template length is negative has no adapter in the read.
    if ((flag & 0x1) && !(flag & 0xc) && ((flag & 0x10) != 0) != ((flag & 0x20) != 0) && read->isize != 0 &&
        std::abs(read->isize) <= 100) {
      if (!forward && read->end > read->mateStart + 1) {
        blk.winBegin = std::max(blk.winBegin, read->mateStart);
      } else if (forward && int64_t(read->start) <= int64_t(read->mateStart) + read->isize) {
        blk.winEnd = std::min<uint32_t>(blk.winEnd, read->start + static_cast<uint32_t>(std::abs(read->isize)));
      }
    }
    for (uint32_t p = blk.winBegin; p < blk.winEnd; ++p) ++depth[p - from];
    int head = 0, tail = 0;
    countSoftClipped(*read, head, tail, kSoftClipQuality);
    const int clipped = head + tail;
    const char* bases = nullptr;
    const uint8_t* quals = read->qual;
    while (nextAlignmentBlock(*read, blk)) {
      if (blk.refEnd <= blk.refBegin) continue;
      if (blk.kind == BLOCK_DELETION) {
        if (param_.min_base_qual > kDeletionQuality - 1) continue;
        for (uint32_t p = blk.refBegin; p < blk.refEnd; ++p) {
          addLikelihoodRow(sums + size_t(p - from) * width, deletionRow, k, true);
          depth[p - from] |= kEvidenceMark;
        }
        continue;
      }
      if (!bases) bases = read->bases();
      const bool indelBefore = isIndelOrClip(blk.prevKind), indelAfter = isIndelOrClip(blk.nextKind);
      const uint32_t last = blk.refEnd - 1;
      int32_t q = blk.readBegin;
      for (uint32_t p = blk.refBegin; p < blk.refEnd; ++p, ++q) {
        const int qual = quals[q];
        if (qual <= param_.min_base_qual) continue;
        const double* row = table.row(BaseLikelihoodTable::kActivityRow + qual);
        double* cell = sums + size_t(p - from) * width;
        const bool edgeBefore = p == blk.refBegin && indelBefore;
        const bool edgeAfter = p == last && indelAfter;
        if (bases[q] == ref[p - from] && !edgeBefore && !edgeAfter) {
          addLikelihoodRow(cell, row, k, false);
          continue;
        }
        if ((edgeBefore && blk.prevKind == BLOCK_SOFTCLIP) || (!edgeBefore && edgeAfter && blk.nextKind == BLOCK_SOFTCLIP)) {
          const int32_t count = spread[p - from] + 1;
          clipMean[p - from] += (clipped - clipMean[p - from]) / count;
          spread[p - from] = count;
        }
        addLikelihoodRow(cell, row, k, true);
        depth[p - from] |= kEvidenceMark;
      }
    }
  }
}

void Haplotyper::Engine::computeActivity(uint32_t from, uint32_t end, double* activity, int32_t* spread) {
  const int k = std::max(param_.ploidy, 2);
  const size_t width = static_cast<size_t>(k) + 1;
  const size_t samples = outputSamples_.size();
  const double callConf = std::min(callConf_, 4.0), emitConf = std::min(emitConf_, 4.0);
  int32_t* depth = batchDepth_.data() + scanFrom_;
  for (uint32_t i = 0; i < end - from; ++i) {
    // The array still holds the soft-clip mean of accumulatePileup.
    const double clipMean = activity[i];
    if (!(depth[i] & kEvidenceMark)) {
      activity[i] = -0.0;
      spread[i] = 0;
      continue;
    }
    depth[i] &= ~kEvidenceMark;
    bool any = false;
    for (size_t s = 0; s < samples; ++s) {
      GenotypeLikelihoods& g = sampleLikelihoods_[s];
      g.gl.clear();
      const double* cell = batchLikelihoods_.data() + s * batchStride_ + i * width;
      if (cell[0] == 0) continue;
      const double best = *std::max_element(cell, cell + width);
      for (size_t m = 0; m < width; ++m) g.gl.push_back(std::round((cell[m] - best) * -10) * -0.1);
      g.ploidy = k;
      any = true;
    }
    if (!any) {
      activity[i] = -0.0;
      spread[i] = 0;
      continue;
    }
    // calcSiteQual may drop the allele (length 0): each position starts anew.
    activityAlleles_.assign(1, kNonRefAllele);
    double q = 0;
    const int called = calcSiteQual(activityAlleles_, sampleLikelihoods_, q, kEmitVariant, true, callConf, emitConf);
    if (called != 0) {
      activity[i] = 1.0 - std::pow(10.0, -q / 10.0);
      spread[i] = clipMean > kSpreadMinMean ? static_cast<int32_t>(clipMean) : 0;
    } else {
      activity[i] = -q;
      spread[i] = 0;
    }
  }
}
