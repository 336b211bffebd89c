// The indel-informative test of gVCF reference confidence
// (algo/vcall/RefConfidence.h): runs per second for 150-base reads copied
// from a random reference with 1% mismatches, qualities 2 .. 41.
//
//   BM_IndelInformative/P: the engine's kernel (one fused pass), with the
//   SSE2 pass (P = 0) or the AVX2 one (P = 1, skipped without AVX2).
//   BM_IndelInformativeShiftedSums: the same result from 21 separate suffix
//   sums (mismatchSuffixSums), the definition the kernel must match.
//   BM_DiploidBases / BM_DiploidBasesAvx2: what the same runs add to the
//   diploid cells and depths, one position at a time and four per AVX2 step
//   (the AVX2 one is skipped on processors without it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/genotype/BaseLikelihoodTable.h"
#include "algo/vcall/RefConfidence.h"

namespace {

constexpr int32_t kReadLength = 150;
constexpr int kReads = 256;

struct Inputs {
  std::string ref;
  std::vector<std::string> reads;
  std::vector<std::vector<uint8_t>> quals;
  std::vector<int32_t> at;
  Inputs() {
    std::mt19937 rng(3);
    for (int i = 0; i < 4000; ++i) ref += "ACGT"[rng() % 4];
    for (int k = 0; k < kReads; ++k) {
      const int32_t p = static_cast<int32_t>(rng() % (ref.size() - kReadLength));
      std::string r = ref.substr(static_cast<size_t>(p), kReadLength);
      std::vector<uint8_t> q(kReadLength);
      for (int32_t j = 0; j < kReadLength; ++j) {
        q[static_cast<size_t>(j)] = static_cast<uint8_t>(2 + rng() % 40);
        if (rng() % 100 == 0) r[static_cast<size_t>(j)] = "ACGT"[rng() % 4];
      }
      reads.push_back(r);
      quals.push_back(q);
      at.push_back(p);
    }
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_IndelInformative(benchmark::State& state) {
  const Inputs& in = inputs();
  if (state.range(0) == 1 && !refconf::avx2Available()) {
    state.SkipWithError("the processor lacks AVX2");
    return;
  }
  const bool was = refconf::setAvx2Enabled(state.range(0) == 1);
  std::vector<int32_t> out(kReadLength);
  for (auto _ : state) {
    for (int k = 0; k < kReads; ++k)
      countIndelInformative(in.reads[k].data(), in.quals[k].data(), 0, kReadLength, in.ref.data(), in.at[k],
                            static_cast<int32_t>(in.ref.size()), kReadLength, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  refconf::setAvx2Enabled(was);
  state.SetItemsProcessed(int64_t(state.iterations()) * kReads);
}
BENCHMARK(BM_IndelInformative)->DenseRange(0, 1);

void BM_IndelInformativeShiftedSums(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<int32_t> out(kReadLength), shifted(kReadLength);
  const int32_t refEnd = static_cast<int32_t>(in.ref.size());
  const int32_t n = kReadLength - 10;
  for (auto _ : state) {
    for (int k = 0; k < kReads; ++k) {
      const char* r = in.reads[k].data();
      const uint8_t* q = in.quals[k].data();
      mismatchSuffixSums(r, q, 0, kReadLength, in.ref.data(), in.at[k], refEnd, n, out.data());
      for (int32_t s = 1; s <= 10; ++s)
        for (int side = 0; side < 2; ++side) {
          mismatchSuffixSums(r, q, side == 0 ? s : 0, kReadLength, in.ref.data(), in.at[k] + (side == 1 ? s : 0),
                             refEnd, n, shifted.data());
          for (int32_t j = 0; j < n; ++j)
            if (out[j] >= 0 && out[j] >= shifted[j]) out[j] = -1;
        }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kReads);
}
BENCHMARK(BM_IndelInformativeShiftedSums);

void diploidBases(benchmark::State& state, bool avx2) {
  if (avx2 && !refconf::avx2Available()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const Inputs& in = inputs();
  static const BaseLikelihoodTable table(2);
  const double* entries = refconf::diploidEntries(table);
  std::vector<double> cells(3 * kReadLength);
  std::vector<int32_t> depth(kReadLength);
  const auto add = avx2 ? refconf::addDiploidBasesAvx2 : refconf::addDiploidBases;
  for (auto _ : state) {
    for (int k = 0; k < kReads; ++k) {
      const refconf::DiploidRun run{in.quals[k].data(), in.reads[k].data(), 0, in.ref.data() + in.at[k], 0,
                                    kReadLength, 0, kReadLength};
      add(run, entries, cells.data(), depth.data());
    }
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kReads);
}

void BM_DiploidBases(benchmark::State& state) { diploidBases(state, false); }
BENCHMARK(BM_DiploidBases);

void BM_DiploidBasesAvx2(benchmark::State& state) { diploidBases(state, true); }
BENCHMARK(BM_DiploidBasesAvx2);

}  // namespace

BENCHMARK_MAIN();
