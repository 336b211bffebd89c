// Decoding speed of the BAM reader: every record of a BAM file read with
// bam_read1 (records/s), the same with a BAMRead built per record and its
// bases decoded, as the read cache and the algorithms use them, and every
// contig read through a fetch state in the read cache's touching windows of
// 1000 bases (with the order checks at each window's end).
//
// Input: BAM_DECODE_INPUT (a BAM file; bench/bam_decode_vs_samtools.sh makes
// one of a few million reads; the windowed read needs it sorted and
// indexed), else data/sample.bam (run from the repository root).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/bam/BamRecord.h"

namespace {

std::string inputPath() {
  const char* p = getenv("BAM_DECODE_INPUT");
  return p ? p : "data/sample.bam";
}

// The input, its header read.
std::unique_ptr<BAMHandle> openInput(bool withIndex) {
  std::unique_ptr<BAMHandle> h = openAlignmentFile(inputPath(), nullptr, withIndex);
  h->readHeader();
  return h;
}

void BM_BamDecodeFile(benchmark::State& state) {
  int64_t records = 0;
  for (auto _ : state) {
    std::unique_ptr<BAMHandle> h = openInput(false);
    bam1_t* rec = nullptr;
    while (h->bam_read1(rec) > 0) ++records;
    bam_destroy1(rec);
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BamDecodeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BamDecodeToReads(benchmark::State& state) {
  int64_t records = 0, bases = 0;
  for (auto _ : state) {
    std::unique_ptr<BAMHandle> h = openInput(false);
    bam1_t* rec = nullptr;
    while (h->bam_read1(rec) > 0) {
      BAMRead read(rec, nullptr, false, 0);
      bases += read.bases()[0] != 0;
      ++records;
    }
    bam_destroy1(rec);
  }
  benchmark::DoNotOptimize(bases);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BamDecodeToReads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BamFetchWindows(benchmark::State& state) {
  int64_t records = 0;
  for (auto _ : state) {
    std::unique_ptr<BAMHandle> h = openInput(true);
    std::unique_ptr<BAMHandle::FetchState> st = h->newFetchState();
    for (int32_t tid = 0; tid < h->header()->n_targets; ++tid) {
      const int32_t len = static_cast<int32_t>(h->header()->target_len[tid]);
      for (int32_t beg = 0; beg < len; beg += 1000)
        for (st->query(tid, beg, std::min(len, beg + 1000), beg); st->record; st->next()) ++records;
    }
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BamFetchWindows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
