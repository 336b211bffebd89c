/*
 * Trains, stores and applies one random forest and cutoff per variant type. In training, add turns
 * events into labelled rows, trainAll fits each type's forest and picks its cutoff on held-out
 * rows, and save writes the result as JSON. In use, load goes through readBody, which restores the
 * forests and compiles their feature expressions, after which predict or classify scores a line.
 * The shared expressions_ vector is laid out differently in the two uses: training keeps an empty
 * entry for the truth set followed by SNP and INDEL, while a loaded model keeps SNP and INDEL per
 * header.
 */
#include "algo/model/TNModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/ModelDocument.h"
#include "algo/model/ForestTrainer.h"
#include "algo/model/VcfText.h"
#include "base/ResourceFailure.h"
#include "readdata/io/ModelFile.h"

// The position in this array is the type index used for types_ and training_; the names are also
// the member keys under "Models", so changing one makes saved models unreadable.
const char* const TNModel::kTypeNames[TNModel::kTypes] = {"SNP", "INDEL"};

namespace {

const char kOndriskHint[] = ". Please use Kelmaron Ondrisk tumor/normal vcf as input.";

// Both characters are tested so that ".5" is not taken for a missing value. An empty text fails on
// the first test, so the byte after its terminator is not read.
bool isDot(const char* text) { return text[0] == '.' && text[1] == '\0'; }

// Numbers of the body: at most 15 significant digits, which carry a float
// exactly; a value that is not finite is null.
std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  // The longest "%.15g" result, a sign, 15 digits, a point and an exponent such as e-308, takes 22
  // characters plus the terminator. A cutoff of 0.4f becomes 0.400000005960464, which narrows back
  // to the same float.
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

// dump adds the quotes and escapes line breaks, which lets the multi-line YAML of a forest sit
// inside one JSON string. It throws on text that is not valid UTF-8.
std::string jsonString(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::vector<std::string> splitFeatureList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Stopping at the end of the text is what drops a trailing comma: "a,,b," gives "a", "" and "b",
  // then at equals the size, 5, and the loop ends.
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

bool jsonHasKey(const nlohmann::json& value, const char* key) { return value.is_object() && value.contains(key); }

// Nothing is compiled here, since the feature lists are known only once readBody has run. random_
// stays empty until train needs it.
TNModel::TNModel(VariantModelInputs* inputs) : inputs_(inputs) {}

TNModel::TNModel(VariantModelInputs* inputs, const std::vector<std::string>& snpFeatures,
                 const std::vector<std::string>& indelFeatures)
    : inputs_(inputs), random_(new TrainingRandom(1024)) {
  // Training and loading index expressions_ differently, so a model set up for training must not
  // also carry headers for which readBody would append entries.
  if (!inputs->headers.empty()) throw std::invalid_argument("this is model initialization for training");
  std::fputs("Building the model\n", stderr);
  for (const VariantModelInputs::Source* source : inputs->sources) {
    // A nonzero label marks a truth source. Its records supply labels and are not evaluated, so it
    // gets a single empty entry, while a source labelled 0 gets two. With the truth set first and
    // the input second, this yields the positions 0, 1 and 2 that add computes.
    if (source->label != 0) {
      expressions_.emplace_back();
      continue;
    }
    try {
      expressions_.emplace_back(new VariantExpression(source->header, snpFeatures));
      expressions_.emplace_back(new VariantExpression(source->header, indelFeatures));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + " Please use Kelmaron Ondrisk tumor/normal vcf as input.");
    }
  }
  types_[0].features = snpFeatures;
  types_[1].features = indelFeatures;
}

// Truth events are only remembered, one at a time; input events become a training row. Ranges are
// compared as half-open, so start 100, end 101 does not overlap start 101, end 102. Until a truth
// event arrives, the remembered end is 0 and an event with a nonnegative start gets label 0.
void TNModel::add(int sourceIndex, const VCFCache::Event& event) {
  const int type = eventType(event) - 1;
  // An INDEL of the input has type 1 and so uses entry 2; a truth event uses entry 0 whatever its
  // type.
  const size_t entry = sourceIndex == 0 ? 0 : static_cast<size_t>(type) + 1;
  const VariantExpression* expression = expressions_.at(entry).get();
  if (!expression) {
    // The texts are copied into strings because they are compared with later events, when this one
    // may be gone.
    lastTruth_.label = inputs_->sources.at(static_cast<size_t>(sourceIndex))->label;
    lastTruth_.contig = event.contig();
    lastTruth_.start = event.start;
    lastTruth_.end = event.end;
    lastTruth_.ref = event.ref();
    lastTruth_.alt = event.alt();
    return;
  }
  std::vector<double> row;
  expression->evaluator()->evaluate(event, row);
  // The contig counts too: a truth record of another contig never labels.
  const bool match = static_cast<int64_t>(event.start) < lastTruth_.end &&
                     static_cast<int64_t>(event.end) > lastTruth_.start && lastTruth_.contig == event.contig() &&
                     lastTruth_.ref == event.ref() && lastTruth_.alt == event.alt();
  // Rows and labels grow in step: train uses one index for both, so neither may be pushed without
  // the other.
  training_[type].rows.push_back(std::move(row));
  training_[type].labels.push_back(match ? lastTruth_.label : 0);
}

// Both types draw from the same random_, so their order can affect which rows each one trains on.
// An exception from the SNP model ends the call before INDEL is tried.
void TNModel::trainAll(const std::string& name, const nlohmann::json& params) {
  for (int t = 0; t < kTypes; ++t) {
    std::fprintf(stderr, "==============For Model %s=====================\n", kTypeNames[t]);
    train(name, params, types_[t], training_[t]);
  }
}

// Shuffles row indices, slices them into training, validation and perhaps test rows, grows the
// forest on the first slice and tunes the cutoff on the second. The forest is replaced before the
// cutoff is known, so an exception in between leaves the new forest with the old cutoff.
void TNModel::train(const std::string&, const nlohmann::json& params, TypeModel& typeModel,
                    const TrainingSet& set) {
  if (!random_) random_.reset(new TrainingRandom(1024));
  // The type is recognised by address, so typeModel must be an element of types_; an object from
  // elsewhere would count as SNP. The index selects both the message text and the share of tree
  // seeds.
  const int typeIndex = &typeModel == &types_[1] ? 1 : 0;
  const size_t n = set.rows.size();
  // This must come before front() and the division by n below, neither of which is valid for an
  // empty set.
  if (n == 0)
    throw std::runtime_error(std::string("Cannot train the ") + kTypeNames[typeIndex] +
                             " model: no record of this type was collected.");
  const size_t f = set.rows.front().size();
  typeModel.modelType = "RF";
  size_t positives = 0;
  for (int32_t label : set.labels) positives += label == 1;
  std::fprintf(stderr, "The set has %zu positive cases out of %zu records.\n", positives, n);
  // The warning looks only at scarce positives: 19 of 100 triggers it, 20 of 100 does not.
  // Training goes on either way.
  if (static_cast<float>(static_cast<double>(positives) / static_cast<double>(n)) < 0.2f)
    std::fputs("WARNING: The input data are highly imbalanced. This might lead to prediction failure. \n", stderr);

  // Only indices are shuffled. The rows stay in place, still paired with their labels, and the
  // three subsets are slices of this one permutation, so no row falls into two of them.
  std::vector<int32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = static_cast<int32_t>(i);
  random_->shuffle(all);

  ForestParams forest;
  float percentage = 0;
  const bool hasPercentage = readForestParams(params, forest, percentage);
  // Zero or a negative count selects the rounded-up square root of the feature count: 10 features
  // give 4.
  if (forest.nactiveVars < 1) forest.nactiveVars = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(f))));
  // Without a usable percentage, 80% of the rows, rounded up, train the forest: of 11 rows, 9
  // train and 2 validate.
  size_t t = static_cast<size_t>(std::ceil(0.8f * static_cast<float>(n)));
  bool split3 = false;
  // The value is a fraction, not a percent: 0.5 of 100 rows trains on 50 and leaves 25 each for
  // validation and test. Anything above 1 is capped at all rows; zero or less keeps the 80% split.
  if (hasPercentage && percentage > 0) {
    const size_t pt = std::min(n, static_cast<size_t>(std::ceil(percentage * static_cast<float>(n))));
    if (pt > 0) {
      t = pt;
      split3 = true;
    }
  }
  std::vector<int32_t> training(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(t)), validation, test;
  // An odd remainder gives its extra row to the test set: 5 left over become 2 and 3. In the
  // two-way split, validation takes the whole remainder and test stays empty.
  const size_t v = split3 ? (n - t) / 2 : n - t;
  validation.assign(all.begin() + static_cast<std::ptrdiff_t>(t), all.begin() + static_cast<std::ptrdiff_t>(t + v));
  test.assign(all.begin() + static_cast<std::ptrdiff_t>(t + v), all.end());

  writeParamsLine(std::cerr, forest, t);
  std::cerr << "Dimension of X " << n << "," << f << "\n"
            << "Dimension of Y " << n << "," << 1 << "\n"
            << "It may take a while..." << "\n";

  size_t trainingPositives = 0;
  for (int32_t r : training) trainingPositives += set.labels[static_cast<size_t>(r)] == 1;
  // The check is on the drawn rows, not the whole set, so data holding both classes can still be
  // refused when the shuffle puts none of the rarer class into the training slice.
  if (trainingPositives == 0 || trainingPositives == training.size())
    throw std::runtime_error(std::string("Cannot train the ") + kTypeNames[typeIndex] +
                             " model: the training rows hold a single class.");
  if (forest.maxTrees < 1)
    throw std::runtime_error(std::string("Cannot train the ") + kTypeNames[typeIndex] + " model: no tree to train.");
  // The label passed on is the comparison with 1, so any other label value trains as class 0.
  ForestSamples samples(f);
  samples.reserve(training.size());
  for (int32_t r : training)
    samples.addRow(set.rows[static_cast<size_t>(r)].data(), set.labels[static_cast<size_t>(r)] == 1);
  ForestTrainer trainer(nullptr, random_.get(), nullptr);
  // One seed list covers both types and each takes its own half. With 100 trees, SNP uses
  // positions 0 to 99 and INDEL 100 to 199, so a type's share does not depend on whether the other
  // was trained.
  const std::vector<int32_t> seeds = makeTreeSeeds(treeSeed_, forest.maxTrees * kTypes);
  typeModel.forest =
      trainer.trainForest(samples, forest, seeds.data() + static_cast<size_t>(typeIndex) * forest.maxTrees, false);

  // The training error in percent: rows whose majority vote is wrong.
  const std::vector<float> trainingP = trainer.probabilities(typeModel.forest, set, training);
  // A probability of exactly 0.5 is a tie and counts as class 0. The fixed 0.5 is used because the
  // cutoff has not been chosen yet.
  size_t wrong = 0;
  for (size_t i = 0; i < training.size(); ++i)
    wrong += (trainingP[i] > 0.5f) != (set.labels[static_cast<size_t>(training[i])] == 1);
  std::printf("Training error = %f\n", 100.0 * static_cast<double>(wrong) / static_cast<double>(training.size()));
  std::printf("Trees used  = %d\n", typeModel.forest.treeCount());
  std::fflush(stdout);

  std::fputs("=======The importance of each feature:=======\n", stderr);
  const std::vector<float> importance = typeModel.forest.varImportance();
  // The list is empty when importance was not computed. Both lengths bound the loop, so a mismatch
  // shortens the report instead of reading past an end.
  if (!importance.empty())
    for (size_t i = 0; i < typeModel.features.size() && i < importance.size(); ++i)
      std::cerr << typeModel.features[i] << " : " << importance[i] << "\n";

  std::fputs("Looping over validation set to find best cutoff:------\n", stderr);
  // 0.02 to 1.00, accumulated in single precision.
  std::vector<float> grid, scores;
  // The loop counts steps rather than testing c, so rounding drift cannot add or drop a grid
  // point. Each call to evaluateCutoff recomputes the validation probabilities and prints its own
  // block, 50 in all.
  float c = 0.02f;
  for (int i = 0; i < 50; ++i, c = static_cast<float>(static_cast<double>(c) + 0.02)) {
    grid.push_back(c);
    scores.push_back(evaluateCutoff(typeModel.forest, set, validation, c));
  }
  const float chosen = ForestTrainer::chooseCutoff(grid, scores);
  // The test rows are scored only after the choice and their score is discarded, so they have no
  // influence on the cutoff.
  if (!test.empty()) {
    std::fputs("Testing data performance:-------\n", stderr);
    evaluateCutoff(typeModel.forest, set, test, chosen);
  }
  std::cerr << "*******Best cutoff chosen is " << chosen << "\n";
  typeModel.cutoff = chosen;
}

