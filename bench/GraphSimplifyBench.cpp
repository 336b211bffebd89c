// Simplification of one active region's sequence graph, as the read-threading
// assembler hands it over after converting its k-mer graph: the reference
// path as its first k-mer followed by one vertex per base, and one bubble of
// k single-base vertices per SNP. Reports graphs per second.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Graph.h"
#include "algo/assembler/GraphSimplify.h"

namespace {

std::unique_ptr<GRAPH::SeqGraph> regionGraph(int regionLength, int kmerSize, int snpSpacing, int* counter) {
  std::mt19937 rng(7);
  const char bases[] = "ACGT";
  std::string ref;
  for (int i = 0; i < regionLength; ++i) ref += bases[rng() % 4];

  std::unique_ptr<GRAPH::SeqGraph> g(new GRAPH::SeqGraph(kmerSize, counter));
  auto add = [&](std::string s) { return g->addVertex(GRAPH::SeqStringVertex(std::move(s), g->takeVertexId())); };
  std::vector<GRAPH::Vertex> path;
  path.push_back(add(ref.substr(0, kmerSize)));
  for (int i = kmerSize; i < regionLength; ++i) {
    path.push_back(add(ref.substr(i, 1)));
    g->addEdge(path[path.size() - 2], path.back(), 20, true);
  }
  // path[j] ends at reference position kmerSize - 1 + j.
  for (int p = kmerSize + snpSpacing; p + kmerSize < regionLength; p += snpSpacing) {
    const int j = p - (kmerSize - 1);  // vertex of position p
    GRAPH::Vertex prev = path[j - 1];
    for (int i = 0; i < kmerSize; ++i) {
      const char base = i == 0 ? bases[(std::string("ACGT").find(ref[p]) + 1) % 4] : ref[p + i];
      GRAPH::Vertex alt = add(std::string(1, base));
      g->addEdge(prev, alt, 4, false);
      prev = alt;
    }
    g->addEdge(prev, path[j + kmerSize], 4, false);
  }
  return g;
}

void BM_SimplifyRegionGraph(benchmark::State& state) {
  const int regionLength = static_cast<int>(state.range(0));
  int counter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<GRAPH::SeqGraph> g = regionGraph(regionLength, 25, 40, &counter);
    state.ResumeTiming();
    GRAPH::simplifyGraph(false, *g, "", 2147483647);
    benchmark::DoNotOptimize(g->numVertices());
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.counters["graphs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimplifyRegionGraph)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
