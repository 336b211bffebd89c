/*
 * Collects labelled feature rows from pairs of truth and input VCFs, trains a forest for each
 * record type that has rows, and saves them as a model file. The parameter file is read at
 * construction, and the collector then compiles the features against each input header. Engines
 * work on clones that share those expressions but fill row sets of their own; getResult hands the
 * sets over and merge appends them to the main collector. Since merge appends, shards must be
 * merged in genome order for the row order to be reproducible. finish takes the rows out, trains
 * SNP before INDEL and writes the file.
 */
#include "algo/model/TNModelTrain.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "readdata/io/ModelFile.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Begins with a full stop because it is joined directly to the expression compiler's message.
const char kOndriskHint[] = ". Please use Kelmaron Ondrisk tumor/normal vcf as input.";

}  // namespace

// ---------------------------------------------------------------------------
// TNModelTrain

TNModelTrain::TNModelTrain(VariantModelInputs* inputs, const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
    : inputs_(inputs), truths_(inputs->sources.size() / 2) {
  // One set per pair and type. With 3 pairs and 2 types there are 6 sets, and the INDEL rows of
  // pair 2 go to index 2 * 2 + 1 = 5.
  collected_.sets.resize(truths_.size() * TNModel::kTypes);
  std::unique_ptr<std::vector<std::unique_ptr<VariantExpression>>> expressions(
      new std::vector<std::unique_ptr<VariantExpression>>);
  // A truth source adds one null slot and an input source two expressions, so a pair takes three
  // slots. The lookup in add relies on that stride, and so on truth and input sources alternating.
  for (const VariantModelInputs::Source* source : inputs->sources) {
    if (source->label != 0) {
      expressions->emplace_back();
      continue;
    }
    try {
      expressions->emplace_back(new VariantExpression(source->header, snpFeatures));
      expressions->emplace_back(new VariantExpression(source->header, indelFeatures));
    } catch (const std::runtime_error& e) {
      // Only runtime_error gets the hint; exceptions of other types pass through unchanged.
      throw std::runtime_error(std::string(e.what()) + kOndriskHint);
    }
  }
  expressions_ = std::move(expressions);
}

// The compiled expressions are shared with the main collector. Truth records and row sets start
// empty but with the same sizes, so the pair and set indexes stay valid in a clone.
TNModelTrain::TNModelTrain(const TNModelTrain& main)
    : VariantModel(), inputs_(main.inputs_), expressions_(main.expressions_), truths_(main.truths_.size()) {
  collected_.sets.resize(main.collected_.sets.size());
}

TNModelTrain::~TNModelTrain() = default;

std::unique_ptr<VariantModel> TNModelTrain::clone() const {
  return std::unique_ptr<VariantModel>(new TNModelTrain(*this));
}

// Both kinds of record come through here: a truth record is remembered for its pair, an input
// record is evaluated and labelled at once from the truth records remembered so far. Hence a truth
// record must be handed in before the inputs it should label.
void TNModelTrain::add(int sourceIndex, const VCFCache::Event* event) {
  // eventType counts the types from 1, while the sets and expressions count from 0.
  const int type = TNModel::eventType(*event) - 1;
  const size_t pair = static_cast<size_t>(sourceIndex) / 2;
  std::deque<Truth>& truths = truths_.at(pair);
  const char* contig = event->contig();
  // Records come in start order: a kept truth record that ends at or before
  // this start, or lies on another contig, can label nothing after it.
  truths.erase(std::remove_if(truths.begin(), truths.end(),
                              [&](const Truth& t) { return t.end <= event->start || t.contig != contig; }),
               truths.end());
  // Source 3 is the input of pair 1, so its INDEL expression is at 3 * 1 + 1 + 1 = 5; source 2,
  // the truth of that pair, finds the null at slot 3.
  const VariantExpression* expression = (*expressions_).at(3 * pair + (sourceIndex % 2 ? 1 + type : 0)).get();
  if (!expression) {
    // A record that overlaps several steps is handed in each of them.
    for (const Truth& t : truths)
      if (t.start == event->start && t.end == event->end && t.ref == event->ref() && t.alt == event->alt()) return;
    truths.push_back(Truth{inputs_->sources[static_cast<size_t>(sourceIndex)]->label, event->start, event->end,
                           contig, event->ref(), event->alt()});
    return;
  }
  std::vector<double> row;
  expression->evaluator()->evaluate(*event, row);
  // The label stays 0 unless a kept truth record overlaps with equal REF and ALT; the first match
  // decides. Starts need not agree: truth 100 to 103 and input 102 to 105 overlap, as 100 < 105
  // and 103 > 102. Ends are exclusive, so records that merely touch do not match.
  int32_t label = 0;
  for (const Truth& t : truths)
    if (t.start < event->end && t.end > event->start && t.ref == event->ref() && t.alt == event->alt()) {
      label = t.label;
      break;
    }
  // Row and label are pushed together: the index of a row in its set is also the index of its
  // label.
  TNModel::TrainingSet& set = collected_.sets[pair * TNModel::kTypes + static_cast<size_t>(type)];
  set.rows.push_back(std::move(row));
  set.labels.push_back(label);
}

// Only the rows are cleared. Truth records left from an earlier shard are dropped by add once they
// end before the next record or lie on another contig.
void TNModelTrain::beginShard() {
  for (TNModel::TrainingSet& set : collected_.sets) set = TNModel::TrainingSet();
}

std::unique_ptr<VariantModel::Result> TNModelTrain::getResult() {
  std::unique_ptr<Result> r(new Result);
  r->sets.resize(collected_.sets.size());
  for (size_t k = 0; k < r->sets.size(); ++k) {
    r->sets[k] = std::move(collected_.sets[k]);
    // A moved-from set has unspecified contents, so it is replaced by an empty one.
    collected_.sets[k] = TNModel::TrainingSet();
  }
  return r;
}

TNModel::TrainingSet TNModelTrain::collected(int type) const {
  TNModel::TrainingSet out;
  // Steps over the pairs for a single type: with 2 types, type 1 reads sets 1, 3, 5 and so on,
  // which gives the rows in pair order.
  for (size_t k = static_cast<size_t>(type); k < collected_.sets.size(); k += TNModel::kTypes) {
    out.rows.insert(out.rows.end(), collected_.sets[k].rows.begin(), collected_.sets[k].rows.end());
    out.labels.insert(out.labels.end(), collected_.sets[k].labels.begin(), collected_.sets[k].labels.end());
  }
  return out;
}

// Moves the rows instead of copying them, which avoids a second copy of all feature values in
// memory. The sets are left empty, so a second call for the same type returns nothing.
TNModel::TrainingSet TNModelTrain::takeCollected(int type) {
  TNModel::TrainingSet out;
  for (size_t k = static_cast<size_t>(type); k < collected_.sets.size(); k += TNModel::kTypes) {
    TNModel::TrainingSet& from = collected_.sets[k];
    for (std::vector<double>& row : from.rows) out.rows.push_back(std::move(row));
    out.labels.insert(out.labels.end(), from.labels.begin(), from.labels.end());
    from = TNModel::TrainingSet();
  }
  return out;
}

// Set k of the result goes to set k here, which keeps pairs and types apart. Rows and labels are
// appended in the same order, so they stay aligned.
void TNModelTrain::merge(const Shard*, VariantModel::Result* result) {
  Result* r = dynamic_cast<Result*>(result);
  if (!r) return;
  // The result is dropped after the merge: its rows move.
  for (size_t k = 0; k < r->sets.size() && k < collected_.sets.size(); ++k) {
    TNModel::TrainingSet& to = collected_.sets[k];
    for (std::vector<double>& row : r->sets[k].rows) to.rows.push_back(std::move(row));
    to.labels.insert(to.labels.end(), r->sets[k].labels.begin(), r->sets[k].labels.end());
    r->sets[k] = TNModel::TrainingSet();
  }
}

// ---------------------------------------------------------------------------
// TNModelTrainAlgo

namespace {


const char kUsage[] =
    "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n        --algo %s [algo_options]  \\\n"
    "        --param/-p modelParam.json \n\n";

// One pointer for the whole process; null means no call.
TNModelTrainAlgo::CollectedHook collectedHook = nullptr;

}  // namespace

void TNModelTrainAlgo::setCollectedHook(CollectedHook hook) { collectedHook = hook; }

class TNModelTrainAlgo::Result : public Algo::Result {
 public:
  std::unique_ptr<VariantModel::Result> inner;
};

class TNModelTrainAlgo::Engine : public Algo::Engine {
 public:
  // Each engine has its own collector and cache objects, because contig, window and rows change
  // with its shard. Entry i of both cache vectors belongs to pair i.
  Engine(AlgoContext* ctx, TNModelTrainAlgo* algo) : Algo::Engine(ctx, algo), model_(algo->model_->clone()) {
    for (size_t i = 0; i < algo->truthCaches_.size(); ++i) {
      truths_.emplace_back(new VCFCache(*algo->truthCaches_[i]));
      inputs_.emplace_back(new VCFCache(*algo->inputCaches_[i]));
    }
  }

  void beginShard() override {
    Algo::Engine::beginShard();
    for (auto& c : inputs_) c->setContig(ctx_->shard.contig);
    for (auto& c : truths_) c->setContig(ctx_->shard.contig);
    model_->beginShard();
  }

  // Works through one pair at a time, merging its truth and input records into a single sorted
  // list for the collector. Sources are numbered as in inputs_.sources: pair 1 has truth 2 and
  // input 3.
  void process(uint32_t begin, uint32_t end) override {
    for (size_t i = 0; i < truths_.size(); ++i) {
      records_.clear();
      // Every truth record that overlaps the step (the collector keeps each
      // once); an input record only in the step that holds its start, so it
      // becomes one row however the steps cut it.
      truths_[i]->setWindow(begin, end);
      events_.clear();
      truths_[i]->getEvents(begin, end, events_);
      for (const VCFCache::Event* e : events_) records_.push_back({e, static_cast<int>(2 * i)});
      inputs_[i]->setWindow(begin, end);
      events_.clear();
      inputs_[i]->getEvents(begin, end, events_);
      for (const VCFCache::Event* e : events_)
        if (e->start >= begin) records_.push_back({e, static_cast<int>(2 * i + 1)});
      // Truth before input at equal start and end; file order within a source.
      std::stable_sort(records_.begin(), records_.end(), [](const Record& a, const Record& b) {
        // Start is compared first, then end, and the source number only breaks ties, where the
        // even truth number is lower than its input's.
        if (a.event->start != b.event->start) return a.event->start < b.event->start;
        if (a.event->end != b.event->end) return a.event->end < b.event->end;
        return a.source < b.source;
      });
      // add forgets truth records that end at or before the start it is given. If a record at 200
      // came ahead of an input at 102, a truth record from 100 to 103 would be gone before it
      // could label that input.
      for (const Record& r : records_) model_->add(r.source, r.event);
    }
  }

  std::unique_ptr<Algo::Result> finish() override {
    std::unique_ptr<Result> r(new Result);
    r->inner = model_->getResult();
    return r;
  }

 private:
  // The event belongs to the cache; source is even for truth and odd for input.
  struct Record {
    const VCFCache::Event* event;
    int source;
  };
  std::unique_ptr<VariantModel> model_;
  std::vector<std::unique_ptr<VCFCache>> truths_, inputs_;
  std::vector<const VCFCache::Event*> events_;
  std::vector<Record> records_;
};

// With help requested model_ stays null, which is why init and finish test helpMode before using
// it.
TNModelTrainAlgo::TNModelTrainAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  parseArguments(argc, argv);
  readParamFile();
  // Needs readParamFile to have filled the sources and feature lists, as the features are compiled
  // here. A bad feature therefore stops the run before any traversal.
  model_.reset(new TNModelTrain(&inputs_, snpFeatures_, indelFeatures_));
  if (tuningEnabled_) {
    OutputFiles& files = OutputFiles::run();
    files.declare(name_, tuningPath_);
  }
  // The shuffles draw from a generator of the training's own; the trees
  // from seeds drawn once here, so the model depends on the seed alone.
  random_.reset(new TrainingRandom(1024));
  // Seeds are drawn for both types, so 100 trees need 200, even if one type later has no rows. The
  // list thus depends on the seed and the tree count, not on the data.
  treeSeeds_ = makeTreeSeeds(seed_, settings_.forest.maxTrees * TNModel::kTypes);
  trained_.reset(new TNModel(nullptr));
}

