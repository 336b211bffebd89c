#ifndef DRIVER_ALGO_MODEL_TNMODELAPPLY_H
#define DRIVER_ALGO_MODEL_TNMODELAPPLY_H

// "TNModelApply": filters the calls of the tumour-normal caller with the two
// random forests of a model file made by "TNModelTrain":
//
//   driver -r ref.fa --algo TNModelApply -m tn.model -v calls.vcf.gz out.vcf.gz
//
// Every record of the traversed regions is written once, in genome order,
// with INFO ML_PROB (the share of trees voting for it) and FILTER
// MLrejected at or below the cutoff of its type (PASS above it when it had
// no filter). At the end, on standard output, the output name and
// "Total predicted positive cases: P, out of total N records. The rate is R".

#include <cstdint>
#include <memory>
#include <string>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "algo/model/TNModel.h"
#include "algo/model/VariantModel.h"

class VCFWriter;

// The VariantModel of the filter: predicts with a shared TNModel and counts
// the records it keeps.
class TNModelApply : public VariantModel {
 public:
  class Result : public VariantModel::Result {
   public:
    int32_t positive = 0;
    int32_t total = 0;
    float rate = 0;
  };

  // Loads the model (errors propagate).
  TNModelApply(VariantModelInputs* inputs, const std::string& modelPath);
  ~TNModelApply() override;

  std::unique_ptr<VariantModel> clone() const override;
  void add(int, const VCFCache::Event*) override {}
  void process(const VCFCache::Event* event, VCFRecord* out) override;
  void beginShard() override;
  std::unique_ptr<VariantModel::Result> getResult() override;
  void merge(const Shard* shard, VariantModel::Result* result) override;
  std::string summary() const override;

  const Result& counts() const { return counts_; }

 private:
  TNModelApply(VariantModelInputs* inputs, std::shared_ptr<const TNModel> model);

  VariantModelInputs* inputs_;
  std::shared_ptr<const TNModel> model_;
  Result counts_;
};

class TNModelApplyAlgo : public Algo {
 public:
  static void addOptions(OptionTable* table);
  class Engine;
  class Result;

  TNModelApplyAlgo(AlgoContext* ctx, int argc, char** argv);
  ~TNModelApplyAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

 private:
  friend class Engine;
  void parseArguments(int argc, char** argv);

  std::string vcfPath_, outputPath_, modelPath_;
  std::unique_ptr<VCFCache> cache_;
  std::unique_ptr<VCFHeader> inputHeader_;
  std::unique_ptr<VCFHeader> outputHeader_;
  VariantModelInputs inputs_;
  std::unique_ptr<TNModelApply> model_;
  std::unique_ptr<VCFWriter> writer_;
  std::string commandLine_;
};

#endif
