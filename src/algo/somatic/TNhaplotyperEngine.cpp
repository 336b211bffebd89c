#include "algo/somatic/TNhaplotyperEngine.h"

#include <limits>

#include "algo/somatic/TNhaplotyper2Site.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

using namespace tnhaplotyper;

namespace {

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
      TNRegionCalling(settingsOf(algo->param(), *algo, ctx->pool)),
      param_(algo->param()),
      tn_(algo),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()),
      outputs_(algo),
      scan_(locusThresholds(param_, !algo->normalName().empty()), algo->tumorIndex()),
      pipeline_(ctx, this, pipelineSettings(param_), &spanBegin_, &spanEnd_) {
  if (algo->cosmic()) cosmic_.reset(new VCFCache(*algo->cosmic()));
  if (algo->pon()) pon_.reset(new VCFCache(*algo->pon()));
  assembly_ = regionAssemblyOf(param_, &algo->trimmer(), &TNhaplotyper::logger());
  assembly_.reportSequences = true;
}

TNhaplotyper::Engine::~Engine() = default;

void TNhaplotyper::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  pipeline_.beginShard();
  const char* contig = shardContig();
  if (dbsnp_) dbsnp_->setContig(contig);
  if (cosmic_) cosmic_->setContig(contig);
  if (pon_) pon_->setContig(contig);
  outputs_.open(*this);
}

void TNhaplotyper::Engine::process(uint32_t begin, uint32_t end) { pipeline_.process(begin, end); }

std::unique_ptr<Algo::Result> TNhaplotyper::Engine::finish() {
  pipeline_.finish();
  std::unique_ptr<Result> r(new Result);
  outputs_.close(*r);
  r->vcf = VariantCallAlgo::Engine::finish();
  return r;
}

LocusScores TNhaplotyper::Engine::scoreLoci(const LocusBatch& batch) { return scan_.score(batch, pipeline_); }

bool TNhaplotyper::Engine::admitRead(const Read&) const { return true; }

std::unique_ptr<RegionTask> TNhaplotyper::Engine::newTask() { return std::unique_ptr<RegionTask>(new Task(this)); }

bool TNhaplotyper::Engine::prepareTask(RegionTask& task) {
  clipRegionReads(task, param_.min_base_qual, param_.clip_flags, param_.min_map_qual);
  return true;
}
