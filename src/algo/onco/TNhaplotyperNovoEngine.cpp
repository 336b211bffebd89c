#include "algo/onco/TNhaplotyperNovoEngine.h"

#include <cstdio>


namespace {

TNRegionEngine::Settings engineSettings(AlgoContext* ctx, const TNhaplotyperNovoBase& algo, bool spreadWeighting,
                                        int synLevel) {
  const NovoParam& p = algo.novoParam();
  TNRegionEngine::Settings s;
  s.calling = TNRegionCalling::settingsOf(p, algo, ctx->pool);
  s.calling.givenOnly = !algo.files().given.empty();
  s.calling.bamWellModelledOnly = true;
  s.calling.selectAnyLongClip = synLevel > 0;
  s.pipeline = TNRegionEngine::pipelineSettingsOf(p);
  s.pipeline.spreadWeighting = spreadWeighting;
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

TNhaplotyperNovoBase::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovoBase* algo, bool spreadWeighting,
                                     int synLevel)
    : TNRegionEngine(ctx, algo, engineSettings(ctx, *algo, spreadWeighting, synLevel)),
      param_(algo->novoParam()),
      algo_(algo) {
  for (const auto& c : algo->cosmics()) cosmics_.push_back(addKnownSites(c.get()));
  for (const auto& p : algo->pons()) pons_.push_back(addKnownSites(p.get()));
}

TNhaplotyperNovoBase::Engine::~Engine() = default;

void TNhaplotyperNovoBase::Engine::genotypeRegion(const Interval& region, const Haplotype&,
                                                  const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                                  int level, VarMap& varMap, int&) {
  for (auto it = varMap.lower_bound(region.begin); it != varMap.end() && it->first < region.end; ++it)
    calcAlleleLikelihoods(it->first, it->second, haplotypes.size(), level);
}

bool TNhaplotyperNovoBase::Engine::calcAlleleLikelihoods(uint32_t pos, std::vector<VarEntry>& entries,
                                                         size_t haplotypes, int level) {
  return siteAlleles(pos, entries, haplotypes, level);
}

TNhaplotyperNovo::Engine::Engine(AlgoContext* ctx, TNhaplotyperNovo* algo)
    : TNhaplotyperNovoBase::Engine(ctx, algo, false, algo->param().syn_level), param_(algo->param()) {}

