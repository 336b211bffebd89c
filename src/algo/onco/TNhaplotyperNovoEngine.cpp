#include "algo/onco/TNhaplotyperNovoEngine.h"

#include <cstdio>

#include "algo/calling/GivenAlleles.h"
#include "algo/somatic/TNhaplotyper2Site.h"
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

TNRegionCalling::Settings regionSettings(AlgoContext* ctx, const TNhaplotyperNovoBase& algo, int synLevel) {
  TNRegionCalling::Settings s = TNRegionCalling::settingsOf(algo.novoParam(), algo, ctx->pool);
  s.givenOnly = !algo.files().given.empty();
  s.bamWellModelledOnly = true;
  s.selectAnyLongClip = synLevel > 0;
  return s;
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
  explicit Task(const Engine* engine) : engine_(engine) {}
  std::unique_ptr<Haplotype> refHaplotype;
  RegionReads regionReads;

 protected:
  void assemble() override {
    if (debugLevel & 2) {
      std::fputs("org reads\n", stderr);
      printRegionReads(stderr, reads, engine_->normalIndex_, 'N', 'T');
      printReadClips(stderr, clips, engine_->normalIndex_);
    }
    assembleRegionTask(engine_->assembly_, *this, refHaplotype);
    if (!haplotypes.empty())
      engine_->readRegionAhead(trimmedRegion, paddedRegion, *refHaplotype, haplotypes, reads, regionReads);
  }

 private:
  const Engine* engine_;
};

TNhaplotyperNovoBase::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovoBase* algo, bool spreadWeighting,
                                     int synLevel)
    : VariantCallAlgo::Engine(ctx, algo),
      TNRegionCalling(regionSettings(ctx, *algo, synLevel)),
      param_(algo->novoParam()),
      algo_(algo),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()),
      outputs_(algo),
      scan_(locusThresholds(param_, !algo->normalName().empty()), algo->tumorIndex()),
      pipeline_(ctx, this, pipelineSettings(param_, spreadWeighting), &spanBegin_, &spanEnd_) {
  for (const auto& c : algo->cosmics()) cosmics_.emplace_back(new VCFCache(*c));
  for (const auto& p : algo->pons()) pons_.emplace_back(new VCFCache(*p));
  assembly_ = regionAssemblyOf(param_, &trimmer_, &TNAssemblyCaller::logger());
  assembly_.minBaseQual = param_.min_base_qual_asm;
  assembly_.reportSequences = true;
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
  return std::unique_ptr<RegionTask>(new Task(this));
}

bool TNhaplotyperNovoBase::Engine::prepareTask(RegionTask& task) {
  clipRegionReads(task, param_.min_base_qual, param_.soft_clip, param_.min_map_qual);
  if (!given_) return true;
  fileGivenAlleles(*given_, task.region, task, givenEvents_);
  // With given alleles only pieces holding a usable one are called.
  return !task.varMap.empty();
}

void TNhaplotyperNovoBase::Engine::callRegion(RegionTask& base) {
  Task& task = static_cast<Task&>(base);
  pieces_.push_back(task.region);
  if (task.haplotypes.empty()) return;
  const Interval& trimmed = task.trimmedRegion;
  if (task.debugLevel > 0) std::fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.begin + 1, trimmed.end);
  static ProfileCounter* counter = getProfileCounter("calc_region");
  ProfileTimer timer(counter);
  const Interval& padded = task.paddedRegion;
  if (dbsnp_) dbsnp_->setWindow(padded.begin, padded.end);
  for (auto& c : cosmics_) c->setWindow(padded.begin, padded.end);
  for (auto& p : pons_) p->setWindow(padded.begin, padded.end);
  calcRegion(task.region, trimmed, padded, *task.refHaplotype, task.haplotypes, task.reads, task.varMap,
             outputs_.bamWriter(), outputs_.areaInfo(), &task.regionReads);
}

void TNhaplotyperNovoBase::Engine::genotypeRegion(const Interval& region, const Haplotype&,
                                                  const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                                  int level, VarMap& varMap, int&) {
  for (auto it = varMap.lower_bound(region.begin); it != varMap.end() && it->first < region.end; ++it)
    calcAlleleLikelihoods(it->first, it->second, haplotypes.size(), level);
}

bool TNhaplotyperNovoBase::Engine::calcAlleleLikelihoods(uint32_t pos, std::vector<VarEntry>& entries,
                                                         size_t haplotypes, int level) {
  const bool reached = siteAlleles(pos, entries, haplotypes);
  if (!(level & 0x100)) return reached;
  const tnhaplotyper2::SiteAlleles& site = site_;
  std::fprintf(stderr, "Events at loc %d\n", static_cast<int>(pos) + 1);
  std::fprintf(stderr, "[%.*s*", site.refLength, site.ref.bases);
  for (const Allele& a : site.alts) std::fprintf(stderr, ", %.*s", a.length, a.bases);
  std::fputs("]\n", stderr);
  for (const std::vector<int>& haps : site.haplotypes) {
    for (size_t k = 0; k < haps.size(); ++k) std::fprintf(stderr, k ? " %d" : "%d", haps[k]);
    std::fputc('\n', stderr);
  }
  std::fputs("org read likelihoods per allele\n", stderr);
  printClipRows(stderr, kClipPassBaseFilter | kClipWellModeled | kClipAtSite, alleleLikelihoods_.data(),
                site.alts.size() + 1);
  return reached;
}

TNhaplotyperNovo::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovo* algo)
    : TNhaplotyperNovoBase::Engine(ctx, algo, false, algo->param().syn_level), param_(algo->param()) {}

