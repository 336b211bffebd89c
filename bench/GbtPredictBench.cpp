// Tree-model prediction: 100,000 rows of 74 values through a generated
// four-class model of 4 x 300 trees of depth up to 8, as the germline model
// filter scores its INDEL rows. Reports rows per second.

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "algo/model/GbtBooster.h"

namespace {

constexpr int kFeatures = 74;

// A random model text: balanced-ish trees with numerical splits of every
// missing type and a few categorical ones.
std::string modelText(int perClass, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0, 3);
  std::ostringstream m;
  // 17 significant digits let a double survive the trip through text unchanged.
  m.precision(17);
  m << "tree\nversion=v4\nnum_class=4\nnum_tree_per_iteration=4\nmax_feature_idx=" << kFeatures - 1
    << "\nobjective=multiclass num_class:4\n\n";
  // One tree per class and iteration: 4 * 300 = 1200 trees for the benchmark's model.
  for (int t = 0; t < 4 * perClass; ++t) {
    struct Node {
      int feature, decision, left, right;
      double threshold;
    };
    std::vector<Node> nodes;
    std::vector<double> leaves;
    int cats = 0;
    std::vector<uint32_t> bits;
    // Builds a subtree and returns its reference for the parent: a node index (0 or more) or a
    // negative leaf code. The lambda receives itself as an argument because it cannot name itself.
    auto build = [&](auto& self, int depth) -> int {
      // Depths 0 to 2 always split, depths 3 to 7 stop one time in four and depth 8 always stops,
      // so a tree has 8 to 256 leaves.
      if (depth >= 8 || (depth > 2 && rng() % 4 == 0)) {
        leaves.push_back(gauss(rng) / 10);
        // Leaf i is coded as -(i + 1): the first is -1, the second -2. This keeps leaf 0 apart
        // from node 0.
        return -static_cast<int>(leaves.size());
      }
      int me = static_cast<int>(nodes.size());
      nodes.push_back({static_cast<int>(rng() % kFeatures), 0, 0, 0, 0});
      if (rng() % 10 == 0) {
        nodes[me].decision = 1;
        // A categorical split stores the index of its category set in place of a threshold; each
        // set is one 32-bit word in bits.
        nodes[me].threshold = cats++;
        bits.push_back(rng());
      } else {
        // All even, so the lowest bit, which marks the categorical splits above, stays clear.
        const int types[] = {0, 2, 4, 6, 8, 10};
        nodes[me].decision = types[rng() % 6];
        nodes[me].threshold = gauss(rng);
      }
      int l = self(self, depth + 1);
      int r = self(self, depth + 1);
      // Set through the index after both recursive calls, because their push_backs may move the
      // nodes and a reference taken earlier would dangle.
      nodes[me].left = l;
      nodes[me].right = r;
      return me;
    };
    build(build, 0);
    m << "Tree=" << t << "\nnum_leaves=" << leaves.size() << "\nnum_cat=" << cats << "\nsplit_feature=";
    for (size_t i = 0; i < nodes.size(); ++i) m << (i ? " " : "") << nodes[i].feature;
    m << "\nthreshold=";
    for (size_t i = 0; i < nodes.size(); ++i) m << (i ? " " : "") << nodes[i].threshold;
    m << "\ndecision_type=";
    for (size_t i = 0; i < nodes.size(); ++i) m << (i ? " " : "") << nodes[i].decision;
    m << "\nleft_child=";
    for (size_t i = 0; i < nodes.size(); ++i) m << (i ? " " : "") << nodes[i].left;
    m << "\nright_child=";
    for (size_t i = 0; i < nodes.size(); ++i) m << (i ? " " : "") << nodes[i].right;
    m << "\nleaf_value=";
    for (size_t i = 0; i < leaves.size(); ++i) m << (i ? " " : "") << leaves[i];
    if (cats) {
      m << "\ncat_boundaries=";
      // Each set takes one word, so the boundaries simply count up: two sets give 0 1 2.
      for (int i = 0; i <= cats; ++i) m << (i ? " " : "") << i;
      m << "\ncat_threshold=";
      for (size_t i = 0; i < bits.size(); ++i) m << (i ? " " : "") << bits[i];
    }
    m << "\nis_linear=0\nshrinkage=0.1\n\n";
  }
  m << "end of trees\n";
  return m.str();
}

void BM_GbtPredict(benchmark::State& state) {
  // The model is parsed once, outside the timed loop.
  GbtBooster booster(modelText(300, 5));
  const size_t rows = 100000;
  std::mt19937 rng(6);
  std::normal_distribution<double> gauss(0, 4);
  std::vector<double> matrix(rows * kFeatures);
  // About one value in ten is NaN, so that prediction also goes through its handling of missing
  // values.
  for (double& v : matrix) v = rng() % 10 == 0 ? std::nan("") : gauss(rng);
  std::vector<double> out(rows * 4);
  for (auto _ : state) {
    booster.predict(matrix.data(), rows, kFeatures, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(double(rows) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GbtPredict)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
