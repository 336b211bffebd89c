// The feature-graph assembler on one simulated active region: a 300-base
// region with 100 bases of flank on each side, 150-base reads with 1%
// errors at 30x, 300x and 3000x. Reports regions per second.

#include <benchmark/benchmark.h>

#include "SimulatedRegion.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"

namespace {

void BM_FeatureGraphAssemble(benchmark::State& state) {
  const benchsim::SimulatedRegion region(500, static_cast<int>(state.range(0)));
  const FeatureGraphAssembler::Param param;
  size_t haplotypes = 0;
  for (auto _ : state) {
    AssemblyResultSet result;
    FeatureGraphAssembler assembler(&param, 0);
    assembler.assemble(*region.refHaplotype, region.clips, result);
    haplotypes = result.haplotypes().size();
    benchmark::DoNotOptimize(haplotypes);
  }
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["clips"] = static_cast<double>(region.clips.size());
  state.counters["haplotypes"] = static_cast<double>(haplotypes);
}
BENCHMARK(BM_FeatureGraphAssemble)->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
