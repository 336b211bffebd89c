/*
 * Turns the algorithm's options into the settings of the shared engine shell and the site-filter
 * thresholds, then attaches the COSMIC and panel-of-normals readers that genotyping consults at
 * each position.
 */
#include "algo/somatic/TNhaplotyperEngine.h"

#include <limits>

#include "algo/tn/ClipStatus.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

using tn::locusThresholdsOf;

namespace {

// Takes the algorithm object rather than param_, because the base class is built from these
// settings before any member of the engine exists.
TNRegionEngine::Settings engineSettings(AlgoContext* ctx, const TNhaplotyper& algo) {
  const TNhaplotyper::Param& p = algo.param();
  TNRegionEngine::Settings s;
  s.calling = TNRegionCalling::settingsOf(p, algo, ctx->pool);
  s.pipeline = TNRegionEngine::pipelineSettingsOf(p);
  s.loci = locusThresholdsOf(p, p.ignoreNormalLodLoc(), !algo.normalName().empty());
  s.assembly = regionAssemblyOf(p, &algo.trimmer(), &TNhaplotyper::logger());
  s.assembly.reportSequences = true;
  s.clipFlags = p.clip_flags;
  return s;
}

tn::SiteFilterThresholds filterThresholds(const TNhaplotyper::Param& p) {
  tn::SiteFilterThresholds t = tn::siteFilterThresholdsOf(p);
  t.strContraction = p.filterStrContraction();
  t.clusteredReadPosition = p.filterClusteredReadPosition();
  t.ponMode = p.detect_pon;
  return t;
}

}  // namespace

TNhaplotyper::Engine::Engine(AlgoContext* ctx, TNhaplotyper* algo)
    : TNRegionEngine(ctx, algo, engineSettings(ctx, *algo)),
      param_(algo->param()),
      tn_(algo),
      filterThresholds_(filterThresholds(algo->param())) {
  // Without a COSMIC reader the list stays empty instead of holding a null entry.
  if (VCFCache* cosmic = addKnownSites(algo->cosmic())) cosmics_.push_back(cosmic);
  pon_ = addKnownSites(algo->pon());
}

TNhaplotyper::Engine::~Engine() = default;

std::unique_ptr<Algo::Engine> TNhaplotyper::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}
