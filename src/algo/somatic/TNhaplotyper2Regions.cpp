// TNhaplotyper2's region pipeline: the per-locus activity scan, the active
// regions popped from the tracker and cut into pieces, and per piece the
// reads, the local assembly and the trimming that hand a region to calling.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/calling/IntervalSplit.h"
#include "algo/somatic/TNhaplotyper2Engine.h"
#include "base/Logger.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"

using namespace tnhaplotyper2;

namespace {

// The scan trails the Walker's read front by this much.
constexpr uint32_t kScanLag = 100;
constexpr int kMinRegionSize = 50;
constexpr int kMaxRegionSize = 300;
constexpr uint32_t kPiecePadding = 100;
// Reads kept for the region pipeline, whatever the options say.
constexpr int kMinFetchMapq = 20;
constexpr int kMinFetchLength = 30;

std::mutex& debugMutex() {
  static std::mutex m;
  return m;
}

uint32_t lag(uint32_t x) { return x < kScanLag ? 0 : x - kScanLag; }

// Drops weak reads from a fetched list (the read cache keeps them).
template <typename List>
void filterFetchedReads(List& reads) {
  reads.erase(std::remove_if(reads.begin(), reads.end(),
                             [](const Read* r) { return r->mapq < kMinFetchMapq || r->len < kMinFetchLength; }),
              reads.end());
}

void dumpReads(const std::list<Read*>& reads, int tumorIndex) {
  int i = 0;
  for (const Read* r : reads) {
    const int sample = r->readGroup ? r->readGroup->sampleId : -1;
    std::fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t", i++, sample == tumorIndex ? 'T' : 'N', r->name, r->start + 1,
                 r->mapq);
    std::fwrite(r->bases(), 1, static_cast<size_t>(r->len), stderr);
    std::fputc('\t', stderr);
    const uint8_t* q = r->quals();
    for (int32_t j = 0; j < r->len; ++j) std::fputc(q[j] + 33, stderr);
    std::fprintf(stderr, "\t%s\n", cigarToString(r).c_str());
  }
}

// The AF of a germline record: the first number of its INFO AF, 0 without.
double germlineAf(const VCFEvent* e) {
  EventFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next())
    if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0) break;
  if (it.index < 0 || !it.value) return 0;
  const std::string value(it.value, static_cast<size_t>(it.valueLength));
  return std::strtod(value.c_str(), nullptr);
}

}  // namespace

int TNhaplotyper2::Engine::sampleOf(const Read& read) { return read.readGroup ? read.readGroup->sampleId : -1; }

void TNhaplotyper2::Engine::process(uint32_t begin, uint32_t end) {
  const Shard& shard = ctx_->shard;
  const uint32_t d = lag(begin), e = lag(end);
  if (begin == shard.begin && spanBegin_ < d) scanActivity(spanBegin_, d);
  scanActivity(d, e);
  if (end == shard.end && e < spanEnd_) scanActivity(e, spanEnd_);
  processRegions();
}

