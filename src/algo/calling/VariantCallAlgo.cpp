#include "algo/calling/VariantCallAlgo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

#include "algo/jobparts/MergeParts.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/calling/GivenRecordCheck.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/genotype/GQBands.h"
#include "base/ErrorFormat.h"
#include "base/JobLog.h"
#include "base/Logger.h"
#include "base/NumericUtils.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/reference/IntervalList.h"
#include "readdata/vcf/GvcfHeaderLines.h"
#include "readdata/vcf/VCFSplitWriter.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

constexpr int kPLUnset = 2147483647;

// A band position's PL: std::round(x) as an int, false where that is
// kPLUnset or more (or x is NaN). x >= 0 is rounded without the library
// call (once per genotype per position of a gVCF run): its fraction x - t is
// exact, so halves go up as std::round takes them.
inline bool roundPL(double x, int& v) {
  if (!(x < 2147483646.5)) return false;
  if (x < 0) {
    v = static_cast<int>(std::round(x));
    return true;
  }
  const int t = static_cast<int>(x);
  v = x - t >= 0.5 ? t + 1 : t;
  return true;
}
// Blocks of a shard file in flight on the pool: enough for the engine to
// gather the next while others are compressed.
constexpr size_t kShardWriterSlots = 2;

// Requested by every caller unless it says otherwise.
const char* const kDefaultInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum", "ClippingRankSum",
    "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};

std::string notCompatibleText(const std::string& algoName, const std::string& path) {
  return algoName + ": contigs in vcf " + path + " are not compatible with the reference";
}

}  // namespace

int getVariantTypeMask(const Allele& ref, const std::vector<Allele>& alts) {
  int mask = 0;
  for (const Allele& a : alts) {
    if (a.length == 0) continue;
    if (a.length == ref.length && std::memcmp(a.bases, ref.bases, static_cast<size_t>(a.length)) == 0) continue;
    if (a.bases[0] == '.' || a.bases[a.length - 1] == '.')
      mask |= kVariantBreakend;
    else if (a.length != ref.length)
      mask |= kVariantIndel;
    else if (a.length == 1)
      mask |= kVariantSnp;
    else
      mask |= 4;
  }
  return mask;
}

const std::vector<double>& AlleleCountPriors::get(int n, bool snp) {
  std::vector<double>& prior = cache_[snp ? 1 : 0][n];
  if (!prior.empty()) return prior;
  const double h = heterozygosity_[snp ? 1 : 0];
  std::vector<double> made(static_cast<size_t>(n) + 1);
  double sum = 0;
  for (int i = 1; i <= n; ++i) {
    made[static_cast<size_t>(i)] = std::log10(h / i);
    sum += h / i;
  }
  if (sum > 1) {
    fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
    throw std::runtime_error("Invalid sum of priors");
  }
  made[0] = std::log10(1 - sum);
  prior = std::move(made);
  return prior;
}

// ---------------------------------------------------------------------------
// VariantCallAlgo

VariantCallAlgo::VariantCallAlgo(AlgoContext* ctx, const std::string& name) : Algo(ctx, name) {
  if (ctx && ctx->reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    ctx->reference->getContigs(&contigs, &positions);
    const char* assembly = getAssemblyName(ctx->reference->path());
    for (const Contig& c : contigs) {
      std::string length = std::to_string(c.length);
      header_.addDefinition("contig", c.name, {"length", length.c_str(), "assembly", assembly, nullptr});
    }
    header_.addMeta("reference", "file://" + ctx->reference->path());
  }
  for (const char* id : kDefaultInfoAnnotations) addInfoAnnotation(id);
  // The inputs' samples (from the read source's merged header) become the
  // output samples, in order.
  if (ctx && ctx->reads)
    for (const char* sample : ctx->reads->header().samples) inputSamples_.push_back(sample);
  outputSamples_ = inputSamples_;
  for (size_t i = 0; i < inputSamples_.size(); ++i) {
    outputToInput_.push_back(static_cast<int>(i));
    inputToOutput_.push_back(static_cast<int>(i));
  }
}

VariantCallAlgo::~VariantCallAlgo() = default;

void VariantCallAlgo::setCommandLine(int argc, char** argv) {
  commandLine_ = algoCommandLine(ctx_, argc, argv);
  addCommandLineHeader(quotedCommandLine(ctx_, argc, argv));
}

void VariantCallAlgo::recordJob(const OptionTable& options) {
  if (!ctx_ || ctx_->runMode != kModeShardedTraversal || commandLine_.empty()) return;
  for (const auto& [key, value] : runJobRecordLines(name_, options, commandLine_)) header_.addMeta(key, value);
}

void VariantCallAlgo::addCommandLineHeader(const std::string& commandLine) {
  const std::string date = headerDate();
  header_.addDefinition("KelmaronCommandLine." + name_, name_,
                        {"Version", kHeaderVersion, "Date", date.c_str(), "CommandLine", commandLine.c_str(), nullptr});
}

namespace {

Logger modelLogger("VariantCallAlgo");

}  // namespace

