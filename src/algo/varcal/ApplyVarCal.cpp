/*
 * Applies variant recalibration scores to a VCF: records get the score keys of the matching
 * recalibration record in INFO and a FILTER derived from the score. The constructor turns the
 * options into one or more VqsrModel objects; init() then loads them, opens the output and writes
 * a header merged from the recalibration files and the input. Each Engine works on its own clones
 * of the writer, the input reader and the models, takes a shard through beginShard(), process()
 * and finish(), and writes its records to a temporary part. merge() joins the parts to the output,
 * and the algorithm's finish() closes it. The models must be loaded before the header is written,
 * because the FILTER lines come from their tranches.
 */
#include "algo/varcal/ApplyVarCal.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/varcal/VariantDatum.h"
#include "algo/varcal/VqsrModel.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/JobLog.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

TemplateAlgoBuilder<ApplyVarCal> registerApplyVarCal("ApplyVarCal");


const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s --vcf input.vcf --var_type SNP \\\n"
    "         --recal recal.vcf --sensitivity 99 \\\n"
    "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n";

// An empty column, "." and PASS in either case all count as not filtered.
bool isPassing(const std::string& f) { return f.empty() || f == "." || strcasecmp(f.c_str(), "PASS") == 0; }

// One line (newline included) of any length; false at the end of the stream.
bool readLine(IOHandle* in, std::string& line, const std::string& algo, const std::string& path) {
  line.clear();
  char buf[4096];
  for (;;) {
    // A line longer than the buffer arrives in pieces of at most 4095 bytes, appended until one
    // ends in a newline. A last line without a newline is still returned as a line; the call after
    // it finds nothing and returns false.
    const int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0) throw std::runtime_error(algo + ": Failed to read from file " + path + ", " + in->strerror());
    if (n == 0) return !line.empty();
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') return true;
  }
}

// The ID= value of a definition line "##KIND=<ID=x,...>".
std::string definitionId(const std::string& line) {
  size_t at = line.find("=<");
  if (at == std::string::npos) return "";
  std::string body = line.substr(at + 2);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (!body.empty() && body.back() == '>') body.pop_back();
  bool quoted = false;
  size_t start = 0;
  // The index runs one past the end so that the last field is closed like the others. For
  // ##INFO=<ID=DP,Number=1> the first comma is at index 5 of the body, so the result is the 5 - 0
  // - 3 = 2 characters from index 3, "DP".
  for (size_t i = 0; i <= body.size(); ++i) {
    // Commas inside a quoted description do not end a field, and a quote after a backslash does
    // not end the quoted text.
    if (i < body.size() && body[i] == '"' && (i == 0 || body[i - 1] != '\\')) quoted = !quoted;
    if (i == body.size() || (body[i] == ',' && !quoted)) {
      if (body.compare(start, 3, "ID=") == 0) return body.substr(start + 3, i - start - 3);
      start = i + 1;
    }
  }
  return "";
}

// A short write counts as a failure too, not only an error return.
void writeText(IOHandle* out, const std::string& text, const std::string& algo, const std::string& path) {
  if (out->write(text.data(), text.size()) != int64_t(text.size()))
    throwFileFailure(out, path, algo + ": Failed to write to file " + path + ", " + out->strerror());
}

}  // namespace

// The values are bits, so BOTH is 1 | 2 = 3.
const OptionChoice kApplyVarTypes[] = {{"SNP", 1}, {"INDEL", 2}, {"BOTH", 3}, {nullptr, 0}};

using ApplyRow = OptionRows<ApplyVarCal>;
using Single = ApplyVarCal::SingleModel;
// The constructor takes the single model from the option texts the table kept, under these same
// names. Renaming one of the five single-model rows therefore also means changing the key list
// there and the keys VqsrModel::parse() is given.
const OptionDef ApplyVarCal::kOptions[] = {
    ApplyRow::call<&ApplyVarCal::setVcf>("vcf", 1, "VCF file").letter('v').input(),
    ApplyRow::choice<&ApplyVarCal::single_, &Single::varType>("var_type", kApplyVarTypes,
                                                               "Variant type: SNP, INDEL, or BOTH (default: SNP)")
        .ignoreCase()
        .byDefault("SNP"),
    ApplyRow::text<&ApplyVarCal::single_, &Single::recal>("recal", "Recalibration file, output from algo VarCal ")
        .input(),
    ApplyRow::call<&ApplyVarCal::acceptModel>("vqsr_model", 1).files(),
    ApplyRow::call<&ApplyVarCal::addIgnoredFilters>("ignore_input_filters", 1),
    ApplyRow::text<&ApplyVarCal::single_, &Single::tranchesFile>("tranches_file",
                                                                  "Tranches file, output from algo VarCal")
        .input(),
    ApplyRow::number<&ApplyVarCal::single_, &Single::sensitivity>("sensitivity", "Truth sensitivity level")
        .range(0.0, 100.0),
    ApplyRow::number<&ApplyVarCal::single_, &Single::vqslodCutoff>("vqslod_cutoff"),
    endOfOptions("{owner}: unknown option\n"),
};

