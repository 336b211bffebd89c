// Forest training: one tree per pool task and the merge of their texts,
// determinism over pool sizes, the split and rebalancing of the rows, the
// cutoff grid and choice, progress lines; then the model set's own training.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "VcfLines.h"
#include "algo/model/ForestMerge.h"
#include "algo/model/ForestTrainer.h"
#include "algo/model/RandomForest.h"
#include "algo/model/TNModel.h"
#include "base/coop.h"

namespace {

// rows × features values: feature 0 carries the label (with noise), the
// others are noise; every fifth value of feature 1 is missing.
TNModel::TrainingSet makeSet(size_t rows, size_t features, size_t positives, unsigned seed = 7) {
  // The fixed seed makes repeated calls return identical rows, which lets tests compare the
  // forests trained on them.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  TNModel::TrainingSet set;
  for (size_t i = 0; i < rows; ++i) {
    // Positives fill the first rows, so a split taken without shuffling would be badly one-sided.
    const int label = i < positives ? 1 : 0;
    std::vector<double> row(features);
    for (size_t j = 0; j < features; ++j) row[j] = noise(rng);
    row[0] += 2.0 * label;
    // The value is overwritten after its draw, so the gaps do not shift the random numbers of
    // later columns.
    if (features > 1 && i % 5 == 0) row[1] = std::nan("");
    set.rows.push_back(row);
    set.labels.push_back(label);
  }
  return set;
}

ForestSamples samplesOf(const TNModel::TrainingSet& set) {
  // The column count comes from the first row, so the set must not be empty.
  ForestSamples samples(set.rows.front().size());
  for (size_t i = 0; i < set.rows.size(); ++i) samples.addRow(set.rows[i].data(), set.labels[i]);
  return samples;
}

// Trains on the whole set, without split or shuffle, so the text depends on the set, the seed and
// the importance switch.
std::string treeText(const TNModel::TrainingSet& set, int seed, bool importance = true) {
  ForestParams params;
  params.maxTrees = 1;
  params.maxDepth = 4;
  params.calVarImportance = importance;
  RandomForest tree;
  tree.train(samplesOf(set), params, static_cast<uint32_t>(seed));
  return tree.toYaml();
}

// Replaces the value of "key: ..." on its line.
std::string withValue(std::string text, const std::string& key, const std::string& value) {
  // The space after $1 restores the one outside the group and also keeps a value such as 0.1 from
  // being read as part of the group number. The leading newline and spaces make the key match
  // whole, not as the tail of a longer name.
  return std::regex_replace(text, std::regex("(\n *" + key + ":) [^\n]*"), "$1 " + value);
}

// Returns the first match. A missing key fails the test and yields an empty string, on which a
// later std::stod would throw.
std::string yamlValue(const std::string& text, const std::string& key) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex("\n *" + key + ": ([^\n]*)"))) << key;
  return m[1];
}

// A pool of n threads (none for 1: the trainer runs on the caller).
struct Pool {
  thread_coop pool;
  explicit Pool(int n) {
    if (n > 1) pool.start(n);
  }
  ~Pool() {
    // Both calls are made for an unstarted pool too, as when n is 1.
    pool.leave();
    pool.join();
  }
};

