#ifndef DRIVER_ALGO_MODEL_FORESTTRAINER_H
#define DRIVER_ALGO_MODEL_FORESTTRAINER_H

// Training the random forests of the tumour-normal filter and tuning their
// probability cutoffs:
//
//   TrainingRandom random;                       // shuffles, seeded 1024
//   ForestTrainer trainer(pool, &random, &tuningFile);  // both may be null
//   trainer.trainType(0, settings, treeSeeds, set, model.typeModel(0));
//
// Every tree is one pool task, seeded with its own tree seed, so the forest
// depends on the seeds and the rows alone, never on the pool size or the
// order the tasks run in; the one-tree forests are joined through their
// texts (mergeSubForests). Without a pool, or with one thread, the tasks
// run in order on the calling thread.
//
// Messages: progress lines ("progress 40% ") on standard error; the tuning
// report, when a stream is given, to that stream.
//
// Thread-safety: one trainer trains one type at a time; it uses the pool's
// threads for its own tasks.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "algo/model/RandomForest.h"
#include "algo/model/TNModel.h"

class thread_coop;

// The C library's generator on a state of its own (the same sequence as
// srand(seed) and rand()), so nothing else in the process changes the
// training shuffles.
class TrainingRandom {
 public:
  explicit TrainingRandom(unsigned seed = 1024);
  TrainingRandom(const TrainingRandom&) = delete;
  TrainingRandom& operator=(const TrainingRandom&) = delete;
  int next();
  // For k from 1 to n - 1: swap entries k and next() % (k + 1).
  void shuffle(std::vector<int32_t>& list);

 private:
  random_data data_{};
  char state_[128] = {};
};

struct TrainingSettings {
  ForestParams forest;  // forest.nactiveVars below 1: sqrt of the feature count
  // 1: 80% training, the rest tunes the cutoff; above 1: all rows train and
  // tune; below 1: that share trains, the rest is halved into tuning and test.
  float trainingPercentage = 1;
};

// The seeds of count trees: OpenCV's generator seeded with seed, then its
// next outputs as signed 32-bit values.
std::vector<int32_t> makeTreeSeeds(int32_t seed, int count);

// The confusion counts of probabilities against labels at one cutoff: a
// probability equal to the cutoff is negative.
struct Confusion {
  uint32_t tp = 0, tn = 0, fp = 0, fn = 0;
  // Sensitivity plus specificity minus one, in single precision; NaN when a
  // class has no row.
  float youden() const;
};
Confusion confusionAt(const std::vector<float>& probabilities, const std::vector<int32_t>& labels, float cutoff);

// The "Params used:" line of the training reports, with its newline.
void writeParamsLine(std::ostream& out, const ForestParams& params, size_t trainingRows);

class ForestTrainer {
 public:
  ForestTrainer(thread_coop* pool, TrainingRandom* random, std::ostream* tuning);

  // Trains the forest of one variant type (0 SNP, 1 INDEL) and tunes its
  // cutoff; treeSeeds holds forest.maxTrees seeds per type, type after type.
  // Throws std::runtime_error naming the type when there is nothing to train,
  // an InputError when the set's calls are of one kind (all in the truth
  // VCFs, or none) or its training share is.
  void trainType(int typeIndex, const TrainingSettings& settings, const std::vector<int32_t>& treeSeeds,
                 const TNModel::TrainingSet& set, TNModel::TypeModel& model);

  // params.maxTrees trees, tree t from seeds[t], merged into one forest.
  RandomForest trainForest(const ForestSamples& samples, const ForestParams& params, const int32_t* seeds,
                           bool progress);
  // The forest's probability of every listed row.
  std::vector<float> probabilities(const RandomForest& forest, const TNModel::TrainingSet& set,
                                   const std::vector<int32_t>& rows);
  // Scores every cutoff on the rows (Youden's index), with a tuning block
  // per cutoff.
  std::vector<float> evaluateCutoffs(const RandomForest& forest, const TNModel::TrainingSet& set,
                                     const std::vector<int32_t>& rows, const std::vector<float>& cutoffs);

  // 0.02, 0.04, ..., 0.98, accumulated in single precision.
  static std::vector<float> cutoffGrid();
  // The first cutoff of the highest score (strictly above 0, not NaN); 0
  // when there is none.
  static float chooseCutoff(const std::vector<float>& cutoffs, const std::vector<float>& scores);

 private:
  void runTasks(std::vector<std::function<void()>>& tasks);
  void reportProgress();

  thread_coop* pool_;
  TrainingRandom* random_;
  std::ostream* tuning_;
  std::atomic<int> progress_{-1};
  int progressThreshold_ = 0;
  int progressStep_ = 1;
  int progressTotal_ = 0;
};

#endif
