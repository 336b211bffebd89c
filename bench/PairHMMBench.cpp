// Pair-HMM throughput on one thread: every engine on realistic batches (one
// active region's sorted haplotypes, reads drawn from them with sequencing
// errors), and the whole likelihood calculator.
//
// BM_Lanes: the many-reads engine behind "fhravx" on the same batches.
//
// Counters: "cells/s" are the matrix cells an engine computed (prefix and
// suffix reuse left out), "eff_cells/s" the read length x haplotype length
// cells a full matrix per pair would have, "cyc/cell" cycles of the
// time-stamp counter's rate per computed cell, over the thread's CPU time (so
// time the thread was preempted on a busy machine is left out). Engines the
// processor lacks are skipped.

#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "algo/pairhmm/CpuFeatures.h"
#include "algo/pairhmm/EngineSelect.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/pairhmm/PairHMMEngine.h"
#include "algo/pairhmm/VectorEngines.h"

namespace {

// The name is both the key that makePairHMMEngine builds an engine from and the text supported()
// searches for "sse" or "avx", so a new entry that needs an instruction set must carry that tag to
// be skipped where it is lacking.
const char* const kEngines[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};
constexpr int kReadsPerBatch = 16;

// The inputs of one benchmark. reads and quals run in parallel, one quality per base, and maxHap
// and maxRead are the largest lengths present, which the engines are initialized with before any
// compute call.
struct Batch {
  std::vector<std::string> haps;  // sorted
  std::vector<std::string> reads;
  std::vector<std::vector<uint8_t>> quals;
  int maxHap = 0;
  int maxRead = 0;
};

// nHaps haplotypes of one region of 300-600 bases, each with one to three
// SNPs or short indels, sorted; reads of readLen bases from random
// haplotypes with 1% base errors.
Batch makeBatch(int readLen, int nHaps, unsigned seed) {
  // A fixed seed makes the batch repeatable, so BM_Engine and BM_Lanes, which both pass 42, work
  // on the same data for the same arguments.
  std::mt19937 rng(seed);
  const char* bases = "ACGT";
  const int regionLen = 300 + static_cast<int>(rng() % 301);
  std::string region;
  for (int i = 0; i < regionLen; ++i) region += bases[rng() % 4];
  Batch b;
  for (int h = 0; h < nHaps; ++h) {
    std::string s = region;
    const int variants = 1 + rng() % 3;
    for (int v = 0; v < variants; ++v) {
      // Staying 20 bases away from both ends keeps an erase of up to 6 bases inside the string.
      // Three erases shorten the smallest region from 300 to 282 at most, so 40 can be subtracted
      // from the size without wrapping.
      const std::size_t at = 20 + rng() % (s.size() - 40);
      switch (rng() % 4) {
        case 0:
          s.insert(at, std::string(1 + rng() % 6, bases[rng() % 4]));
          break;
        case 1:
          s.erase(at, 1 + rng() % 6);
          break;
        // Two of the four draws land here, so half the variants are substitutions. The base drawn
        // may equal the one already there, which leaves the haplotype unchanged.
        default:
          s[at] = bases[rng() % 4];
      }
    }
    b.haps.push_back(s);
    b.maxHap = std::max<int>(b.maxHap, s.size());
  }
  // Sorting puts haplotypes that share a prefix next to each other, which is what gives an engine
  // a prefix to reuse from one compute call to the next.
  std::sort(b.haps.begin(), b.haps.end());
  for (int r = 0; r < kReadsPerBatch; ++r) {
    const std::string& h = b.haps[rng() % b.haps.size()];
    const int len = std::min<int>(readLen, h.size());
    // The + 1 lets a read end on the last base: a 400-base haplotype and a 150-base read give 251
    // starts, 0 to 250.
    std::string s = h.substr(rng() % (h.size() - len + 1), len);
    for (char& c : s) {
      if (rng() % 100 == 0) c = bases[rng() % 4];
    }
    std::vector<uint8_t> q(len);
    // Qualities are spread evenly over 20 to 40 and do not depend on where the errors above were
    // placed.
    for (auto& v : q) v = 20 + rng() % 21;
    b.reads.push_back(s);
    b.quals.push_back(q);
    b.maxRead = std::max(b.maxRead, len);
  }
  return b;
}

// CPU time of the calling thread alone, so it stands still while the thread is preempted.
double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Names without either tag count as supported everywhere.
bool supported(const std::string& name) {
  if (name.find("avx") != std::string::npos) return hasAvx(cpuFeatures());
  if (name.find("sse") != std::string::npos) return hasSse41(cpuFeatures());
  return true;
}

// Runs each read against every haplotype, one pair per call. The qualities are loaded once per
// read and serve all its haplotypes, so they must be set before the inner loop.
void BM_Engine(benchmark::State& state, const std::string& name) {
  if (!supported(name)) {
    state.SkipWithError("processor lacks the instruction set");
    return;
  }
  const Batch b = makeBatch(state.range(0), state.range(1), 42);
  std::unique_ptr<PairHMM::Engine> engine = makePairHMMEngine(name);
  engine->initialize(b.maxRead, b.maxHap, 0);
  double effective = 0;
  // The engine's counter keeps running, so the cells of this benchmark are the difference between
  // two readings.
  const uint64_t cellsBefore = engine->cellsComputed();
  double sink = 0;
  const uint64_t tsc0 = __rdtsc();
  const double wall0 = wallSeconds(), cpu0 = threadCpuSeconds();
  for (auto _ : state) {
    for (std::size_t r = 0; r < b.reads.size(); ++r) {
      const int R = b.reads[r].size();
      for (int i = 0; i < R; ++i) engine->setQualities(R, i, b.quals[r][i], 45, 45, 10);
      for (const std::string& h : b.haps) {
        sink += engine->compute(R, b.reads[r].data(), h.size(), h.data(), false);
        effective += double(R) * h.size();
      }
    }
  }
  // The counter's rate is measured over the same interval as the loop, then applied to CPU time:
  // 3e9 ticks in 1 s of wall time with 0.5 s of CPU time gives 1.5e9 cycles.
  const double tscHz = (__rdtsc() - tsc0) / (wallSeconds() - wall0);
  const double cycles = (threadCpuSeconds() - cpu0) * tscHz;
  // Using the sum of the results keeps the compiler from dropping the compute calls.
  benchmark::DoNotOptimize(sink);
  const double cells = static_cast<double>(engine->cellsComputed() - cellsBefore);
  state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
  state.counters["eff_cells/s"] = benchmark::Counter(effective, benchmark::Counter::kIsRate);
  state.counters["cyc/cell"] = cells > 0 ? cycles / cells : 0;
}

// The many-reads engine on the same batches as BM_Engine: the batch's reads
// eight at a time against every haplotype.
void BM_Lanes(benchmark::State& state) {
  if (!supported("avx")) {
    state.SkipWithError("processor lacks the instruction set");
    return;
  }
  const Batch b = makeBatch(state.range(0), state.range(1), 42);
  EngineHRLanes engine;
  engine.initialize(b.maxRead, b.maxHap, 0);
  double effective = 0;
  const uint64_t cellsBefore = engine.cellsComputed();
  double sink = 0;
  const uint64_t tsc0 = __rdtsc();
  const double wall0 = wallSeconds(), cpu0 = threadCpuSeconds();
  double out[kPairHMMLanes];
  for (auto _ : state) {
    for (std::size_t r0 = 0; r0 < b.reads.size(); r0 += kPairHMMLanes) {
      // The last group may hold fewer reads than there are lanes, and only the first n entries of
      // lens, bases and out are then used.
      const int n = static_cast<int>(std::min<std::size_t>(kPairHMMLanes, b.reads.size() - r0));
      int32_t lens[kPairHMMLanes];
      const char* bases[kPairHMMLanes];
      for (int q = 0; q < n; ++q) {
        const std::string& read = b.reads[r0 + q];
        const int R = read.size();
        // Must come before setQualities, which takes no lane argument and so depends on the lane
        // selected here.
        engine.selectLane(q);
        for (int i = 0; i < R; ++i) engine.setQualities(R, i, b.quals[r0 + q][i], 45, 45, 10);
        lens[q] = R;
        bases[q] = read.data();
      }
      for (const std::string& h : b.haps) {
        // One call scores n reads against one haplotype and leaves one result per lane in out, so
        // the effective cells are added lane by lane.
        engine.computeLanes(n, lens, bases, h.size(), h.data(), out);
        for (int q = 0; q < n; ++q) {
          sink += out[q];
          effective += double(lens[q]) * h.size();
        }
      }
    }
  }
  const double tscHz = (__rdtsc() - tsc0) / (wallSeconds() - wall0);
  const double cycles = (threadCpuSeconds() - cpu0) * tscHz;
  benchmark::DoNotOptimize(sink);
  const double cells = static_cast<double>(engine.cellsComputed() - cellsBefore);
  state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
  state.counters["eff_cells/s"] = benchmark::Counter(effective, benchmark::Counter::kIsRate);
  state.counters["cyc/cell"] = cells > 0 ? cycles / cells : 0;
}

void BM_ComputeLikelihoods(benchmark::State& state) {
  const Batch b = makeBatch(state.range(0), state.range(1), 43);
  std::vector<PairHMMRead> reads;
  for (std::size_t r = 0; r < b.reads.size(); ++r) {
    PairHMMRead v;
    v.name = "read";
    // The views point into b's strings and vectors, so b must outlive reads and stay unmodified;
    // the same holds for haps below.
    v.bases = b.reads[r].data();
    v.quals = b.quals[r].data();
    v.length = b.reads[r].size();
    v.mapq = 60;
    reads.push_back(v);
  }
  std::vector<PairHMMHaplotype> haps;
  for (const std::string& h : b.haps) haps.push_back({h.data(), static_cast<int32_t>(h.size()), 0});
  haps[0].flags = 1;
  std::unique_ptr<PairHMM> hmm = PairHMM::makeHaplo(1);
  std::vector<double> matrix(reads.size() * haps.size());
  for (auto _ : state) {
    // Each iteration starts from the same zeroed matrix, and the fill is part of the measured
    // time.
    std::fill(matrix.begin(), matrix.end(), 0.0);
    computeLikelihoods(*hmm, reads, haps, matrix.data(), 0, reads.size(), 0);
    benchmark::DoNotOptimize(matrix.data());
  }
  // This is the count of one iteration, which the library multiplies by the iterations, unlike the
  // totals in BM_Engine that already cover them all. With 16 reads and 32 haplotypes it is 512.
  state.counters["pairs/s"] =
      benchmark::Counter(double(reads.size() * haps.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(threadPrimaryEngine()->name());
}

// Three read lengths by four haplotype counts give 12 runs per benchmark.
void batchArgs(benchmark::internal::Benchmark* b) {
  for (int readLen : {100, 150, 250}) {
    for (int nHaps : {2, 8, 32, 128}) b->Args({readLen, nHaps});
  }
}

// The constant exists for its initializer, which registers one benchmark per engine name before
// main runs. The lambda captures name by value because the loop variable is gone when the
// benchmark runs.
const bool kRegistered = [] {
  for (const char* name : kEngines) {
    benchmark::RegisterBenchmark((std::string("BM_Engine/") + name).c_str(),
                                 [name](benchmark::State& s) { BM_Engine(s, name); })
        ->Apply(batchArgs)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK(BM_Lanes)->Apply(batchArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeLikelihoods)->Apply(batchArgs)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
