#ifndef DRIVER_ALGO_MODEL_GBTBOOSTER_H
#define DRIVER_ALGO_MODEL_GBTBOOSTER_H

// A predictor for gradient-boosted tree models in LightGBM's text model
// format, multi-class objectives only ("multiclass", "multiclassova"):
//
//   GbtBooster booster(modelText);              // throws on a malformed model
//   std::vector<double> p(rows * booster.numClass());
//   booster.predict(matrix.data(), rows, booster.numFeatures(), p.data());
//
// A row is numFeatures() doubles; NaN is a missing value. The output per row
// is one probability per class: the class's summed leaf values (averaged over
// the iterations for averaged models), through a softmax ("multiclass") or a
// sigmoid per class ("multiclassova").
//
// The trees are stored flat and are read-only after loading: any number of
// threads may predict with one booster at once.
//
// LGBM_BoosterLoadModelFromString and LGBM_BoosterPredictForMat give the same
// two operations behind LightGBM's C signatures, for callers written against
// them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class GbtBooster {
 public:
  // Throws std::runtime_error naming the tree and the key of the first fault.
  explicit GbtBooster(const std::string& text);

  int numClass() const { return numClass_; }
  // max_feature_idx + 1: the width of a row.
  int numFeatures() const { return maxFeature_ + 1; }
  size_t numTrees() const { return trees_.size(); }
  int numIterations() const { return static_cast<int>(trees_.size() / size_t(treesPerIteration_)); }

  // rows: nrow rows of ncol >= numFeatures() doubles, row-major; out: nrow
  // rows of numClass() probabilities.
  void predict(const double* rows, size_t nrow, size_t ncol, double* out) const;
  // The leaf value a row reaches in one tree.
  double treeOutput(size_t tree, const double* row) const;

 private:
  struct Tree {
    uint32_t firstNode;   // index into the node arrays
    uint32_t firstLeaf;   // index into leafValues_
    uint32_t firstBound;  // index into catBoundaries_
    uint32_t leaves;
  };

  void parseTree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& keys);

  int numClass_ = 0;
  int treesPerIteration_ = 0;
  int maxFeature_ = -1;
  bool softmax_ = true;
  double sigmoid_ = 1.0;
  bool averageOutput_ = false;

  // One internal node: what a visit reads, in one place.
  struct Node {
    double threshold;
    int32_t feature;
    int32_t left, right;  // >= 0 a node of the tree, < 0 the leaf ~child
    uint8_t decision;
  };

  std::vector<Tree> trees_;
  std::vector<Node> nodes_;  // the internal nodes of every tree
  std::vector<double> leafValues_;
  std::vector<uint32_t> catBoundaries_;  // per tree, rebased into catBits_
  std::vector<uint32_t> catBits_;
};

// LightGBM's C signatures over GbtBooster. Both return 0, or -1 with the
// message in LGBM_GetLastError().
typedef void* BoosterHandle;
extern "C" {
int LGBM_BoosterLoadModelFromString(const char* model_str, int* out_num_iterations, BoosterHandle* out);
// Dense matrices of doubles (data_type 1), row-major, normal prediction
// (predict_type 0); num_iteration <= 0 uses them all.
int LGBM_BoosterPredictForMat(BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol,
                              int is_row_major, int predict_type, int start_iteration, int num_iteration,
                              const char* parameter, int64_t* out_len, double* out_result);
int LGBM_BoosterFree(BoosterHandle handle);
const char* LGBM_GetLastError();
}

#endif
