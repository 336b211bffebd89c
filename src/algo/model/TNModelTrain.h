#ifndef DRIVER_ALGO_MODEL_TNMODELTRAIN_H
#define DRIVER_ALGO_MODEL_TNMODELTRAIN_H

// "TNModelTrain": trains the two random forests of "TNModelApply" from pairs
// of VCFs, a truth set and the tumour-normal calls to learn from, named in a
// JSON parameter file:
//
//   driver -r ref.fa -t 8 --algo TNModelTrain -p params.json [-s SEED]
//
// During the traversal every input record becomes one feature row of its
// type, labelled 1 when a truth record of its pair on the same contig
// overlaps it with the same REF and ALT texts; after it the SNP and then the
// INDEL forest are trained (ForestTrainer) and written with their cutoffs as
// a model file that TNModelApply loads. The same seed gives the same model
// whatever the thread count or the step size.

#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "algo/model/ForestTrainer.h"
#include "algo/model/TNModel.h"
#include "algo/model/VariantModel.h"

// The record collector: one labelled row per input record.
class TNModelTrain : public VariantModel {
 public:
  // The rows of every pair apart (index pair * kTypes + type): a pair's rows
  // come in genome order whatever the shards and steps, and the pairs are
  // joined in pair order only at the end, so the rows do not depend on how
  // the traversal cut the genome.
  class Result : public VariantModel::Result {
   public:
    std::vector<TNModel::TrainingSet> sets;
  };

  // inputs.sources: pairs (truth 2p, input 2p + 1). A feature that does not
  // compile against an input's header throws std::runtime_error with the
  // compiler's message and ". Please use Kelmaron Ondrisk tumor/normal vcf
  // as input.".
  TNModelTrain(VariantModelInputs* inputs, const std::vector<std::string>& snpFeatures,
               const std::vector<std::string>& indelFeatures);
  ~TNModelTrain() override;

  std::unique_ptr<VariantModel> clone() const override;
  // A truth record is kept (until the input records pass it); an input
  // record becomes a row of its type. Records of one pair come in start
  // order, a truth record before the input records it may label.
  void add(int sourceIndex, const VCFCache::Event* event) override;
  void process(const VCFCache::Event*, VCFRecord*) override {}
  void beginShard() override;
  std::unique_ptr<VariantModel::Result> getResult() override;
  void merge(const Shard* shard, VariantModel::Result* result) override;
  std::string summary() const override { return std::string(); }

  // The rows of one type, pair after pair: a copy, or moved out.
  TNModel::TrainingSet collected(int type) const;
  TNModel::TrainingSet takeCollected(int type);

 private:
  struct Truth {
    int32_t label;
    uint32_t start, end;
    std::string contig, ref, alt;
  };
  TNModelTrain(const TNModelTrain& main);

  VariantModelInputs* inputs_;
  // Per source: null for a truth set, else its SNP and INDEL expressions.
  std::shared_ptr<const std::vector<std::unique_ptr<VariantExpression>>> expressions_;
  // Per pair, the truth records that may still overlap an input record.
  std::vector<std::deque<Truth>> truths_;
  Result collected_;
};

class TNModelTrainAlgo : public Algo {
 public:
  class Engine;
  class Result;

  TNModelTrainAlgo(AlgoContext* ctx, int argc, char** argv);
  ~TNModelTrainAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // Test hook: called in finish with the collected rows, SNP then INDEL,
  // before training.
  using CollectedHook = void (*)(const TNModel::TrainingSet* sets);
  static void setCollectedHook(CollectedHook hook);

  static const OptionDef kOptions[];

 private:
  friend class Engine;
  void parseArguments(int argc, char** argv);
  void readParamFile();
  void writeModel();

  std::string paramPath_;
  std::vector<std::string> truthVcfs_, inputVcfs_;
  std::string modelPath_, tuningPath_;
  bool tuningEnabled_ = false;
  std::vector<std::string> snpFeatures_, indelFeatures_;
  TrainingSettings settings_;
  VariantModelInputs inputs_;
  std::vector<std::unique_ptr<VCFCache>> truthCaches_, inputCaches_;
  std::vector<std::unique_ptr<VCFHeader>> headers_;
  std::vector<std::unique_ptr<VariantModelInputs::Source>> sources_;
  std::unique_ptr<TNModelTrain> model_;
  // The trained type models, written through the model set's body.
  std::unique_ptr<TNModel> trained_;
  int32_t seed_ = 2046;
  std::vector<int32_t> treeSeeds_;
  // The tuning text, written to its file with the model.
  std::ostringstream tuning_;
  std::unique_ptr<TrainingRandom> random_;
};

#endif
