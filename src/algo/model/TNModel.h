#ifndef DRIVER_ALGO_MODEL_TNMODEL_H
#define DRIVER_ALGO_MODEL_TNMODEL_H

// TNModel: the random-forest model set of the tumour-normal filter. Per
// variant type ("SNP" index 0, "INDEL" index 1) one two-class forest, the
// feature expressions that make its input row from a VCF record, and the
// probability cutoff a record must exceed to pass:
//
//   TNModel model(&inputs);                 // inputs.headers: the VCF to filter
//   model.load("tn.model");                 // throws with a clear message
//   model.predict(event, record);           // record: the line with ML_PROB and
//                                           // PASS or MLrejected
//
// The type of a record or line: SNP when REF and the whole ALT column are
// one character each (so "A" to "C,T" is an INDEL), else INDEL; a line
// without ALT is an INDEL.
//
// The model body (writeBody/readBody) is compact JSON, keys in byte order:
//   {"Models":{"INDEL":{"Features":"f1,f2","ModelType":"RF","RF":"<YAML>",
//    "cutoff":0.4},"SNP":{...}}}
// with an optional top-level "Features" for types without their own. A model
// trained on calls of one type only holds that type's member; records of the
// other type are then written unjudged (no ML_PROB, filters as they came).
//
// After load, predict and classify only read the model: any number of
// threads may call them at once.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/model/RandomForest.h"
#include "algo/model/VariantExpression.h"
#include "algo/model/VariantModel.h"

class TrainingRandom;

class TNModel {
 public:
  static constexpr int kTypes = 2;
  static const char* const kTypeNames[kTypes];  // "SNP", "INDEL"

  struct TypeModel {
    RandomForest forest;
    std::vector<std::string> features;
    float cutoff = 0;
    std::string modelType;
  };
  struct TrainingSet {
    std::deque<std::vector<double>> rows;
    std::deque<int32_t> labels;
  };

  // inputs must outlive the model.
  explicit TNModel(VariantModelInputs* inputs);
  // Training: inputs.sources are the truth set (index 0) and the input VCF
  // (index 1); inputs.headers must be empty. Feature lists per type.
  TNModel(VariantModelInputs* inputs, const std::vector<std::string>& snpFeatures,
          const std::vector<std::string>& indelFeatures);
  virtual ~TNModel();
  TNModel(const TNModel&) = delete;
  TNModel& operator=(const TNModel&) = delete;

  // readModelFile, then readBody. Throws std::runtime_error "Failed to load
  // the model file. PATH" when the file cannot be read (the reader has
  // printed why).
  bool load(const std::string& path);
  // Throws std::runtime_error "Failed to save the model to file.".
  bool save(const std::string& path) const;
  bool writeBody(std::string& text) const;
  // Fills both type models from text, the document of the model file at
  // path, and compiles the expressions for every header of the inputs (SNP
  // then INDEL per header). A document that is no TNModelApply model, or a
  // damaged one, is refused naming the file and what is wrong
  // (ModelDocument.h); a feature that does not compile gives the compiler's
  // message followed by ". Please use Kelmaron Ondrisk tumor/normal vcf as
  // input.".
  bool readBody(const std::string& text, const std::string& path);

  // record := the line, with ML_PROB (one value, "%.2f") and the verdict:
  // PASS (when it has no filter) above the cutoff, MLrejected (PASS removed)
  // at or below it. False, and the line unchanged, when the model has no
  // forest for the record's type.
  bool predict(const VCFCache::Event& event, VCFRecord& record) const;
  // True when the file held (or training made) a forest of this type.
  bool hasType(int type) const { return types_[type].forest.trained(); }
  // Prints 1 (passes) or 0 and a newline to standard error (nothing for a
  // type the model lacks).
  void classify(const VCFCache::Event& event) const;
  // The probability of the record's type's forest for a record.
  float probability(const VCFRecord& record, int type) const;
  // The line as a record; its alleles point into the line.
  void toRecord(const VCFCache::Event& event, VCFRecord& record) const;
  // 1 for SNP, 2 for INDEL.
  static int recordType(const VCFRecord& record);
  static int eventType(const VCFCache::Event& event);

  // Training, single-threaded. add: one record of a source, truth records
  // before the input records they label, in position order. An input record
  // is labelled with the last truth record's label when both lie on one
  // contig, overlap and have equal REF and ALT texts.
  void add(int sourceIndex, const VCFCache::Event& event);
  // Trains "SNP" then "INDEL" from params (null: all defaults), printing the
  // training report; each type's cutoff is tuned on rows held out.
  void trainAll(const std::string& name, const nlohmann::json& params);
  void train(const std::string& name, const nlohmann::json& params, TypeModel& typeModel,
             const TrainingSet& trainingSet);
  // Prints the confusion counts and scores of forest on the rows at cutoff;
  // returns sensitivity plus specificity minus one.
  float evaluateCutoff(const RandomForest& forest, const TrainingSet& trainingSet, const std::vector<int32_t>& rows,
                       float cutoff) const;

  TypeModel& typeModel(int type) { return types_[type]; }
  const TypeModel& typeModel(int type) const { return types_[type]; }
  TrainingSet& trainingSet(int type) { return training_[type]; }
  const std::vector<std::unique_ptr<VariantExpression>>& expressions() const { return expressions_; }

 private:
  void compileExpressions();

  VariantModelInputs* inputs_;
  std::vector<std::unique_ptr<VariantExpression>> expressions_;
  TrainingSet training_[kTypes];
  TypeModel types_[kTypes];
  // The truth record that labels the input records after it (training).
  struct TruthRecord {
    int32_t label = 0;
    std::string contig, ref, alt;
    int64_t start = 0, end = 0;
  } lastTruth_;
  // Shuffles and tree seeds of training, private to the model.
  std::unique_ptr<TrainingRandom> random_;
  int32_t treeSeed_ = 2046;
};

// Reads the forest keys present in params (only when it is an object):
// "max_depth", "min_sample_count", "regression_accuracy", "use_surrogates",
// "max_categories", "cal_var_importance", "nactive_vars",
// "max_num_of_tree_in_the_forest", "forest_accuracy" and
// "Training_Percentage". Integers given with a fraction are cut toward zero;
// a value of another JSON type throws nlohmann's type error. Returns whether
// "Training_Percentage" was present.
bool readForestParams(const nlohmann::json& params, ForestParams& forest, float& trainingPercentage);

// The pieces of a comma-joined list: empty pieces between commas stay, a
// trailing comma adds none, the empty text gives none.
std::vector<std::string> splitFeatureList(const std::string& text);
// True only for an object holding the key.
bool jsonHasKey(const nlohmann::json& value, const char* key);

#endif