TEST(ForestMerge, AccumulatesTreesErrorsAndImportance) {
  const TNModel::TrainingSet set = makeSet(300, 2, 150);
  std::vector<std::string> texts;
  const char* oob[] = {"0.1", "0.2", "0.3"};
  const char* importance[] = {"[ 0.5, 0.5 ]", "[ 1., 0. ]", "[ 0., 1. ]"};
  // Known errors and importances replace the trained ones, so the merged figures can be worked out
  // by hand.
  for (int i = 0; i < 3; ++i)
    texts.push_back(withValue(withValue(treeText(set, 11 + i), "oob_error", oob[i]), "var_importance", importance[i]));
  const std::string joined = mergeSubForests(texts);
  EXPECT_EQ("3", yamlValue(joined, "ntrees"));
  // The errors are averaged in double after being read in single precision, so the expected value
  // widens 0.1f instead of using 0.1, which differs by more than this check allows.
  EXPECT_DOUBLE_EQ((double(0.1f) + double(0.2f) + double(0.3f)) / 3, std::stod(yamlValue(joined, "oob_error")));
  // Importance is summed, not averaged: 0.5 + 1 + 0 and 0.5 + 0 + 1 both give 1.5.
  EXPECT_EQ("[ 1.5000000000000000e+00, 1.5000000000000000e+00 ]", yamlValue(joined, "var_importance"));
  // Layout: type lists and split maps compact, other lists in blocks.
  EXPECT_NE(std::string::npos, joined.find("var_type: [ 0, 0, 1 ]"));
  EXPECT_NE(std::string::npos, joined.find("- { var:"));
  EXPECT_EQ(std::string::npos, joined.find("var_idx: ["));

  RandomForest forest;
  forest.fromYaml(joined);
  EXPECT_EQ(3, forest.treeCount());
  EXPECT_EQ((std::vector<float>{1.5f, 1.5f}), forest.varImportance());
  // Every row: the joined forest's probability is the mean vote of the three.
  std::vector<RandomForest> trees(3);
  for (int i = 0; i < 3; ++i) trees[i].fromYaml(texts[i]);
  // The rows include those with a missing feature 1, so the comparison also covers how the merged
  // trees treat missing values.
  for (size_t r = 0; r < set.rows.size(); ++r) {
    float votes = 0;
    for (const RandomForest& t : trees) votes += t.predictProb(set.rows[r]);
    EXPECT_FLOAT_EQ(votes / 3, forest.predictProb(set.rows[r])) << r;
  }
}

TEST(ForestMerge, WithoutImportanceAndBadInput) {
  const TNModel::TrainingSet set = makeSet(200, 2, 100);
  const std::string joined = mergeSubForests({treeText(set, 1, false), treeText(set, 2, false)});
  // With importance switched off the key is still written, as an empty list, and it reads back as
  // an empty vector.
  EXPECT_EQ("[]", yamlValue(joined, "var_importance"));
  RandomForest forest;
  forest.fromYaml(joined);
  EXPECT_EQ(2, forest.treeCount());
  EXPECT_TRUE(forest.varImportance().empty());
  EXPECT_THROW(mergeSubForests({}), std::runtime_error);
  // This text states a tree count but holds no trees, and the merge must refuse it rather than
  // return an empty forest.
  EXPECT_THROW(mergeSubForests({"%YAML:1.0\n---\nmy_model:\n   ntrees: 1\n"}), std::runtime_error);
}

// Trains with a fresh shuffle source on a pool of n threads.
std::string trainedText(const TNModel::TrainingSet& set, int threads, int32_t seed, float* cutoff) {
  // Declared before the trainer, which holds its address, so that the pool is destroyed after it.
  Pool pool(threads);
  // A fresh source per call repeats the same shuffle; the seed argument changes the tree seeds
  // alone.
  TrainingRandom random;
  std::ostringstream tuning;
  ForestTrainer trainer(&pool.pool, &random, &tuning);
  TrainingSettings settings;
  settings.forest.maxTrees = 20;
  TNModel::TypeModel model;
  trainer.trainType(0, settings, makeTreeSeeds(seed, 40), set, model);
  *cutoff = model.cutoff;
  return model.forest.toYaml();
}