void TNhaplotyper2::Engine::scanActivity(uint32_t from, uint32_t to) {
  static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* fetch = getProfileCounter("fetch");
  static ProfileCounter* calc = getProfileCounter("calc");
  static ProfileCounter* trackerCounter = getProfileCounter("tracker");
  if (to <= from) return;
  const Shard& shard = ctx_->shard;
  int32_t got;
  {
    ProfileTimer timer(fetchRef);
    refWindow_.resize(to - from);
    got = ctx_->reference->getSequence(shard.contig, from, to, refWindow_.data());
  }
  if (got <= 0) return;
  const uint32_t end = from + static_cast<uint32_t>(got);
  refBegin_ = from;
  refEnd_ = end;
  refBases_ = refWindow_.data();
  scanReads_.clear();
  {
    ProfileTimer timer(fetch);
    if (ctx_->reads) ctx_->reads->getReads(from, end, param_.read_flag_drop, scanReads_);
    filterFetchedReads(scanReads_);
  }
  for (auto& pon : ponCaches_) pon->setWindow(spanBegin_, end);
  if (germlineCache_) germlineCache_->setWindow(spanBegin_, end);

  const uint32_t n = end - from;
  tumorEvidence_.assign(n, LocusEvidence());
  normalEvidence_.assign(n, LocusEvidence());
  locusStatus_.assign(n, 0);
  activity_.assign(n, 0.0);
  spread_.assign(n, 0);
  depth_.assign(n, 0);

  const int level = debugLevelAt({shard.contig, from, end});
  long pileupLocus = -1;
  if (level & 0xc0) {
    for (uint32_t i = 0; i < n; ++i) {
      const int l = debugLevelAt({shard.contig, from + i, from + i + 1});
      if (l & 0x40) locusStatus_[i] |= kLocusDebugPrint;
      if (l & 0x80) {
        locusStatus_[i] |= kLocusDebugPileup;
        if (pileupLocus < 0) pileupLocus = i;
      }
    }
  }
  if (!scanReads_.empty()) {
    if (pileupLocus >= 0) {
      const uint32_t locus = from + static_cast<uint32_t>(pileupLocus);
      for (int tumor = 1; tumor >= 0; --tumor) {
        std::fputs(tumor ? "S Tumor pileup :\n" : "S Normal pileup :\n", stderr);
        for (const Read* r : scanReads_) {
          if ((sampleOf(*r) == tumorIndex_) != (tumor == 1)) continue;
          char base, code;
          int quality;
          if (pileupEntry(*r, locus, refWindow_[locus - from], base, quality, code))
            std::fprintf(stderr, "%s %d %c %d %c\n", r->name, r->mapq, base, quality, code);
        }
      }
    }
    ProfileTimer timer(calc);
    for (const Read* r : scanReads_) {
      std::vector<LocusEvidence>& target = sampleOf(*r) == tumorIndex_ ? tumorEvidence_ : normalEvidence_;
      addReadEvidence(*r, from, end, refWindow_.data(), target.data());
    }
    lociCalcActivity(from);
  }
  // Only loci of the shard's current interval and the earlier intervals of
  // its contig may become active.
  if (!scanReads_.empty() && shard.workInterval && shard.intervalIndex >= 0 && shard.workInterval->length > from) {
    for (int k = 0; k <= shard.intervalIndex; ++k) {
      const Contig* iv = shard.workInterval - k;
      if (std::strcmp(iv->name, shard.contig) != 0 || iv->length <= from) break;
      const uint32_t lo = std::max(iv->begin, from), hi = std::min(iv->length, end);
      for (uint32_t p = lo; p < hi; ++p) activity_[p - from] = (locusStatus_[p - from] & 0xff) == 0 ? 1.0 : 0.0;
    }
  }
  for (uint32_t i = 0; i < n; ++i) depth_[i] = tumorEvidence_[i].depth + normalEvidence_[i].depth;
  ProfileTimer timer(trackerCounter);
  tracker_.addActivity(from, end, activity_.data(), spread_.data());
  depthWindow_.assign(from, end, depth_.data());
}

