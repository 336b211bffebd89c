/*
 * Wires TNhaplotyper2's options into the shared tumour-normal region engine. engineSettings turns
 * them into one settings block, which the constructor hands to the base class before this class's
 * own members exist. The readers for the germline resource and the panels of normals are added in
 * the constructor body, since addKnownSites belongs to the base and needs it built.
 */
#include "algo/somatic/TNhaplotyper2Engine.h"

#include <cstdio>

#include "algo/calling/RegionAssembly.h"
#include "algo/calling/RegionTask.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Reads kept for the region pipeline, whatever the options say.
constexpr int kMinFetchMapq = 20;
constexpr int kMinFetchLength = 30;

TNRegionEngine::Settings engineSettings(AlgoContext* ctx, const TNhaplotyper2& algo) {
  const TNhaplotyper2::Param& p = algo.param();
  TNRegionEngine::Settings s;
  TNRegionCalling::Settings& c = s.calling;
  c.pairHmm = algo.pairHmm();
  c.pool = ctx->pool;
  c.tumorIndex = algo.tumorIndex();
  c.normalIndex = algo.normalIndex();
  c.minMapQual = 0;  // the fetch has taken the reads' mapping quality into account
  c.minBaseQual = p.min_base_qual;
  c.clipByMinBaseQual = p.clip_by_minbq;
  c.maxErrorPerRead = p.max_error_per_read;
  c.chunkCells = p.phmm_chunk_size;
  c.realign = tn::RealignRules();
  c.traceDecimals = 2;
  s.pipeline = TNRegionEngine::pipelineSettingsOf(p);
  s.minReadMapq = kMinFetchMapq;
  s.minReadLength = kMinFetchLength;
  s.assembly = regionAssemblyOf(p, &algo.trimmer(), &TNhaplotyper2::logger());
  const int tumorIndex = algo.tumorIndex();
  // The index is captured by value because the hook outlives this function; a reference to the
  // local would dangle by the time a region is trimmed.
  s.assembly.beforeTrim = [tumorIndex](const RegionTask& task) {
    if (!(task.debugLevel & 0x20)) return;
    std::fputs("c reads before trim\n", stderr);
    printRegionReads(stderr, task.reads, tumorIndex, 'T', 'N');
  };
  // CLIP_ADAPTER is added whatever clip_flags holds, so the option can add kinds of clipping but
  // cannot switch this one off.
  s.clipFlags = p.clip_flags | CLIP_ADAPTER;
  s.linkMates = true;
  s.readAhead = false;
  return s;
}

}  // namespace

TNhaplotyper2::Engine::Engine(AlgoContext* ctx, TNhaplotyper2* algo)
    : TNRegionEngine(ctx, algo, engineSettings(ctx, *algo)), param_(algo->param()), algo2_(algo) {
  germlineCache_ = addKnownSites(algo->germline(), false);
  for (const auto& pon : algo->pons()) ponCaches_.push_back(addKnownSites(pon.get(), false));
}

TNhaplotyper2::Engine::~Engine() = default;

void TNhaplotyper2::Engine::traceTaskReads(FILE* trace, const RegionTask& task) const {
  std::fputs("c org reads for active region\n", trace);
  printRegionReads(trace, task.reads, tumorIndex_, 'T', 'N');
}

std::unique_ptr<Algo::Engine> TNhaplotyper2::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}