void VariantCallAlgo::loadModel(int* argc, char*** argv, const OptionTable& options) {
  int count = *argc;
  char** args = *argv;
  if (!readModelArguments(name_, count, args, &model_)) return;
  if (!model_.id.empty()) header_.addMeta("KelmaronModelID", model_.id);
  checkModelParams(options);

  modelArgs_.clear();
  for (int i = 0; i < count; ++i) {
    if (i > 0 && isModelOption(args[i])) {
      for (std::string& p : model_.params) modelArgs_.push_back(&p[0]);
      if (args[i][7] == '\0') ++i;  // the path
      continue;
    }
    modelArgs_.push_back(args[i]);
  }
  std::string spliced;
  for (const std::string& p : model_.params) spliced += (spliced.empty() ? "" : " ") + p;
  modelLogger.logf(kLogInfo, "%s: options from model file %s: %s", name_.c_str(), model_.path.c_str(),
                   spliced.empty() ? "(none)" : spliced.c_str());
  modelArgs_.push_back(nullptr);
  *argc = static_cast<int>(modelArgs_.size()) - 1;
  *argv = modelArgs_.data();
}

// Walks the model's options as the option parser would: each must be a known
// option that touches no file, followed by its value when it takes one.
void VariantCallAlgo::checkModelParams(const OptionTable& table) {
  auto refuse = [&](const std::string& what) {
    throw std::invalid_argument(name_ + ": model file " + model_.path + " may not set " + what);
  };
  for (size_t i = 0; i < model_.params.size(); ++i) {
    const std::string& p = model_.params[i];
    if (isModelOption(p.c_str())) refuse("--model");
    const OptionDef* row = nullptr;
    bool valueAttached = false;
    if (p.size() > 2 && p[0] == '-' && p[1] == '-') {
      size_t eq = p.find('=');
      row = table.find(p.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      valueAttached = eq != std::string::npos;
    } else if (p.size() >= 2 && p[0] == '-' && p[1] != '-') {
      row = table.find(static_cast<unsigned char>(p[1]));
      valueAttached = p.size() > 2;
    } else {
      refuse("the argument \"" + p + "\"");
    }
    if (!row) refuse("the unknown option " + p);
    if (row->touchesFiles) refuse("the option " + p);
    if (row->argument == 1 && !valueAttached) {
      if (i + 1 >= model_.params.size()) refuse("the option " + p + " without its value");
      ++i;
    }
  }
}

void VariantCallAlgo::requireReferenceAndReads(const AlgoContext* ctx, bool readsFirst) const {
  const bool haveReference = ctx && ctx->reference;
  const bool haveReads = ctx && ctx->reads;
  if (!haveReference && !haveReads)
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name_.c_str()));
  if (readsFirst && !haveReads) throw std::invalid_argument(formatError("%s: Missing bam input", name_.c_str()));
  if (!haveReference) throw std::invalid_argument(formatError("%s: Missing reference", name_.c_str()));
  if (!haveReads) throw std::invalid_argument(formatError("%s: Missing bam input", name_.c_str()));
}

const OptionChoice VariantCallAlgo::kEmitModes[] = {
    {"variant", kEmitVariant}, {"confident", kEmitConfident}, {"all", kEmitAll}, {"gvcf", kEmitGvcf}, {nullptr, 0}};
const OptionChoice VariantCallAlgo::kEmitModesNoGvcf[] = {
    {"variant", kEmitVariant}, {"confident", kEmitConfident}, {"all", kEmitAll}, {nullptr, 0}};

int VariantCallAlgo::parseEmitMode(const char* text, bool allowGvcf) {
  for (const OptionChoice* c = allowGvcf ? kEmitModes : kEmitModesNoGvcf; c->name; ++c)
    if (strcasecmp(text, c->name) == 0) return int(c->value);
  return -1;
}

