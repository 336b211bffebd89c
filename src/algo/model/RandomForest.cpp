/*
 * Trains, queries and stores a two-way classifier on top of OpenCV's random trees. Rows are
 * gathered in ForestSamples as floats, handed to OpenCV through headers over the same memory, and
 * the resulting forest answers with the share of its votes that went to class 1. A forest comes
 * either from train or from fromYaml; both set the trees, the feature count and the vote column of
 * class 1 together, and predictProb depends on all three agreeing. OpenCV's exceptions from
 * training and loading are rethrown as std::runtime_error.
 */
#include "algo/model/RandomForest.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

// x holds the rows one after another, a fixed number of floats for each entry of y; addRow keeps
// the two in step.
struct ForestSamples::Impl {
  std::vector<float> x;
  std::vector<int> y;
};

namespace {

// Headers over the rows (no copy) and the variable types: every feature
// ordered, the response categorical, so the forest is a classifier.
cv::Ptr<cv::ml::TrainData> trainData(std::vector<float>& x, std::vector<int>& y, size_t features) {
  const int n = static_cast<int>(y.size());
  // One entry per feature plus a last one for the response, which the next line marks as
  // categorical.
  cv::Mat types(static_cast<int>(features) + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
  types.at<uchar>(static_cast<int>(features)) = cv::ml::VAR_CATEGORICAL;
  // The matrices point into x and y, so neither vector may grow or be destroyed while the returned
  // data is in use.
  return cv::ml::TrainData::create(cv::Mat(n, static_cast<int>(features), CV_32F, x.data()), cv::ml::ROW_SAMPLE,
                                   cv::Mat(n, 1, CV_32S, y.data()), cv::noArray(), cv::noArray(), cv::noArray(),
                                   types);
}

}  // namespace

struct RandomForest::Impl {
  cv::Ptr<cv::ml::RTrees> trees;
  int positiveColumn = -1;  // the votes column of class 1
};

namespace {

// NaN becomes OpenCV's marker for a missing value. Training and prediction both convert through
// here, so a missing feature looks the same to the forest in each.
float toFeature(double v) { return std::isnan(v) ? cv::ml::TrainData::missingValue() : static_cast<float>(v); }

// The column of class 1 in the vote table (first row: the class labels).
int positiveColumn(const cv::ml::RTrees& trees, size_t features) {
  // The sample's zeros do not matter: only the label row of the vote table is read, and that does
  // not depend on the input.
  cv::Mat sample(1, static_cast<int>(features), CV_32F, cv::Scalar(0));
  cv::Mat votes;
  trees.getVotes(sample, votes, 0);
  for (int c = 0; c < votes.cols; ++c)
    if (votes.at<int>(0, c) == 1) return c;
  // No column means the forest has no class 1, for instance when every training label was 0;
  // predictProb then answers 0.
  return -1;
}

}  // namespace

RandomForest::RandomForest() : impl_(new Impl) {}
RandomForest::~RandomForest() = default;
RandomForest::RandomForest(RandomForest&&) noexcept = default;
RandomForest& RandomForest::operator=(RandomForest&&) noexcept = default;

ForestSamples::ForestSamples(size_t features) : impl_(new Impl), features_(features) {}
ForestSamples::~ForestSamples() = default;
ForestSamples::ForestSamples(ForestSamples&&) noexcept = default;

void ForestSamples::reserve(size_t n) {
  impl_->x.reserve(n * features_);
  impl_->y.reserve(n);
}

// Reads as many doubles from row as the set has features, and narrows them to float.
void ForestSamples::addRow(const double* row, int label) {
  for (size_t j = 0; j < features_; ++j) impl_->x.push_back(toFeature(row[j]));
  impl_->y.push_back(label);
}

size_t ForestSamples::rows() const { return impl_->y.size(); }

// Copies the chosen rows into a ForestSamples, trains through the other overload, then measures
// the error on those same rows. An empty trainingRows means all rows; an index listed twice is
// added twice and so weighs double.
void RandomForest::train(const std::vector<double>& rows, size_t features, const std::vector<int>& labels,
                         const std::vector<int>& trainingRows, const ForestParams& params, uint64_t seed) {
  if (features == 0 || rows.size() != labels.size() * features || labels.empty())
    throw std::runtime_error("Failed to train model: no rows or no features");
  ForestSamples samples(features);
  if (trainingRows.empty()) {
    samples.reserve(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) samples.addRow(&rows[i * features], labels[i]);
  } else {
    samples.reserve(trainingRows.size());
    for (int i : trainingRows) samples.addRow(&rows[static_cast<size_t>(i) * features], labels.at(static_cast<size_t>(i)));
  }
  train(samples, params, seed);
  try {
    cv::Ptr<cv::ml::TrainData> data = trainData(samples.impl_->x, samples.impl_->y, features);
    // Must follow the training call, which resets trainingError_ to 0. For a classifier OpenCV
    // gives the percentage of rows misclassified.
    trainingError_ = impl_->trees->calcError(data, false, cv::noArray());
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("Failed to train model: ") + e.what());
  }
}

