// TNhaplotyper2's locus stage on the region pipeline: the per-locus
// evidence of the tumour and the normal, and which loci are active.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/somatic/TNhaplotyper2Engine.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"

using namespace tnhaplotyper2;

namespace {

// The AF of a germline record: the first number of its INFO AF, 0 without.
double germlineAf(const VCFEvent* e) {
  EventFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next())
    if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0) break;
  if (it.index < 0 || !it.value) return 0;
  // The value is delimited by its length, so it is copied to get the terminator strtod needs.
  // strtod stops at the comma of a list, so 0.01,0.2 yields 0.01.
  const std::string value(it.value, static_cast<size_t>(it.valueLength));
  return std::strtod(value.c_str(), nullptr);
}

}  // namespace

int TNhaplotyper2::Engine::sampleOf(const Read& read) { return read.readGroup ? read.readGroup->sampleId : -1; }

bool TNhaplotyper2::Engine::prepareLociAhead(const LocusBatch&) { return false; }

// Filters the batch's reads, sums their evidence per locus, then lets lociCalcActivity judge the
// loci. Index i in each array stands for locus from + i. The result points into member vectors, so
// it holds only until the next call reassigns them.
LocusScores TNhaplotyper2::Engine::scoreLoci(const LocusBatch& batch) {
  static ProfileCounter* calc = getProfileCounter("calc");
  const uint32_t from = batch.from, end = batch.end;
  // The loci see the reads a region would take.
  std::vector<Read*>& reads = *batch.reads;
  // reads refers to the batch's own vector, so rejected reads are also gone for whoever uses the
  // batch afterwards; the rest keep their order.
  reads.erase(std::remove_if(reads.begin(), reads.end(), [this](const Read* r) { return !admitRead(*r); }),
              reads.end());
  for (VCFCache* pon : ponCaches_) pon->setWindow(pipeline().spanBegin(), end);
  if (germlineCache_) germlineCache_->setWindow(pipeline().spanBegin(), end);

  const uint32_t n = end - from;
  tumorEvidence_.assign(n, LocusEvidence());
  normalEvidence_.assign(n, LocusEvidence());
  locusStatus_.assign(n, 0);
  // Zero is the answer for a batch with no admitted reads: the status is zero there too, but it is
  // turned into activity only inside the reads branch below.
  activity_.assign(n, 0.0);
  spread_.assign(n, 0);
  depth_.assign(n, 0);

  const int level = debugLevelAt({batch.contig, from, end});
  long pileupLocus = -1;
  // Per-locus levels are queried only when the level of the whole range has one of the two debug
  // bits. Only the first locus with bit 0x80 gets its pileup printed.
  if (level & 0xc0) {
    for (uint32_t i = 0; i < n; ++i) {
      const int l = debugLevelAt({batch.contig, from + i, from + i + 1});
      if (l & 0x40) locusStatus_[i] |= kLocusDebugPrint;
      if (l & 0x80) {
        locusStatus_[i] |= kLocusDebugPileup;
        if (pileupLocus < 0) pileupLocus = i;
      }
    }
  }
  if (!reads.empty()) {
    if (pileupLocus >= 0) {
      const uint32_t locus = from + static_cast<uint32_t>(pileupLocus);
      for (int tumor = 1; tumor >= 0; --tumor) {
        std::fputs(tumor ? "S Tumor pileup :\n" : "S Normal pileup :\n", stderr);
        for (const Read* r : reads) {
          if ((sampleOf(*r) == tumorIndex_) != (tumor == 1)) continue;
          char base, code;
          int quality;
          if (pileupEntry(*r, locus, batch.ref[locus - from], base, quality, code))
            std::fprintf(stderr, "%s %d %c %d %c\n", r->name, r->mapq, base, quality, code);
        }
      }
    }
    ProfileTimer timer(calc);
    for (const Read* r : reads) {
      std::vector<LocusEvidence>& target = sampleOf(*r) == tumorIndex_ ? tumorEvidence_ : normalEvidence_;
      addReadEvidence(*r, from, end, batch.ref, target.data());
    }
    // Only loci of the shard's current interval and the earlier intervals of
    // its contig may become active.
    pipeline().intervalMask(from, end, intervalMask_);
    lociCalcActivity(from);
    // Only the low byte of the status rules a locus out: 0x01 scores 0.0, while 0x100 still scores
    // 1.0.
    for (uint32_t i = 0; i < n; ++i) activity_[i] = (locusStatus_[i] & 0xff) == 0 ? 1.0 : 0.0;
  }
  for (uint32_t i = 0; i < n; ++i) depth_[i] = tumorEvidence_[i].depth + normalEvidence_[i].depth;
  return {activity_.data(), spread_.data(), depth_.data()};
}

// The rule callbacks capture p by reference, so they are built once and follow the loop; p must be
// set before each locusActivity call. A callback is left unset when its cache is absent.
void TNhaplotyper2::Engine::lociCalcActivity(uint32_t from) {
  uint32_t p = from;
  LocusActivityRules rules;
  rules.minInitTumorLod = param_.min_init_tumor_lod;
  rules.hasNormal = normalIndex_ >= 0;
  rules.maxGermlineAf = param_.max_germline_af;
  rules.callPonSites = param_.call_pon_sites;
  if (germlineCache_) {
    rules.germlineAfAbove = [this, &p]() {
      events_.clear();
      germlineCache_->getEvents(p, p + 1, events_);
      for (const VCFEvent* e : events_) {
        // Records are half-open: one with start 100 and end 103 covers loci 100 to 102.
        if (e->start > p || e->end <= p) continue;
        const double af = germlineAf(e);
        if (af > param_.max_germline_af) return af;
      }
      // NaN reports that no covering record exceeds the limit.
      return std::numeric_limits<double>::quiet_NaN();
    };
  }
  if (!ponCaches_.empty()) {
    rules.inPon = [this, &p]() {
      for (VCFCache* pon : ponCaches_) {
        events_.clear();
        pon->getEvents(p, p + 1, events_);
        if (!events_.empty()) return true;
      }
      return false;
    };
  }
  for (size_t i = 0; i < locusStatus_.size(); ++i) {
    p = from + static_cast<uint32_t>(i);
    int& status = locusStatus_[i];
    FILE* trace = (status & kLocusDebugPrint) ? stderr : nullptr;
    // OR keeps the debug bits that scoreLoci set earlier.
    status |= locusActivity(intervalMask_[i] != 0, tumorEvidence_[i], normalEvidence_[i], rules, trace,
                            static_cast<int>(p + 1));
  }
}