namespace {

void appendCommaItems(const char* text, std::vector<std::string>* out) {
  for (const char* p = text;;) {
    const char* comma = std::strchr(p, ',');
    out->emplace_back(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
    if (!comma) return;
    p = comma + 1;
  }
}

}  // namespace

void VariantCallAlgo::addAnnotationItems(const char* text) { appendCommaItems(text, &annotationItems_); }
void VariantCallAlgo::addSampleItems(const char* text) { appendCommaItems(text, &sampleItems_); }

void VariantCallAlgo::selectSamples(const std::string& list) {
  std::vector<std::string> chosen;
  std::vector<int> toInput;
  std::vector<int> toOutput(inputSamples_.size(), -1);
  size_t from = 0;
  for (;;) {
    size_t comma = list.find(',', from);
    std::string s = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    size_t k = 0;
    while (k < inputSamples_.size() && inputSamples_[k] != s) ++k;
    if (k == inputSamples_.size()) throw std::invalid_argument(name_ + ": sample " + s + " is not an input sample");
    if (toOutput[k] >= 0) throw std::invalid_argument(name_ + ": sample " + s + " is chosen more than once");
    toOutput[k] = static_cast<int>(chosen.size());
    toInput.push_back(static_cast<int>(k));
    chosen.push_back(s);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  outputSamples_ = std::move(chosen);
  outputToInput_ = std::move(toInput);
  inputToOutput_ = std::move(toOutput);
}

void VariantCallAlgo::selectSampleList(const std::vector<std::string>& names) {
  std::vector<std::string> chosen;
  std::vector<int> toInput;
  std::vector<int> toOutput(inputSamples_.size(), -1);
  bool failed = false;
  for (const std::string& s : names) {
    if (std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
      fprintf(stderr, "%s: sample name %s is already specified\n", name_.c_str(), s.c_str());
      failed = true;
      continue;
    }
    auto k = std::find(inputSamples_.begin(), inputSamples_.end(), s);
    if (k == inputSamples_.end()) {
      fprintf(stderr, "%s: sample name %s is not in input\n", name_.c_str(), s.c_str());
      failed = true;
      continue;
    }
    toOutput[static_cast<size_t>(k - inputSamples_.begin())] = static_cast<int>(chosen.size());
    toInput.push_back(static_cast<int>(k - inputSamples_.begin()));
    chosen.push_back(s);
  }
  if (failed) throw std::invalid_argument(name_ + ": invalid sample list");
  outputSamples_ = std::move(chosen);
  outputToInput_ = std::move(toInput);
  inputToOutput_ = std::move(toOutput);
}

std::unique_ptr<VCFCache> VariantCallAlgo::openVcf(const std::string& path, VcfUse use) const {
  std::unique_ptr<VCFCache> cache(new VCFCache(path.c_str()));
  if (ctx_) cache->requireContigs(ctx_->reference, false, notCompatibleText(name_, path), use);
  return cache;
}

std::unique_ptr<VCFCache> VariantCallAlgo::openKnownSitesVcf(const std::string& path) const {
  checkKnownSitesNames(path.c_str(), notCompatibleText(name_, path));
  return openVcf(path);
}

void VariantCallAlgo::setGivenAlleles(const std::string& path,
                                      const std::function<void(const std::vector<std::string>& columns)>& onRecord) {
  OutputFiles::run().addInput(path);
  given_ = openVcf(path, VcfUse::kAlleles);
  // Records outside the run's region (its intervals cut to its shards)
  // make no site of this run, and are neither read nor warned of: every
  // shard of a job would read the whole file again. A run over the whole
  // genome reads it from its start.
  RangeMap region;
  if (ctx_ && ctx_->intervals) {
    ctx_->intervals->getRangesByContig(&region);
    mergeRangesByContig(&region);
  }
  if (ctx_ && ctx_->shards) {
    RangeMap shards;
    ctx_->shards->getRangesByContig(&shards);
    region = ctx_->intervals ? intersectRangesByContig(region, shards) : std::move(shards);
  }
  const bool inRegion = ctx_ && (ctx_->intervals || ctx_->shards);
  givenMostAlts_ = warnUnusableGivenRecords(name_, path, stderr, 10, inRegion ? &region : nullptr, onRecord,
                                            given_.get())
                       .mostAlts;
}

void VariantCallAlgo::setOutputArguments(int count, char** args, bool merge, const OptionTable& options) {
  if (count < 1) throw std::invalid_argument(name_ + ": missing output file");
  if (!merge) {
    if (count > 1) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath_ = args[0];
    declareOutputs();
    recordJob(options);
    return;
  }
  if (!ctx_ || ctx_->runMode != kModeNonTraversal)
    throw std::invalid_argument(name_ + ": --merge must not have input reference or bam files");
  if (count < 2) throw std::invalid_argument(name_ + ": no partial files for merge");
  outputPath_ = args[0];
  for (int i = 1; i < count; ++i) OutputFiles::run().addInput(args[i]);
  declareOutputs();
  mergePartialFiles(count - 1, args + 1, options);
}

void VariantCallAlgo::declareOutputs() {
  OutputFiles& files = OutputFiles::run();
  if (!dbsnpPath_.empty()) files.addInput(dbsnpPath_);
  std::vector<std::string> outputs{outputPath_};
  for (const auto& g : splitGroups_) outputs.push_back(splitGroupPath(outputPath_, g.first));
  refuseDashNamingFiles(outputPath_, outputs, "calls.vcf.gz");
  for (const std::string& out : outputs) declareVcfOutput(name_, out);
}

void VariantCallAlgo::loadSplitConfig(const std::string& path) {
  OutputFiles::run().addInput(path);
  FILE* f = fopen(path.c_str(), "r");
  if (!f)
    throwFileFailure<std::invalid_argument>(
        path, errno, name_ + ": failed to open split config file " + path + ", " + strerror(errno));
  std::string group;
  int lineNo = 0;
  bool failed = false;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    ++lineNo;
    std::string text(line, static_cast<size_t>(n));
    if (!text.empty() && text[0] == '#') continue;
    while (!text.empty() && (text.back() == '\t' || text.back() == '\n')) text.pop_back();
    if (text.empty()) continue;
    size_t tab = text.find('\t');
    std::string first = text.substr(0, tab);
    if (!first.empty()) group = first;
    if (group.empty()) {
      fprintf(stderr, "%s: Missing split group name at line %d in file %s\n", name_.c_str(), lineNo, path.c_str());
      failed = true;
      break;
    }
    std::vector<std::string>& samples = splitGroups_[group];
    while (tab != std::string::npos) {
      size_t next = text.find('\t', tab + 1);
      std::string s = text.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
      if (!s.empty()) samples.push_back(s);
      tab = next;
    }
  }
  free(line);
  fclose(f);
  if (failed) throw std::invalid_argument(name_ + ": failed to load split config file " + path);
}

namespace {

// Adds id to (or removes it from) the requested set when a builder of the
// registry serves algo.
bool changeAnnotation(const AnnotatorRegistry& registry, const Algo* algo, std::set<std::string>& requested,
                      const std::string& id, bool add) {
  if (!findAnnotatorBuilder(registry, id, algo)) return false;
  if (add)
    requested.insert(id);
  else
    requested.erase(id);
  return true;
}

}  // namespace

bool VariantCallAlgo::addInfoAnnotation(const std::string& id) {
  return changeAnnotation(infoAnnotatorRegistry(), this, infoAnnotations_, id, true);
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& id) {
  return changeAnnotation(formatAnnotatorRegistry(), this, formatAnnotations_, id, true);
}

bool VariantCallAlgo::removeInfoAnnotation(const std::string& id) {
  return changeAnnotation(infoAnnotatorRegistry(), this, infoAnnotations_, id, false);
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& id) {
  return changeAnnotation(formatAnnotatorRegistry(), this, formatAnnotations_, id, false);
}

void VariantCallAlgo::setAnnotations(const std::vector<std::string>& items) {
  int unknown = 0;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    if (item == "none") {
      infoAnnotations_.clear();
      formatAnnotations_.clear();
      continue;
    }
    bool known;
    std::string id;
    if (item[0] == '!') {
      id = item.substr(1);
      known = removeInfoAnnotation(id) || removeFormatAnnotation(id);
    } else {
      id = item;
      known = addInfoAnnotation(id) || addFormatAnnotation(id);
    }
    if (!known) {
      fprintf(stderr, "%s: unknown annotation %s\n", name_.c_str(), id.c_str());
      ++unknown;
    }
  }
  if (unknown) throw std::invalid_argument(name_ + ": unknown annotations");
}