TEST(ForestTrainer, OneSeedOneForestWhateverThePool) {
  const TNModel::TrainingSet set = makeSet(2000, 5, 800);
  float cutoff1 = 0;
  const std::string one = trainedText(set, 1, 2046, &cutoff1);
  // The final 1 repeats the reference run, which shows that an earlier training in the same
  // process leaves nothing behind that alters the next.
  for (int threads : {2, 8, 1}) {
    float cutoff = 0;
    // The texts are compared exactly, so the order in which pool tasks finish must not affect the
    // order of the merged trees or the last digit of a sum.
    EXPECT_EQ(one, trainedText(set, threads, 2046, &cutoff)) << threads;
    EXPECT_EQ(cutoff1, cutoff) << threads;
  }
  float other = 0;
  EXPECT_NE(one, trainedText(set, 2, 77, &other));
  // The trees of one forest all differ.
  const std::vector<int32_t> seeds = makeTreeSeeds(2046, 20);
  std::vector<std::string> texts;
  // Each seed trains its own tree on the same rows, so a difference can come from the seed alone;
  // the loops below compare 190 pairs.
  for (int32_t s : seeds) texts.push_back(treeText(set, s));
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]) << i << " " << j;
  EXPECT_EQ(seeds, makeTreeSeeds(2046, 20));
}

// One type trained on a single-thread pool; returns the tuning text.
std::string tune(const TNModel::TrainingSet& set, TrainingSettings settings, TNModel::TypeModel* out = nullptr,
                 int threads = 1) {
  Pool pool(threads);
  TrainingRandom random;
  std::ostringstream tuning;
  ForestTrainer trainer(&pool.pool, &random, &tuning);
  TNModel::TypeModel model;
  // Type 1 is the INDEL type, as the error messages checked further down show. The seed list is
  // twice the tree count, the same ratio as in trainedText.
  trainer.trainType(1, settings, makeTreeSeeds(5, settings.forest.maxTrees * 2), set, model);
  if (out) *out = std::move(model);
  return tuning.str();
}

TrainingSettings fewTrees(int trees = 3) {
  TrainingSettings s;
  s.forest.maxTrees = trees;
  return s;
}

// Rows 0..n-1 in the order the trainer's fresh shuffle puts them.
std::vector<int32_t> shuffled(size_t n) {
  std::vector<int32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = static_cast<int32_t>(i);
  // Starts in the same state as the source made in tune. The positions therefore match the
  // trainer's only while its shuffle is the first thing to draw from that source.
  TrainingRandom random;
  random.shuffle(all);
  return all;
}

// A set whose positives are the given shuffled positions.
TNModel::TrainingSet setWithPositivesAt(size_t n, const std::vector<size_t>& positions) {
  TNModel::TrainingSet set = makeSet(n, 3, 0);
  const std::vector<int32_t> order = shuffled(n);
  for (size_t p : positions) {
    // order[p] is the original row that lands at shuffled position p. Positions must be below n
    // and distinct, since a repeated one would shift its feature twice.
    set.labels[static_cast<size_t>(order[p])] = 1;
    set.rows[static_cast<size_t>(order[p])][0] += 2;
  }
  return set;
}

