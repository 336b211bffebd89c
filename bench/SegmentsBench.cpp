// Circular binary segmentation of 200,000 probes, and (with a first
// argument) a small tool for bench/cbs_vs_dnacopy.sh:
//   SegmentsBench segment IN OUT [UNDO]  IN: "contig value" lines; OUT: one
//                                        "contig start end probes log2mean"
//                                        line per segment (smoothed signal,
//                                        default parameters)
//   SegmentsBench smooth IN OUT          OUT: the trimmed SD (trim 0.025) and
//                                        the smoothed values, one a line
//   SegmentsBench boundary NPERM ALPHA ETA OUT

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/Segments.h"

namespace {

// Probes in input order, with entries and values in parallel. names is a deque because push_back
// leaves its existing elements in place, so the c_str() pointers handed out in add() stay valid as
// contigs are added.
struct Signal {
  std::deque<std::string> names;
  std::vector<IntervalList::Entry> entries;
  Segments::TargetList targets;
  std::vector<double> values;

  void add(const std::string& contig, double v) {
    if (names.empty() || names.back() != contig) names.push_back(contig);
    // The index counts probes over all contigs, so positions do not restart with a new one: the
    // third probe covers 400 to 500 wherever it lies.
    const uint32_t b = uint32_t(entries.size()) * 200;
    entries.push_back({names.back().c_str(), b, b + 100, 0, ""});
    values.push_back(v);
  }
  // The pointers are collected afresh on each call, since growth of entries can move its elements.
  // Do not call add() while the returned list is in use.
  const Segments::TargetList& list() {
    targets.clear();
    for (const auto& e : entries) targets.push_back(&e);
    return targets;
  }
};

// Reading stops at the first pair that does not parse, and a file that cannot be opened gives an
// empty signal.
Signal readSignal(const std::string& path) {
  Signal s;
  std::ifstream in(path);
  std::string contig;
  double v;
  while (in >> contig >> v) s.add(contig, v);
  return s;
}

void BM_Segment200k(benchmark::State& state) {
  std::mt19937 g(1);
  std::normal_distribution<double> noise(0, 0.2);
  Signal sig;
  for (int c = 0; c < 20; ++c) {
    double level = 0;
    for (int i = 0; i < 10000; ++i) {
      // The level is redrawn every 500 probes, giving 20 stretches per contig. A quarter of the
      // draws give 0.8 or -0.8 and the others 0, so neighbouring stretches can share a level.
      if (i % 500 == 0) level = (g() % 4 == 0) ? 0.8 * ((g() % 2) ? 1 : -1) : 0;
      sig.add("chr" + std::to_string(c + 1), level + noise(g));
    }
  }
  for (auto _ : state) {
    Segments s(sig.list(), sig.values.data());
    s.prepare(true, false);
    s.segment();
    benchmark::DoNotOptimize(s.segments().size());
  }
}
BENCHMARK(BM_Segment200k)->Unit(benchmark::kMillisecond)->Iterations(1);

// Needs argc of at least 2, which main checks. An unknown command or too few arguments falls
// through to the usage text and returns 1.
int tool(int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "segment" && argc >= 4) {
    Signal sig = readSignal(argv[2]);
    Segments s(sig.list(), sig.values.data());
    if (argc >= 5) s.setParameters(2, 10000, 25, 200, argv[4], 0.01, 0.05, 0.025, 0.05, 3);
    s.prepare(true, false);
    s.segment();
    FILE* out = std::fopen(argv[3], "w");
    for (const auto& seg : s.segments())
      std::fprintf(out, "%s\t%d\t%d\t%d\t%.10g\n", seg->contig.c_str(), seg->start, seg->end, seg->n, std::log2(seg->mean));
    // Buffered output may fail only when it is flushed, so the result of fclose decides the exit
    // status.
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (cmd == "smooth" && argc >= 4) {
    Signal sig = readSignal(argv[2]);
    Segments s(sig.list(), sig.values.data());
    // Taken before prepare(), so that it describes the signal as read.
    const double sd = s.trimmedStandardDeviation(0.025);
    s.prepare(true, false);
    FILE* out = std::fopen(argv[3], "w");
    // Seventeen significant digits let a double be read back exactly.
    std::fprintf(out, "%.17g\n", sd);
    for (double v : s.values()) std::fprintf(out, "%.17g\n", v);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (cmd == "boundary" && argc >= 6) {
    const std::vector<int32_t> b = cbs::buildStoppingBoundary(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]));
    FILE* out = std::fopen(argv[5], "w");
    for (int32_t v : b) std::fprintf(out, "%d\n", v);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: SegmentsBench segment IN OUT [UNDO] | smooth IN OUT | boundary NPERM ALPHA ETA OUT\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A first argument without a leading dash selects the tool; flags such as --benchmark_filter go
  // to the benchmark library.
  if (argc > 1 && argv[1][0] != '-') return tool(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