void VariantCallAlgo::initAnnotators() {
  const bool gvcf = emitMode_ == kEmitGvcf;
  std::map<const AnnotatorBuilder*, std::unique_ptr<Annotator>> made;
  auto annotatorOf = [&](const AnnotatorBuilder* builder) -> Annotator& {
    std::unique_ptr<Annotator>& a = made[builder];
    if (!a) a = builder->create(gvcf);
    return *a;
  };
  for (const std::string& id : infoAnnotations_) {
    const AnnotatorBuilder* builder = findAnnotatorBuilder(infoAnnotatorRegistry(), id, this);
    assert(builder != nullptr);
    annotatorOf(builder).addInfoId(id);
  }
  for (const std::string& id : formatAnnotations_) {
    const AnnotatorBuilder* builder = findAnnotatorBuilder(formatAnnotatorRegistry(), id, this);
    assert(builder != nullptr);
    annotatorOf(builder).addFormatId(id);
  }
  std::vector<std::pair<int, std::unique_ptr<Annotator>>> ordered;
  for (auto& m : made) ordered.emplace_back(m.first->order(), std::move(m.second));
  std::sort(ordered.begin(), ordered.end(),
            [](const std::pair<int, std::unique_ptr<Annotator>>& a,
               const std::pair<int, std::unique_ptr<Annotator>>& b) { return a.first < b.first; });
  annotators_.clear();
  for (auto& o : ordered) {
    o.second->addHeaderLines(header_);
    annotators_.push_back(std::move(o.second));
  }
}

namespace {

// The refusal of a gVCF run of more samples than one: where they come from
// (the inputs and the samples of each, or the run's --sample) and the runs
// of one sample each that --sample makes, each into a gVCF of its own (a
// run of one sample reads that sample's reads only, as a run on a file of
// them alone does).
std::string gvcfSamplesRefusal(const std::string& algo, const std::vector<std::string>& samples, bool chosen,
                               const MergedBamHeader* header) {
  constexpr size_t kNamed = 6;
  std::vector<std::string> shown, runs;
  for (const std::string& s : samples) {
    shown.push_back(printableText(s));
    runs.push_back("--sample " + shellWord(s));
  }
  std::string from = "the reads hold the samples " + listedText(shown, kNamed);
  if (chosen) {
    from = "--sample names " + listedText(shown, kNamed);
  } else if (header && header->inputs.size() == 1) {
    from = "the input " + header->inputs[0]->path() + " holds the samples " + listedText(shown, kNamed);
  } else if (header && header->inputs.size() > 1) {
    std::vector<std::string> inputs;
    for (size_t i = 0; i < header->inputs.size() && i < kNamed; ++i) {
      std::vector<std::string> own;
      for (size_t k = 0; k < header->samples.size() && k < header->sampleInputs.size(); ++k) {
        const std::vector<int32_t>& in = header->sampleInputs[k];
        if (std::find(in.begin(), in.end(), int32_t(i)) != in.end()) own.push_back(printableText(header->samples[k]));
      }
      inputs.push_back(header->inputs[i]->path() + " (" + listedText(own, kNamed) + ")");
    }
    // The count of inputs stays whole where only the first are named.
    inputs.resize(header->inputs.size());
    from = "the inputs " + listedText(inputs, kNamed) + " hold the samples " + listedText(shown, kNamed);
  }
  return formatError("%s: Only a single sample is allowed in GVCF emit mode: %s; call each sample in a run of its own, "
                     "into a gVCF of its own, with %s (the run then reads that sample's reads only)",
                     algo.c_str(), from.c_str(), listedText(runs, kNamed).c_str());
}

}  // namespace

void VariantCallAlgo::init() {
  addModes(runModeBit(kModeShardedTraversal) | runModeBit(kModeNonTraversal));
  Algo::init();
  if (ctx_->runMode == kModeNonTraversal || ctx_->runMode == kModeHelp) return;

  for (const std::string& s : outputSamples_) header_.addSample(s);
  precomputeLog10Tables(2 * static_cast<int>(outputSamples_.size()) + 1);
  if (callConf_ > emitConf_ || emitMode_ == kEmitAll || given_)
    header_.addDefinition("FILTER", "LowQual", {"Description", "\"Low quality\"", nullptr});
  if (variantTypes_ & kVariantBreakend) {
    header_.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header_.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
  }
  if (!dbsnpPath_.empty()) {
    dbsnp_ = openKnownSitesVcf(dbsnpPath_);
    header_.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  }
  for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header_.addStandardFormat(id);

  if (emitMode_ == kEmitGvcf) {
    if (outputSamples_.size() != 1)
      throw std::invalid_argument(gvcfSamplesRefusal(name_, outputSamples_, !sampleItems_.empty(),
                                                     ctx_->reads ? &ctx_->reads->header() : nullptr));
    header_.addDefinition("ALT", "NON_REF", {"Description", kNonRefDescription, nullptr});
    header_.addInfo("END", "1", "Integer", kEndDescription);
    if (gqBands_.empty()) parseGQBands(kDefaultGQBands, gqBands_);
    int lo = 0;
    for (int hi : gqBands_) {
      char key[64], value[128];
      snprintf(key, sizeof key, "%s%d-%d", kGvcfBlockKey, lo, hi);
      snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, hi);
      header_.addMeta(key, value);
      lo = hi;
    }
  }
  initAnnotators();
  openOutputWriter();
}

