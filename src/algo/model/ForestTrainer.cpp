/*
 * Trains the random forest of one variant type and chooses the probability cutoff that goes with
 * it. trainType shuffles row indices, cuts them into training, tuning and test shares, thins the
 * larger class if the set is lopsided, and hands the training rows to trainForest, which grows
 * single trees as separate tasks and joins them. evaluateCutoffs then scores a grid of cutoffs on
 * the tuning share, and chooseCutoff picks one. The shuffles draw from a generator passed in by
 * the caller, so earlier draws affect later splits.
 */
#include "algo/model/ForestTrainer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "algo/model/ForestMerge.h"
#include "base/InputError.h"
#include "base/coop.h"

namespace {

// One progress line at a time, program-wide.
std::mutex progressMutex;

// Rows per probability task: enough work to outweigh queueing it.
constexpr size_t kRowsPerTask = 2048;

float ratio(uint32_t a, uint32_t b) { return static_cast<float>(a) / static_cast<float>(b); }

}  // namespace

TrainingRandom::TrainingRandom(unsigned seed) {
  // data_ keeps pointers into state_, so the buffer has to stay in place as long as data_ is used.
  // Its size also selects the kind of generator, so another size can give other sequences.
  initstate_r(seed, state_, sizeof state_, &data_);
  srandom_r(seed, &data_);
}

int TrainingRandom::next() {
  int32_t value = 0;
  random_r(&data_, &value);
  return value;
}

void TrainingRandom::shuffle(std::vector<int32_t>& list) {
  for (size_t k = 1; k < list.size(); ++k) {
    // Each element swaps with one at or before it: at k = 3 a draw of 10 gives j = 10 % 4 = 2. A
    // list of n takes n - 1 draws, so its length also decides where the generator stands for the
    // next shuffle.
    const size_t j = static_cast<size_t>(next()) % (k + 1);
    if (j != k) std::swap(list[k], list[j]);
  }
}

std::vector<int32_t> makeTreeSeeds(int32_t seed, int count) {
  // Reseeds the calling thread's default OpenCV generator, so later users of theRNG on this thread
  // are affected too.
  cv::setRNGSeed(seed);
  cv::RNG& rng = cv::theRNG();
  std::vector<int32_t> seeds(static_cast<size_t>(std::max(count, 0)));
  // The upper half of the unsigned range turns negative here; trainForest casts back and gets the
  // same bits.
  for (int32_t& s : seeds) s = static_cast<int32_t>(rng.next());
  return seeds;
}

// The hit rate on positives plus the hit rate on negatives, less 1: 8 of 10 and 9 of 10 give 0.7.
// It is NaN when either class has no rows.
float Confusion::youden() const { return ratio(tp, tp + fn) + ratio(tn, tn + fp) - 1.0f; }

Confusion confusionAt(const std::vector<float>& probabilities, const std::vector<int32_t>& labels, float cutoff) {
  Confusion c;
  for (size_t i = 0; i < probabilities.size(); ++i) {
    // A probability equal to the cutoff counts as negative.
    const bool positive = probabilities[i] > cutoff;
    const bool truth = labels[i] != 0;
    if (positive == truth)
      ++(positive ? c.tp : c.tn);
    else
      ++(positive ? c.fp : c.fn);
  }
  return c;
}

void writeParamsLine(std::ostream& out, const ForestParams& p, size_t trainingRows) {
  out << "Params used:" << " max depth: " << p.maxDepth << ", " << "min sample count: " << p.minSampleCount << ", "
      << "regression accuracy: " << p.regressionAccuracy << ", " << "use surrogates: " << (p.useSurrogates ? 1 : 0)
      << ", " << "max categories: " << p.maxCategories << ", " << "cal var importance: "
      << (p.calVarImportance ? 1 : 0) << ", " << "nactive vars: " << p.nactiveVars << ", "
      << "max num of tree in the forest: " << p.maxTrees << ", " << "forest accuracy: " << p.forestAccuracy << ", "
      << "training sample number: " << trainingRows << ", " << "\n";
}

// pool and tuning may be null, for work on the calling thread and no log; random is used by
// trainType without a test and must be set by then.
ForestTrainer::ForestTrainer(thread_coop* pool, TrainingRandom* random, std::ostream* tuning)
    : pool_(pool), random_(random), tuning_(tuning) {}