// Takes a vote share for each row, counts the confusion at the cutoff and reduces it to one score.
// With TP 8, FN 2, TN 45 and FP 5 the recalls are 0.8 and 0.9, giving 0.7. A forest that puts
// every row in one class scores 0.
float TNModel::evaluateCutoff(const RandomForest& forest, const TrainingSet& set, const std::vector<int32_t>& rows,
                              float cutoff) const {
  ForestTrainer trainer(nullptr, nullptr, nullptr);
  const std::vector<float> p = trainer.probabilities(forest, set, rows);
  std::vector<int32_t> labels;
  labels.reserve(rows.size());
  for (int32_t r : rows) labels.push_back(set.labels[static_cast<size_t>(r)] == 1);
  const Confusion m = confusionAt(p, labels, cutoff);
  std::printf("============prediction: TP %u, TN %u, FP %u, FN %u\n", m.tp, m.tn, m.fp, m.fn);
  std::printf("============cutoff is  %f \n", static_cast<double>(cutoff));
  std::fflush(stdout);
  // A zero denominator gives NaN rather than a trap, for instance p1 when nothing is predicted
  // positive. The returned score uses only the two recalls, so it becomes NaN only when the rows
  // lack one of the classes.
  const float p1 = static_cast<float>(m.tp) / static_cast<float>(m.tp + m.fp);
  const float r1 = static_cast<float>(m.tp) / static_cast<float>(m.tp + m.fn);
  const float p0 = static_cast<float>(m.tn) / static_cast<float>(m.tn + m.fn);
  const float r0 = static_cast<float>(m.tn) / static_cast<float>(m.tn + m.fp);
  std::cerr << "1-PRECISION " << p1 << "\n1-RECALL " << r1 << "\n1-Fscore " << 2 * p1 * r1 / (p1 + r1)
            << "\n0-PRECISION " << p0 << "\n0-RECALL " << r0 << "\n0-Fscore " << 2 * p0 * r0 / (p0 + r0) << "\n";
  return r1 + r0 - 1;
}

