// CRC-32 throughput of each engine on buffers the size of a BGZF block and of
// a CRAM slice.

#include <zlib.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "readdata/io/Crc32.h"

namespace {

// A fixed seed gives each engine the same bytes at a given size.
std::vector<unsigned char> randomBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = (unsigned char)rng();
  return v;
}

// The engine is a template parameter, so its lambda can be inlined instead of being called through
// a pointer. Folding each result into sink keeps the calls from being optimized away.
template <typename F>
void runCrc(benchmark::State& state, F crc) {
  std::vector<unsigned char> data = randomBytes((size_t)state.range(0));
  uint32_t sink = 0;
  for (auto _ : state) {
    sink ^= crc(data.data(), (int32_t)data.size());
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_Crc32Fold(benchmark::State& state) {
  // Checked at run time, so that a processor without the instruction skips this benchmark instead
  // of executing it.
  if (!crc32_fold_supported()) {
    state.SkipWithError("no carry-less multiplication on this processor");
    return;
  }
  runCrc(state, [](const unsigned char* p, int32_t n) { return crc32_fold(p, n); });
}

void BM_Crc32Table(benchmark::State& state) {
  runCrc(state, [](const unsigned char* p, int32_t n) { return crc32_update(0, p, n); });
}

void BM_Crc32Zlib(benchmark::State& state) {
  // The 0 is the starting value of a new checksum in zlib.
  runCrc(state, [](const unsigned char* p, int32_t n) { return (uint32_t)crc32(0, p, (uInt)n); });
}

void BM_Crc32Fast(benchmark::State& state) {
  runCrc(state, [](const unsigned char* p, int32_t n) { return crc32_fast(0, p, n); });
}

}  // namespace

BENCHMARK(BM_Crc32Fold)->Arg(256)->Arg(0xff00)->Arg(1 << 20);
BENCHMARK(BM_Crc32Table)->Arg(256)->Arg(0xff00)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(256)->Arg(0xff00)->Arg(1 << 20);
// 0xff00 is 65280 bytes.
BENCHMARK(BM_Crc32Fast)->Arg(0xff00);

BENCHMARK_MAIN();
