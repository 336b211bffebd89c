/*
 * Scores the records of a VCF with a SNP and an INDEL tree model and writes them back with a
 * verdict. The constructor checks the model document, the VCF header and the first record before
 * it parses the two boosters, and init() opens the output. An Engine then takes a shard through
 * beginShard(), which opens a temporary part, process(), which collects events, builds rows,
 * predicts and writes, and finish(), which hands the part over for merge(). The engines share the
 * model's boosters and encoders, and add their warning counts under a mutex or through an atomic.
 */
#include "algo/model/DNAModelApply.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/ModelDocument.h"
#include "algo/model/DNAModelFeatures.h"
#include "algo/model/GbtBooster.h"
#include "algo/model/VcfFilterSupport.h"
#include "algo/model/VcfLineRecord.h"
#include "base/ErrorFormat.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "base/ResourceFailure.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/ModelFile.h"
#include "readdata/io/ShardPart.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// A plain global that the engines read without a lock; null means that no hook is called.
DNAModelApply::RowHook rowHook = nullptr;

// A diploid genotype whose alleles are among 0, 1 and missing: the only ones
// that "0/1" or "1/1" can replace without naming another allele or changing
// the ploidy.
bool isRewritableGenotype(const std::string& gt) {
  // The length test alone turns away a haploid "1", a triploid "0/1/1" and a two-digit allele as
  // in "0/10". "1/2" passes it but fails on allele 2, while "0|1" and "./1" are accepted.
  if (gt.size() != 3 || (gt[1] != '/' && gt[1] != '|')) return false;
  auto allele = [](char c) { return c == '0' || c == '1' || c == '.'; };
  return allele(gt[0]) && allele(gt[2]);
}

}  // namespace

void DNAModelApply::setRowHook(RowHook hook) { rowHook = hook; }

// ---------------------------------------------------------------------------
// Result

class DNAModelApply::Result : public Algo::Result {
 public:
  // The part is null when the engine had no writer, so its bytes are added only if it exists.
  uint64_t size() const override { return Algo::Result::size() + (part ? part->memoryBytes() : 0); }

  std::unique_ptr<ShardPart> part;
  // Filled by endContig() and handed to mergePart() together with the part; it is allocated even
  // when there is no writer.
  std::unique_ptr<VCFWriter::Result> writerResult;
};

// ---------------------------------------------------------------------------
// Engine

class DNAModelApply::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, DNAModelApply* algo);
  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

 private:
  // One call per type: the class and reject probability of each row.
  void predict(const GbtBooster& booster, const std::vector<double>& rows, size_t columns, size_t n,
               std::vector<int>& classes, std::vector<double>& probabilities);
  // Each row's verdict goes to the event (record) of that row.
  void mapVerdicts(const std::vector<size_t>& events, const std::vector<uint32_t>& positions,
                   const std::vector<int>& classes, const std::vector<double>& probabilities);
  void writeStep(uint32_t b, uint32_t e);

  DNAModelApply* model_;
  std::unique_ptr<VCFCache> cache_;
  // Borrowed from the model's headers_, which must outlive the engine.
  const VCFHeader* header_;
  std::unique_ptr<ShardPart> part_;
  std::unique_ptr<VCFWriter> writer_;

  // The events of the current window, context included. The event indices of the rows, classes_
  // and probability_ all refer to positions in this vector.
  std::vector<const VCFCache::Event*> events_;
  DNAStepRows rows_;
  // Raw model output, four values per row. The SNP and INDEL predictions use it in turn, so each
  // must be split into classes before the next one overwrites it.
  std::vector<double> buffer_;
  std::vector<int> snpClasses_, indelClasses_;
  std::vector<double> snpProbabilities_, indelProbabilities_;
  std::vector<int> classes_;        // per event of the step; -1: no prediction
  std::vector<double> probability_;  // per event of the step
  VCFRecord record_;
  // Bad values since the last finish(), which adds them to the model's total and sets this back to
  // zero.
  uint64_t badValues_ = 0;
  std::string firstBad_;
};