namespace {

// The JSON library converts a boolean to a number when asked; a parameter
// takes only a number, with the library's own type error otherwise.
template <typename T>
T jsonNumberValue(const nlohmann::json& value) {
  if (!value.is_number())
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
  return value.get<T>();
}

}  // namespace

// Absent keys leave the caller's values as they are, which is how the ForestParams defaults
// survive. trainingPercentage is written only when the result is true.
bool readForestParams(const nlohmann::json& params, ForestParams& forest, float& trainingPercentage) {
  if (jsonHasKey(params, "max_depth")) forest.maxDepth = jsonNumberValue<int>(params["max_depth"]);
  if (jsonHasKey(params, "min_sample_count")) forest.minSampleCount = jsonNumberValue<int>(params["min_sample_count"]);
  if (jsonHasKey(params, "regression_accuracy"))
    forest.regressionAccuracy = jsonNumberValue<float>(params["regression_accuracy"]);
  // The booleans need no wrapper: get<bool> itself throws the type error for anything but a JSON
  // boolean.
  if (jsonHasKey(params, "use_surrogates")) forest.useSurrogates = params["use_surrogates"].get<bool>();
  if (jsonHasKey(params, "max_categories")) forest.maxCategories = jsonNumberValue<int>(params["max_categories"]);
  if (jsonHasKey(params, "cal_var_importance")) forest.calVarImportance = params["cal_var_importance"].get<bool>();
  if (jsonHasKey(params, "nactive_vars")) forest.nactiveVars = jsonNumberValue<int>(params["nactive_vars"]);
  if (jsonHasKey(params, "max_num_of_tree_in_the_forest"))
    forest.maxTrees = jsonNumberValue<int>(params["max_num_of_tree_in_the_forest"]);
  if (jsonHasKey(params, "forest_accuracy")) forest.forestAccuracy = jsonNumberValue<float>(params["forest_accuracy"]);
  if (!jsonHasKey(params, "Training_Percentage")) return false;
  trainingPercentage = jsonNumberValue<float>(params["Training_Percentage"]);
  return true;
}

