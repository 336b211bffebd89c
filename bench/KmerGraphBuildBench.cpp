// The read-threading k-mer graph of one simulated active region (a 300-base
// region with 100 bases of flank on each side, 150-base reads with 1%
// errors) at 30x, 100x and 1000x, k = 10 and 25: interning, repeat
// counting and threading, as the read-threading assembler runs them per
// k-mer size. Reports k-mer positions threaded per second.

#include <benchmark/benchmark.h>

#include "SimulatedRegion.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

namespace {

void BM_KmerGraphBuild(benchmark::State& state) {
  const benchsim::SimulatedRegion region(500, static_cast<int>(state.range(0)));
  const int k = static_cast<int>(state.range(1));
  HCLocalAssembler assembler;
  auto list = assembler.addReads(region.clips, *region.refHaplotype, {}, nullptr, k);
  int64_t positions = 0;
  for (const ReadSequence& s : list->sequences)
    if (s.stop - s.start >= k) positions += s.stop - k + 1;
  for (auto _ : state) {
    GRAPH::KMerFactory factory;
    int counter = 0;
    GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, list.get(), k, false, 1, false);
    auto graph = builder.buildGraph(&counter, 0);
    benchmark::DoNotOptimize(graph.get());
  }
  state.counters["positions/s"] =
      benchmark::Counter(static_cast<double>(positions * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["sequences"] = static_cast<double>(list->sequences.size());
}
BENCHMARK(BM_KmerGraphBuild)
    ->Args({30, 10})
    ->Args({30, 25})
    ->Args({100, 10})
    ->Args({100, 25})
    ->Args({1000, 10})
    ->Args({1000, 25})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