void TNhaplotyper2::Engine::lociCalcActivity(uint32_t from) {
  const size_t n = locusStatus_.size();
  const bool hasNormal = normalIndex_ >= 0;
  for (size_t i = 0; i < n; ++i) {
    int& status = locusStatus_[i];
    const bool print = (status & kLocusDebugPrint) != 0;
    const uint32_t p = from + static_cast<uint32_t>(i);
    const int shown = static_cast<int>(p + 1);
    const LocusEvidence& t = tumorEvidence_[i];
    if (t.depth == 0) {
      status |= kLocusNoTumorCoverage;
      continue;
    }
    const double lod = tumorLocusLod(t);
    if (print)
      std::fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", shown,
                   t.altCount, t.depth - t.altCount, t.altQualSum, lod);
    const double minLod = param_.min_init_tumor_lod;
    if (lod < minLod) {
      status |= kLocusLowTumorLod;
      if (print) std::fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", shown, lod, minLod);
      continue;
    }
    if (hasNormal) {
      const LocusEvidence& e = normalEvidence_[i];
      if (print) std::fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", shown, e.altCount, e.altQualSum);
      if (normalShowsEvidence(e)) {
        status |= kLocusNormalEvidence;
        if (print)
          std::fprintf(stderr, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                       shown, e.altCount, 0.3 * e.depth, e.altQualSum, 100);
        continue;
      }
    } else if (germlineCache_) {
      events_.clear();
      germlineCache_->getEvents(p, p + 1, events_);
      bool germline = false;
      for (const VCFEvent* e : events_) {
        if (e->start > p || e->end <= p) continue;
        const double af = germlineAf(e);
        if (af > param_.max_germline_af) {
          if (print)
            std::fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", shown, af,
                         param_.max_germline_af);
          germline = true;
          break;
        }
      }
      if (germline) {
        status |= kLocusGermline;
        continue;
      }
    }
    if (!param_.call_pon_sites) {
      bool inPon = false;
      for (auto& pon : ponCaches_) {
        events_.clear();
        pon->getEvents(p, p + 1, events_);
        if (!events_.empty()) {
          inPon = true;
          break;
        }
      }
      if (inPon) {
        status |= kLocusInPon;
        if (print) std::fprintf(stderr, "Locus %d is not active due to pon\n", shown);
        continue;
      }
    }
    if (print) std::fprintf(stderr, "Locus %d is active\n", shown);
  }
}

void TNhaplotyper2::Engine::processRegions() {
  static ProfileCounter* counter = getProfileCounter("region");
  ProfileTimer timer(counter);
  const Shard& shard = ctx_->shard;
  uint32_t s, e;
  while (tracker_.popRegion(s, e, kMinRegionSize, kMaxRegionSize)) {
    // Regions cut from one active stretch follow each other without a gap.
    if (s != lastPoppedEnd_) runStart_ = s;
    lastPoppedEnd_ = e;
    pieces_.clear();
    splitByIntervals(shard.workInterval, shard.intervalIndex, {shard.contig, s, e},
                     static_cast<uint32_t>(kMaxRegionSize), &pieces_);
    for (const Interval& piece : pieces_) processRegion(piece);
  }
  spanBegin_ = lag(e);
}

bool TNhaplotyper2::Engine::fetchRegion(const Interval& interval, std::list<Read*>& reads) {
  static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* fetch = getProfileCounter("fetch_region");
  int32_t got;
  {
    ProfileTimer timer(fetchRef);
    refWindow_.resize(interval.end > interval.begin ? interval.end - interval.begin : 0);
    got = interval.end > interval.begin
              ? ctx_->reference->getSequence(interval.contig, interval.begin, interval.end, refWindow_.data())
              : 0;
  }
  refBegin_ = refEnd_ = interval.begin;
  refBases_ = refWindow_.data();
  if (got <= 0) return false;
  refWindow_.resize(static_cast<size_t>(got));
  refEnd_ = interval.begin + static_cast<uint32_t>(got);
  refBases_ = refWindow_.data();
  ProfileTimer timer(fetch);
  scanReads_.clear();
  if (ctx_->reads) ctx_->reads->getReads(interval.begin, refEnd_, param_.read_flag_drop, scanReads_);
  for (Read* r : scanReads_)
    if (r->mapq >= kMinFetchMapq && r->len >= kMinFetchLength) reads.push_back(r);
  return true;
}