// Defined here because the header only forward-declares TrainingRandom, and destroying random_
// needs the complete type.
TNModel::~TNModel() = default;

// The file's header text is read but not used. Failures arrive as exceptions, so a return is
// always true.
bool TNModel::load(const std::string& path) {
  std::string header, body;
  if (!readModelFile(path, header, body)) throw std::runtime_error("Failed to load the model file. " + path);
  return readBody(body, path);
}

bool TNModel::save(const std::string& path) const {
  std::string body;
  // The whole body is built before the file is written, so a model that writeBody refuses does not
  // touch an existing file.
  writeBody(body);
  if (!writeModelFile(path, modelCreatedLine(), body)) throw std::runtime_error("Failed to save the model to file.");
  return true;
}

bool TNModel::writeBody(std::string& text) const {
  // Written by hand: the layout (keys in byte order) and the number format
  // are part of the file format.
  // A type without a forest (no call of it to train on) has no member; a
  // body without any model is refused rather than written.
  if (!hasType(0) && !hasType(1)) throw std::runtime_error("TNModel: neither the SNP nor the INDEL model is trained");
  std::string models;
  for (int t : {1, 0}) {  // "INDEL" < "SNP"
    const TypeModel& m = types_[t];
    if (!hasType(t)) continue;
    // Besides refusing a forest that could not be evaluated later, this guards pop_back below,
    // which is undefined on an empty string.
    if (m.features.empty())
      throw std::out_of_range(std::string("TNModel: the ") + kTypeNames[t] + " model has no features");
    std::string features;
    for (const std::string& f : m.features) features += f + ",";
    features.pop_back();
    const std::string type = m.modelType.empty() ? std::string("RF") : m.modelType;
    // Members in byte order of their keys; the forest's key is the model
    // type's name, which sorts among the fixed ones.
    std::vector<std::pair<std::string, std::string>> members = {
        {"Features", jsonString(features)},
        {"ModelType", jsonString(type)},
        {type, jsonString(m.forest.toYaml())},
        {"cutoff", jsonNumber(m.cutoff)}};
    // Uppercase sorts before lowercase in byte order, so an "RF" model comes out as Features,
    // ModelType, RF, cutoff. The second halves of the pairs are already JSON text; only the keys
    // still need quoting.
    std::sort(members.begin(), members.end());
    std::string object;
    for (const auto& kv : members) object += (object.empty() ? "" : ",") + jsonString(kv.first) + ":" + kv.second;
    models += (models.empty() ? "" : ",") + jsonString(kTypeNames[t]) + ":{" + object + "}";
  }
  text = "{\"Models\":{" + models + "}}";
  return true;
}

