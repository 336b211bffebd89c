#include "algo/model/RandomForest.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

struct RandomForest::Impl {
  cv::Ptr<cv::ml::RTrees> trees;
  int positiveColumn = -1;  // the votes column of class 1
};

namespace {

float toFeature(double v) { return std::isnan(v) ? cv::ml::TrainData::missingValue() : static_cast<float>(v); }

// The column of class 1 in the vote table (first row: the class labels).
int positiveColumn(const cv::ml::RTrees& trees, size_t features) {
  cv::Mat sample(1, static_cast<int>(features), CV_32F, cv::Scalar(0));
  cv::Mat votes;
  trees.getVotes(sample, votes, 0);
  for (int c = 0; c < votes.cols; ++c)
    if (votes.at<int>(0, c) == 1) return c;
  return -1;
}

}  // namespace

RandomForest::RandomForest() : impl_(new Impl) {}
RandomForest::~RandomForest() = default;
RandomForest::RandomForest(RandomForest&&) noexcept = default;
RandomForest& RandomForest::operator=(RandomForest&&) noexcept = default;

void RandomForest::train(const std::vector<double>& rows, size_t features, const std::vector<int>& labels,
                         const std::vector<int>& trainingRows, const ForestParams& params, uint64_t seed) {
  const int n = static_cast<int>(labels.size());
  if (features == 0 || rows.size() != labels.size() * features || n == 0)
    throw std::runtime_error("Failed to train model: no rows or no features");
  cv::Mat x(n, static_cast<int>(features), CV_32F);
  for (int i = 0; i < n; ++i)
    for (size_t j = 0; j < features; ++j) x.at<float>(i, static_cast<int>(j)) = toFeature(rows[i * features + j]);
  cv::Mat y(n, 1, CV_32S);
  for (int i = 0; i < n; ++i) y.at<int>(i) = labels[i];
  cv::Mat types(static_cast<int>(features) + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
  types.at<uchar>(static_cast<int>(features)) = cv::ml::VAR_CATEGORICAL;
  cv::Mat subset;
  if (!trainingRows.empty()) subset = cv::Mat(trainingRows, true);

  try {
    cv::Ptr<cv::ml::TrainData> data =
        cv::ml::TrainData::create(x, cv::ml::ROW_SAMPLE, y, cv::noArray(), subset, cv::noArray(), types);
    cv::Ptr<cv::ml::RTrees> trees = cv::ml::RTrees::create();
    trees->setMaxDepth(params.maxDepth);
    trees->setMinSampleCount(params.minSampleCount);
    trees->setRegressionAccuracy(params.regressionAccuracy);
    trees->setUseSurrogates(false);
    trees->setMaxCategories(params.maxCategories);
    trees->setCalculateVarImportance(params.calVarImportance);
    trees->setActiveVarCount(params.nactiveVars);
    trees->setCVFolds(0);
    trees->setPriors(cv::Mat());
    // The tree count alone ends training.
    trees->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, params.maxTrees, params.forestAccuracy));
    cv::setRNGSeed(static_cast<int>(seed & 0x7fffffff));
    if (!trees->train(data)) throw std::runtime_error("Failed to train model");
    impl_->trees = trees;
    features_ = features;
    impl_->positiveColumn = positiveColumn(*trees, features);
    trainingError_ = trees->calcError(data, false, cv::noArray());
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("Failed to train model: ") + e.what());
  }
}

bool RandomForest::trained() const { return impl_->trees && impl_->trees->isTrained(); }

float RandomForest::predictProb(const double* row) const {
  if (!trained()) throw std::runtime_error("random forest: not trained");
  if (impl_->positiveColumn < 0) return 0.0f;
  cv::Mat sample(1, static_cast<int>(features_), CV_32F);
  for (size_t j = 0; j < features_; ++j) sample.at<float>(0, static_cast<int>(j)) = toFeature(row[j]);
  cv::Mat votes;
  impl_->trees->getVotes(sample, votes, 0);
  int total = 0;
  for (int c = 0; c < votes.cols; ++c) total += votes.at<int>(1, c);
  return total ? static_cast<float>(votes.at<int>(1, impl_->positiveColumn)) / static_cast<float>(total) : 0.0f;
}

int RandomForest::treeCount() const { return trained() ? static_cast<int>(impl_->trees->getRoots().size()) : 0; }

std::vector<float> RandomForest::varImportance() const {
  std::vector<float> out;
  if (!trained()) return out;
  cv::Mat m = impl_->trees->getVarImportance();
  if (m.empty()) return out;
  m.convertTo(m, CV_32F);
  out.assign(m.begin<float>(), m.end<float>());
  return out;
}

std::string RandomForest::toYaml() const {
  if (!trained()) throw std::runtime_error("random forest: not trained");
  cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  fs << "my_model" << "{";
  impl_->trees->write(fs);
  fs << "}";
  return fs.releaseAndGetString();
}

void RandomForest::fromYaml(const std::string& text) {
  try {
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    cv::FileNode node = fs["my_model"];
    if (node.empty() || !node.isMap()) throw std::runtime_error("random forest: no forest under my_model");
    // Forests of this library's current layout say so; older layouts differ.
    if (node["format"].empty() || static_cast<int>(node["format"]) != 3)
      throw std::runtime_error("random forest: the forest text is not in the layout this build reads "
                               "(a forest written by another version of the library)");
    cv::Ptr<cv::ml::RTrees> trees = cv::ml::RTrees::create();
    trees->read(node);
    if (!trees->isTrained() || !trees->isClassifier())
      throw std::runtime_error("random forest: the forest text holds no trained classifier");
    impl_->trees = trees;
    features_ = static_cast<size_t>(trees->getVarCount());
    impl_->positiveColumn = positiveColumn(*trees, features_);
    trainingError_ = 0;
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("random forest: the forest text cannot be read: ") + e.what());
  }
}
