/*
 * Runs the calls of a VCF through a loaded random-forest model, writes the records back out and
 * counts how many were kept. Set-up reads the input header and then loads the model with it; init
 * opens the output, and each engine clones both writer and model, sharing the forests read-only
 * while counts and output stay its own. An engine takes a shard through beginShard, process for
 * each step, and finish. merge then joins the shard's part to the main output and adds its counts,
 * and the final finish closes the file and prints the totals.
 */
#include "algo/model/TNModelApply.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/FileRefusal.h"
#include "readdata/io/ShardPart.h"
#include "algo/AlgoBuilder.h"
#include "algo/model/VcfFilterSupport.h"
#include "base/ErrorFormat.h"
#include "base/OptionTable.h"
#include "base/ResourceFailure.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

// ---------------------------------------------------------------------------
// TNModelApply

TNModelApply::TNModelApply(VariantModelInputs* inputs, const std::string& modelPath) : inputs_(inputs) {
  // Loaded through a non-const pointer and kept as pointer to const, so clones can share it
  // without changing it.
  std::shared_ptr<TNModel> model(new TNModel(inputs));
  model->load(modelPath);
  for (int t = 0; t < TNModel::kTypes; ++t)
    if (!model->hasType(t))
      std::fprintf(stderr, "TNModelApply: the model %s holds no %s model: %s records are written as they are\n",
                   modelPath.c_str(), TNModel::kTypeNames[t], TNModel::kTypeNames[t]);
  model_ = model;
}

// Used by clone: the forests are shared, while counts_ starts at zero, so no count is merged
// twice.
TNModelApply::TNModelApply(VariantModelInputs* inputs, std::shared_ptr<const TNModel> model)
    : inputs_(inputs), model_(std::move(model)) {}

TNModelApply::~TNModelApply() = default;

std::unique_ptr<VariantModel> TNModelApply::clone() const {
  return std::unique_ptr<VariantModel>(new TNModelApply(inputs_, model_));
}

// Every record adds to the total, but only one the model judged and did not mark adds to the
// positives. With 10 records, 8 of them judged and 3 of those marked MLrejected, the counts are 5
// of 10.
void TNModelApply::process(const VCFCache::Event* event, VCFRecord* out) {
  const bool judged = model_->predict(*event, *out);
  ++counts_.total;
  if (judged && !out->filters.count("MLrejected")) ++counts_.positive;
}

void TNModelApply::beginShard() { counts_ = Result(); }

std::unique_ptr<VariantModel::Result> TNModelApply::getResult() {
  std::unique_ptr<Result> r(new Result);
  r->positive = counts_.positive;
  r->total = counts_.total;
  r->rate = counts_.rate;
  return r;
}

// The rate is recomputed from the summed counts, since an average of shard rates would weigh small
// shards too much: 3 of 4 and then 1 of 6 give 4 / 10 = 0.4.
void TNModelApply::merge(const Shard*, VariantModel::Result* result) {
  const Result* r = dynamic_cast<const Result*>(result);
  if (!r) return;
  counts_.positive += r->positive;
  counts_.total += r->total;
  counts_.rate = static_cast<float>(double(counts_.positive) / double(counts_.total));
}

std::string TNModelApply::summary() const {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%f", counts_.rate);
  return "Total predicted positive cases: " + std::to_string(counts_.positive) + ", out of total " +
         std::to_string(counts_.total) + " records. The rate is " + rate;
}

// ---------------------------------------------------------------------------
// TNModelApplyAlgo

namespace {

// A write that failed (a full disk) leaves its error in the handle.
void checkWritten(IOHandle* out, const std::string& algo, const std::string& path) {
  if (out && out->error())
    throwFileFailure(out, path, algo + ": Failed to write to file " + path + ", " + out->strerror());
}

}  // namespace

class TNModelApplyAlgo::Result : public Algo::Result {
 public:
  // The part can be held in memory until it is merged, so its bytes count towards the size of the
  // result.
  uint64_t size() const override { return Algo::Result::size() + (part ? part->memoryBytes() : 0); }

  std::unique_ptr<ShardPart> part;
  std::unique_ptr<VCFWriter::Result> writerResult;
  std::unique_ptr<VariantModel::Result> modelResult;
};

class TNModelApplyAlgo::Engine : public Algo::Engine {
 public:
  // The engine has its own cache object because contig and window are set on it shard by shard.
  // The header is only borrowed from the algorithm, which must outlive the engine.
  Engine(AlgoContext* ctx, TNModelApplyAlgo* algo)
      : Algo::Engine(ctx, algo),
        algo_(algo),
        cache_(new VCFCache(*algo->cache_)),
        header_(algo->inputs_.headers[0]),
        model_(algo->model_->clone()) {
    if (algo->writer_) writer_ = algo->writer_->clone();
  }

  void beginShard() override {
    Algo::Engine::beginShard();
    cache_->setContig(ctx_->shard.contig);
    part_.reset();
    if (writer_) {
      // The part has to exist before the writer is opened on it, and the writer has to be open
      // before the contig begins.
      part_ = tempPart(algo_->outputPath_, 0);
      writer_->openOn(part_.get());
      writer_->beginContig(ctx_->shard.contig);
    }
    model_->beginShard();
  }