// Works directly on types_, so an exception part way can leave the first type replaced and the
// second as it was. Expressions come last because each header needs the feature lists of both
// types.
bool TNModel::readBody(const std::string& text, const std::string& path) {
  const ModelDocument doc("TNModelApply", path, text);
  if (!doc.has({"Models"})) doc.refuseAsOtherKind("Models");
  for (int t = 0; t < kTypes; ++t) {
    TypeModel& type = types_[t];
    const std::string name = kTypeNames[t];
    // A type left out by the training (no call of it) stays without forest.
    if (!doc.has({"Models", name})) {
      // Clearing the whole entry also drops a forest from earlier use, so hasType does not report
      // a type this document lacks.
      type = TypeModel();
      continue;
    }
    type.cutoff = static_cast<float>(doc.number({"Models", name, "cutoff"}));
    // The model type is also the key under which the forest is stored, so it has to be settled
    // before the forest is looked up.
    type.modelType = doc.has({"Models", name, "ModelType"}) ? doc.text({"Models", name, "ModelType"}) : "RF";
    // The type's own features, else those of every type.
    const ModelDocument::Path own{"Models", name, "Features"};
    // The shared list is used only when the type has none and a shared one exists. With neither
    // present, the type's own path is still the one requested.
    type.features =
        splitFeatureList(doc.text(doc.has(own) || !doc.has({"Features"}) ? own : ModelDocument::Path{"Features"}));
    const std::string forest = doc.text({"Models", name, type.modelType});
    try {
      type.forest.fromYaml(forest);
    } catch (const std::exception& e) {
      // Errors that isResourceFailure recognises pass through unchanged, so they are not reported
      // as a damaged model file.
      if (isResourceFailure(e)) throw;
      doc.refuseAsDamaged("its Models." + name + "." + type.modelType + ": " + e.what());
    }
  }
  if (!hasType(0) && !hasType(1)) doc.refuseAsDamaged("its Models holds neither a SNP nor an INDEL model");
  compileExpressions();
  return true;
}

