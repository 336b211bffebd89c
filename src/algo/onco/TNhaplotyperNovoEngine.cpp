#include "algo/onco/TNhaplotyperNovoEngine.h"

namespace {

TNRegionEngine::Settings engineSettings(AlgoContext* ctx, const TNhaplotyperNovo& algo) {
  const OndriskParam& p = algo.param();
  TNRegionEngine::Settings s;
  s.calling = TNRegionCalling::settingsOf(p, algo, ctx->pool);
  s.calling.givenOnly = !algo.files().given.empty();
  s.calling.bamWellModelledOnly = true;
  s.calling.selectAnyLongClip = p.syn_level > 0;
  s.pipeline = TNRegionEngine::pipelineSettingsOf(p);
  s.pipeline.spreadWeighting = false;
  s.loci = tn::locusThresholdsOf(p, p.flag(kNovoIgnoreNormalLodLoc), !algo.normalName().empty());
  s.loci->maxFisherPvActive = p.max_fisher_pv_active;
  s.assembly = regionAssemblyOf(p, &algo.trimmer(), &TNhaplotyperNovo::logger());
  s.assembly.minBaseQual = p.min_base_qual_asm;
  s.assembly.reportSequences = true;
  s.clipFlags = p.soft_clip;
  s.givenAlleles = true;
  return s;
}

}  // namespace

TNhaplotyperNovo::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovo* algo)
    : TNRegionEngine(ctx, algo, engineSettings(ctx, *algo)), param_(algo->param()), algo_(algo) {
  for (const auto& c : algo->cosmics()) cosmics_.push_back(addKnownSites(c.get()));
  for (const auto& p : algo->pons()) pons_.push_back(addKnownSites(p.get()));
}

TNhaplotyperNovo::Engine::~Engine() = default;