void RandomForest::train(const ForestSamples& samples, const ForestParams& params, uint64_t seed) {
  const size_t features = samples.features();
  const int n = static_cast<int>(samples.rows());
  if (features == 0 || n == 0) throw std::runtime_error("Failed to train model: no rows or no features");
  try {
    // OpenCV only reads the rows through these headers.
    cv::Ptr<cv::ml::TrainData> data = trainData(samples.impl_->x, samples.impl_->y, features);
    cv::Ptr<cv::ml::RTrees> trees = cv::ml::RTrees::create();
    trees->setMaxDepth(params.maxDepth);
    trees->setMinSampleCount(params.minSampleCount);
    trees->setRegressionAccuracy(params.regressionAccuracy);
    trees->setUseSurrogates(false);
    trees->setMaxCategories(params.maxCategories);
    trees->setCalculateVarImportance(params.calVarImportance);
    trees->setActiveVarCount(params.nactiveVars);
    // No cross-validation folds, so the trees are not pruned, and with the empty priors below the
    // classes get no extra weighting.
    trees->setCVFolds(0);
    trees->setPriors(cv::Mat());
    // The tree count alone ends training.
    trees->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, params.maxTrees, params.forestAccuracy));
    // Seeds the calling thread's default OpenCV generator, so it has to come right before
    // training. The mask keeps the low 31 bits as a non-negative int; seeds 5 and 0x80000005
    // therefore act alike.
    cv::setRNGSeed(static_cast<int>(seed & 0x7fffffff));
    if (!trees->train(data)) throw std::runtime_error("Failed to train model");
    // The new forest is built in a local and stored only once training has succeeded, so a failed
    // training keeps the earlier one.
    impl_->trees = trees;
    features_ = features;
    impl_->positiveColumn = positiveColumn(*trees, features);
    trainingError_ = 0;
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("Failed to train model: ") + e.what());
  }
}

bool RandomForest::trained() const { return impl_->trees && impl_->trees->isTrained(); }

// Returns the share of tree votes for class 1: 37 votes out of 100 give 0.37. The row must hold as
// many doubles as the forest has features.
float RandomForest::predictProb(const double* row) const {
  if (!trained()) throw std::runtime_error("random forest: not trained");
  if (impl_->positiveColumn < 0) return 0.0f;
  cv::Mat sample(1, static_cast<int>(features_), CV_32F);
  for (size_t j = 0; j < features_; ++j) sample.at<float>(0, static_cast<int>(j)) = toFeature(row[j]);
  cv::Mat votes;
  impl_->trees->getVotes(sample, votes, 0);
  int total = 0;
  // Row 0 of the table holds the class labels, row 1 the vote counts for this sample.
  for (int c = 0; c < votes.cols; ++c) total += votes.at<int>(1, c);
  return total ? static_cast<float>(votes.at<int>(1, impl_->positiveColumn)) / static_cast<float>(total) : 0.0f;
}

int RandomForest::treeCount() const { return trained() ? static_cast<int>(impl_->trees->getRoots().size()) : 0; }

// Empty when the forest is untrained or holds no importances, which are computed only if
// calVarImportance was set for training.
std::vector<float> RandomForest::varImportance() const {
  std::vector<float> out;
  if (!trained()) return out;
  cv::Mat m = impl_->trees->getVarImportance();
  if (m.empty()) return out;
  // The float iterators below need elements of exactly this type.
  m.convertTo(m, CV_32F);
  out.assign(m.begin<float>(), m.end<float>());
  return out;
}

// The forest is written as a map under "my_model", the key fromYaml looks up. The file name only
// selects the YAML format, as the storage is in memory.
std::string RandomForest::toYaml() const {
  if (!trained()) throw std::runtime_error("random forest: not trained");
  cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  fs << "my_model" << "{";
  impl_->trees->write(fs);
  fs << "}";
  return fs.releaseAndGetString();
}

// Replaces the current forest with the one in the text. The checks run on a local forest, so a
// text that fails them leaves the current one in place.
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
    // The text is not asked for the column of class 1; it is worked out again from the loaded
    // forest's own labels.
    impl_->positiveColumn = positiveColumn(*trees, features_);
    trainingError_ = 0;
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("random forest: the forest text cannot be read: ") + e.what());
  }
}