void VariantCallAlgo::openOutputWriter() {
  GenomeIndex::Param options = variantWriterOptions(ctx_->runMode == kModeShardedTraversal, emitMode_ == kEmitGvcf);
  writer_ = createVariantWriter(name_, outputPath_, splitGroups_, header_, options);
  std::map<std::string, std::vector<Contig>> contigs = header_.contigMap();
  if (!contigs.empty() && writer_->index()) {
    // The header's own contig lines all carry one assembly.
    writer_->index()->setContigs(contigs.begin()->second);
  }
  writer_->writeHeader(&header_);
}

void VariantCallAlgo::removeDefaultInfoAnnotations() {
  for (const char* id : kDefaultInfoAnnotations) removeInfoAnnotation(id);
}

void VariantCallAlgo::setOutputColumns(const std::vector<std::pair<std::string, int>>& columns) {
  outputSamples_.clear();
  outputToInput_.clear();
  inputToOutput_.assign(inputSamples_.size(), -1);
  for (const auto& [name, input] : columns) {
    if (input >= 0 && static_cast<size_t>(input) >= inputToOutput_.size()) inputToOutput_.resize(input + 1, -1);
    if (input >= 0) inputToOutput_[input] = static_cast<int>(outputSamples_.size());
    outputSamples_.push_back(name);
    outputToInput_.push_back(input);
    header_.addSample(name);
  }
}

void VariantCallAlgo::finish() {
  if (!writer_) return;
  writer_->close();
  writer_.reset();
}

void VariantCallAlgo::merge(const Shard& /*shard*/, std::unique_ptr<Algo::Result> result) {
  if (!result) return;
  Result* r = dynamic_cast<Result*>(result.get());
  assert(r != nullptr);
  if (r->part) writer_->mergePart(r, r->part.get());
}

void VariantCallAlgo::mergePartialFiles(int count, char** paths, const OptionTable& options) {
  std::vector<std::string> partials(paths, paths + count);
  mergeVariantPartials(name_, options, outputPath_, partials, splitGroups_, header_);
  inputFiles_.insert(inputFiles_.end(), partials.begin(), partials.end());
}

void VariantCallAlgo::report(JobLog& log) {
  std::vector<std::string>& inputs = log["input file size"];
  for (const std::string& f : inputFiles_) inputs.push_back(std::to_string(static_cast<long>(getFileSize(f.c_str()))));
  log["output file size"].push_back(std::to_string(static_cast<long>(getFileSize(outputPath_.c_str()))));
}

// ---------------------------------------------------------------------------
// VariantCallAlgo::Engine

VariantCallAlgo::Engine::Engine(AlgoContext* ctx, VariantCallAlgo* algo)
    : Algo::Engine(ctx, algo),
      vc_(algo),
      header_(algo->header_),
      outputSamples_(algo->outputSamples_),
      outputToInput_(algo->outputToInput_),
      inputToOutput_(algo->inputToOutput_),
      gqBandTable_(algo->gqBands_),
      outputPath_(algo->outputPath_),
      callConf_(algo->callConf_),
      emitConf_(algo->emitConf_),
      emitMode_(algo->emitMode_),
      variantTypes_(algo->variantTypes_),
      snpHeterozygosity_(algo->snpHeterozygosity_),
      indelHeterozygosity_(algo->indelHeterozygosity_),
      priors_(algo->snpHeterozygosity_, algo->indelHeterozygosity_),
      alleleCounts_(new AlleleCountResult),
      annotators_(algo->annotators_) {
  if (algo->writer_) shardWriter_ = algo->writer_->clone();
  if (algo->dbsnp_) dbsnp_.reset(new VCFCache(*algo->dbsnp_));
  if (algo->given_) given_.reset(new VCFCache(*algo->given_));
}

VariantCallAlgo::Engine::~Engine() = default;

const char* VariantCallAlgo::Engine::shardContig() const { return ctx_->shard.contig; }

bool VariantCallAlgo::Engine::shardEndsInterval() const {
  const Shard& s = ctx_->shard;
  // A work interval keeps its end in the length field.
  if (s.workInterval) return s.workInterval->length == s.end;
  return ctx_->contig && ctx_->contig->length == s.end;
}

void VariantCallAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  part_.reset();
  if (shardWriter_) {
    part_ = tempPart(outputPath_, 0);
    // A gVCF shard file is large (a band record every few bases): its blocks
    // are compressed on the pool rather than by the engine, whose thread
    // keeps the regions' order.
    thread_coop* pool = ctx_->pool;
    const bool parallel = emitMode_ == kEmitGvcf && pool && pool->threadCount() >= 2;
    shardWriter_->setThreadCoop(parallel ? pool : nullptr, kShardWriterSlots);
    shardWriter_->openOn(part_.get());
    shardWriter_->beginContig(shardContig());
    shardBgzf_ = shardWriter_->bgzfOutput();
  }
  static const std::string kUnnamedSample = GVCFWriter::kSample;
  bandSample_ = outputSamples_.empty() ? &kUnnamedSample : &outputSamples_[0];
  shardContigName_ = shardContig();
  shardContigLength_ = shardContigName_ ? std::strlen(shardContigName_) : 0;
  first_.resetAt(kNoPosition);
  current_.resetAt(0);
  dbsnpEvents_.clear();
  if (dbsnp_) dbsnp_->setContig(shardContig());
  if (given_) given_->setContig(shardContig());
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& record) {
  if (!shardWriter_) return;
  thread_local std::string line;
  line.clear();
  record.appendText(line, outputSamples_);
  const uint32_t begin = static_cast<uint32_t>(record.pos);
  writeLine(line.data(), line.size(), begin,
            record.end > record.pos ? static_cast<uint32_t>(record.end) : begin + static_cast<uint32_t>(record.ref.length));
}

