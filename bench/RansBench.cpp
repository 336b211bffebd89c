// rANS order-0 and order-1 throughput, both ways, on a block of quality-like
// bytes the size of a CRAM quality block (about one slice of 150-base reads).

#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "readdata/cram/Rans.h"

namespace {

// Eight binned quality values in runs, as sequencers write them.
std::vector<unsigned char> qualityBytes(size_t n) {
  std::mt19937 rng(42);
  const unsigned char bins[] = {'#', '(', ',', '7', '<', 'A', 'F', 'K'};
  std::vector<unsigned char> v(n);
  unsigned char q = 'F';
  for (auto& b : v) {
    if (rng() % 5 == 0) q = bins[rng() % 8];
    b = q;
  }
  return v;
}

void BM_RansCompress(benchmark::State& state) {
  std::vector<unsigned char> data = qualityBytes(static_cast<size_t>(state.range(1)));
  const int order = static_cast<int>(state.range(0));
  for (auto _ : state) {
    uint32_t n = 0;
    unsigned char* out = rans_compress(data.data(), static_cast<uint32_t>(data.size()), &n, order);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_RansUncompress(benchmark::State& state) {
  std::vector<unsigned char> data = qualityBytes(static_cast<size_t>(state.range(1)));
  const int order = static_cast<int>(state.range(0));
  uint32_t packedSize = 0;
  unsigned char* packed = rans_compress(data.data(), static_cast<uint32_t>(data.size()), &packedSize, order);
  for (auto _ : state) {
    uint32_t n = 0;
    unsigned char* out = rans_uncompress(packed, packedSize, &n, static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(out);
    free(out);
  }
  free(packed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

}  // namespace

BENCHMARK(BM_RansCompress)->Args({0, 1500000})->Args({1, 1500000});
BENCHMARK(BM_RansUncompress)->Args({0, 1500000})->Args({1, 1500000});

BENCHMARK_MAIN();