void TNhaplotyper2::Engine::processRegion(const Interval& piece) {
  const Shard& shard = ctx_->shard;
  const uint32_t b = piece.begin, e = piece.end;
  // Each active stretch is called by the shard it begins in, all of it: the
  // neighbouring shard scans the border with the same reads, sees the same
  // stretch begin before its own begin and leaves it, so no site is called
  // twice whatever the shard layout.
  if (runStart_ < shard.begin || runStart_ >= shard.end) return;
  lastPieceBegin_ = b;
  lastPieceEnd_ = e;
  processed_.push_back(piece);
  const uint32_t contigLength = ctx_->contig ? ctx_->contig->length : e + kPiecePadding;
  const Interval padded{piece.contig, b < kPiecePadding ? 0 : b - kPiecePadding,
                        std::min(e + kPiecePadding, contigLength)};
  std::list<Read*> reads;
  fetchRegion(padded, reads);
  for (Read* r : reads) r->bases();
  std::vector<ReadClip> clips;
  {
    static ProfileCounter* counter = getProfileCounter("clip_region");
    ProfileTimer timer(counter);
    makeReadClips(padded.begin, refEnd_, static_cast<uint8_t>(param_.min_base_qual), reads, &clips,
                  param_.clip_flags | CLIP_ADAPTER);
    linkOverlappingMates(&clips);
  }
  const int level = debugLevelAt(padded);
  std::unique_lock<std::mutex> debugLock;
  if (level > 0) {
    debugLock = std::unique_lock<std::mutex>(debugMutex());
    std::fprintf(stderr, "@%s:%u-%u ", piece.contig, b + 1, e);
    std::fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.begin + 1, padded.end);
    if (level & 2) {
      std::fputs("c org reads for active region\n", stderr);
      dumpReads(reads, tumorIndex_);
    }
  }
  const int32_t depth = static_cast<int32_t>(depthWindow_.minWindowMean(b, e));
  depthWindow_.trim(e);

  GenomeLoc loc;
  loc.start = static_cast<int32_t>(padded.begin);
  loc.end = static_cast<int32_t>(refEnd_);
  loc.contig = padded.contig;
  // The window is refilled by calling; the reference haplotype keeps its
  // own copy of the bases.
  const std::vector<char> refCopy(refWindow_.begin(), refWindow_.end());
  Haplotype refHaplotype(refCopy.data(), refCopy.size(), loc, true, 0.0);
  if (refHaplotype.len > 0) appendCigarOp(refHaplotype.cigar, refHaplotype.len, kCigarMatch);

  AssemblyResultSet result;
  {
    static ProfileCounter* counter = getProfileCounter("assemble_region");
    ProfileTimer timer(counter);
    if (refHaplotype.len > 0) assembleRegion(padded, refHaplotype, clips, result, depth, level);
  }
  if (level & 0x20) {
    std::fputs("c reads before trim\n", stderr);
    dumpReads(reads, tumorIndex_);
  }
  Interval trimmed{piece.contig, 0, 0}, paddedTrimmed{piece.contig, 0, 0};
  std::vector<std::unique_ptr<Haplotype>> haplotypes;
  if (result.refHaplotype()) {
    static ProfileCounter* counter = getProfileCounter("trim_region");
    ProfileTimer timer(counter);
    const TrimSettings& ts = algo2_->trimSettings();
    ActiveRegionTrimmer trimmer;
    trimmer.indelPadding = ts.indelPadding;
    trimmer.snpPadding = ts.snpPadding;
    trimmer.maxExtension = ts.minCallable;
    trimmer.markIndelZones = ts.assembleModeBit3;
    trimmer.widenByDeletions = ts.second;
    trimmer.trimActiveRegion(piece, static_cast<int>(kPiecePadding), *result.refHaplotype(), result.haplotypes(),
                             trimmed, paddedTrimmed, haplotypes, false, (level & 0x20) ? stderr : nullptr);
  }
  if (!haplotypes.empty()) {
    if (level > 0) std::fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.begin + 1, trimmed.end);
    static ProfileCounter* counter = getProfileCounter("calc_region");
    ProfileTimer timer(counter);
    // Calling reads the reference through the engine's window: the padded
    // piece's bases.
    refWindow_.assign(refCopy.begin(), refCopy.end());
    refBegin_ = padded.begin;
    refEnd_ = padded.begin + static_cast<uint32_t>(refCopy.size());
    refBases_ = refWindow_.data();
    calcRegion(piece, trimmed, paddedTrimmed, refHaplotype, haplotypes, reads);
  }
}