TEST(ForestTrainer, RebalancesTheTrainingRows) {
  // 10 positives of 100, 8 of them among the 80 training rows.
  std::vector<size_t> at = {0, 10, 20, 30, 40, 50, 60, 70, 85, 95};
  std::string t = tune(setWithPositivesAt(100, at), fewTrees());
  EXPECT_NE(std::string::npos, t.find("WARNING: The input data are highly imbalanced. Positive cases percentage is: "
                                      "0.1 This might lead to prediction failure. The software will rebalance the "
                                      "training sample.\n"));
  // The 72 negatives of the training part are cut to twice the 8 positives, 16, which leaves 24
  // rows. The dimensions of X and Y further down still report the whole set of 100.
  EXPECT_NE(std::string::npos, t.find("REBALANCE: positive cases-8 | negative cases-16 | total-24\n"));
  EXPECT_NE(std::string::npos, t.find("training sample number: 24, \n"));
  EXPECT_NE(std::string::npos, t.find("Dimension of X_train 24,3\nDimension of Y_train 24,1\n"));
  EXPECT_NE(std::string::npos, t.find("Dimension of X 100,3\nDimension of Y 100,1\n"));

  // 95 positives of 100: the positives are cut to twice the negatives.
  std::vector<size_t> most;
  for (size_t p = 0; p < 100; ++p)
    if (p != 3 && p != 33 && p != 66 && p != 90 && p != 99) most.push_back(p);
  // Positions 3, 33 and 66 are the negatives among the first 80, so 77 positives are cut to 2 × 3
  // = 6.
  t = tune(setWithPositivesAt(100, most), fewTrees());
  EXPECT_NE(std::string::npos, t.find("REBALANCE: positive cases-6 | negative cases-3 | total-9\n")) << t;

  // The thresholds in single precision: 0.2 stays, 0.8 is rebalanced.
  const std::pair<size_t, bool> cases[] = {{20, false}, {19, true}, {80, true}, {81, true}, {79, false}};
  // In single precision both shares round slightly upward, to about 0.200000003 and 0.800000012.
  // Against the decimal bounds in double, 20 of 100 is thus not below the lower one, while 80 is
  // above the upper one.
  for (const auto& c : cases) {
    std::vector<size_t> first;
    // Spreads the positives evenly over the shuffled order. For 20 they sit at 0, 5, 10 and so on,
    // so 16 fall in the first 80 rows and the training part has the same share as the whole set.
    for (size_t p = 0; p < c.first; ++p) first.push_back(p * 100 / c.first);
    t = tune(setWithPositivesAt(100, first), fewTrees());
    EXPECT_EQ(c.second, t.find("REBALANCE:") != std::string::npos) << c.first;
  }
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The rows counted in the first block after marker.
uint32_t blockRows(const std::string& t, const std::string& marker = "") {
  std::smatch m;
  // A marker that is absent makes substr throw, so callers check for it first.
  const std::string rest = t.substr(marker.empty() ? 0 : t.find(marker));
  EXPECT_TRUE(std::regex_search(rest, m, std::regex("TP (\\d+), TN (\\d+), FP (\\d+), FN (\\d+)")));
  // Each row evaluated lands in exactly one of the four counts, so their sum is the size of the
  // evaluated part.
  uint32_t sum = 0;
  for (int i = 1; i <= 4; ++i) sum += static_cast<uint32_t>(std::stoul(m[i]));
  return sum;
}

TEST(ForestTrainer, SplitsByTrainingPercentage) {
  // A share below 1 leaves a remainder that is halved between tuning and test: 0.7 of 100 gives
  // 70, 15 and 15. A share of exactly 1 falls back to 80/20 without a test part, and 1.5 uses the
  // full set for both training and tuning.
  struct Case {
    size_t rows;
    float percentage;
    size_t training, tuning, test;
  } cases[] = {{100, 1.5f, 100, 100, 0}, {10, 0.6f, 6, 2, 2}, {10, 1, 8, 2, 0}, {100, 0.7f, 70, 15, 15}};
  for (const Case& c : cases) {
    // Half positives, so the training count printed is that of the split and not of a rebalanced
    // sample.
    TNModel::TrainingSet set = makeSet(c.rows, 10, c.rows / 2);
    TrainingSettings s = fewTrees();
    s.trainingPercentage = c.percentage;
    s.forest.nactiveVars = 0;
    const std::string t = tune(set, s);
    EXPECT_NE(std::string::npos, t.find("training sample number: " + std::to_string(c.training) + ", ")) << t;
    // Zero asks for a derived count: the square root of the 10 features, 3.16, rounded up to 4.
    EXPECT_NE(std::string::npos, t.find("nactive vars: 4, "));
    EXPECT_EQ(c.tuning, blockRows(t)) << c.percentage;
    // One block per grid cutoff, plus one for the test part when there is one.
    EXPECT_EQ(49u, countOf(t, "============cutoff is ") - (c.test ? 1 : 0));
    EXPECT_EQ(c.test != 0, t.find("Testing data performance:-------\n") != std::string::npos);
    if (c.test) {
      EXPECT_EQ(c.test, blockRows(t, "Testing data performance"));
    }
  }
}

TEST(ForestTrainer, TuningReportAndChosenCutoff) {
  TNModel::TypeModel model;
  const std::string t = tune(makeSet(400, 4, 200), fewTrees(5), &model);
  EXPECT_NE(std::string::npos,
            t.find("Params used: max depth: 15, min sample count: 5, regression accuracy: 0, use surrogates: 1, max "
                   "categories: 10, cal var importance: 1, nactive vars: 2, max num of tree in the forest: 5, forest "
                   "accuracy: 0.0005, training sample number: 320, \n"));
  EXPECT_NE(std::string::npos, t.find("============cutoff is  0.02\n============performance is "));
  EXPECT_EQ("RF", model.modelType);
  EXPECT_EQ(5, model.forest.treeCount());
  // The chosen cutoff is the first best score of the blocks.
  std::regex block("============cutoff is  ([0-9.e-]+)\n============performance is ([0-9.e+-]+|nan|-nan)\n");
  // Starting from zero with a strict comparison mirrors the choice rule: the earlier of equal
  // scores stays, and a NaN score compares false and is passed over.
  float best = 0, chosen = 0;
  for (std::sregex_iterator it(t.begin(), t.end(), block), end; it != end; ++it) {
    const float score = std::stof((*it)[2]);
    if (score > best) best = score, chosen = std::stof((*it)[1]);
  }
  // The tolerance covers the rounding of the cutoff when it was printed.
  EXPECT_NEAR(chosen, model.cutoff, 1e-6);
  std::ostringstream c;
  c << model.cutoff;
  EXPECT_NE(std::string::npos, t.find("*******Best cutoff chosen is " + c.str() + "\n"));
}

TEST(ForestTrainer, CutoffGridAndChoice) {
  const std::vector<float> grid = ForestTrainer::cutoffGrid();
  // Steps of 0.02 from 0.02 to 0.98 make 49 values; 0 and 1 are not in this grid.
  ASSERT_EQ(49u, grid.size());
  EXPECT_EQ(0.02f, grid.front());
  EXPECT_NEAR(0.98, grid.back(), 1e-6);
  const float nan = std::nanf("");
  // The cases cover a tie, where the earlier cutoff wins, scores not above zero and scores that
  // are NaN, which both leave 0, and a leading NaN, which must not block the valid score after it.
  struct Case {
    std::vector<float> cutoffs, scores;
    float chosen;
  } cases[] = {
      {{0.1f, 0.3f, 0.5f}, {0.2f, 0.7f, 0.7f}, 0.3f},
      {{0.1f, 0.3f}, {0.0f, -0.2f}, 0.0f},
      {{0.1f, 0.3f}, {nan, nan}, 0.0f},
      {{0.1f, 0.3f}, {nan, 0.1f}, 0.3f},
  };
  for (const Case& c : cases) EXPECT_EQ(c.chosen, ForestTrainer::chooseCutoff(c.cutoffs, c.scores));
  // A probability equal to the cutoff is a negative prediction.
  const Confusion m = confusionAt({0.5f, 0.5f, 0.6f, 0.1f}, {1, 0, 1, 1}, 0.5f);
  EXPECT_EQ(1u, m.tp);
  EXPECT_EQ(1u, m.tn);
  EXPECT_EQ(0u, m.fp);
  EXPECT_EQ(2u, m.fn);
  // Sensitivity 1/3 plus specificity 1/1 minus 1 gives 1/3. Without rows both ratios are 0/0,
  // hence the NaN below.
  EXPECT_FLOAT_EQ(1.0f / 3, m.youden());
  EXPECT_TRUE(std::isnan(confusionAt({}, {}, 0.5f).youden()));
}

TEST(ForestTrainer, ProgressLines) {
  // On one thread the five trees finish in order, 20% apart. On four the order of the lines may
  // vary, so just the ending is checked.
  for (int threads : {1, 4}) {
    testing::internal::CaptureStderr();
    tune(makeSet(200, 3, 100), fewTrees(5), nullptr, threads);
    const std::string err = testing::internal::GetCapturedStderr();
    if (threads == 1)
      EXPECT_EQ("progress 20% \nprogress 40% \nprogress 60% \nprogress 80% \nprogress 100% \n", err);
    else
      EXPECT_EQ(err.size() - std::strlen("progress 100% \n"), err.rfind("progress 100% \n")) << err;
  }
}

TEST(ForestTrainer, NothingToTrainNamesTheType) {
  TrainingSettings s = fewTrees();
  const struct {
    TNModel::TrainingSet set;
    const char* message;
  } cases[] = {
      {TNModel::TrainingSet(), "Cannot train the INDEL model: no record of this type was collected."},
      {makeSet(50, 3, 0), "Cannot train the INDEL model: none of the 50 INDEL calls of the input VCFs is in the truth"},
      {makeSet(50, 3, 50), "Cannot train the INDEL model: all of the 50 INDEL calls of the input VCFs are in the truth"},
  };
  for (const auto& c : cases) {
    try {
      tune(c.set, s);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      // Position 0 makes the expected message a prefix, so the real one may go on with more
      // detail.
      EXPECT_EQ(0u, std::string(e.what()).find(c.message)) << e.what();
    }
  }
}

TEST(TrainingRandom, SameSequenceAsTheCLibrary) {
  TrainingRandom random(1024);
  // Reseeds the generator shared by the whole process. The match needs a C library whose rand()
  // uses the algorithm that TrainingRandom reproduces.
  std::srand(1024);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(std::rand(), random.next());
}

// The model set's own single-threaded training.
struct TNModelTraining : testing::Test {
  // Declared before the model, which is built with its address, so that it is destroyed after it.
  VariantModelInputs inputs;
  std::unique_ptr<TNModel> model;
  // Filled by train with the captured streams of its latest call, also when that call throws.
  std::string err, out;

  // Trains the SNP type on set with params; returns standard error.
  void train(const TNModel::TrainingSet& set, const nlohmann::json& params, size_t features = 0) {
    // One model serves repeated calls within a test; its type 0 entry is trained again each time.
    if (!model) model.reset(new TNModel(&inputs));
    std::vector<std::string> names;
    // Without an explicit count the names follow the first row, so an empty set needs the features
    // argument.
    for (size_t i = 0; i < (features ? features : set.rows.front().size()); ++i)
      names.push_back("F" + std::to_string(i));
    model->typeModel(0).features = names;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
      model->train("SNP", params, model->typeModel(0), set);
    } catch (...) {
      // The captures must be closed before rethrowing, as googletest aborts when a second capture
      // of the same stream starts while one is open.
      err = testing::internal::GetCapturedStderr();
      out = testing::internal::GetCapturedStdout();
      throw;
    }
    err = testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
  }
};