// Needs a model whose constructor ran to its end: in help mode it returns before cache_ and
// headers_ are set, and both are dereferenced here. The engine gets its own VCFCache object
// because it sets a contig and a window for its own shard.
DNAModelApply::Engine::Engine(AlgoContext* ctx, DNAModelApply* algo)
    : Algo::Engine(ctx, algo), model_(algo), cache_(new VCFCache(*algo->cache_)), header_(algo->headers_[0].get()) {
  if (algo->writer_) writer_ = algo->writer_->clone();
}

void DNAModelApply::Engine::beginShard() {
  Algo::Engine::beginShard();
  cache_->setContig(ctx_->shard.contig);
  part_.reset();
  // The writer gets only a raw pointer to the part, so part_ must stay alive until finish() has
  // closed the writer.
  if (writer_) {
    part_ = tempPart(model_->outputPath_, 0);
    writer_->openOn(part_.get());
    writer_->beginContig(ctx_->shard.contig);
  }
}

// splitPredictions: p0..p3 per row give the class (the lowest class among
// equal largest values) and the reject probability p0.
void splitPredictions(const std::vector<double>& buffer, size_t rows, std::vector<int>& classes,
                      std::vector<double>& probabilities) {
  for (size_t i = 0; i < rows; ++i) {
    const double* p = &buffer[i * 4];
    probabilities.push_back(p[0]);
    // Strict comparisons let the lower class win a tie. With 0.4, 0.4, 0.1, 0.1, m and top are
    // both 0.4, no test succeeds and the class is 0. With 0.1, 0.3, 0.3, 0.3, neither p[3] nor
    // p[2] exceeds 0.3, but p[0] < p[1] holds, so the class is 1.
    const double m = p[0] < p[1] ? p[1] : p[0];
    const double top = p[2] > m ? p[2] : m;
    int c;
    if (p[3] > top)
      c = 3;
    else if (m < p[2])
      c = 2;
    else if (p[0] < p[1])
      c = 1;
    else
      c = 0;
    classes.push_back(c);
  }
}

void DNAModelApply::Engine::predict(const GbtBooster& booster, const std::vector<double>& rows, size_t columns,
                                    size_t n, std::vector<int>& classes, std::vector<double>& probabilities) {
  // The vectors are members reused from step to step, and splitPredictions() appends to them.
  // Clearing comes before the early return so that a step without rows of this type leaves them
  // empty, as mapVerdicts() expects.
  classes.clear();
  probabilities.clear();
  if (n == 0) return;
  // The booster gets a bare pointer, so the row count and width must match the data exactly: two
  // SNP rows of 71 columns need 142 values.
  if (rows.size() != n * columns) throw std::runtime_error("wrong prediction result");
  buffer_.assign(n * 4, 0.0);
  booster.predict(rows.data(), n, columns, buffer_.data());
  splitPredictions(buffer_, n, classes, probabilities);
}

void DNAModelApply::Engine::mapVerdicts(const std::vector<size_t>& events, const std::vector<uint32_t>& positions,
                                        const std::vector<int>& classes, const std::vector<double>& probabilities) {
  const size_t n = positions.size();
  // The four vectors run in parallel, one entry per row, and a length mismatch would give verdicts
  // to the wrong records.
  if (classes.size() != n || probabilities.size() != n || events.size() != n)
    throw std::runtime_error("wrong prediction result");
  for (size_t i = 0; i < n; ++i) {
    if (events[i] >= classes_.size()) throw std::runtime_error("wrong prediction map");
    // A later row for the same event overwrites an earlier one. Since process() maps SNP rows
    // first, an INDEL verdict would replace a SNP verdict on the same record.
    classes_[events[i]] = classes[i];
    probability_[events[i]] = probabilities[i];
  }
}