TNModelTrainAlgo::~TNModelTrainAlgo() = default;

// The default text 2046 repeats the initialiser of seed_ in the header, so the two have to be
// changed together.
const OptionDef TNModelTrainAlgo::kOptions[] = {
    OptionRows<TNModelTrainAlgo>::text<&TNModelTrainAlgo::paramPath_>("param", "Model Parameter File").letter('p').input(),
    OptionRows<TNModelTrainAlgo>::number<&TNModelTrainAlgo::seed_>("seed", "RandomTrees Seed").letter('s').byDefault("2046"),
    endOfOptions("{owner}: unkown option"),
};

void TNModelTrainAlgo::parseArguments(int argc, char** argv) {
  OptionTable table(kOptions);
  if (!table.parse(name_, argc, argv, this).empty()) throw std::invalid_argument(name_ + ": extra argument");
  // The reference is needed as soon as the parameter file is read, for the contig check of the
  // VCFs.
  if (!ctx_->reference) throw std::invalid_argument(formatError("%s: Missing reference", name_.c_str()));
  if (paramPath_.empty()) throw std::invalid_argument(name_ + ": no param file available");
}

// Reads the settings and opens all VCFs, filling inputs_ on the way. Malformed JSON, or a value
// that should be a string and is not, ends in an exception from the JSON library.
void TNModelTrainAlgo::readParamFile() {
  std::ifstream in(paramPath_);
  if (!in)
    throwFileFailure<std::invalid_argument>(paramPath_, errno, name_ + ": Cannot read the param file " + paramPath_);
  const nlohmann::json params = nlohmann::json::parse(in);
  if (!jsonHasKey(params, "TruthVCF") || !jsonHasKey(params, "InputVCF"))
    throw std::invalid_argument("Missing required inputs in Model Parameters File.");
  truthVcfs_ = splitFeatureList(params["TruthVCF"].get<std::string>());
  inputVcfs_ = splitFeatureList(params["InputVCF"].get<std::string>());
  // The lists are paired by position, the first truth file with the first input file, so their
  // lengths must agree.
  if (truthVcfs_.size() != inputVcfs_.size())
    throw std::invalid_argument(name_ + ": Number of thruth VCF files do not match number of training VCF files.");
  OutputFiles& files = OutputFiles::run();
  for (size_t i = 0; i < truthVcfs_.size(); ++i) {
    for (const std::string* path : {&truthVcfs_[i], &inputVcfs_[i]})
      requireVcfContigs(ctx_->reference, *path, true, contigsLead(name_, *path), VcfUse::kCalls);
    // Truth goes first, then input, which gives pair p the source numbers 2p and 2p + 1 that the
    // collector and the engines compute with.
    for (int k = 0; k < 2; ++k) {
      const std::string& path = k == 0 ? truthVcfs_[i] : inputVcfs_[i];
      files.addInput(path);
      std::unique_ptr<VCFCache> cache(new VCFCache(path.c_str()));
      headers_.emplace_back(new VCFHeader);
      cache->readHeader(*headers_.back());
      sources_.emplace_back(new VariantModelInputs::Source);
      // These raw pointers stay valid when the cache is moved below and when headers_ grows,
      // because the unique_ptrs move and the objects do not.
      sources_.back()->cache = cache.get();
      sources_.back()->header = headers_.back().get();
      // Two uses: 1 is the label a matching input row receives, and 0 marks a source that gets
      // feature expressions.
      sources_.back()->label = k == 0 ? 1 : 0;
      inputs_.sources.push_back(sources_.back().get());
      (k == 0 ? truthCaches_ : inputCaches_).push_back(std::move(cache));
    }
  }
  if (!jsonHasKey(params, "Model_Params_File"))
    throw std::invalid_argument(name_ + ": Please provide a path to output model file by adding Model_Params_File.");
  modelPath_ = params["Model_Params_File"].get<std::string>();
  files.declare(name_, modelPath_);
  if (jsonHasKey(params, "Tuning_Info")) {
    tuningEnabled_ = true;
    tuningPath_ = params["Tuning_Info"].get<std::string>();
  }
  // A common Features list takes precedence; the lists per type are then not looked at. Without it
  // both of them are required.
  if (jsonHasKey(params, "Features")) {
    snpFeatures_ = indelFeatures_ = splitFeatureList(params["Features"].get<std::string>());
  } else {
    if (!jsonHasKey(params, "FeaturesINDEL") || !jsonHasKey(params, "FeaturesSNP"))
      throw std::invalid_argument(name_ + ": Features should be specified in Model Parameters File.");
    snpFeatures_ = splitFeatureList(params["FeaturesSNP"].get<std::string>());
    indelFeatures_ = splitFeatureList(params["FeaturesINDEL"].get<std::string>());
  }
  // Set before readForestParams receives the settings, so it cannot overwrite a value taken from
  // Preset_Params.
  settings_.forest.nactiveVars = -1;
  if (jsonHasKey(params, "Preset_Params")) readForestParams(params["Preset_Params"], settings_.forest,
                                                            settings_.trainingPercentage);
  // Values that leave nothing to train on.
  if (!(settings_.trainingPercentage > 0))
    throw std::invalid_argument(name_ + ": Training_Percentage must be above 0");
  // Also keeps the number of seeds requested from makeTreeSeeds above zero.
  if (settings_.forest.maxTrees < 1)
    throw std::invalid_argument(name_ + ": max_num_of_tree_in_the_forest must be at least 1");
}