void VariantCallAlgo::Engine::writeLine(const char* line, size_t length, uint32_t begin, uint32_t end) {
  if (!shardWriter_) return;
  // A BGZF output through its own calls, not IOHandle's: a line every few
  // bases.
  int error;
  if (shardBgzf_) {
    shardBgzf_->write(line, length);
    error = shardBgzf_->error();
  } else {
    IOHandle* out = shardWriter_->output();
    out->write(line, length);
    error = out->error();
  }
  if (error) failedWrite();
  shardWriter_->indexRecord(begin, end);
}

void VariantCallAlgo::Engine::failedWrite() {
  IOHandle* out = shardWriter_->output();
  // A part that could not spill for the limits on files is the system's
  // refusal, not a fault of the shard.
  refuseFileLimit(out, part_->name());
  fprintf(stderr, "%s: %s\n", part_->name().c_str(), out ? out->strerror() : "not open");
  throw std::runtime_error(vc_->name() + ": failed to write to temp file");
}

void VariantCallAlgo::Engine::writeBandLine(const char* line, size_t length, uint32_t begin, uint32_t end) {
  writeLine(line, length, begin, end);
}

void VariantCallAlgo::Engine::writeBand(const BandSpan& band) {
  // Straight to text: a gVCF run writes a band record every few bases, and
  // building each as a record cost more than the bands themselves. The text
  // goes where the output gathers its block when it fits there (writing it
  // then copies nothing), else to a buffer that only grows, so a line costs
  // no filling of its room.
  const size_t room = bandLineCapacity(band.plCount, shardContigLength_, outputSamples_.size());
  char* line = shardBgzf_ ? shardBgzf_->room(room) : nullptr;
  if (!line) {
    if (bandLine_.size() < room) bandLine_.resize(room);
    line = bandLine_.data();
  }
  const char* end = putBandLine(line, band, shardContigName_, shardContigLength_, *bandSample_, outputSamples_);
  writeBandLine(line, static_cast<size_t>(end - line), band.start, band.end > band.start ? band.end : band.start + 1);
}

void VariantCallAlgo::Engine::flushGQBlock() {
  uint32_t oldEnd = current_.end;
  if (first_.start == kNoPosition) {
    // Held back: the previous shard may end in the same band.
    first_ = std::move(current_);
  } else if (shardWriter_) {
    writeBand(bandSpanOf(current_));
  }
  current_.resetAt(oldEnd);
}

