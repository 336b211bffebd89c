// The two k-mer graph assemblers on one simulated active region (a 300-base
// region with 100 bases of flank on each side, 150-base reads with 1%
// errors) at 30x and 100x, as the Haplotyper runs them: the read-threading
// assembler over all clips, the multi-k-mer assembler over the clips
// downsampled to 1000x (plain, and with co-alignment). Reports regions per
// second; sequences and haplotypes as counters.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "SimulatedRegion.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/ClipDownsampling.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"

namespace {

void BM_ReadThreadingAssembler(benchmark::State& state) {
  const benchsim::SimulatedRegion region(500, static_cast<int>(state.range(0)));
  size_t haplotypes = 0;
  for (auto _ : state) {
    AssemblyResultSet result;
    HCLocalAssembler assembler;
    auto list = assembler.addReads(region.clips, *region.refHaplotype, {}, nullptr, 10);
    assembler.runLocalAssembly_(*list, *region.refHaplotype, result);
    haplotypes = result.haplotypes().size();
    benchmark::DoNotOptimize(haplotypes);
  }
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["haplotypes"] = static_cast<double>(haplotypes);
}
BENCHMARK(BM_ReadThreadingAssembler)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

// range(1): co-alignment off or on.
void BM_MultiKmerAssembler(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const benchsim::SimulatedRegion region(500, depth);
  KmerCoverageModel model;
  model.init(10, 2, 0.25, 1e-9, 80);
  const std::vector<double> activity(region.refHaplotype->len, 0.0);
  std::vector<ReadClip> kept;
  size_t haplotypes = 0;
  for (auto _ : state) {
    AssemblyResultSet result;
    MultiKmerAssembler assembler(10);
    assembler.setCoverageModel(model, std::min(depth, 1000));
    assembler.coalignHap = state.range(1) != 0;
    downsampleReadClips(region.clips, kept, static_cast<int32_t>(region.refHaplotype->len), 1000);
    auto list = assembler.addReads(kept, *region.refHaplotype, {}, nullptr, 10, activity);
    assembler.runLocalAssembly_(*list, *region.refHaplotype, result);
    haplotypes = result.haplotypes().size();
    benchmark::DoNotOptimize(haplotypes);
  }
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["haplotypes"] = static_cast<double>(haplotypes);
}
BENCHMARK(BM_MultiKmerAssembler)->Args({30, 0})->Args({100, 0})->Args({30, 1})->Args({100, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