// Appends one entry per type for each header, so type t of header h lands at h * 2 + t, provided
// expressions_ was empty at the start. Without inputs nothing is compiled, and a later probability
// call throws from at().
void TNModel::compileExpressions() {
  if (!inputs_) return;
  for (VCFHeader* header : inputs_->headers) {
    for (int t = 0; t < kTypes; ++t) {
      if (!hasType(t)) {
        // The empty entry holds the place of a missing type. Without it, an INDEL-only model would
        // have its expression at 0, where SNP is looked up.
        expressions_.emplace_back();
        continue;
      }
      try {
        expressions_.emplace_back(new VariantExpression(header, types_[t].features));
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + kOndriskHint);
      }
    }
  }
}

int TNModel::recordType(const VCFRecord& record) {
  // The count must be tested before alts[0] is read, because a line without ALT leaves the list
  // empty.
  return record.ref.length == 1 && record.alts.size() == 1 && record.alts[0].length == 1 ? 1 : 2;
}

// Works on the raw columns: "C,T" is three characters long and so gives 2, and "." needs its own
// test because it is one character. Results start at 1, so callers subtract 1 to index types_.
int TNModel::eventType(const VCFCache::Event& event) {
  const char* alt = event.alt();
  return std::strlen(event.ref()) == 1 && std::strlen(alt) == 1 && !isDot(alt) ? 1 : 2;
}