void DNAModelApply::Engine::process(uint32_t b, uint32_t e) {
  // Function-local statics are initialized once, even with several threads entering, so all
  // engines share the same counters.
  static ProfileCounter* collectCounter = getProfileCounter("collect_data");
  static ProfileCounter* rowCounter = getProfileCounter("write_data");
  static ProfileCounter* predictCounter = getProfileCounter("predict");
  static ProfileCounter* mapCounter = getProfileCounter("get_predict");
  static ProfileCounter* writeCounter = getProfileCounter("write_vcf");

  spanBegin_ = e;
  {
    ProfileTimer timer(collectCounter);
    // Both ends are clamped because the coordinates are unsigned: a step starting at 600 gets the
    // lower end 0 instead of wrapping round to a huge position, and one starting at 5000 gets
    // 4000. The upper end stops at UINT32_MAX in the same way.
    const uint32_t lo = b <= 1000 ? 0 : b - 1000;
    const uint32_t hi = e > UINT32_MAX - 1000 ? UINT32_MAX : e + 1000;
    cache_->setWindow(lo, hi);
    events_.clear();
    cache_->getEvents(lo, hi, events_);
    // With no event in the window there is nothing to score or write, and the hook is not called
    // for this step.
    if (events_.empty()) return;
    rows_.collect(events_, *header_, model_->sample_, b, e);
  }
  {
    ProfileTimer timer(rowCounter);
    rows_.makeRows(model_->snpEncoders_, model_->indelEncoders_, b, e);
    if (rows_.badValues) {
      badValues_ += rows_.badValues;
      // Only the first step with bad values sets the text. The start is 0-based and printed
      // 1-based, and widening it before adding 1 keeps the largest 32-bit start from wrapping to
      // 0.
      if (firstBad_.empty()) {
        const VCFCache::Event& ev = *events_[rows_.firstBadEvent];
        firstBad_ = std::string(ev.contig()) + ":" + std::to_string(uint64_t(ev.start) + 1);
      }
    }
    if (rowHook)
      rowHook(StepRows{ctx_->shard.contig, b, e, &rows_.snp, &rows_.snpPositions, &rows_.indel,
                       &rows_.indelPositions});
  }
  {
    ProfileTimer timer(predictCounter);
    predict(*model_->snpBooster_, rows_.snp, kSnpColumns, rows_.snpPositions.size(), snpClasses_, snpProbabilities_);
    predict(*model_->indelBooster_, rows_.indel, kIndelColumns, rows_.indelPositions.size(), indelClasses_,
            indelProbabilities_);
  }
  {
    ProfileTimer timer(mapCounter);
    // Sized to the events before mapping, because mapVerdicts() checks its indices against this
    // length. Events that get no row keep class -1 and probability 0.
    classes_.assign(events_.size(), -1);
    probability_.assign(events_.size(), 0.0);
    mapVerdicts(rows_.snpEvents, rows_.snpPositions, snpClasses_, snpProbabilities_);
    mapVerdicts(rows_.indelEvents, rows_.indelPositions, indelClasses_, indelProbabilities_);
  }
  ProfileTimer timer(writeCounter);
  writeStep(b, e);
}

void DNAModelApply::Engine::writeStep(uint32_t b, uint32_t e) {
  if (!writer_) return;
  const std::string& sample = model_->sample_;
  const std::vector<std::string>& samples = header_->samples();
  IOHandle* out = writer_->output();
  VCFRecordRef ref;
  uint64_t kept = 0;
  for (size_t k = 0; k < events_.size(); ++k) {
    const VCFCache::Event& ev = *events_[k];
    // The window also holds context records from neighbouring steps. Testing the start against the
    // half-open range gives each record to one step: for 1000 to 2000, a record at 1999 is written
    // here and one at 2000 is left to the step that begins there.
    if (ev.start < b || ev.start >= e) continue;
    parseVcfLine(ref, ev, *header_, record_);
    // Class 3 and -1 (no prediction) change neither genotype nor filter; such a record gains only
    // ML_PROB, which is 0 for -1.
    const int cls = classes_[k];
    if (cls == 1 || cls == 2) {
      const std::string gt = getFormatField(ref, sample, "GT", "./.");
      if (isRewritableGenotype(gt)) {
        record_.format[sample].erase("GT");
        // The new genotype is always unphased: "0|1" becomes "0/1" for class 1 and "1/1" for class
        // 2.
        record_.setFormat(sample, "GT", "%s", cls == 1 ? "0/1" : "1/1");
      } else {
        ++kept;
      }
    }
    // One value: a value the input carried is replaced.
    record_.info.erase("ML_PROB");
    record_.setInfoDouble("ML_PROB", probability_[k]);
    if (cls == 0) {
      // PASS means that no filter failed, so it cannot stand beside MLrejected. Other filters from
      // the input stay.
      record_.filters.erase("PASS");
      record_.filters.insert("MLrejected");
    }
    record_.write(out, samples);
    writer_->indexRecord(uint32_t(record_.pos), uint32_t(record_.end));
  }
  // Counted locally and added once per step, so the engines touch the shared atomic rarely.
  if (kept) model_->genotypesKept_ += kept;
}