  // Handles the records that start in the step. For a step from 1000 to 2000, a record from 990 to
  // 1005 is returned too but skipped, otherwise it would be written and counted twice.
  void process(uint32_t begin, uint32_t end) override {
    cache_->setWindow(begin, end);
    events_.clear();
    cache_->getEvents(begin, end, events_);
    const std::vector<std::string>& samples = header_->samples();
    for (const VCFCache::Event* event : events_) {
      // A record that began in an earlier step was written there.
      if (event->start < begin) continue;
      model_->process(event, &record_);
      if (!writer_) continue;
      record_.write(writer_->output(), samples);
      writer_->indexRecord(uint32_t(record_.pos), uint32_t(record_.end));
    }
  }

  std::unique_ptr<Algo::Result> finish() override {
    std::unique_ptr<Result> r(new Result);
    r->writerResult.reset(new VCFWriter::Result);
    if (writer_) {
      // Writes in process are not tested one by one: an error stays in the handle, so one check
      // per shard finds it. The part's name is needed here, before the part is moved away.
      checkWritten(writer_->output(), algo_->name(), part_->name());
      writer_->endContig(r->writerResult.get());
      writer_->close();
      // Moved only after the writer is closed, as the writer writes into this part.
      r->part = std::move(part_);
    }
    r->modelResult = model_->getResult();
    return r;
  }

 private:
  TNModelApplyAlgo* algo_;
  std::unique_ptr<VCFCache> cache_;
  const VCFHeader* header_;
  std::unique_ptr<VariantModel> model_;
  std::unique_ptr<ShardPart> part_;  // before writer_, which writes into it
  std::unique_ptr<VCFWriter> writer_;
  std::vector<const VCFCache::Event*> events_;
  VCFRecord record_;
};

void TNModelApplyAlgo::addOptions(OptionTable* table) { table->add(kFilterOptions); }

TNModelApplyAlgo::TNModelApplyAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  // Help leaves cache_ and model_ null, which is why init tests helpMode as well.
  if (helpMode()) {
    OptionTable table(kFilterOptions);
    printUsage(kFilterUsage, table);
    return;
  }
  commandLine_ = quotedCommandLine(ctx, argc, argv);
  parseArguments(argc, argv);

  cache_.reset(new VCFCache(vcfPath_.c_str()));
  inputHeader_.reset(new VCFHeader);
  cache_->readHeader(*inputHeader_);
  // The header must be listed before the model is built from inputs_, and engines read it as
  // headers[0]. inputHeader_ keeps the ownership.
  inputs_.headers.push_back(inputHeader_.get());
  // The model's errors (an unreadable file, its JSON, a feature the input
  // lacks) are set-up errors of the run.
  try {
    model_.reset(new TNModelApply(&inputs_, modelPath_));
  } catch (const std::exception& e) {
    // Resource failures keep their own type; the rest become invalid_argument with the same
    // message.
    if (isResourceFailure(e)) throw;
    throw std::invalid_argument(e.what());
  }
  declareVcfOutput(name_, outputPath_);
  warnContigsMissingFromReference(name_, *cache_, ctx_->reference);
}

TNModelApplyAlgo::~TNModelApplyAlgo() = default;

void TNModelApplyAlgo::parseArguments(int argc, char** argv) {
  FilterArguments a = parseFilterArguments(name_, ctx_->reference, argc, argv);
  modelPath_ = std::move(a.modelPath);
  vcfPath_ = std::move(a.vcfPath);
  outputPath_ = std::move(a.outputPath);
}

void TNModelApplyAlgo::init() {
  Algo::init();
  if (helpMode()) return;
  // Must come before engines are created, since their constructor clones writer_ if there is one.
  openFilterOutput(name_, *cache_, "Machine learning probability", commandLine_, outputPath_, ctx_->runMode == kModeTraversal,
                   &outputHeader_, &writer_);
  model_->beginShard();
}

std::unique_ptr<Algo::Engine> TNModelApplyAlgo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void TNModelApplyAlgo::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  if (!result) return;
  Result* r = dynamic_cast<Result*>(result.get());
  // Without a writer the shard's counts are dropped as well, because the return comes before the
  // model's merge.
  if (!r || !writer_) return;
  if (r->part) writer_->mergePart(r->writerResult.get(), r->part.get());
  checkWritten(writer_->output(), name_, outputPath_);
  model_->merge(&shard, r->modelResult.get());
}

void TNModelApplyAlgo::finish() {
  if (writer_) {
    // Checked before close, while the handle still belongs to an open writer.
    checkWritten(writer_->output(), name_, outputPath_);
    writer_->close();
    writer_.reset();
  }
  std::printf("Output File %s is produced\n", outputPath_.c_str());
  std::fflush(stdout);
  std::printf("%s\n", model_ ? model_->summary().c_str() : "");
  std::fflush(stdout);
}

namespace {
TemplateAlgoBuilder<TNModelApplyAlgo> registerTNModelApply("TNModelApply");
}  // namespace
