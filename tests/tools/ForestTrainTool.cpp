// foresttrain: trains one forest with the filter's trainer from raw rows, for
// the quality and speed checks in bench/.
//
//   foresttrain TRAIN FEATURES TREES THREADS SEED TUNING_OUT [TEST PROBS_OUT]
//
// TRAIN and TEST hold rows of FEATURES + 1 little-endian doubles (features,
// NaN missing, then the label 0 or 1). The forest is trained as the SNP
// model of the training algorithm (its split, rebalancing and cutoff
// tuning, the report to TUNING_OUT); PROBS_OUT gets one probability per TEST
// row. Prints the chosen cutoff and the training seconds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "algo/model/ForestTrainer.h"
#include "base/coop.h"

namespace {

bool readRows(const char* path, size_t features, TNModel::TrainingSet& set) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "foresttrain: cannot open %s\n", path);
    return false;
  }
  std::vector<double> row(features + 1);
  while (in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(double)))) {
    set.rows.emplace_back(row.begin(), row.end() - 1);
    set.labels.push_back(row.back() == 1 ? 1 : 0);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9) {
    std::fputs("usage: foresttrain TRAIN FEATURES TREES THREADS SEED TUNING_OUT [TEST PROBS_OUT]\n", stderr);
    return 2;
  }
  const size_t features = std::strtoul(argv[2], nullptr, 10);
  const int trees = std::atoi(argv[3]), threads = std::atoi(argv[4]);
  TNModel::TrainingSet train, test;
  if (!readRows(argv[1], features, train) || (argc == 9 && !readRows(argv[7], features, test))) return 1;
  std::ofstream tuning(argv[6]);
  thread_coop pool;
  if (threads > 1) pool.start(threads);
  int status = 0;
  try {
    TrainingRandom random;
    ForestTrainer trainer(&pool, &random, &tuning);
    TrainingSettings settings;
    settings.forest.maxTrees = trees;
    TNModel::TypeModel model;
    const auto t0 = std::chrono::steady_clock::now();
    trainer.trainType(0, settings, makeTreeSeeds(std::atoi(argv[5]), 2 * trees), train, model);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("cutoff %g\nseconds %.3f\n", static_cast<double>(model.cutoff), seconds);
    if (argc == 9) {
      std::vector<int32_t> rows(test.rows.size());
      for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
      const std::vector<float> p = trainer.probabilities(model.forest, test, rows);
      std::ofstream out(argv[8]);
      for (float v : p) out << v << "\n";
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foresttrain: %s\n", e.what());
    status = 1;
  }
  pool.leave();
  pool.join();
  return status;
}
