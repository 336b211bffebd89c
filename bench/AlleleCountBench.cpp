// Allele-count models and the log-space sum they lean on.
//
//   approxLog10SumLog10 (double and float): calls per second over random
//   pairs whose differences cover the table.
//   MultiAllelicDiploidACModel::compute: sites per second for 1 .. 1000
//   diploid samples with 1 or 3 alternate alleles, as the joint genotyper
//   runs it once per site (mostly reference samples, a few carriers).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "algo/genotype/AlleleCount.h"
#include "base/NumericUtils.h"

namespace {

template <typename T>
void BM_ApproxLog10SumLog10(benchmark::State& state) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-12, 0);
  const size_t n = 4096;
  std::vector<T> a(n), b(n);
  for (size_t i = 0; i < n; ++i) a[i] = T(u(rng)), b[i] = T(u(rng));
  T acc = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) acc += approxLog10SumLog10(a[i], b[i]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK_TEMPLATE(BM_ApproxLog10SumLog10, double);
BENCHMARK_TEMPLATE(BM_ApproxLog10SumLog10, float);

std::vector<GenotypeLikelihoods> makeSite(std::mt19937& rng, int samples, int alts) {
  const int genotypes = (alts + 1) * (alts + 2) / 2;
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<GenotypeLikelihoods> site(samples);
  for (auto& s : site) {
    s.ploidy = 2;
    // 90% hom-ref, the rest carry some genotype; depth-like scale.
    int best = u(rng) < 0.9 ? 0 : int(rng() % unsigned(genotypes));
    double depth = 2 + 20 * u(rng);
    for (int g = 0; g < genotypes; ++g) s.gl.push_back(g == best ? 0.0 : -depth * (0.3 + u(rng)));
  }
  return site;
}

void BM_MultiAllelicDiploidACModel(benchmark::State& state) {
  const int samples = int(state.range(0));
  const int alts = int(state.range(1));
  std::mt19937 rng(7);
  const int kSites = 16;
  std::vector<std::vector<GenotypeLikelihoods>> sites;
  for (int i = 0; i < kSites; ++i) sites.push_back(makeSite(rng, samples, alts));
  std::vector<double> priors(2 * samples + 1);
  double sum = 0;
  for (int i = 1; i <= 2 * samples; ++i) sum += 0.001 / i, priors[i] = std::log10(0.001 / i);
  priors[0] = std::log10(1 - sum);
  precomputeLog10Tables(2 * samples + 1);
  AlleleCountResult result;
  size_t i = 0;
  for (auto _ : state) {
    MultiAllelicDiploidACModel::compute(alts, sites[i++ % kSites], priors, result);
    benchmark::DoNotOptimize(result.log10PosteriorAC0);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["sites/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MultiAllelicDiploidACModel)->ArgsProduct({{1, 10, 100, 1000}, {1, 3}});

}  // namespace

BENCHMARK_MAIN();