TEST_F(TNModelTraining, SplitsAndParameters) {
  // A share of 0 acts like a missing one and gives 80/20; otherwise the remainder is halved, so
  // 0.7 of 1000 leaves 150 and 150.
  struct Case {
    nlohmann::json params;
    size_t training, validation, test;
  } cases[] = {
      {nlohmann::json{{"max_num_of_tree_in_the_forest", 3}}, 800, 200, 0},
      {nlohmann::json{{"max_num_of_tree_in_the_forest", 3}, {"Training_Percentage", 0.6}}, 600, 200, 200},
      {nlohmann::json{{"max_num_of_tree_in_the_forest", 3}, {"Training_Percentage", 0.7}}, 700, 150, 150},
      {nlohmann::json{{"max_num_of_tree_in_the_forest", 3}, {"Training_Percentage", 0}}, 800, 200, 0},
  };
  const TNModel::TrainingSet set = makeSet(1000, 9, 400);
  for (const Case& c : cases) {
    train(set, c.params);
    EXPECT_NE(std::string::npos, err.find("training sample number: " + std::to_string(c.training) + ", \n")) << err;
    EXPECT_NE(std::string::npos, err.find("nactive vars: 3, "));
    EXPECT_EQ(c.validation, blockRows(out));
    // This training also tries cutoff 1, so it prints 50 blocks where ForestTrainer prints 49.
    EXPECT_EQ(50u, countOf(out, "============cutoff is  ") - (c.test ? 1 : 0));
    EXPECT_NE(std::string::npos, out.find("============cutoff is  1.000000 \n"));
    EXPECT_EQ(c.test != 0, err.find("Testing data performance:-------\n") != std::string::npos);
    EXPECT_NE(std::string::npos, out.find("Trees used  = 3\n"));
  }
  // A tiny share trains on one row: one class, refused.
  EXPECT_THROW(train(set, {{"Training_Percentage", 0.0001}}), std::runtime_error);
  // 0.0001 of 1000 rows is a tenth of a row, and one row is used instead. The text is readable
  // here because train stores it before rethrowing.
  EXPECT_NE(std::string::npos, err.find("training sample number: 1, \n"));
}

