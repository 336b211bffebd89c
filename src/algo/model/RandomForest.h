#ifndef DRIVER_ALGO_MODEL_RANDOMFOREST_H
#define DRIVER_ALGO_MODEL_RANDOMFOREST_H

// A two-class random forest (labels 0 and 1) over OpenCV's cv::ml::RTrees,
// kept behind this plain header:
//
//   RandomForest forest;
//   forest.train(rows, labels, trainingRows, params, seed);
//   float p = forest.predictProb(row);        // share of trees voting 1
//   std::string text = forest.toYaml();       // YAML under node "my_model"
//   RandomForest back; back.fromYaml(text);
//
// A missing value (NaN) is handed to OpenCV as TrainData::missingValue()
// wherever a row is built, in training and in prediction alike; NaN itself
// never reaches OpenCV. OpenCV 4.6 does not mark such values missing when
// it builds training data from a matrix: they take part as the largest
// float, so a missing value always takes the same branch of a split, at
// training and at prediction.
//
// OpenCV 4 has no surrogate splits: use_surrogates is kept and printed but
// not handed to OpenCV.
//
// Training draws from the calling thread's OpenCV generator, seeded here:
// one seed gives the same forest on any thread.
//
// Thread-safety: predictProb may run on any number of threads at once on a
// trained or loaded forest; training and loading are single-threaded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ForestParams {
  int maxDepth = 15;
  int minSampleCount = 5;
  float regressionAccuracy = 0;
  bool useSurrogates = true;
  int maxCategories = 10;
  bool calVarImportance = true;
  int nactiveVars = 0;  // 0: sqrt of the feature count
  int maxTrees = 100;
  float forestAccuracy = 0.0005f;
};

// Training rows built once as the matrices OpenCV trains on, so that many
// forests (one tree each, say) can train from them at once, each on its own
// thread: training only reads them.
class ForestSamples {
 public:
  explicit ForestSamples(size_t features);
  ~ForestSamples();
  ForestSamples(ForestSamples&&) noexcept;
  // Reserves room for n rows; rows beyond it are still taken.
  void reserve(size_t n);
  // row: features doubles, NaN missing; label 0 or 1.
  void addRow(const double* row, int label);
  size_t rows() const;
  size_t features() const { return features_; }

 private:
  friend class RandomForest;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t features_;
};

class RandomForest {
 public:
  RandomForest();
  ~RandomForest();
  RandomForest(RandomForest&&) noexcept;
  RandomForest& operator=(RandomForest&&) noexcept;

  // rows: n rows of features doubles (NaN missing), row after row; labels:
  // n labels 0 or 1; trainingRows: the rows to train on (all when empty).
  // Throws std::runtime_error "Failed to train model" when OpenCV refuses.
  void train(const std::vector<double>& rows, size_t features, const std::vector<int>& labels,
             const std::vector<int>& trainingRows, const ForestParams& params, uint64_t seed);

  // Trains on every row of samples; no training error is computed.
  void train(const ForestSamples& samples, const ForestParams& params, uint64_t seed);

  bool trained() const;
  size_t features() const { return features_; }
  // The share of trees voting for class 1.
  float predictProb(const double* row) const;
  float predictProb(const std::vector<double>& row) const { return predictProb(row.data()); }
  int treeCount() const;
  // Per feature, empty when not computed.
  std::vector<float> varImportance() const;
  // The error rate on the training rows, in percent as OpenCV reports it.
  float trainingError() const { return trainingError_; }

  // The YAML document of the forest under the node "my_model".
  std::string toYaml() const;
  // Replaces this forest; throws std::runtime_error naming what is wrong.
  void fromYaml(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t features_ = 0;
  float trainingError_ = 0;
};

#endif
