#include "algo/somatic/TNhaplotyperEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/TextParts.h"
#include "algo/calling/DebugLocations.h"
#include "algo/somatic/TNhaplotyper2Site.h"
#include "base/ErrorFormat.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

using namespace tnhaplotyper;

namespace {

// Clips shorter than this take no part in the likelihoods.
constexpr int32_t kMinSelectedLength = 30;

RegionPipeline::Settings pipelineSettings(const TNhaplotyper::Param& p) {
  RegionPipeline::Settings s;
  s.readMask = p.read_flag_drop;
  s.lookAhead = 600;
  s.minRegionSize = 50;
  s.maxRegionSize = 300;
  s.depthWidth = p.resample_read_len;
  return s;
}

LocusThresholds locusThresholds(const TNhaplotyper::Param& p, bool hasNormal) {
  LocusThresholds t;
  t.minBaseQual = p.min_base_qual;
  t.minMapQual = p.min_map_qual;
  t.minTumorAlleleFrac = static_cast<double>(p.min_tumor_allele_frac);
  t.minInitTumorLod = static_cast<double>(p.min_init_tumor_lod);
  t.minNormalLodActive = p.min_normalLOD_active;
  t.maxNormalAltActive = p.max_normalAlt_active;
  t.ignoreNormalLodLoc = p.ignoreNormalLodLoc();
  t.hasNormal = hasNormal;
  return t;
}

}  // namespace

TNhaplotyper::Engine::Engine(AlgoContext* ctx, TNhaplotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->param()),
      tn_(algo),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()),
      bamShard_(algo->hapBamWriter(), algo->bamOutput()),
      pairHmm_(algo->pairHmm()),
      cascade_(locusThresholds(param_, !algo->normalName().empty())),
      pipeline_(ctx, this, pipelineSettings(param_), &spanBegin_, &spanEnd_) {
  if (algo->cosmic()) cosmic_.reset(new VCFCache(*algo->cosmic()));
  if (algo->pon()) pon_.reset(new VCFCache(*algo->pon()));
  assembly_ = regionAssemblyOf(param_, &algo->trimmer(), &TNhaplotyper::logger());
}

TNhaplotyper::Engine::~Engine() {
  if (areaInfo_) fclose(areaInfo_);
}

void TNhaplotyper::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  pipeline_.beginShard();
  const char* contig = shardContig();
  if (dbsnp_) dbsnp_->setContig(contig);
  if (cosmic_) cosmic_->setContig(contig);
  if (pon_) pon_->setContig(contig);
  if (!tn_->areaInfoPath().empty()) {
    areaInfoPath_ = tempfile(tn_->areaInfoPath(), 0);
    areaInfo_ = fopen(areaInfoPath_.c_str(), "w");
    if (!areaInfo_) throw std::runtime_error(tn_->name() + ": Failed to open areainfo file " + areaInfoPath_);
  }
  bamShard_.open(*this);
}

void TNhaplotyper::Engine::process(uint32_t begin, uint32_t end) { pipeline_.process(begin, end); }

std::unique_ptr<Algo::Result> TNhaplotyper::Engine::finish() {
  pipeline_.finish();
  std::unique_ptr<Result> r(new Result);
  if (areaInfo_) {
    FILE* f = areaInfo_;
    areaInfo_ = nullptr;
    r->areaInfoBytes = closeTextPart(f);
    if (r->areaInfoBytes < 0)
      throw std::runtime_error(formatError("%s: Failed to close file %s: %s\n", tn_->name().c_str(),
                                           areaInfoPath_.c_str(), strerror(errno)));
    r->areaInfoPath = areaInfoPath_;
  }
  r->bamPath = bamShard_.close();
  r->vcf = VariantCallAlgo::Engine::finish();
  return r;
}

bool TNhaplotyper::Engine::isTumor(const Read& read) const {
  return read.readGroup && read.readGroup->sampleId == tumorIndex_;
}

