// The multi-k-mer assembler's per-size work on one simulated active region
// (a 300-base region with 100 bases of flank on each side, 150-base reads
// with 1% errors) at 100x and 1000x: one k to k + 1 growth step of the
// k-mer path graph (fixupKmerPathGraph), from the smallest k-mer size and
// prune factor the coverage model picks at that depth (20 and 2 at 100x, 90
// and 15 at 1000x), and one read-coverage ranking of 16 candidate
// haplotypes (evaluateHaps).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "SimulatedRegion.h"
#include "algo/assembler/AssemblyGraphCleaning.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/KmerPathGraphBuild.h"

namespace {

constexpr int kSteps = 10;

void BM_FixupKmerPathGraph(benchmark::State& state) {
  const benchsim::SimulatedRegion region(500, static_cast<int>(state.range(0)));
  const int k = static_cast<int>(state.range(1));
  const int pruneFactor = static_cast<int>(state.range(2));
  HCLocalAssembler assembler;
  auto list = assembler.addReads(region.clips, *region.refHaplotype, {}, nullptr, k);
  size_t paths = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GRAPH::KmerPathGraph a, b;
    {
      GRAPH::KMerFactory factory;
      int counter = 0;
      GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, list.get(), k, false, 1, true);
      auto graph = builder.buildPlainGraph(&counter, 0);
      GRAPH::pruneLowWeightChains(pruneFactor, *graph);
      GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, a, builder);
    }
    std::vector<GRAPH::HaplotypeInfo> fragments;
    state.ResumeTiming();
    GRAPH::KmerPathGraph* current = &a;
    GRAPH::KmerPathGraph* other = &b;
    for (int s = 0; s < kSteps; ++s) {
      GRAPH::fixupKmerPathGraph(*current, *other, fragments, false, false, true);
      std::swap(current, other);
    }
    paths = current->paths.size();
  }
  state.counters["paths"] = static_cast<double>(paths);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSteps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FixupKmerPathGraph)->Args({100, 20, 2})->Args({1000, 90, 15})->Unit(benchmark::kMillisecond);

void BM_EvaluateHaps(benchmark::State& state) {
  const benchsim::SimulatedRegion region(500, static_cast<int>(state.range(0)));
  HCLocalAssembler assembler;
  auto list = assembler.addReads(region.clips, *region.refHaplotype, {}, nullptr, 10);
  std::vector<std::string> haplotypes = {region.refBases, region.altBases};
  for (size_t i = 0; haplotypes.size() < 16; ++i) {
    std::string h = i % 2 ? region.altBases : region.refBases;
    const size_t at = 40 + 29 * i;
    h[at] = h[at] == 'A' ? 'C' : 'A';
    haplotypes.push_back(h);
  }
  std::vector<const char*> texts;
  for (const std::string& h : haplotypes) texts.push_back(h.c_str());
  std::vector<AssemblerBase::HapCoverInfo> ranking;
  for (auto _ : state) {
    AssemblerBase::evaluateHaps(*list, texts, ranking);
    benchmark::DoNotOptimize(ranking.data());
  }
  state.counters["sequences"] = static_cast<double>(list->sequences.size());
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateHaps)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
