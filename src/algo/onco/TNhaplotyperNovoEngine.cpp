/*
 * Translates the caller's options into the settings of the shared tumour-normal engine and
 * registers the known-site readers with it. The helpers start from the defaults derived from the
 * options and then override single fields, so the overrides must follow the assignments.
 */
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
  // The settings keep the address of the algorithm's trimmer, so the algorithm must outlive its
  // engines.
  s.assembly = regionAssemblyOf(p, &algo.trimmer(), &TNhaplotyperNovo::logger());
  s.assembly.minBaseQual = p.min_base_qual_asm;
  s.assembly.reportSequences = true;
  s.clipFlags = p.soft_clip;
  // Set with or without a given file; only givenOnly above depends on one.
  s.givenAlleles = true;
  return s;
}

// The normal's count and fraction fail at their maximum already; the
// clustered-read-position filter is never on.
tn::SiteFilterThresholds filterThresholds(const OndriskParam& p) {
  tn::SiteFilterThresholds t = tn::siteFilterThresholdsOf(p);
  t.normalLimitsInclusive = true;
  t.strContraction = p.flag(kNovoFilterStrContraction);
  t.clusteredReadPosition = false;
  return t;
}

}  // namespace

// The base is built before param_ exists, which is why engineSettings reads the options from the
// algorithm.
TNhaplotyperNovo::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovo* algo)
    : TNRegionEngine(ctx, algo, engineSettings(ctx, *algo)),
      param_(algo->param()),
      algo_(algo),
      filterThresholds_(filterThresholds(algo->param())) {
  for (const auto& c : algo->cosmics()) cosmics_.push_back(addKnownSites(c.get()));
  for (const auto& p : algo->pons()) pons_.push_back(addKnownSites(p.get()));
}

TNhaplotyperNovo::Engine::~Engine() = default;

std::unique_ptr<Algo::Engine> TNhaplotyperNovo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}