void TNModelTrainAlgo::init() {
  Algo::init();
  if (helpMode()) return;
  model_->beginShard();
}

std::unique_ptr<Algo::Engine> TNModelTrainAlgo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void TNModelTrainAlgo::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r || !r->inner) return;
  model_->merge(&shard, r->inner.get());
}

// The rows are moved out of the collector, so this can run only once per traversal.
void TNModelTrainAlgo::finish() {
  if (helpMode()) return;
  TNModel::TrainingSet sets[TNModel::kTypes];
  for (int t = 0; t < TNModel::kTypes; ++t) sets[t] = model_->takeCollected(t);
  // Comes before the empty check, so the hook is called with empty sets too.
  if (collectedHook) collectedHook(sets);
  // Calls of one type only (a caller of SNVs) train that type's model; the
  // model file then holds it alone. Nothing at all is the user's input fault.
  if (sets[0].rows.empty() && sets[1].rows.empty())
    throw InputError(name_ + ": no usable record: the input VCFs hold no SNP and no INDEL record to train on");
  ForestTrainer trainer(ctx_->pool, random_.get(), tuningEnabled_ ? &tuning_ : nullptr);
  // Both types draw from the same generator through one trainer, so swapping their order could
  // change the forests.
  for (int t = 0; t < TNModel::kTypes; ++t) {
    if (sets[t].rows.empty()) {
      // The other type is 1 - t, which holds for exactly two types.
      std::fprintf(stderr, "%s: no %s record was collected: only the %s model is trained\n", name_.c_str(),
                   TNModel::kTypeNames[t], TNModel::kTypeNames[1 - t]);
      continue;
    }
    std::fprintf(stderr, "Start building %s Model.\n", TNModel::kTypeNames[t]);
    trainer.trainType(t, settings_, treeSeeds_, sets[t], trained_->typeModel(t));
  }
  if (tuningEnabled_) {
    const std::string text = tuning_.str();
    FILE* f = OutputFiles::run().fopenToWrite(tuningPath_, "w");
    int err = f ? 0 : errno;
    // err keeps the first failure, with EIO standing in when errno is not set. The fclose below
    // runs even after a failed write and can itself report data that could not be flushed.
    if (f && std::fwrite(text.data(), 1, text.size(), f) != text.size()) err = errno ? errno : EIO;
    if (f && std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    if (err)
      throwFileFailure(
          tuningPath_, err,
          formatError("%s: Failed to write file %s: %s\n", name_.c_str(), tuningPath_.c_str(), std::strerror(err)));
  }
  // Last step: if the tuning file cannot be written, the exception above leaves the model
  // unwritten.
  writeModel();
}

void TNModelTrainAlgo::writeModel() {
  // The trainer is given rows without feature names, so the names are added here, in the order in
  // which the row columns were evaluated.
  trained_->typeModel(0).features = snpFeatures_;
  trained_->typeModel(1).features = indelFeatures_;
  // The whole body is built in memory before the output file is touched.
  std::string body;
  trained_->writeBody(body);
  // The writer has said why (a setting such as the size cap, or the file):
  // the run is refused as for any output it cannot write.
  if (!writeModelFile(modelPath_, modelCreatedLine(), body))
    throw InputError(name_ + ": no model is written to " + modelPath_);
}

namespace {
TemplateAlgoBuilder<TNModelTrainAlgo> registerTNModelTrain("TNModelTrain");
}  // namespace