void TNhaplotyper2::Engine::assembleRegion(const Interval& padded, const Haplotype& refHaplotype,
                                           const std::vector<ReadClip>& clips, AssemblyResultSet& result,
                                           int32_t depth, int level) {
  FILE* trace = (level & 4) ? stderr : nullptr;
  Logger& log = TNhaplotyper2::logger();
  if (trace) {
    std::fprintf(trace, "extened active region %s:%u-%u\n", padded.contig, padded.begin + 1, padded.end);
    std::fputs("refHaplotype : ", trace);
    printHaplotypeEvents(trace, refHaplotype, refHaplotype, false);
    std::fputc('\n', trace);
  }
  const int mode = param_.assemble_mode;
  const bool multiKmer = (mode & 8) != 0;
  const int base = mode & ~8;
  bool doLocal = false, doFeatures = false;
  if (base == 0) {
    doLocal = true;
  } else if (base == 1 || base == 4) {
    doLocal = depth < param_.resample_depth;
    doFeatures = !doLocal;
  } else if (base == 2) {
    doFeatures = true;
  } else if (base == 3) {
    doLocal = doFeatures = true;
  }
  if (trace)
    log.logf(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig,
             static_cast<int>(padded.begin), static_cast<int>(padded.end), static_cast<unsigned long>(clips.size()),
             doFeatures ? 't' : 'f', doLocal ? 't' : 'f');
  if (doLocal && !param_.kmer_sizes.empty()) {
    const int32_t smallestK = *std::min_element(param_.kmer_sizes.begin(), param_.kmer_sizes.end());
    std::unique_ptr<AssemblerBase> assembler;
    if (multiKmer) {
      assembler.reset(new MultiKmerAssembler(smallestK));
    } else {
      auto local = std::make_unique<HCLocalAssembler>();
      local->kmerSizes = param_.kmer_sizes;
      assembler = std::move(local);
    }
    assembler->minBaseQuality = param_.min_base_qual;
    std::unique_ptr<GRAPH::ReadSequenceList> list =
        assembler->addReads(clips, refHaplotype, std::vector<const Haplotype*>(), trace, smallestK);
    assembler->pruneFactor = param_.prune_factor;
    assembler->debugFlags = static_cast<uint32_t>(level & 4);
    assembler->runLocalAssembly_(*list, refHaplotype, result);
    if (trace)
      log.logf(kLogInfo, "after hc assembler, got %d haplotypes on %s:%d-%d",
               static_cast<int>(result.haplotypes().size()), padded.contig, static_cast<int>(padded.begin),
               static_cast<int>(padded.end));
  }
  if (mode == 4 && result.haplotypes().size() <= 1) doFeatures = true;
  if (doFeatures) {
    static ProfileCounter* counter = getProfileCounter("fg_assemble");
    ProfileTimer timer(counter);
    FeatureGraphAssembler assembler(&param_.fg, level & 4);
    assembler.assemble(refHaplotype, clips, result);
    if (trace)
      log.logf(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d",
               static_cast<int>(result.haplotypes().size()), padded.contig, static_cast<int>(padded.begin),
               static_cast<int>(padded.end));
  }
  if (trace) {
    std::fprintf(trace, "haplotype after assembleReads:%lu\n", static_cast<unsigned long>(result.haplotypes().size()));
    std::vector<Haplotype*> sorted = result.haplotypes();
    std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
    for (size_t i = 0; i < sorted.size(); ++i) {
      std::fprintf(trace, "%d : ", static_cast<int>(i));
      printHaplotypeEvents(trace, *sorted[i], refHaplotype, true);
      std::fputc('\n', trace);
    }
  }
}
