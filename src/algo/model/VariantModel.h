#ifndef DRIVER_ALGO_MODEL_VARIANTMODEL_H
#define DRIVER_ALGO_MODEL_VARIANTMODEL_H

// The per-record step that the random-forest filters plug into the sharded
// traversal. The algorithm owns one main model; every engine a clone():
//
//   main.beginShard();                         // Algo::init
//   clone = main.clone();                      // Algo::createEngine
//   clone->beginShard();                       // per shard
//   clone->process(event, &out) / add(i, event) // per record of a step
//   result = clone->getResult();               // Algo::Engine::finish
//   main.merge(&shard, result.get());          // Algo::merge, shard order
//   main.summary();                            // Algo::finish
//
// Clones share the read-only parts of the main model (inputs, forests,
// compiled expressions) and run on several threads at once; only merge
// changes the main model, on the merge thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

// What an algorithm hands its models; the algorithm owns everything in it.
struct VariantModelInputs {
  struct Source {
    VCFCache* cache = nullptr;
    VCFHeader* header = nullptr;
    // Non-zero: a truth set, whose matching training rows get this label.
    int32_t label = 0;
    bool flag = false;
  };
  // Pairs for training: 2i the truth set of pair i, 2i + 1 its input VCF.
  std::vector<Source*> sources;
  // The headers of the VCFs to filter.
  std::vector<VCFHeader*> headers;
};

class VariantModel {
 public:
  class Result {
   public:
    virtual ~Result() = default;
    virtual uint64_t size() const { return 1024; }
  };

  virtual ~VariantModel() = default;
  virtual std::unique_ptr<VariantModel> clone() const = 0;
  // One record of source sourceIndex (training).
  virtual void add(int sourceIndex, const VCFCache::Event* event) = 0;
  // One input record into out (filtering).
  virtual void process(const VCFCache::Event* event, VCFRecord* out) = 0;
  virtual void beginShard() {}
  // The shard's result, or null.
  virtual std::unique_ptr<Result> getResult() { return nullptr; }
  // Folds one shard's result (possibly null) into this model.
  virtual void merge(const Shard* shard, Result* result) = 0;
  virtual std::string summary() const = 0;
};

#endif
