// Times one fit of the copy-number models on 50,000 heterozygous sites and
// 100 segments (200 targets each) with the default chain lengths: the
// maximum-likelihood start of the allele-fraction model, both chains and
// the posterior summaries. One run of each stage; a whole-program timing,
// not a Google Benchmark.
//
//   build/bench/CnvModelFitBench [sites] [segments] [depth spread] [threads]
//
// Every site has depth 60 unless a spread d is given: then 60 - d .. 60 + d,
// uniform, so that fewer sites share their counts. With threads > 1 the
// whole-data likelihood runs on a task pool of that many threads. The last line is a
// checksum of every kept sample's bits, to compare builds.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/AllelicFractionModeller.h"
#include "algo/cnv/CopyRatioModeller.h"
#include "base/Lcg48Random.h"
#include "base/coop.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// FNV-1a over the bits of the values.
void addBits(uint64_t& hash, const std::vector<double>& values) {
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) {
      hash ^= (bits >> (8 * i)) & 0xff;
      hash *= 1099511628211ULL;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int sites = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int segments = argc > 2 ? std::atoi(argv[2]) : 100;
  const int spread = argc > 3 ? std::atoi(argv[3]) : 0;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const int targetsPerSegment = 200;
  thread_coop pool;
  if (threads > 1) pool.start(threads);
  Lcg48Random random(7);

  std::vector<std::vector<double>> coverages(static_cast<size_t>(segments));
  AllelicFraction af;
  for (int s = 0; s < segments; ++s) {
    const double ratio = 0.4 * std::sin(s), fraction = 0.3 + 0.2 * std::cos(3.0 * s) * 0.9;
    for (int t = 0; t < targetsPerSegment; ++t) coverages[size_t(s)].push_back(ratio + 0.1 * random.nextGaussian());
    const int first = sites / segments * s, end = s + 1 == segments ? sites : sites / segments * (s + 1);
    for (int i = first; i < end; ++i) {
      const double p = random.nextBoolean() ? fraction : 1 - fraction;
      const int depth = spread > 0 ? 60 - spread + int(random.nextDouble() * (2 * spread + 1)) : 60;
      int32_t alt = 0;
      for (int k = 0; k < depth; ++k) alt += random.nextDouble() < p ? 1 : 0;
      af.inputSites.push_back({"chr1", uint32_t(i) * 50, depth - alt, alt});
    }
    af.snpSegments.push_back({first, end});
  }
  af.sortSitesByContig();
  if (threads > 1) af.pool = &pool;
  auto t0 = std::chrono::steady_clock::now();
  af.prepareSites();
  std::printf("prepareSites (per-site fractions): %.2f s\n", seconds(t0));

  t0 = std::chrono::steady_clock::now();
  CopyRatioModeller cr;
  cr.initialize(coverages);
  random.setSeed(42);
  cr.runMCMC(random, 100, 50);
  std::printf("copy-ratio chain (100 samples, 50 burn-in): %.2f s\n", seconds(t0));

  t0 = std::chrono::steady_clock::now();
  AllelicFractionModeller am;
  am.initialize(&af);
  const double init = seconds(t0);
  random.setSeed(42);
  am.runMCMC(random, 200, 100);
  std::printf("allele-fraction start (maximum likelihood): %.2f s; chain (200 samples, 100 burn-in): %.2f s\n", init,
              seconds(t0) - init);

  t0 = std::chrono::steady_clock::now();
  cr.segmentPosteriorSummaries(0.05);
  am.segmentPosteriorSummaries(0.05);
  std::printf("posterior summaries: %.3f s\n", seconds(t0));

  uint64_t hash = 1469598103934665603ULL;
  addBits(hash, cr.varianceSamples);
  addBits(hash, cr.outlierProbabilitySamples);
  for (const auto& it : cr.segmentMeanSamples) addBits(hash, it);
  addBits(hash, am.meanBiasSamples);
  addBits(hash, am.biasVarianceSamples);
  addBits(hash, am.outlierProbabilitySamples);
  for (const auto& it : am.minorFractionSamples) addBits(hash, it);
  std::printf("checksum of all kept samples: %016llx\n", static_cast<unsigned long long>(hash));
  pool.leave();
  pool.join();
  return 0;
}
