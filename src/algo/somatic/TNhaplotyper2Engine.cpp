#include "algo/somatic/TNhaplotyper2Engine.h"

#include <algorithm>
#include <cstdio>

#include "algo/tn/TNRegionEngine.h"

TNhaplotyper2::Engine::Engine(AlgoContext* ctx, TNhaplotyper2* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->param()),
      algo2_(algo),
      pairHmm_(algo->pairHmm()),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()),
      bamShard_(algo->hapBamWriter(), algo->bamOutput()),
      pipeline_(ctx, this, TNRegionEngine::pipelineSettingsOf(param_), &spanBegin_, &spanEnd_) {
  if (algo->germline()) germlineCache_.reset(new VCFCache(*algo->germline()));
  for (const auto& pon : algo->pons()) ponCaches_.emplace_back(new VCFCache(*pon));
  const TrimSettings& ts = algo->trimSettings();
  trimmer_.indelPadding = ts.indelPadding;
  trimmer_.snpPadding = ts.snpPadding;
  trimmer_.maxExtension = ts.minCallable;
  trimmer_.markIndelZones = ts.assembleModeBit3;
  trimmer_.widenByDeletions = ts.second;
  assembly_ = regionAssemblyOf(param_, &trimmer_, &TNhaplotyper2::logger());
  const int tumorIndex = tumorIndex_;
  assembly_.beforeTrim = [tumorIndex](const RegionTask& task) {
    if (!(task.debugLevel & 0x20)) return;
    std::fputs("c reads before trim\n", stderr);
    printRegionReads(stderr, task.reads, tumorIndex, 'T', 'N');
  };
}

TNhaplotyper2::Engine::~Engine() = default;

void TNhaplotyper2::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  pipeline_.beginShard();
  const char* contig = shardContig();
  if (germlineCache_) germlineCache_->setContig(contig);
  for (auto& pon : ponCaches_) pon->setContig(contig);
  bamShard_.open(*this);
}

void TNhaplotyper2::Engine::process(uint32_t begin, uint32_t end) { pipeline_.process(begin, end); }

std::unique_ptr<Algo::Result> TNhaplotyper2::Engine::finish() {
  pipeline_.finish();
  std::unique_ptr<Result> r(new Result);
  r->vcf = VariantCallAlgo::Engine::finish();
  r->bamPath = bamShard_.close();
  return r;
}