void TNModel::toRecord(const VCFCache::Event& event, VCFRecord& record) const {
  // The record may be reused from line to line; fields absent from this line must not keep values
  // of the last one.
  record.clear();
  record.contig = event.contig();
  record.pos = static_cast<int32_t>(event.start);
  record.end = static_cast<int32_t>(event.end);
  const char* ref = event.ref();
  const size_t refLength = std::strlen(ref);
  record.ref = Allele{ref, static_cast<int>(refLength)};
  if (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>') {
    // A known symbolic allele becomes its code; any other keeps its text.
    const char* code = lookupSymbolicAllele(ref, static_cast<int>(refLength));
    if (code[0]) record.ref = Allele{code, 1};
  }
  const char* alt = event.alt();
  if (!isDot(alt))
    forEachPiece(alt, alt + std::strlen(alt), ',',
                 [&](const char* b, const char* e) { record.alts.push_back(Allele{b, static_cast<int>(e - b)}); });
  const char* qual = event.qual();
  if (!isDot(qual)) record.qual = std::strtod(qual, nullptr);
  record.id = event.id();
  const char* filter = event.filter();
  // "PASS" and "." both leave filters empty, the state predict checks before adding PASS itself.
  if (!isDot(filter) && std::strcmp(filter, "PASS") != 0)
    forEachPiece(filter, filter + std::strlen(filter), ';',
                 [&](const char* b, const char* e) { record.filters.emplace(b, e); });
  // "." is an empty INFO column, not a flag named ".".
  const char* info = event.info();
  if (isDot(info)) info = "";
  // From "DP=10;SOMATIC", DP gets the value "10" and SOMATIC becomes a flag. A piece with nothing
  // after its equals sign is kept whole as a flag, and empty pieces are skipped.
  if (*info) forEachPiece(info, info + std::strlen(info), ';', [&](const char* b, const char* e) {
    const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
    if (eq && eq + 1 < e)
      record.info[std::string(b, eq)].emplace_back(eq + 1, e);
    else if (e > b)
      record.setInfoFlag(std::string(b, e), true);
  });
  const char* format = event.format();
  // Sample values are stored under sample names, which come from the first header; without one the
  // record ends with its INFO.
  if (!*format || !inputs_ || inputs_->headers.empty()) return;
  std::vector<std::string> keys;
  forEachPiece(format, format + std::strlen(format), ':', [&](const char* b, const char* e) { keys.emplace_back(b, e); });
  const std::vector<std::string>& samples = inputs_->headers[0]->samples();
  // Value k of a sample belongs to FORMAT key k: with "GT:AD" and "0/1:12,3", AD is stored as the
  // single string "12,3".
  forEachSampleValue(event.samples(), keys.size(), samples.size(), [&](size_t s, size_t k, const char* b, const char* e) {
    record.format[samples[s]][keys[k]] = VCFRecord::Values{std::string(b, e)};
  });
}

// Uses the entry at the bare type index, which is the first header's expression. The type must
// have a forest, since a missing type's entry is empty; predict checks this first.
float TNModel::probability(const VCFRecord& record, int type) const {
  std::vector<double> row;
  expressions_.at(static_cast<size_t>(type))->evaluator()->evaluate(record, row);
  return types_[type].forest.predictProb(row);
}

bool TNModel::predict(const VCFCache::Event& event, VCFRecord& record) const {
  toRecord(event, record);
  const int type = recordType(record) - 1;
  // The record is already filled at this point, so on false the caller still holds the parsed line
  // without a verdict.
  if (!hasType(type)) return false;
  const float p = probability(record, type);
  // One value: one the line carried is replaced.
  record.info.erase("ML_PROB");
  record.setInfoDouble("ML_PROB", p);
  // The comparison is strict: at a cutoff of 0.4, a probability of exactly 0.4 is rejected. Above
  // it, filters the line brought are kept and PASS is added only when there are none.
  if (p > types_[type].cutoff) {
    if (record.filters.empty()) record.filters.insert("PASS");
  } else {
    // A FILTER column of just PASS was dropped by toRecord, so it does not end up beside this
    // mark.
    record.filters.insert("MLrejected");
  }
  return true;
}

// Evaluates the features on the event itself, without building a record, and applies the same
// strict comparison as predict.
void TNModel::classify(const VCFCache::Event& event) const {
  const int type = eventType(event) - 1;
  if (!hasType(type)) return;
  std::vector<double> row;
  expressions_.at(static_cast<size_t>(type))->evaluator()->evaluate(event, row);
  const float p = types_[type].forest.predictProb(row);
  std::fputs(p > types_[type].cutoff ? "1\n" : "0\n", stderr);
}