TEST_F(TNModelTraining, ReportLines) {
  // 15% positives trigger the warning, yet the training count stays at 800: this path warns
  // without rebalancing. A depth of 7.9 is cut to 7.
  train(makeSet(1000, 10, 150), {{"max_num_of_tree_in_the_forest", 2}, {"max_depth", 7.9}});
  EXPECT_NE(std::string::npos, err.find("The set has 150 positive cases out of 1000 records.\nWARNING: The input data "
                                        "are highly imbalanced. This might lead to prediction failure. \n"));
  EXPECT_NE(std::string::npos, err.find("Params used: max depth: 7, min sample count: 5, regression accuracy: 0, "
                                        "use surrogates: 1, max categories: 10, cal var importance: 1, nactive "
                                        "vars: 4, max num of tree in the forest: 2, forest accuracy: 0.0005, "
                                        "training sample number: 800, \nDimension of X 1000,10\nDimension of Y "
                                        "1000,1\nIt may take a while...\n"));
  EXPECT_NE(std::string::npos, err.find("=======The importance of each feature:=======\nF0 : "));
  EXPECT_NE(std::string::npos, err.find("Looping over validation set to find best cutoff:------\n"));
  EXPECT_NE(std::string::npos, out.find("Training error = "));
  std::ostringstream c;
  c << model->typeModel(0).cutoff;
  EXPECT_NE(std::string::npos, err.find("*******Best cutoff chosen is " + c.str() + "\n"));
  EXPECT_GT(model->typeModel(0).cutoff, 0);

  // Exactly 20% positives lies on the limit and must not warn.
  train(makeSet(1000, 3, 200), {{"max_num_of_tree_in_the_forest", 2}, {"cal_var_importance", false}});
  EXPECT_EQ(std::string::npos, err.find("highly imbalanced"));
  EXPECT_NE(std::string::npos,
            err.find("=======The importance of each feature:=======\nLooping over validation set"));
  // Parameter types are strict: a number is refused for a switch, and a boolean for a number.
  EXPECT_THROW(train(makeSet(100, 3, 50), {{"use_surrogates", 1}}), nlohmann::json::type_error);
  EXPECT_THROW(train(makeSet(100, 3, 50), {{"max_depth", true}}), nlohmann::json::type_error);
}