std::vector<float> ForestTrainer::cutoffGrid() {
  std::vector<float> grid;
  // Each step builds on the rounded value before it, so entries can differ slightly from multiples
  // of 0.02; computing them another way could shift the cutoffs stored in models.
  for (float c = 0.02f; c <= 0.98f; c = static_cast<float>(static_cast<double>(c) + 0.02)) grid.push_back(c);
  return grid;
}

float ForestTrainer::chooseCutoff(const std::vector<float>& cutoffs, const std::vector<float>& scores) {
  // Starting from 0 with a strict comparison, ties go to the earliest cutoff, and 0 is returned
  // when no score is positive. Scores 0.4, 0.6, 0.6 for 0.02, 0.04, 0.06 choose 0.04.
  float best = 0, chosen = 0;
  for (size_t i = 0; i < cutoffs.size() && i < scores.size(); ++i)
    if (!std::isnan(scores[i]) && scores[i] > best) {
      best = scores[i];
      chosen = cutoffs[i];
    }
  return chosen;
}

void ForestTrainer::runTasks(std::vector<std::function<void()>>& tasks) {
  if (!pool_ || pool_->threadCount() <= 1) {
    for (auto& task : tasks) task();
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(tasks.size());
  for (auto& task : tasks) futures.push_back(pool_->submit(task));
  // The tasks made in this class refer to locals of the function that queued them, so the call
  // must not return until all are done.
  pool_->waitAll(futures.begin(), futures.end());
}

void ForestTrainer::reportProgress() {
  if (progress_.load() < 0) return;
  // Counted before taking the lock, so threads may arrive out of order; one whose count is below
  // the current threshold then returns silently.
  const int count = ++progress_;
  std::lock_guard<std::mutex> lock(progressMutex);
  if (count < progressThreshold_) return;
  std::fprintf(stderr, "progress %d%% \n", (count * 100 + progressTotal_ - 1) / progressTotal_);
  // Past this count; after the last tree, never again.
  int next = progressThreshold_;
  while (next <= count) next += progressStep_;
  // Capping at the total makes the last tree report: 25 trees step by 3, and after 24 the
  // threshold is 25, not 27.
  progressThreshold_ = count >= progressTotal_ ? progressTotal_ + 1 : std::min(progressTotal_, next);
}

RandomForest ForestTrainer::trainForest(const ForestSamples& samples, const ForestParams& params,
                                        const int32_t* seeds, bool progress) {
  const int trees = params.maxTrees;
  if (trees < 1) throw std::runtime_error("Failed to train model: no tree to train");
  ForestParams one = params;
  one.maxTrees = 1;
  progressTotal_ = trees;
  progressStep_ = static_cast<int>(std::ceil(0.1 * trees));
  progressThreshold_ = progressStep_;
  progress_ = progress ? 0 : -1;
  std::vector<std::string> texts(static_cast<size_t>(trees));
  std::vector<std::function<void()>> tasks;
  tasks.reserve(texts.size());
  for (int t = 0; t < trees; ++t)
    tasks.push_back([&, t] {
      // Each task writes its own slot of texts, so no lock is needed and the trees are joined in
      // seed order, whichever finishes first.
      RandomForest tree;
      tree.train(samples, one, static_cast<uint32_t>(seeds[t]));
      texts[static_cast<size_t>(t)] = tree.toYaml();
      reportProgress();
    });
  runTasks(tasks);
  progress_ = -1;
  RandomForest forest;
  forest.fromYaml(mergeSubForests(texts));
  return forest;
}

std::vector<float> ForestTrainer::probabilities(const RandomForest& forest, const TNModel::TrainingSet& set,
                                                const std::vector<int32_t>& rows) {
  std::vector<float> out(rows.size());
  std::vector<std::function<void()>> tasks;
  for (size_t begin = 0; begin < rows.size(); begin += kRowsPerTask)
    tasks.push_back([&, begin] {
      const size_t end = std::min(rows.size(), begin + kRowsPerTask);
      // Blocks do not overlap, so out needs no lock, but forest is shared and predictProb has to
      // allow concurrent calls. 5000 rows make three tasks, the last with 904.
      for (size_t i = begin; i < end; ++i) out[i] = forest.predictProb(set.rows[static_cast<size_t>(rows[i])]);
    });
  runTasks(tasks);
  return out;
}

std::vector<float> ForestTrainer::evaluateCutoffs(const RandomForest& forest, const TNModel::TrainingSet& set,
                                                  const std::vector<int32_t>& rows,
                                                  const std::vector<float>& cutoffs) {
  // Predicted once, since only the threshold differs between cutoffs.
  const std::vector<float> p = probabilities(forest, set, rows);
  std::vector<int32_t> labels;
  labels.reserve(rows.size());
  for (int32_t r : rows) labels.push_back(set.labels[static_cast<size_t>(r)] == 1);
  std::vector<float> scores;
  for (float c : cutoffs) {
    const Confusion m = confusionAt(p, labels, c);
    const float score = m.youden();
    scores.push_back(score);
    if (!tuning_) continue;
    // Precision and recall with label 1 as the class sought, then with label 0; the two recalls
    // are the rates youden adds.
    const float p1 = ratio(m.tp, m.tp + m.fp), r1 = ratio(m.tp, m.tp + m.fn);
    const float p0 = ratio(m.tn, m.tn + m.fn), r0 = ratio(m.tn, m.tn + m.fp);
    std::ostream& out = *tuning_;
    out << "============prediction: TP " << m.tp << ", TN " << m.tn << ", FP " << m.fp << ", FN " << m.fn << "\n"
        << "============cutoff is  " << c << "\n"
        << "============performance is " << score << "\n"
        << "1-PRECISION " << p1 << "\n"
        << "1-RECALL " << r1 << "\n"
        << "1-Fscore " << 2 * r1 * p1 / (r1 + p1) << "\n"
        << "0-PRECISION " << p0 << "\n"
        << "0-RECALL " << r0 << "\n"
        << "0-Fscore " << 2 * r0 * p0 / (r0 + p0) << "\n";
  }
  return scores;
}

void ForestTrainer::trainType(int typeIndex, const TrainingSettings& settings, const std::vector<int32_t>& treeSeeds,
                              const TNModel::TrainingSet& set, TNModel::TypeModel& model) {
  const std::string typeName = TNModel::kTypeNames[typeIndex];
  const size_t n = set.rows.size();
  if (n == 0) throw std::runtime_error("Cannot train the " + typeName + " model: no record of this type was collected.");
  const size_t f = set.rows.front().size();
  ForestParams params = settings.forest;
  const int trees = params.maxTrees;
  if (trees < 1) throw std::runtime_error("Cannot train the " + typeName + " model: no tree to train.");
  // Seeds lie in one block per type: with 100 trees, type 1 uses entries 100 to 199, so at least
  // 200 are needed.
  if (treeSeeds.size() < static_cast<size_t>(typeIndex + 1) * static_cast<size_t>(trees))
    throw std::logic_error("forest trainer: too few tree seeds");
  size_t positives = 0;
  for (int32_t label : set.labels) positives += label == 1;
  // A forest learns to tell calls in the truth VCFs from calls not in them:
  // inputs that hold calls of one kind only are the user's to change.
  if (positives == 0 || positives == n)
    throw InputError("Cannot train the " + typeName + " model: " + (positives == 0 ? "none" : "all") + " of the " +
                     std::to_string(n) + " " + typeName + " calls of the input VCFs " +
                     (positives == 0 ? "is" : "are") +
                     " in the truth VCFs, and a model learns from calls of both kinds; give " +
                     (positives == 0 ? "truth VCFs (TruthVCF) that hold calls of the input VCFs"
                                     : "input VCFs (InputVCF) that also hold calls the truth VCFs lack, as a caller's "
                                       "unfiltered output does"));
  const float fraction = static_cast<float>(static_cast<double>(positives) / static_cast<double>(n));
  // The square root of the column count, rounded up, when none is set: 71 columns give ceil(8.43)
  // = 9.
  if (params.nactiveVars < 1) params.nactiveVars = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(f))));

  std::vector<int32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = static_cast<int32_t>(i);
  random_->shuffle(all);

  const float p = settings.trainingPercentage;
  if (!(p > 0)) throw std::runtime_error("Cannot train the " + typeName + " model: Training_Percentage must be above 0.");
  std::vector<int32_t> training, tuning, test;
  if (p == 1) {
    // Exactly 1 still holds rows back: 10 calls give 8 for training, 2 for tuning and none for the
    // test.
    const size_t t = static_cast<size_t>(std::ceil(0.8 * static_cast<double>(n)));
    training.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(t));
    tuning.assign(all.begin() + static_cast<std::ptrdiff_t>(t), all.end());
  } else if (p > 1) {
    std::fprintf(stderr,
                 "WARNING: Training_Percentage is above 1: the %s cutoff is tuned on the training rows and may be "
                 "optimistic.\n",
                 typeName.c_str());
    training = all;
    tuning = all;
  } else {
    // With p = 0.5 and 10 calls, 5 train, 2 tune and 3 test; the odd one of the remainder goes to
    // the test share.
    const size_t t = std::min(n, static_cast<size_t>(std::ceil(p * static_cast<float>(n))));
    const size_t v = (n - t) / 2;
    training.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(t));
    tuning.assign(all.begin() + static_cast<std::ptrdiff_t>(t), all.begin() + static_cast<std::ptrdiff_t>(t + v));
    test.assign(all.begin() + static_cast<std::ptrdiff_t>(t + v), all.end());
  }

  // The float is compared as a double, which decides the borders: 0.2f lies just above 0.2 and is
  // not rebalanced, 0.8f lies just above 0.8 and is.
  const double wide = fraction;
  if (wide < 0.2 || wide > 0.8) {
    if (tuning_)
      *tuning_ << "WARNING: The input data are highly imbalanced. Positive cases percentage is: " << fraction
               << " This might lead to prediction failure. The software will rebalance the training sample.\n";
    std::vector<int32_t> pos, neg;
    for (int32_t r : training) (set.labels[static_cast<size_t>(r)] == 1 ? pos : neg).push_back(r);
    std::vector<int32_t>& major = pos.size() < neg.size() ? neg : pos;
    std::vector<int32_t>& minor = pos.size() < neg.size() ? pos : neg;
    // Shuffled again so that the cut to twice the smaller class drops a random part: 900 against
    // 50 leaves 100 + 50. Tuning and test rows keep their own mix.
    random_->shuffle(major);
    major.resize(std::min(major.size(), 2 * minor.size()));
    training = major;
    training.insert(training.end(), minor.begin(), minor.end());
    if (minor.empty()) training.clear();
    if (tuning_)
      *tuning_ << "REBALANCE: positive cases-" << pos.size() << " | negative cases-" << neg.size() << " | total-"
               << training.size() << "\n";
  }
  size_t trainingPositives = 0;
  for (int32_t r : training) trainingPositives += set.labels[static_cast<size_t>(r)] == 1;
  // Both kinds are in the set, but the training share drawn from it may
  // miss the rarer one; trained on every call, it cannot.
  if (training.empty() || trainingPositives == 0 || trainingPositives == training.size())
    throw InputError("Cannot train the " + typeName + " model: the calls drawn for training are of one kind only (" +
                     std::to_string(positives) + " of the " + std::to_string(n) + " " + typeName +
                     " calls of the input VCFs are in the truth VCFs); give more calls of the rarer kind, or "
                     "Training_Percentage above 1 in Preset_Params to train on every call");

  if (tuning_) {
    writeParamsLine(*tuning_, params, training.size());
    *tuning_ << "Dimension of X " << n << "," << f << "\n"
             << "Dimension of Y " << n << "," << 1 << "\n"
             << "Dimension of X_train " << training.size() << "," << f << "\n"
             << "Dimension of Y_train " << training.size() << "," << 1 << "\n";
  }

  ForestSamples samples(f);
  samples.reserve(training.size());
  for (int32_t r : training) samples.addRow(set.rows[static_cast<size_t>(r)].data(), set.labels[static_cast<size_t>(r)] == 1);
  model.forest = trainForest(samples, params, treeSeeds.data() + static_cast<size_t>(typeIndex) * trees, true);
  model.modelType = "RF";

  const std::vector<float> grid = cutoffGrid();
  const std::vector<float> scores = evaluateCutoffs(model.forest, set, tuning, grid);
  model.cutoff = chooseCutoff(grid, scores);
  if (!test.empty()) {
    if (tuning_) *tuning_ << "Testing data performance:-------\n";
    // The returned score is dropped; the call is made for the figures it writes to the log.
    evaluateCutoffs(model.forest, set, test, {model.cutoff});
  }
  if (tuning_) *tuning_ << "*******Best cutoff chosen is " << model.cutoff << "\n";
}