uint32_t VariantCallAlgo::Engine::addRefConfidence(uint32_t a, uint32_t b, const char* bases, const int* depths,
                                                   const double* likelihoods, int c) {
  const size_t row = static_cast<size_t>(c) + 1;
  auto skip = [&](uint32_t n) {
    bases += n;
    depths += n;
    likelihoods += n * row;
  };
  uint32_t from = a;
  if (current_.end < current_.start) {
    // The last record covers positions up to start.
    uint32_t s = current_.start;
    if (s >= b) return s;
    current_.resetAt(s);
    if (s >= a) {
      skip(s - a);
      from = s;
    } else {
      current_.start = a;
    }
  } else {
    uint32_t e = current_.end;
    if (e >= b) return current_.start;
    if (a <= e) {
      skip(e - a);
      from = e;
    } else {
      if (current_.start < e) flushGQBlock();
      current_.start = a;
    }
  }
  // Per genotype, the smallest gap best - value of the positions added to
  // the current band by this call: scaling and rounding are monotone, so the
  // band's smallest PL is that gap scaled and rounded once rather than every
  // position's. The diploid gaps stay in g0..g2.
  plGaps_.assign(row, INFINITY);
  double* const gaps = plGaps_.data();
  double g0 = INFINITY, g1 = INFINITY, g2 = INFINITY;
  // The current band's smallest PLs while this call adds to it; the block's
  // minPL gets them only when the block outlives the call or is flushed
  // whole. fresh: none yet (the band began in this call).
  if (bandPL_.size() < row) bandPL_.resize(row);
  int* const pl = bandPL_.data();
  bool fresh = current_.minPL.empty();
  if (!fresh) std::copy_n(current_.minPL.begin(), std::min(row, current_.minPL.size()), pl);
  auto takePL = [&](size_t j, double gap) {
    int v;
    if (!roundPL(10.0 * gap, v)) v = kPLUnset;
    if (fresh || v < pl[j]) pl[j] = v;
  };
  auto takeGaps = [&] {
    if (row == 3) {
      takePL(0, g0);
      takePL(1, g1);
      takePL(2, g2);
      g0 = g1 = g2 = INFINITY;
    } else {
      for (size_t j = 0; j < row; ++j) {
        takePL(j, gaps[j]);
        gaps[j] = INFINITY;
      }
    }
    fresh = false;
  };
  auto givePL = [&] {
    if (!fresh) current_.minPL.assign(pl, pl + row);
  };
  // A band's positions go into the block's lists only when the block
  // outlives this call or is held back whole: one that begins and ends here
  // is written from the call's own arrays, its GQs never needed.
  if (gqScratch_.size() < b - from) gqScratch_.resize(b - from);
  int* const gqs = gqScratch_.data();
  auto takeLists = [&](uint32_t s, uint32_t e) {
    const size_t k = s - from, n = e - s;
    current_.GQs.insert(current_.GQs.end(), gqs + k, gqs + k + n);
    current_.DPs.insert(current_.DPs.end(), depths + k, depths + k + n);
    current_.refBases.insert(current_.refBases.end(), bases + k, bases + k + n);
  };
  uint32_t listed = from;  // positions of current_ before it are in its lists
  // A GQ is in the band when gq - low < high - low, unsigned: one test, and
  // none is in the empty band -1/-1.
  uint32_t bandLow = static_cast<uint32_t>(current_.bandLow);
  uint32_t bandWidth = static_cast<uint32_t>(current_.bandHigh) - bandLow;
  for (uint32_t i = from; i < b; ++i, likelihoods += row) {
    double best, second;
    if (row == 3) {
      // The diploid case written out: the largest and the middle value.
      const double x = likelihoods[0], y = likelihoods[1], z = likelihoods[2];
      best = std::max(std::max(x, y), z);
      second = std::max(std::min(x, y), std::min(std::max(x, y), z));
    } else {
      best = likelihoods[0];
      second = -INFINITY;
      for (size_t j = 1; j < row; ++j) {
        double v = likelihoods[j];
        if (v > best) {
          second = best;
          best = v;
        } else if (v > second) {
          second = v;  // a value equal to the best counts as second
        }
      }
    }
    double q = 10.0 * (best - second);
    int gq = q >= 99.0 ? 99 : static_cast<int>(q);
    if (static_cast<uint32_t>(gq) - bandLow >= bandWidth) {
      if (i > from) takeGaps();
      current_.end = i;
      if (current_.start >= i) {
        current_.resetAt(i);
      } else if (current_.start == listed && first_.start != kNoPosition && current_.DPs.empty() &&
                 current_.GQs.empty() && current_.refBases.empty() && current_.minPL.empty()) {
        // Begun in this call, and written: its lists and minPL stay empty.
        if (shardWriter_) {
          const size_t k = listed - from;
          BandSpan band;
          band.start = listed;
          band.end = i;
          band.refBase = bases[k];
          band.depths = depths + k;
          band.depthCount = i - listed;
          band.minPL = pl;
          band.plCount = row;
          writeBand(band);
        }
        current_.start = i;
      } else {
        takeLists(listed, i);
        givePL();
        flushGQBlock();  // which resets the block at i
      }
      fresh = true;
      listed = i;
      gqBandTable_.find(gq, current_.bandLow, current_.bandHigh);
      bandLow = static_cast<uint32_t>(current_.bandLow);
      bandWidth = static_cast<uint32_t>(current_.bandHigh) - bandLow;
    }
    gqs[i - from] = gq;
    // Never a NaN, which roundPL would skip.
    if (row == 3) {
      g0 = std::min(g0, best - likelihoods[0]);
      g1 = std::min(g1, best - likelihoods[1]);
      g2 = std::min(g2, best - likelihoods[2]);
    } else {
      for (size_t j = 0; j < row; ++j) gaps[j] = std::min(gaps[j], best - likelihoods[j]);
    }
  }
  if (b > from) {
    takeGaps();
    takeLists(listed, b);
    givePL();
  }
  current_.end = b;
  return b;
}

void VariantCallAlgo::Engine::emitRecord(VCFRecord& record) {
  if (emitMode_ != kEmitGvcf) {
    // Without reference stretches there are no blocks to keep: overlapping
    // records are the caller's to decide on.
    writeRecord(record);
    record.clear();
    return;
  }
  uint32_t start = static_cast<uint32_t>(record.pos);
  uint32_t end = record.end > record.pos ? static_cast<uint32_t>(record.end)
                                         : start + static_cast<uint32_t>(record.ref.length);
  if (current_.start < current_.end)
    flushGQBlock();
  else if (first_.start == kNoPosition)
    first_.resetAt(start);
  writeRecord(record);
  current_.resetAt(start);
  current_.start = end;
  char base = refBases_ && end >= refBegin_ && end < refEnd_ ? refBases_[end - refBegin_] : '.';
  current_.refBases.push_back(base);
  record.clear();
}