void ApplyVarCal::addIgnoredFilters(const char* text) { vqsr::addIgnoredFilters(text, &ignoredFilters_); }

// The last path given is the one read, but every path is kept so that the constructor checks the
// contigs of each.
void ApplyVarCal::setVcf(const char* path) {
  vcfPath_ = path;
  vcfGiven_.push_back(path);
}

ApplyVarCal::ApplyVarCal(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  // Help leaves the object without writer, models or output, which is why init(), finish() and
  // report() test helpMode() again before they touch them.
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  commandLine_ = quotedCommandLine(ctx, argc, argv);

  // Parsing runs setVcf(), acceptModel() and addIgnoredFilters() as it meets their options, so the
  // paths and any --vqsr_model models are in place when it returns.
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
  // The model of the single options, as the model parser reads it.
  std::map<std::string, std::string> single;
  for (const char* key : {"var_type", "recal", "tranches_file", "sensitivity", "vqslod_cutoff"})
    if (const char* value = table.lastValue(key)) single[key] = value;
  const bool anyModel = !models_.empty();
  for (const std::string& path : vcfGiven_)
    requireVcfContigs(ctx->reference, path, true, contigsLead(name(), path), VcfUse::kCalls);
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
  if (vcfPath_.empty()) throw std::invalid_argument(name() + ": missing input vcf file");
  if (anyModel) {
    if (!single.empty())
      throw std::invalid_argument(formatError("%s: --vqsr_model and other options in [var_type, recal, tranches_file, "
                                              "sensitivity, vqslod_cutoff] are exclusive\n",
                                              name().c_str()));
  } else {
    // The default is filled in only on this branch: an entry in the map counts as a single option
    // and would make --vqsr_model refused above.
    if (!single.count("var_type")) single["var_type"] = "SNP";
    std::unique_ptr<VqsrModel> model(new VqsrModel(name()));
    if (!model->parse(single))
      throw std::invalid_argument(formatError("%s: Failed to parse recal model\n", name().c_str()));
    models_.push_back(std::move(model));
  }
  output_ = outputs[0];
  ctx->reference->getContigs(&contigs_, &contigMap_);
  GenomeIndex::Param param;
  param.preset = "vcf";
  param.raw = ctx->runMode == kModeShardedTraversal;
  writer_.reset(new VCFWriter(name(), param));

  // The files a --vqsr_model names are read as the run's inputs too.
  OutputFiles& files = OutputFiles::run();
  for (const auto& m : models_) {
    files.addInput(m->recalPath);
    files.addInput(m->tranchesPath);
  }
  declareVcfOutput(name(), output_);
  addModes(runModeBit(kModeShardedTraversal));
}

ApplyVarCal::~ApplyVarCal() = default;

