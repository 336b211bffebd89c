// The recalibration counts of reads of many kb: the time to count a pair's
// cycles into rows that widen as its mate and longer reads come, and what
// the process holds for those rows against what the table counts
// (resident_per_counted: 1 where the rows hold what they count; rows widened
// by a new heap block each left the old one resident, 1.1 here). The heap is
// set as a run sets it, and blocks of the run's other structures are made
// between the rows, as the reads come. The unit test checks the pages the
// rows map (mappedPageBytes); the resident memory is the system's count,
// which this figure reads where the system tells it.

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "algo/qcal/ReadGroupCounts.h"
#include "base/PageMemory.h"
#include "base/Profile.h"

namespace {

const int32_t kContextDims[kEventCount] = {17, 65, 65};

// The resident memory of the process in bytes, or -1 where the system does
// not tell it.
int64_t residentBytes() {
  const uint64_t rss = getCurrentRss();
  return rss > 0 ? int64_t(rss) : -1;
}

void BM_WideRowsWiden(benchmark::State& state) {
  tuneRunAllocator();
  const int32_t length = int32_t(state.range(0));
  const int32_t m = 2 * length;
  constexpr int kRows = 60;
  int64_t counted = 0, resident = 0;
  for (auto _ : state) {
    // What the heap keeps of earlier iterations goes back first, so that
    // each one counts what it leaves resident itself.
    malloc_trim(0);
    const int64_t before = residentBytes();
    std::unique_ptr<ReadGroupCounts> t(new ReadGroupCounts(kContextDims, 2 * m + 2));
    auto countRead = [&t](int q, int32_t low, int32_t high, uint64_t add) {
      for (int32_t i = low; i <= high; ++i) t->cycle(kEventMismatch, q, i, low, high).observations += add;
    };
    std::vector<std::unique_ptr<char[]>> others;
    for (int q = 0; q < kRows; ++q) {
      countRead(q, m + 1, m + length, 1);
      others.emplace_back(new char[100]);
    }
    // The mate's qualities in another order, then a longer read.
    for (int q = kRows - 1; q >= 0; q -= 2) countRead(q, m - length, m - 1, 2);
    for (int q = kRows - 2; q >= 0; q -= 2) countRead(q, m - length, m - 1, 2);
    for (int q = 0; q < kRows; ++q) countRead(q, m + length + 1, m + 2 * length, 4);
    const int64_t after = residentBytes();
    if (before < 0 || after < 0) {
      state.SkipWithError("the system does not tell the resident memory (/proc/self/statm)");
      return;
    }
    counted = t->bytes();
    resident = after - before;
    benchmark::DoNotOptimize(t.get());
  }
  state.counters["counted_bytes"] = double(counted);
  state.counters["resident_bytes"] = double(resident);
  state.counters["resident_per_counted"] = counted > 0 ? double(resident) / double(counted) : 0;
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows * 4 * length);
}

}  // namespace

BENCHMARK(BM_WideRowsWiden)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
