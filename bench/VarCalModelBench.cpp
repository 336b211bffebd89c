// Trains the recalibration's mixture model (8 components) on 10^6 x 6
// synthetic annotation vectors with a pool of one and of eight threads and
// prints the times, their ratio and the time per EM iteration, next to
// python3-sklearn's BayesianGaussianMixture (full covariances) on the same
// matrix. One run of each; a whole-program timing, not a Google Benchmark.
//
//   build/bench/VarCalModelBench [rows]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/GaussianMixtureModel.h"
#include "algo/varcal/VariantDatum.h"
#include "base/Lcg48Random.h"
#include "base/coop.h"

namespace {

constexpr int kDims = 6;
constexpr int kComponents = 8;
constexpr int kIterations = 10;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Returns the seconds of the EM iterations alone.
double train(std::vector<Datum*>& data, int threads) {
  VarCal::Param p;
  p.kmeans_iter = 5;
  p.max_iter = kIterations;
  p.min_iter = kIterations;
  p.prob_tol = -1;  // never converges early: a fixed number of iterations
  p.partsize = 16384;
  Lcg48Random rng(47382911);
  thread_coop pool;
  pool.start(threads - 1);
  GaussianMixtureModel model(kComponents, kDims, p, &rng);
  model.coop = &pool;
  VBEM::initRandomModel(model, data, p.kmeans_iter);
  const auto start = std::chrono::steady_clock::now();
  VBEM::iterate(model, data);
  const double t = seconds(start);
  pool.leave();
  pool.join();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? size_t(std::atol(argv[1])) : 1000000;
  std::vector<Datum> data(rows);
  std::vector<Datum*> ptrs;
  Lcg48Random rng(5);
  std::vector<double> centres(kComponents * kDims);
  for (double& c : centres) c = 4 * rng.nextDouble() - 2;
  const std::string matrix = "/tmp/varcal_bench_matrix.f64";
  FILE* f = fopen(matrix.c_str(), "wb");
  if (!f) return 1;
  for (size_t j = 0; j < rows; ++j) {
    const double* c = &centres[(j % kComponents) * kDims];
    for (int i = 0; i < kDims; ++i) data[j].annotations.push_back(c[i] + 0.5 * rng.nextGaussian());
    fwrite(data[j].annotations.data(), sizeof(double), kDims, f);
    ptrs.push_back(&data[j]);
  }
  fclose(f);

  std::vector<Datum> copy = data;
  std::vector<Datum*> copyPtrs;
  for (Datum& d : copy) copyPtrs.push_back(&d);
  const double one = train(ptrs, 1);
  const double eight = train(copyPtrs, 8);
  printf("rows %zu, d %d, K %d, %d EM iterations\n", rows, kDims, kComponents, kIterations);
  printf("VBEM 1 thread : %.3f s (%.3f s per iteration)\n", one, one / kIterations);
  printf("VBEM 8 threads: %.3f s (%.3f s per iteration)\n", eight, eight / kIterations);
  printf("ratio 1/8 threads: %.2f\n", one / eight);
  fflush(stdout);

  const std::string script =
      "import sys, time, warnings\n"
      "import numpy as np\n"
      "from sklearn.mixture import BayesianGaussianMixture\n"
      "warnings.simplefilter('ignore')\n"
      "X = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 6)\n"
      "m = BayesianGaussianMixture(n_components=8, covariance_type='full', max_iter=10, tol=0, random_state=0)\n"
      "t = time.time(); m.fit(X); t = time.time() - t\n"
      "print('sklearn BayesianGaussianMixture: %.3f s for %d iterations (%.3f s per iteration)' % (t, m.n_iter_, t / m.n_iter_))\n";
  const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + matrix;
  const int rc = system(command.c_str());
  remove(matrix.c_str());
  return rc == 0 ? 0 : 1;
}