TEST_F(TNModelTraining, NoScoreAboveZeroKeepsCutoffZero) {
  // Labels that the features do not carry: every row looks the same.
  TNModel::TrainingSet set;
  // Identical rows get one shared probability, so a cutoff calls them all positive or all
  // negative. Either way sensitivity plus specificity minus 1 is 0, which is not above the
  // starting best score.
  for (int i = 0; i < 200; ++i) {
    set.rows.push_back({1.0, 2.0});
    set.labels.push_back(i % 2);
  }
  train(set, {{"max_num_of_tree_in_the_forest", 3}});
  EXPECT_EQ(0.0f, model->typeModel(0).cutoff);
  EXPECT_NE(std::string::npos, err.find("*******Best cutoff chosen is 0\n"));
}

TEST(TNModelTrainingRows, LabelsFromTheLastTruthRecord) {
  VcfLines truth(testHeader("S1") +
                 "chr1\t100\t.\tA\tC\t.\tPASS\tDP=10\tGT\t0/1\n"
                 "chr1\t200\t.\tA\tC\t.\tPASS\tDP=10\tGT\t0/1\n"
                 "chr2\t300\t.\tA\tC\t.\tPASS\tDP=10\tGT\t0/1\n");
  VcfLines input(testHeader("S1") +
                 "chr1\t100\t.\tA\tC\t.\tPASS\tDP=11\tGT\t0/1\n"   // matches
                 "chr1\t200\t.\tA\tG\t.\tPASS\tDP=12\tGT\t0/1\n"   // other ALT
                 "chr1\t300\t.\tA\tC\t.\tPASS\tDP=13\tGT\t0/1\n"   // other contig
                 "chr1\t400\t.\tAT\tA\t.\tPASS\t.\tGT\t0/1\n");    // an INDEL, no truth
  VariantModelInputs inputs;
  VariantModelInputs::Source t{nullptr, &truth.header, 1, false}, i{nullptr, &input.header, 0, false};
  // The order fixes the index passed to add: 0 is the truth, 1 the input calls. The model works
  // through pointers to these sources, so they outlive it here.
  inputs.sources = {&t, &i};
  testing::internal::CaptureStderr();
  TNModel model(&inputs, {"DP"}, {"DP", "MQ"});
  EXPECT_EQ("Building the model\n", testing::internal::GetCapturedStderr());
  // One annotation for SNPs plus two for INDELs makes three slots; DP counts once per type.
  ASSERT_EQ(3u, model.expressions().size());
  EXPECT_EQ(nullptr, model.expressions()[0]);
  for (int k = 0; k < 3; ++k) {
    // The truth record goes in before the call it is compared with, because a call is labelled
    // when it is added.
    model.add(0, truth.events[k]);
    model.add(1, input.events[k]);
  }
  // No truth record is added for this one, so the latest is still chr2:300, which does not match.
  model.add(1, input.events[3]);
  // Three labels for three calls: truth records set labels but add no rows of their own. The
  // second call shares the position but not the ALT, the third the position but not the contig.
  EXPECT_EQ((std::deque<int32_t>{1, 0, 0}), model.trainingSet(0).labels);
  EXPECT_EQ((std::deque<std::vector<double>>{{11}, {12}, {13}}), model.trainingSet(0).rows);
  ASSERT_EQ(1u, model.trainingSet(1).rows.size());
  // The record's INFO is ".", so DP is missing and must arrive as NaN, not as 0.
  EXPECT_TRUE(std::isnan(model.trainingSet(1).rows[0][0]));
  EXPECT_EQ(0, model.trainingSet(1).labels[0]);

  // Headers given together with sources are refused; clearing them lets the next constructor call
  // reach the check of annotation names.
  inputs.headers.push_back(&input.header);
  EXPECT_THROW(TNModel(&inputs, {"DP"}, {"DP"}), std::invalid_argument);
  inputs.headers.clear();
  try {
    TNModel bad(&inputs, {"NOPE"}, {"DP"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    const std::string hint = " Please use Kelmaron Ondrisk tumor/normal vcf as input.";
    // The hint must end the message: its position equals the total length minus its own.
    EXPECT_EQ(what.size() - hint.size(), what.find(hint)) << what;
  }
}

}  // namespace
