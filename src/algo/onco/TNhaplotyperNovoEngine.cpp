#include "algo/onco/TNhaplotyperNovoEngine.h"

#include <cstdio>

#include "algo/calling/GivenAlleles.h"
#include "base/Profile.h"

namespace {

tnhaplotyper::LocusThresholds locusThresholds(const NovoParam& p, bool hasNormal) {
  tnhaplotyper::LocusThresholds t;
  t.minBaseQual = p.min_base_qual;
  t.minMapQual = p.min_map_qual;
  t.minTumorAlleleFrac = static_cast<double>(p.min_tumor_allele_frac);
  t.minInitTumorLod = static_cast<double>(p.min_init_tumor_lod);
  t.minNormalLodActive = p.min_normalLOD_active;
  t.maxNormalAltActive = p.max_normalAlt_active;
  t.ignoreNormalLodLoc = p.flag(kNovoIgnoreNormalLodLoc);
  t.hasNormal = hasNormal;
  t.maxFisherPvActive = p.max_fisher_pv_active;
  return t;
}

RegionPipeline::Settings pipelineSettings(const NovoParam& p, bool spreadWeighting) {
  RegionPipeline::Settings s;
  s.readMask = p.read_flag_drop;
  s.lookAhead = 600;
  s.maxRegionSize = 300;
  s.depthWidth = p.resample_read_len;
  s.spreadWeighting = spreadWeighting;
  return s;
}

}  // namespace

class TNhaplotyperNovoBase::Engine::Task final : public RegionTask {
 public:
  explicit Task(int normalIndex) : normalIndex_(normalIndex) {}

 protected:
  void assemble() override {
    if (debugLevel & 2) {
      std::fputs("org reads\n", stderr);
      printRegionReads(stderr, reads, normalIndex_, 'N', 'T');
      printReadClips(stderr, clips, normalIndex_);
    }
    // No assembly yet: the region has no haplotype and nothing to call.
    trimmedRegion = {region.contig, 0, 0};
    paddedRegion = {region.contig, 0, 0};
  }

 private:
  int normalIndex_;
};

TNhaplotyperNovoBase::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovoBase* algo, bool spreadWeighting)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->novoParam()),
      algo_(algo),
      pairHmm_(algo->pairHmm()),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()),
      outputs_(algo),
      scan_(locusThresholds(param_, !algo->normalName().empty()), algo->tumorIndex()),
      pipeline_(ctx, this, pipelineSettings(param_, spreadWeighting), &spanBegin_, &spanEnd_) {
  for (const auto& c : algo->cosmics()) cosmics_.emplace_back(new VCFCache(*c));
  for (const auto& p : algo->pons()) pons_.emplace_back(new VCFCache(*p));
}

TNhaplotyperNovoBase::Engine::~Engine() = default;

void TNhaplotyperNovoBase::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  pipeline_.beginShard();
  const char* contig = shardContig();
  for (auto& c : cosmics_) c->setContig(contig);
  for (auto& p : pons_) p->setContig(contig);
  outputs_.open(*this);
}

void TNhaplotyperNovoBase::Engine::process(uint32_t begin, uint32_t end) { pipeline_.process(begin, end); }

std::unique_ptr<Algo::Result> TNhaplotyperNovoBase::Engine::finish() {
  pipeline_.finish();
  std::unique_ptr<Result> r(new Result);
  outputs_.close(*r);
  r->vcf = VariantCallAlgo::Engine::finish();
  return r;
}

LocusScores TNhaplotyperNovoBase::Engine::scoreLoci(const LocusBatch& batch) {
  LocusScores scores = scan_.score(batch, pipeline_);
  // A given allele's start is active wherever it lies.
  if (given_)
    markGivenSites(*given_, pipeline_.spanBegin(), batch.from, batch.end, scan_.activity(), scan_.spread(),
                   givenEvents_);
  return scores;
}

bool TNhaplotyperNovoBase::Engine::admitRead(const Read&) const { return true; }

std::unique_ptr<RegionTask> TNhaplotyperNovoBase::Engine::newTask() {
  return std::unique_ptr<RegionTask>(new Task(normalIndex_));
}

bool TNhaplotyperNovoBase::Engine::prepareTask(RegionTask& task) {
  clipRegionReads(task, param_.min_base_qual, param_.soft_clip, param_.min_map_qual);
  if (!given_) return true;
  fileGivenAlleles(*given_, task.region, task, givenEvents_);
  // With given alleles only pieces holding a usable one are called.
  return !task.varMap.empty();
}

void TNhaplotyperNovoBase::Engine::callRegion(RegionTask& task) {
  static ProfileCounter* counter = getProfileCounter("calc_region");
  ProfileTimer timer(counter);
  pieces_.push_back(task.region);
}

TNhaplotyperNovo::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovo* algo)
    : TNhaplotyperNovoBase::Engine(ctx, algo, false), param_(algo->param()) {}