LocusScores TNhaplotyper::Engine::scoreLoci(const LocusBatch& batch) {
  static ProfileCounter* calc = getProfileCounter("calc");
  const uint32_t from = batch.from, end = batch.end, n = end - from;
  activity_.assign(n, 0.0);
  spread_.assign(n, 0);
  depth_.assign(n, 0);
  levels_.clear();
  const int level = debugLocations().levelFor(batch.contig, from, end);
  if (level & 0xc0) {
    levels_.resize(n);
    for (uint32_t i = 0; i < n; ++i) levels_[i] = debugLocations().levelFor(batch.contig, from + i, from + i + 1);
  }
  if (batch.reads->empty()) return {activity_.data(), spread_.data(), depth_.data()};
  ProfileTimer timer(calc);
  tumorReads_.clear();
  normalReads_.clear();
  for (const Read* r : *batch.reads) (isTumor(*r) ? tumorReads_ : normalReads_).push_back(r);
  {
    std::unique_lock<std::mutex> lock;
    if (level & 0x80) lock = std::unique_lock<std::mutex>(debugPrintMutex());
    cascade_.run(from, end, batch.ref, tumorReads_, normalReads_, levels_.empty() ? nullptr : levels_.data());
  }
  // Only loci of the shard's current interval and the earlier intervals of
  // its contig may become active.
  pipeline_.intervalMask(from, end, intervalMask_);
  const std::vector<int>& flags = cascade_.flags();
  const std::vector<LocusStats>& stats = cascade_.stats();
  for (uint32_t i = 0; i < n; ++i) {
    if (intervalMask_[i]) activity_[i] = flags[i] == 0 ? 1.0 : 0.0;
    depth_[i] = stats[i].depth;
  }
  if (level & 0x40) traceLoci(batch);
  return {activity_.data(), spread_.data(), depth_.data()};
}

void TNhaplotyper::Engine::traceLoci(const LocusBatch& batch) const {
  std::lock_guard<std::mutex> lock(debugPrintMutex());
  const std::vector<int>& flags = cascade_.flags();
  const std::vector<LocusStats>& stats = cascade_.stats();
  for (uint32_t i = 0; i < batch.end - batch.from; ++i) {
    if (!intervalMask_[i] || !(levels_[i] & 0x40)) continue;
    if (flags[i] & (kLocusNotAcgt | kLocusLowFraction | kLocusNoTumorObservation)) continue;
    const LocusStats& s = stats[i];
    const unsigned long shown = batch.from + i + 1UL;
    std::fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                 batch.contig, shown, s.tumorRef, s.tumorAlt, s.fraction, s.tumorLf, s.tumorL0, s.tumorLod);
    if (flags[i] & kLocusLowTumorLod) continue;
    std::fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n",
                 batch.contig, shown, s.normalRef, s.normalAlt, s.normalLR, s.normalLH, s.normalLod);
    if (flags[i] & kLocusNormalFails) continue;
    std::fprintf(stderr, s.normalCovered ? "Locus %s:%lu is active after check normal.\n"
                                         : "Locus %s:%lu is active without normal.\n",
                 batch.contig, shown);
  }
}

bool TNhaplotyper::Engine::admitRead(const Read&) const { return true; }

std::unique_ptr<RegionTask> TNhaplotyper::Engine::newTask() { return std::unique_ptr<RegionTask>(new Task(this)); }

bool TNhaplotyper::Engine::prepareTask(RegionTask& task) {
  static ProfileCounter* counter = getProfileCounter("clip_region");
  ProfileTimer timer(counter);
  makeReadClips(task.assemblyWindow.begin, task.assemblyWindow.end, static_cast<uint8_t>(param_.min_base_qual),
                task.reads, &task.clips, param_.clip_flags);
  const int minMapq = param_.min_map_qual;
  task.clips.erase(std::remove_if(task.clips.begin(), task.clips.end(),
                                  [minMapq](const ReadClip& c) { return c.read->mapq < minMapq; }),
                   task.clips.end());
  return true;
}

void TNhaplotyper::Engine::selectReads(const std::vector<ReadClip>& clips, std::vector<int>& status,
                                       double* matrix, size_t haplotypes) const {
  static const double kLeftOut = -std::numeric_limits<double>::quiet_NaN();
  for (size_t z = 0; z < clips.size(); ++z) {
    const ReadClip& c = clips[z];
    const Read& r = *c.read;
    const bool normal = r.readGroup && r.readGroup->sampleId == normalIndex_;
    bool selected = c.eoff - c.soff >= kMinSelectedLength;
    if (selected && !normal) selected = r.mapq >= param_.min_map_qual && !(r.status & kReadStatusBadMate);
    if (selected)
      status[z] |= kClipPassBaseFilter;
    else
      matrix[z * haplotypes] = kLeftOut;
  }
}
