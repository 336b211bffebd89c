#include "algo/vcall/HaplotyperEngine.h"

#include <utility>

Haplotyper::Engine::Engine(AlgoContext* ctx, Haplotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo), param_(algo->param()) {}

Haplotyper::Engine::~Engine() = default;

void Haplotyper::Engine::process(uint32_t, uint32_t) {}

std::unique_ptr<Algo::Result> Haplotyper::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  r->vcf = VariantCallAlgo::Engine::finish();
  r->metrics = std::move(metrics_);
  metrics_ = AssemblyMetrics();
  return r;
}