// Runs once per --vqsr_model, whose text is key=value pairs joined by commas. The model gets its
// final name only after parsing, since the name holds the variant type; init() reports a failed
// load under it.
void ApplyVarCal::acceptModel(const char* text) {
  std::map<std::string, std::string> params;
  parseKeyValueMap(text, ",", "=", &params);
  std::unique_ptr<VqsrModel> model(new VqsrModel("recal_mode"));
  if (!model->parse(params))
    throw std::invalid_argument(formatError("%s: Failed to parse recal model \"%s\"\n", name().c_str(),
                                            printableText(text).c_str()));
  model->name = "vqsl_model_" + model->varTypeText();
  // No two models may share a type bit, because process() applies every model that has the
  // record's bit and a second one would replace the scores of the first. Masks 1 and 3 conflict,
  // as 1 & 3 = 1; equal masks are tested first only to get the more exact message.
  for (const auto& other : models_) {
    if (other->varTypeMask == model->varTypeMask)
      throw std::invalid_argument(formatError("%s: Duplicated vqsr model for var_type %s\n", name().c_str(),
                                              model->varTypeText().c_str()));
    if (other->varTypeMask & model->varTypeMask)
      throw std::invalid_argument(
          formatError("%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                      name().c_str(), model->varTypeText().c_str(), other->varTypeText().c_str()));
  }
  models_.push_back(std::move(model));
}

void ApplyVarCal::init() {
  if (helpMode()) return;
  // A run that walks no genome would write the header and no record.
  Algo::init();
  // The input and the models are opened before the output, so a model that fails to load ends the
  // run before the output is opened. Engines copy both, so this has to be done before any engine
  // is created.
  input_.reset(new VCFCache(vcfPath_.c_str()));
  for (auto& m : models_)
    if (!m->load()) throw InputError(formatError("%s: Failed to load vqsr model\n", m->name.c_str()));
  writer_->open(output_.c_str());
  writer_->index()->setContigs(contigs_);
  writeHeader();
}

std::string ApplyVarCal::ownCommandLine() const {
  return "##KelmaronCommandLine." + name() + "=" + commandLineHeaderValue(name(), commandLine_) + "\n";
}

// Definition lines are collected in maps by ID, where emplace keeps the first entry. The models
// are read before the input, so their FILTER and INFO definitions win over the input's with the
// same ID, and the merged lines come out sorted by ID just before the column line.
void ApplyVarCal::writeHeader() {
  std::map<std::string, std::string> filterLines, infoLines;
  std::vector<std::string> commandLines;
  std::string line;
  char buf[4096];
  for (const auto& m : models_) {
    std::unique_ptr<IOHandle> in = openBgzfOrPlain(m->recalPath.c_str(), "r");
    if (!in) throw std::runtime_error(name() + ": Failed to open file " + m->recalPath + ", " + strerror(errno));
    while (readLine(in.get(), line, name(), m->recalPath)) {
      if (line.compare(0, 6, "#CHROM") == 0) break;
      if (line.compare(0, 6, "##INFO") == 0) {
        infoLines.emplace(definitionId(line), line);
      } else if (line.compare(0, 21, "##KelmaronCommandLine") == 0) {
        commandLines.push_back(line);
      }
    }
    if (in->error()) throw std::runtime_error(name() + ": " + in->strerror());
    in->close();
    if (m->tranchesMode()) {
      const TrancheList& t = m->tranches;
      // Each tranche covers the scores from its own minimum up to the next one's, so the list has
      // to be in ascending order and hold at least one tranche. With minima -5, 0 and 3 the lines
      // are -5 <= x < 0, 0 <= x < 3 and, under the first name with a "+", x < -5; the top tranche
      // gets no line.
      for (size_t i = 0; i + 1 < t.size(); ++i) {
        snprintf(buf, sizeof buf,
                 "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x < "
                 "%f\">\n",
                 t[i]->name.c_str(), variantModeName(t[i]->model), t[i]->minVQSLod, t[i + 1]->minVQSLod);
        filterLines.emplace(t[i]->name, buf);
      }
      snprintf(buf, sizeof buf,
               "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
               t[0]->name.c_str(), variantModeName(t[0]->model), t[0]->minVQSLod);
      filterLines.emplace(t[0]->name + "+", buf);
    } else {
      snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", m->vqslodCutoff);
      filterLines.emplace("LOW_VQSLOD", buf);
    }
    filterLines.emplace("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
  }

  std::unique_ptr<IOHandle> in = openBgzfOrPlain(vcfPath_.c_str(), "r");
  if (!in) throw std::runtime_error(name() + ": Failed to open file " + vcfPath_ + ", " + strerror(errno));
  IOHandle* out = writer_->output();
  // The models' command lines and this run's own go right after the input's block of command
  // lines, at the first line that is not one. If the input has none, or its block runs up to the
  // column line, they are written just before that line.
  bool seenCommandLine = false, commandLinesWritten = false;
  auto writeCommandLines = [&]() {
    for (const std::string& c : commandLines) writeText(out, c, name(), output_);
    writeText(out, ownCommandLine(), name(), output_);
    commandLinesWritten = true;
  };
  bool sawColumns = false;
  while (readLine(in.get(), line, name(), vcfPath_)) {
    if (line.compare(0, 6, "#CHROM") == 0) {
      for (const auto& f : filterLines) writeText(out, f.second, name(), output_);
      for (const auto& i : infoLines) writeText(out, i.second, name(), output_);
      if (!commandLinesWritten) writeCommandLines();
      // In an input without records the column line may end the file without a newline, but this
      // output's records have to start on a new line.
      if (line.back() != '\n') line += '\n';
      writeText(out, line, name(), output_);
      sawColumns = true;
      break;
    }
    if (line.find("CommandLine.") != std::string::npos) {
      seenCommandLine = true;
    } else if (seenCommandLine && !commandLinesWritten) {
      writeCommandLines();
    }
    if (line.compare(0, 6, "##INFO") == 0) {
      infoLines.emplace(definitionId(line), line);
    } else if (line.compare(0, 8, "##FILTER") == 0) {
      filterLines.emplace(definitionId(line), line);
    } else {
      writeText(out, line, name(), output_);
    }
  }
  if (in->error()) throw std::runtime_error(name() + ": " + in->strerror());
  in->close();
  // The collected FILTER and INFO lines are written only on reaching the column line, so without
  // it the header would lack them.
  if (!sawColumns) throw std::runtime_error(name() + ": no #CHROM line in the header of " + vcfPath_);
}

std::unique_ptr<Algo::Engine> ApplyVarCal::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// A result of another type, or one without a part, adds nothing to the output. The result itself
// is passed along because the engine's endContig() filled it.
void ApplyVarCal::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  if (r->part) writer_->mergePart(r, r->part.get());
}

void ApplyVarCal::finish() {
  if (helpMode()) return;
  input_.reset();
  models_.clear();
  if (writer_) {
    writer_->close();
    writer_.reset();
  }
}

void ApplyVarCal::report(JobLog& log) {
  if (helpMode()) return;
  // The size is complete only after finish() has closed the writer.
  log["output file size"].push_back(std::to_string(static_cast<long>(getFileSize(output_.c_str()))));
}

// ---------------------------------------------------------------------------
// Engine

ApplyVarCal::Engine::Engine(AlgoContext* ctx, ApplyVarCal* algo)
    : Algo::Engine(ctx, algo), apply_(algo), writer_(algo->writer_->clone()), input_(new VCFCache(*algo->input_)) {
  // Engines move the windows of the models and the input as they go, so each needs its own
  // instances instead of the algorithm's.
  for (const auto& m : algo->models_) models_.push_back(m->clone());
}

ApplyVarCal::Engine::~Engine() = default;

void ApplyVarCal::Engine::beginShard() {
  Algo::Engine::beginShard();
  // The part is held here while the shard is written, and finish() hands it to the result.
  part_ = tempPart(apply_->output_, 0);
  writer_->openOn(part_.get());
  writer_->beginContig(ctx_->shard.contig);
  input_->setContig(ctx_->shard.contig);
}

// Changes the record in place: it takes the scores of the first recalibration record with the same
// start and end, then sets the filter from the score.
void ApplyVarCal::Engine::apply(ApplyRecord& record, VqsrModel& model) {
  model.eventsAt(record.event->start, matches_);
  std::map<std::string, std::string> recal;
  for (const VCFEvent* e : matches_) {
    recal.clear();
    parseKeyValueMap(e->info(), ";", "=", &recal);
    // Several recalibration records can share a start, so END picks the one for this record. It is
    // compared with the event's end directly, without the + 1 that write() adds to the start; an
    // END without digits matches nothing.
    auto end = recal.find("END");
    if (end == recal.end() || !recal.count("VQSLOD")) continue;
    char* stop = nullptr;
    const long long value = strtoll(end->second.c_str(), &stop, 10);
    if (stop == end->second.c_str() || value != (long long)record.event->end) continue;
    // A new recalibration replaces the scores of an earlier one.
    for (const char* key : {"VQSLOD", "culprit", "POSITIVE_TRAIN_SITE", "NEGATIVE_TRAIN_SITE"}) record.info.erase(key);
    for (const auto& kv : recal) record.info.insert(kv);
    record.info.erase("END");
    // The "." of an empty INFO column must not stand beside real keys.
    if (record.info.size() > 1) record.info.erase(".");
    break;
  }
  // This lookup is outside the loop, so a VQSLOD the input already carried is used when no
  // recalibration record matched. Without any score the filters stay as they are.
  auto lod = record.info.find("VQSLOD");
  if (lod == record.info.end()) return;
  const std::string filter = model.filterFor(strtod(lod->second.c_str(), nullptr));
  std::vector<std::string>& f = record.filters;
  if (f.empty()) {
    f.push_back(filter);
  } else if (isPassing(f[0])) {
    f.assign(1, filter);
  } else if (std::find(f.begin(), f.end(), filter) == f.end()) {
    f.push_back(filter);
  }
}

// With raw the FILTER and INFO columns are copied from the input; otherwise they are rebuilt from
// the record, which puts the INFO keys in the map's order instead of the input's.
void ApplyVarCal::Engine::write(const ApplyRecord& record, bool raw) {
  const VCFEvent& e = *record.event;
  line_.clear();
  char pos[16];
  // Starts are 0-based in memory and 1-based in the file. The largest 32-bit value has 10 digits,
  // so the buffer is large enough.
  snprintf(pos, sizeof pos, "%u", e.start + 1);
  line_ += e.contig();
  line_ += '\t';
  line_ += pos;
  for (const char* column : {e.id(), e.ref(), e.alt(), e.qual()}) {
    line_ += '\t';
    line_ += column;
  }
  line_ += '\t';
  if (raw) {
    line_ += e.filter();
    line_ += '\t';
    line_ += e.info();
  } else {
    if (record.filters.empty()) line_ += "PASS";
    for (size_t i = 0; i < record.filters.size(); ++i) {
      if (i) line_ += ';';
      line_ += record.filters[i];
    }
    line_ += '\t';
    if (record.info.empty()) line_ += '.';
    bool first = true;
    for (const auto& kv : record.info) {
      if (!first) line_ += ';';
      first = false;
      line_ += kv.first;
      // A key without a value is a flag and is written without "=".
      if (!kv.second.empty()) {
        line_ += '=';
        line_ += kv.second;
      }
    }
  }
  // FORMAT and the samples as read, when the input has them.
  if (e.offsets[VCFEvent::kFormat] > e.offsets[VCFEvent::kInfo] + strlen(e.info())) {
    line_ += '\t';
    line_ += e.format();
    if (e.offsets[VCFEvent::kSample] > e.offsets[VCFEvent::kFormat] + strlen(e.format())) {
      line_ += '\t';
      line_ += e.samples();
    }
  }
  line_ += '\n';
  IOHandle* out = writer_->output();
  if (out->write(line_.data(), line_.size()) != int64_t(line_.size()))
    throwFileFailure(out, part_->name(),
                     apply_->name() + ": Failed to write to temp file " + part_->name() + ", " + out->strerror());
}

void ApplyVarCal::Engine::process(uint32_t begin, uint32_t end) {
  static ProfileCounter* counter = getProfileCounter("fetch_db");
  ProfileTimer timer(counter);
  // The models and the input have to be moved to this window before their events are asked for
  // below and in apply().
  for (auto& m : models_) m->prepareWindow(ctx_->shard.contig, begin, end);
  input_->setWindow(begin, end);
  events_.clear();
  input_->getEvents(begin, end, events_);
  ApplyRecord record;
  for (const VCFEvent* e : events_) {
    // A record belongs to the window that holds its start, so one reaching across a boundary is
    // written once and not again by the next window.
    if (e->start < begin || e->start >= end) continue;
    record.event = e;
    record.typeMask = vqsr::classifyAlleles(e->ref(), e->alt());
    record.filters.clear();
    splitString(e->filter(), ";", &record.filters);
    record.info.clear();
    parseKeyValueMap(e->info(), ";", "=", &record.info);
    // The guard is set up before both write() calls and lives to the end of the loop body, so
    // either path writes the record within its scope.
    VCFWriter::RecordIndexGuard guard(writer_.get(), e->start, e->end);
    if (record.typeMask == 0) {
      // No allele to recalibrate: the record stays as it is.
      write(record, true);
      continue;
    }
    bool recalibrate = true;
    // One failing filter that is not ignored is enough to keep the record from being scored. It is
    // still written, with its filters and INFO values unchanged.
    for (const std::string& f : record.filters)
      if (!isPassing(f) && !apply_->ignoredFilters_.count(f)) recalibrate = false;
    if (recalibrate) {
      // A record with both bits set (mask 3) is treated as bit 2 alone. As the models' masks do
      // not overlap, at most one model applies to a record.
      const int bit = (record.typeMask & 2) ? 2 : 1;
      for (auto& m : models_)
        if (m->varTypeMask & bit) apply(record, *m);
    }
    write(record, false);
  }
}

std::unique_ptr<Algo::Result> ApplyVarCal::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  // The contig is ended and the writer closed before the part moves into the result, because the
  // writer is still open on that part until then.
  writer_->endContig(r.get());
  writer_->close();
  r->part = std::move(part_);
  return std::unique_ptr<Algo::Result>(r.release());
}