std::unique_ptr<Algo::Result> DNAModelApply::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  r->writerResult.reset(new VCFWriter::Result);
  if (writer_) {
    // The contig is ended and the writer closed before the part is moved out, since the writer
    // works on that part until then.
    writer_->endContig(r->writerResult.get());
    writer_->close();
    r->part = std::move(part_);
  }
  if (badValues_) {
    std::lock_guard<std::mutex> lock(model_->noteMutex_);
    model_->badValues_ += badValues_;
    const int shard = ctx_->shard.shardNumber;
    // Shards can finish in any order, so the lowest shard number decides which record is reported.
    // If shard 7 reports first and shard 3 later, 3 < 7 replaces the record; a first value of -1
    // means none is stored yet.
    if (!firstBad_.empty() && (model_->firstBadAt_.first < 0 || shard < model_->firstBadAt_.first)) {
      model_->firstBadAt_ = {shard, 0};
      model_->firstBadRecord_ = firstBad_;
    }
    // Cleared because beginShard() does not do it; otherwise an engine that takes another shard
    // would add the same values again.
    badValues_ = 0;
    firstBad_.clear();
  }
  return r;
}

// ---------------------------------------------------------------------------
// DNAModelApply

void DNAModelApply::addOptions(OptionTable* table) { table->add(kFilterOptions); }

DNAModelApply::DNAModelApply(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  buildSnpEncoders(snpEncoders_);
  buildIndelEncoders(indelEncoders_);
  // Help mode stops before any argument is parsed or file opened, so cache_, headers_ and the
  // boosters stay unset.
  if (helpMode()) {
    OptionTable table(kFilterOptions);
    printUsage(kFilterUsage, table);
    return;
  }
  commandLine_ = quotedCommandLine(ctx, argc, argv);

  // Sets the paths that the following steps need: readModel() uses modelPath_, and the cache opens
  // vcfPath_.
  parseArguments(argc, argv);
  const std::string modelId = readModel();

  cache_.reset(new VCFCache(vcfPath_.c_str()));
  headers_.emplace_back(new VCFHeader);
  cache_->readHeader(*headers_[0]);
  const VCFHeader& header = *headers_[0];
  if (header.samples().empty())
    throw std::invalid_argument(name_ + ": the input vcf " + vcfPath_ + " has no sample column");
  // Only the first sample column is scored and has its genotype rewritten.
  sample_ = header.samples()[0];

  // A model with an empty ID skips this check and accepts any VCF; otherwise the header must carry
  // exactly the same ID.
  if (!modelId.empty()) {
    unsigned cursor = 0;
    const char* id = header.getMeta("KelmaronModelID", cursor);
    if (!id)
      throw std::invalid_argument(name_ +
                                  ": The Pelidrax output VCF does not contain a model ID. Please include the model "
                                  "file when running Pelidrax.");
    if (modelId != id) throw std::invalid_argument(name_ + ": The Model ID does not match. Please check your VCF input.");
  }

  std::vector<char> buffer;
  VCFHeader scratch;
  // Only the first record is tested, and a file without records passes. "0/1" has one separator,
  // while "1" has none and "0/1/1" has two, so both of those are refused. Later records of another
  // ploidy are handled in writeStep(), which keeps their genotype.
  if (const VCFCache::Event* first = cache_->readFirstRecord(scratch, buffer)) {
    VCFRecord record;
    VCFRecordRef ref;
    parseVcfLine(ref, *first, header, record);
    const std::string gt = getFormatField(ref, sample_, "GT", "./.");
    size_t separators = 0;
    for (char c : gt) separators += c == '/' || c == '|';
    if (separators != 1) throw std::invalid_argument(name_ + ": only accept diploid calls ");
  }

  // Parses the texts stored by readModel(), so it must come after it.
  loadBoosters();
  declareVcfOutput(name_, outputPath_);
  warnContigsMissingFromReference(name_, *cache_, ctx_->reference);
}

DNAModelApply::~DNAModelApply() = default;

void DNAModelApply::parseArguments(int argc, char** argv) {
  FilterArguments a = parseFilterArguments(name_, ctx_->reference, argc, argv);
  modelPath_ = std::move(a.modelPath);
  vcfPath_ = std::move(a.vcfPath);
  outputPath_ = std::move(a.outputPath);
}

