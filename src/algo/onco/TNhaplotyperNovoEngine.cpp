#include "algo/onco/TNhaplotyperNovoEngine.h"

namespace {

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
 protected:
  void assemble() override {}
};

TNhaplotyperNovoBase::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovoBase* algo, bool spreadWeighting)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->novoParam()),
      algo_(algo),
      pairHmm_(algo->pairHmm()),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()),
      outputs_(algo),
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
  outputs_.open(*this, "Failed to open areainfo file");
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
  const size_t n = batch.end - batch.from;
  activity_.assign(n, 0.0);
  spread_.assign(n, 0);
  depth_.assign(n, 0);
  return LocusScores{activity_.data(), spread_.data(), depth_.data()};
}

bool TNhaplotyperNovoBase::Engine::admitRead(const Read&) const { return true; }

std::unique_ptr<RegionTask> TNhaplotyperNovoBase::Engine::newTask() { return std::unique_ptr<RegionTask>(new Task); }

bool TNhaplotyperNovoBase::Engine::prepareTask(RegionTask&) { return true; }

void TNhaplotyperNovoBase::Engine::callRegion(RegionTask&) {}

TNhaplotyperNovo::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovo* algo)
    : TNhaplotyperNovoBase::Engine(ctx, algo, false), param_(algo->param()) {}
