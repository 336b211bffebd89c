// The syn-mode grouping of duplicate breakpoints, which offers every pair
// of the breakpoint table to the overlap merge: quadratic in the number of
// breakpoints. Synthetic tables of N breakpoints cut from a random genome,
// one in ten a second sighting of an earlier junction.
//
//   build/SvGroupingBench                           10^3 and 10^4 breakpoints
//   SV_GROUPING_LARGE=1 build/SvGroupingBench       and 10^5 (slow)

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SequenceWordPool.h"

namespace {

void BM_GroupDuplicates(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::mt19937 rng(17);
  std::string genome(n * 40 + 200, 'A');
  for (char& c : genome) c = "ACGT"[rng() % 4];
  for (auto _ : state) {
    state.PauseTiming();
    sv::SequenceWordPool pool;
    sv::BreakpointTable table;
    auto& v = table["c"];
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Every tenth breakpoint repeats the junction of the one before,
      // with a shorter clip.
      size_t at = (i % 10 == 9 ? i - 1 : i) * 40 + 100;
      size_t clip = i % 10 == 9 ? 25 : 30;
      sv::PointMtStruct p;
      p.side = 'L';
      p.position = uint32_t(at);
      p.end = p.position + 1;
      p.support = 5;
      sv::packSequence(p, genome.substr(at - clip, clip), genome.substr(at, 100), pool);
      v.push_back(p);
    }
    std::vector<sv::PMUGroup> groups;
    state.ResumeTiming();
    sv::GroupDuplicates(table, groups, pool, false);
    benchmark::DoNotOptimize(groups.data());
    state.counters["groups"] = double(groups.size());
  }
  state.counters["pairs/s"] =
      benchmark::Counter(double(n) * double(n - 1) / 2 * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  auto* b = benchmark::RegisterBenchmark("BM_GroupDuplicates", BM_GroupDuplicates);
  b->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
  if (std::getenv("SV_GROUPING_LARGE")) b->Arg(100000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