std::string DNAModelApply::readModel() {
  std::string headerText, body;
  if (!readModelFile(modelPath_, headerText, body))
    throw std::runtime_error("Failed to load the model file. " + modelPath_);
  const ModelDocument doc(name_, modelPath_, body);
  if (!doc.has({"SNP_model"}) && !doc.has({"INDEL_model"})) doc.refuseAsOtherKind("SNP_model");
  // The error names the first lacking key in this order. algo_name and algo_param need only be
  // present; their values are not read here.
  for (const char* key : {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model"})
    if (!doc.has({key})) {
      const std::string lacking = "Model file " + modelPath_ + " has no " + key;
      throw std::invalid_argument(name_ +
                                  ": The Model File is invalid. Missing required inputs in Model Parameters "
                                  "File. " +
                                  lacking);
    }
  snpModel_ = doc.text({"SNP_model"});
  indelModel_ = doc.text({"INDEL_model"});
  return doc.text({"model_ID"});
}

void DNAModelApply::loadBoosters() {
  auto load = [&](const char* type, const std::string& text, int columns) {
    std::unique_ptr<GbtBooster> booster;
    try {
      booster.reset(new GbtBooster(text));
    } catch (const std::exception& e) {
      // Resource failures pass through unchanged, so that running out of memory, for example, is
      // not reported as a damaged model file.
      if (isResourceFailure(e)) throw;
      throw std::invalid_argument(name_ + ": model file " + modelPath_ + " is damaged: its " + type + " model: " +
                                  e.what());
    }
    // splitPredictions() reads four values per row, and predict() sizes its buffer for that.
    if (booster->numClass() != 4)
      throw std::invalid_argument(name_ + ": the " + type + " model of " + modelPath_ + " has " +
                                  std::to_string(booster->numClass()) + " classes, 4 expected");
    // The width must equal that of the built rows, because the values are passed as one flat array
    // without column names.
    if (booster->numFeatures() != columns)
      throw std::invalid_argument(name_ + ": the " + type + " model of " + modelPath_ + " reads " +
                                  std::to_string(booster->numFeatures()) + " features, " + std::to_string(columns) +
                                  " expected");
    return booster;
  };
  snpBooster_ = load("SNP", snpModel_, kSnpColumns);
  indelBooster_ = load("INDEL", indelModel_, kIndelColumns);
}

void DNAModelApply::init() {
  Algo::init();
  if (helpMode()) return;
  // Sets writer_, which the engines clone in their constructor, so this must run before
  // createEngine().
  openFilterOutput(name_, *cache_, "Machine learning reject probability", commandLine_, outputPath_, ctx_->runMode == kModeTraversal,
                   &outputHeader_, &writer_);
}

std::unique_ptr<Algo::Engine> DNAModelApply::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void DNAModelApply::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  if (!result) return;
  Result* r = dynamic_cast<Result*>(result.get());
  // Without an output writer there is nothing to join, and the result is dropped.
  if (!r || !writer_) return;
  if (r->part) writer_->mergePart(r->writerResult.get(), r->part.get());
}

void DNAModelApply::finish() {
  // Closed before the messages below, so that the output is complete when its name is reported.
  if (writer_) {
    writer_->close();
    writer_.reset();
  }
  // Read without noteMutex_, so the engines must have finished by now.
  if (badValues_)
    std::fprintf(stderr,
                 "Warning: %s: %llu values that are not numbers (or too large) were read as missing, the first in the "
                 "record at %s\n",
                 name_.c_str(), static_cast<unsigned long long>(badValues_), firstBadRecord_.c_str());
  if (genotypesKept_)
    std::fprintf(stderr,
                 "%s: %llu records of class 1 or 2 kept their genotype (not a diploid genotype of alleles 0 and 1)\n",
                 name_.c_str(), static_cast<unsigned long long>(genotypesKept_.load()));
  std::fprintf(stderr, "Output File %s is produced\n", outputPath_.c_str());
  std::fflush(stderr);
}

namespace {
// Constructing this object at program start ties the algorithm's name to its class.
TemplateAlgoBuilder<DNAModelApply> registerDNAModelApply("DNAModelApply");
}  // namespace