// The table of returns (k ALTs kept; cc, ec the call and emit confidence):
//   k > 0:                  qual = P(some ALT); all: k; else 0 when qual < cc
//                           and qual < ec, otherwise k
//   k = 0, given alleles:   qual = P(some ALT); all: -1; else 0 when qual < cc
//                           and qual < ec, otherwise -1 in confident, 0 else
//   k = 0, no given:        qual = P(not variant); when all, or qual >= cc:
//                           -1 in confident and all, 0 else; otherwise 0 when
//                           qual < ec, else -1 in confident, 0 else
int VariantCallAlgo::Engine::calcSiteQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& genotypes,
                                          double& qual, int mode, bool snp, double callConf, double emitConf) {
  int totalPloidy = 0;
  bool allDiploid = true;
  for (const GenotypeLikelihoods& g : genotypes) {
    if (g.gl.empty()) continue;
    totalPloidy += g.ploidy;
    if (g.ploidy != 2) allDiploid = false;
  }
  if (totalPloidy == 0 || alts.empty()) return 0;
  const std::vector<double>& priors = priors_.get(totalPloidy, snp);
  const int nAlts = static_cast<int>(alts.size());
  if (allDiploid)
    MultiAllelicDiploidACModel::compute(nAlts, genotypes, priors, *alleleCounts_);
  else
    MultiAllelicACModel::compute(nAlts, genotypes, priors, *alleleCounts_);
  const AlleleCountResult& r = *alleleCounts_;

  int kept = 0;
  for (int j = 0; j < nAlts; ++j) {
    bool pass = static_cast<size_t>(j) < r.log10PAbsent.size() && -10.0 * r.log10PAbsent[j] > emitConf;
    if (pass)
      ++kept;
    else if (mode != kEmitGvcf && !given_)
      alts[static_cast<size_t>(j)].length = 0;
  }
  if (kept > 0) {
    qual = -10.0 * r.log10PosteriorAC0;
    if (mode == kEmitAll) return kept;
    return qual < callConf && qual < emitConf ? 0 : kept;
  }
  if (given_) {
    qual = -10.0 * r.log10PosteriorAC0;
    if (mode == kEmitAll) return -1;
    if (qual < callConf && qual < emitConf) return 0;
    return mode == kEmitConfident ? -1 : 0;
  }
  qual = -10.0 * r.log10PosteriorACPos;
  if (mode == kEmitAll || qual >= callConf) return mode == kEmitConfident || mode == kEmitAll ? -1 : 0;
  if (qual < emitConf) return 0;
  return mode == kEmitConfident ? -1 : 0;
}

namespace {

// A record allele against a dbSNP allele text (known symbolic texts compared
// as their codes; bases in any case, as a soft-masked reference gives them).
bool sameAllele(const Allele& a, const char* text, size_t length) {
  if (length == 0) return false;
  Allele b = makeAllele(text, static_cast<int>(length));
  return a.length == b.length && strncasecmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0;
}

// Whether the dbSNP event has the record's REF and one of its ALTs.
bool matchesDbsnp(const VCFCache::Event& e, const VCFRecord& record) {
  const char* ref = e.ref();
  if (!sameAllele(record.ref, ref, std::strlen(ref))) return false;
  const char* alt = e.alt();
  while (*alt) {
    size_t n = std::strcspn(alt, ",");
    for (const Allele& a : record.alts)
      if (sameAllele(a, alt, n)) return true;
    alt += n;
    if (*alt == ',') ++alt;
  }
  return false;
}

}  // namespace

void VariantCallAlgo::Engine::annotate(const VariantSite& site) {
  static ProfileCounter* const counter = getProfileCounter("annotate");
  assert(site.alts != nullptr && site.genotypes != nullptr);
  AnnotationContext context;
  context.pos = site.pos;
  context.ref = site.ref;
  context.alts = site.alts;
  context.qual = site.qual;
  context.genotypes = site.genotypes;
  context.variantMask = getVariantTypeMask(site.ref, *site.alts);
  context.contig = shardContig();
  context.readList = site.readList;
  context.readClips = site.readClips;
  context.readLikelihoods = site.readLikelihoods;
  context.clipHaplotypes = site.clipHaplotypes;
  context.alleleCounts = alleleCounts_.get();
  context.refBegin = refBegin_;
  context.refEnd = refEnd_;
  context.refBases = refBases_;
  context.sampleNames = &outputSamples_;
  context.sampleIndex = &outputToInput_;
  context.readColumn = &inputToOutput_;
  context.header = &header_;
  context.algoState = site.algoState;

  VCFRecord& record = record_;
  {
    ProfileTimer timer(counter);
    context.setSiteFields(record);
    context.setSampleFields(record);
    for (const std::unique_ptr<Annotator>& a : annotators_) a->annotate(record, context);
    if (site.breakendHaplotypes) record.setInfo("BNDHAP", "%s", site.breakendHaplotypes->c_str());
  }
  if (callConf_ > site.qual) record.filters.insert("LowQual");

  for (const VCFCache::Event*& e : dbsnpEvents_) {
    if (!e) continue;
    if (e->start < site.pos) {
      e = nullptr;
      continue;
    }
    if (e->start > site.pos) break;
    if (matchesDbsnp(*e, record)) {
      record.id = e->id();
      record.setInfoFlag("DB", true);
      break;
    }
  }
  emitRecord(record);
}

std::unique_ptr<Algo::Result> VariantCallAlgo::Engine::finish() {
  if (current_.start < current_.end) {
    if (shardEndsInterval())
      flushGQBlock();
    else if (first_.start == kNoPosition)
      first_.resetAt(current_.start);
  } else if (first_.start == kNoPosition) {
    // Nothing written: an earlier shard called the stretch the shard lies in
    // past its end, or it has no reference. Its blocks are those of a shard
    // without blocks, so the block carried from the shards before it goes on
    // past it instead of being cut at its end.
    first_.resetAt(0);
    current_.resetAt(0);
  }
  std::unique_ptr<Result> r(new Result);
  r->first = std::move(first_);
  r->last = std::move(current_);
  first_.resetAt(kNoPosition);
  current_.resetAt(0);
  if (shardWriter_) {
    shardWriter_->endContig(r.get());
    shardWriter_->close();
    shardBgzf_ = nullptr;
    r->part = std::move(part_);
  }
  return r;
}

// ---------------------------------------------------------------------------
// VariantCallAlgo::Result

uint64_t VariantCallAlgo::Result::size() const {
  uint64_t n = 1024;
  if (first.start < first.end) n += 16ull * (first.end - first.start);
  if (last.start < last.end) n += 16ull * (last.end - last.start);
  if (part) n += part->memoryBytes();
  return n;
}
