// Decoding speed of the BAM reader: every record of a BAM file read with
// bam_read1 (records/s), and the same with a BAMRead built per record and
// its bases decoded, as the read cache and the algorithms use them.
//
// Input: BAM_DECODE_INPUT (a BAM file; bench/bam_decode_vs_samtools.sh makes
// one of a few million reads), else data/sample.bam (run from the
// repository root).

#include <benchmark/benchmark.h>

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

void BM_BamDecodeFile(benchmark::State& state) {
  const std::string path = inputPath();
  int64_t records = 0;
  for (auto _ : state) {
    std::unique_ptr<BAMHandle> h = openAlignmentFile(path, nullptr, false);
    h->readHeader();
    bam1_t* rec = nullptr;
    while (h->bam_read1(rec) > 0) ++records;
    bam_destroy1(rec);
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BamDecodeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BamDecodeToReads(benchmark::State& state) {
  const std::string path = inputPath();
  int64_t records = 0, bases = 0;
  for (auto _ : state) {
    std::unique_ptr<BAMHandle> h = openAlignmentFile(path, nullptr, false);
    h->readHeader();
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

}  // namespace

BENCHMARK_MAIN();
