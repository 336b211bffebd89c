#include "algo/somatic/TNhaplotyperEngine.h"

#include <limits>

#include "algo/somatic/TNhaplotyper2Site.h"
#include "algo/somatic/TNhaplotyperRegion.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

using namespace tnhaplotyper;

namespace {

TNRegionEngine::Settings engineSettings(AlgoContext* ctx, const TNhaplotyper& algo) {
  const TNhaplotyper::Param& p = algo.param();
  TNRegionEngine::Settings s;
  s.calling = TNRegionCalling::settingsOf(p, algo, ctx->pool);
  s.pipeline = TNRegionEngine::pipelineSettingsOf(p);
  s.loci = locusThresholdsOf(p, p.ignoreNormalLodLoc(), !algo.normalName().empty());
  s.assembly = regionAssemblyOf(p, &algo.trimmer(), &TNhaplotyper::logger());
  s.assembly.reportSequences = true;
  s.clipFlags = p.clip_flags;
  s.printClips = dumpReadClips;
  return s;
}

}  // namespace

TNhaplotyper::Engine::Engine(AlgoContext* ctx, TNhaplotyper* algo)
    : TNRegionEngine(ctx, algo, engineSettings(ctx, *algo)), param_(algo->param()), tn_(algo) {
  if (VCFCache* cosmic = addKnownSites(algo->cosmic())) cosmics_.push_back(cosmic);
  pon_ = addKnownSites(algo->pon());
}

TNhaplotyper::Engine::~Engine() = default;
