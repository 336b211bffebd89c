/*
 * Writes the run's reads to one BAM or CRAM file, shard by shard. The constructor parses the
 * options and declares the output and its indexes; init then builds the header, settles the format
 * and opens the parallel writer. Each engine writes the reads of its shard into a part of its own,
 * and its finish hands that part on as a Result, which merge passes to the parallel writer. The
 * algorithm's finish closes that writer and only then frees the header, which the engines' writers
 * use too.
 */
#include "algo/ReadWriterAlgo.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "base/ErrorFormat.h"
#include "base/JobLog.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/cram/CramRefProvision.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

namespace {

// Takes the place of the output's name in the recorded command line of a sharded run, so that the
// name does not differ from part to part.
constexpr const char* kShardedOutputWord = "KELMARON_SHARDED_BAM_OUTPUT";

// Cuts every "--shard VALUE" (or "--shard=VALUE") out of a command line.
std::string withoutShardOptions(const std::string& line, bool* found) {
  // Copies the text between matches and skips each option with its value and the spaces after it:
  // "driver --shard chr1:1-1000 -i in.bam" becomes "driver -i in.bam". In the form with "=", no
  // space follows the 7 characters of the option, so "=VALUE" is skipped as the value.
  std::string out;
  size_t pos = 0;
  *found = false;
  for (;;) {
    size_t at = line.find("--shard", pos);
    if (at == std::string::npos) break;
    *found = true;
    out.append(line, pos, at - pos);
    size_t i = at + 7;
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    pos = i;
  }
  out.append(line, pos, std::string::npos);
  return out;
}

// The refusal of reads whose header gives a contig the M5 of another
// sequence than the reference's: the inputs whose @SQ line gives it, the
// reference, and the ways on (the reference the reads were aligned to, or
// the reads with a header without M5 tags, where they were aligned to this
// one).
std::string m5Refusal(const std::string& algo, const CramM5Mismatch& e, const MergedBamHeader& header,
                      const std::string& reference) {
  std::string files, commands, give;
  auto given = header.contigMd5Inputs.find(e.contig);
  std::vector<std::string> inputs;
  if (given != header.contigMd5Inputs.end())
    for (size_t i : given->second) inputs.push_back(header.inputs[i]->path());
  // Builds three texts in step: the files as "a, b and c", the commands joined by " && " so that
  // each runs only if the one before succeeded, and a " -i" for each command's output.
  for (size_t i = 0; i < inputs.size(); ++i) {
    files += (i == 0 ? "" : i + 1 == inputs.size() ? " and " : ", ") + inputs[i];
    const WithoutM5Fix fix = withoutM5Fix(inputs[i]);
    commands += (i == 0 ? "" : " && ") + fix.command;
    give += " -i " + shellWord(fix.output);
  }
  // Without an input to name, the advice would have nothing to work on, so the exception's own
  // text is used.
  if (inputs.empty()) return e.what();
  return formatError("%s: @SQ %s of %s has M5 %s but the sequence of that name in the reference %s has M5 %s: the "
                     "reads were aligned to another sequence, and a CRAM file is decoded against the sequence its "
                     "M5 names; give with -r the reference the reads were aligned to, or, should they have been "
                     "aligned to this one, give them with a header without M5 tags: %s, then give%s\n",
                     algo.c_str(), printableText(e.contig).c_str(), files.c_str(), printableText(e.headerM5).c_str(),
                     reference.c_str(), e.referenceM5.c_str(), commands.c_str(), give.c_str());
}

}  // namespace

const OptionChoice kOutputFormats[] = {{"bam", 0}, {"cram", 1}, {nullptr, 0}};

using Row = OptionRows<ReadWriterAlgo>;
const OptionDef ReadWriterAlgo::kOutputOptions[] = {
    Row::number<&ReadWriterAlgo::bamCompression_>("bam_compression",
                                                  "BAM compression: 0-9, 0-faster, 9-better (default: 6)")
        .atMost(9)
        .byDefault("-1"),
    Row::choice<&ReadWriterAlgo::outputFormat_>("output_format", kOutputFormats)
        .ignoreCase()
        .invalidText("{owner}: Invalid output_format {value}"),
    Row::call<&ReadWriterAlgo::addCramWriteOptions>("cram_write_options", 1, "CRAM output options"),
    endOfOptions(),
};

const OptionDef ReadWriterAlgo::kOptions[] = {
    Row::converted<readFlagMaskOption, &ReadWriterAlgo::readFlagMask_>("read_flag_mask", "Modify read flag mask"),
    endOfOptions(),
};

void ReadWriterAlgo::addOptions(OptionTable* table) {
  table->add(kOutputOptions);
  table->add(kOptions);
}

// Parses no options and names no output. While outputPath_ stays empty, init opens no writer and
// report adds no size.
ReadWriterAlgo::ReadWriterAlgo(AlgoContext* ctx, const std::string& name) : Algo(ctx, name) {}

ReadWriterAlgo::ReadWriterAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionTable table;
  addOptions(&table);
  // Help mode returns before the checks for an output and for reads, since a help context has
  // neither.
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options] output.bam\n\n",
               table);
    return;
  }
  // What parse returns are the arguments left over after the options; exactly one, the output, is
  // accepted.
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  applyOutputOptions();
  outputPath_ = outputs[0];
  addModes(runModeBit(kModeShardedTraversal));
  // Comes last because it reads outputPath_, outputFormat_ and writerOptions_, which the steps
  // above fill.
  declareOutput();
}

void ReadWriterAlgo::addCramWriteOptions(const char* value) {
  std::map<std::string, std::string> kv;
  parseKeyValueMap(value, ",", "=", &kv);
  // Adds to what is already there, so the option may be repeated; a key given again takes the
  // later value.
  for (auto& item : kv) writerOptions_[item.first] = item.second;
}

void ReadWriterAlgo::applyOutputOptions() {
  // A negative level means that --bam_compression was not given, and a bam_compression among the
  // CRAM write options then stands. A level of 0 or more replaces it, as this runs after all
  // options are parsed.
  if (bamCompression_ >= 0) writerOptions_["bam_compression"] = std::to_string(bamCompression_);
  // A level given in --cram_write_options is checked here, so a bad one is
  // an option error before any work starts.
  writerCompressionLevel(writerOptions_);
}

void ReadWriterAlgo::declareOutput() {
  OutputFiles& files = OutputFiles::run();
  files.declare(name(), outputPath_);
  auto index = writerOptions_.find("output_index_file");
  const size_t n = outputPath_.size();
  // Follows the rule by which init picks the format: an explicit format wins, otherwise the name
  // decides. The test n >= 5 keeps n - 5 from wrapping around on short names.
  const bool cram = strcasecmp(outputFormat_.c_str(), "cram") == 0 ||
                    (outputFormat_.empty() && n >= 5 && outputPath_.compare(n - 5, 5, ".cram") == 0);
  if (index != writerOptions_.end()) {
    files.declareIndex(name(), index->second, outputPath_);
  } else {
    // Without an index name of its own, "out.bam" declares out.bam.bai, and "out.cram" declares
    // both out.cram.bai and out.cram.crai.
    files.declareIndex(name(), outputPath_ + ".bai", outputPath_);
    if (cram) files.declareIndex(name(), outputPath_ + ".crai", outputPath_);
  }
}

// Frees the header only where finish has not done so, as finish leaves header_ null.
ReadWriterAlgo::~ReadWriterAlgo() {
  if (header_) {
    bam_header_destroy(header_);
    std::free(header_);
  }
}

// Takes the last argument for the output. With "driver -i in.bam --shard chr1:1-1000" and the
// arguments "ReadWriter part1.bam", the result is "driver -i in.bam --algo ReadWriter
// KELMARON_SHARDED_BAM_OUTPUT"; without --shard the output's name is kept, quoted as a shell word.
void ReadWriterAlgo::setCommandLine(int argc, char** argv) {
  bool sharded = false;
  std::string cl = withoutShardOptions(ctx_->commandLine, &sharded);
  while (!cl.empty() && cl.back() == ' ') cl.pop_back();
  cl += " --algo";
  for (int i = 0; i + 1 < argc; ++i) cl += " " + shellWord(argv[i]);
  if (argc > 0) cl += " " + (sharded ? std::string(kShardedOutputWord) : shellWord(argv[argc - 1]));
  commandLine_ = cl;
}

void ReadWriterAlgo::init() {
  Algo::init();
  if (outputPath_.empty()) return;
  if (outputPath_ == "-")
    throw InputError(dashOutputRefusal("give the name of a file instead, e.g. out.bam, or /dev/stdout to stream it"));
  // Checked again because the constructor that takes only a name does not look for reads.
  if (!ctx_->reads) throw InputError(name() + ": missing bam input");
  BamHeaderSource source = headerSourceOf(ctx_->reads->header());
  BamHeaderBuilder builder(source);
  builder.addProgram("kelmaron-" + name(), commandLine_, "");
  header_ = builder.build();
  // --output_format is "bam" or "cram" as the table writes them; without it
  // the output's name decides.
  if (outputFormat_.empty()) {
    // A name that says SAM would get BAM bytes under it.
    for (const char* ext : {".sam", ".sam.gz"}) {
      const size_t e = std::strlen(ext);
      // The name must be longer than the extension, so that comparing from its end never starts
      // before its beginning.
      if (outputPath_.size() > e && strcasecmp(outputPath_.c_str() + outputPath_.size() - e, ext) == 0)
        throw InputError(name() + ": output " + outputPath_ +
                         " names SAM, which this algorithm does not write: name it .bam or .cram");
    }
    const size_t n = outputPath_.size();
    // Stored in the member so that the parallel writer, the model and the engines' writers are all
    // created with the same format.
    outputFormat_ = n >= 5 && outputPath_.compare(n - 5, 5, ".cram") == 0 ? "cram" : "bam";
  }
  writer_ = ParallelReadWriter::create(outputPath_, ctx_->reference, writerOptions_, outputFormat_);
  try {
    // The writer gets the header as a plain pointer; this object still owns it and must keep it
    // until the writer is closed.
    writer_->open(header_);
  } catch (const CramM5Mismatch& e) {
    throw InputError(m5Refusal(name(), e, ctx_->reads->header(), ctx_->reference ? ctx_->reference->path() : ""));
  }
  // Not opened here: it serves the engines as a model, each taking a sibling of it for its shards.
  shardWriterModel_ = ReadWriter::create(outputPath_, ctx_->reference, writerOptions_, outputFormat_);
}

void ReadWriterAlgo::finish() {
  shardWriterModel_.reset();
  if (writer_) {
    // Moving the writer to a local clears writer_ first, so the writer is destroyed even if close
    // throws, and a later merge or finish finds none.
    std::unique_ptr<ParallelReadWriter> w = std::move(writer_);
    w->close();
  }
  if (header_) {
    bam_header_destroy(header_);
    std::free(header_);
    header_ = nullptr;
  }
}

// Ownership moves from one base type to another: Result converts to both Algo::Result and the
// parallel writer's Result. The release must follow the cast check; a result of another type is
// then still deleted by its unique_ptr.
void ReadWriterAlgo::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  if (!writer_ || !result) return;
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  result.release();
  writer_->add(std::unique_ptr<ParallelReadWriter::Result>(r));
}

// The engine keeps a plain pointer to this algorithm, which must outlive it.
std::unique_ptr<Algo::Engine> ReadWriterAlgo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void ReadWriterAlgo::report(JobLog& log) {
  std::vector<std::string>& sizes = log["output file size"];
  if (outputPath_.empty()) return;
  char buf[32];
  // Asks for the file's size by its path, so the number is complete only once finish has closed
  // the writer.
  std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(getFileSize(outputPath_.c_str())));
  sizes.push_back(buf);
}

// Takes a sibling of the model where init has made one, else creates a writer from the same
// settings. Without an output there is no writer, and beginShard and finish then skip their
// writing steps.
ReadWriterAlgo::Engine::Engine(AlgoContext* ctx, ReadWriterAlgo* algo) : Algo::Engine(ctx, algo), rw_(algo) {
  if (algo->shardWriterModel_)
    writer_ = algo->shardWriterModel_->sibling(ctx->reference);
  else if (!algo->outputPath_.empty())
    writer_ = ReadWriter::create(algo->outputPath_, ctx->reference, algo->writerOptions_, algo->outputFormat_);
  scratch_ = bam_init1();
}

ReadWriterAlgo::Engine::~Engine() { bam_destroy1(scratch_); }

void ReadWriterAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  if (!writer_) return;
  // Without a temporary directory the shard files go beside the output (on
  // the disk meant for the output's size), unless that is a stream: then in
  // the scratch directory.
  part_ = shardPart(rw_->outputPath_);
  // The writer writes through part_, which therefore has to stay with the engine until finish has
  // closed the writer. The header belongs to the algorithm.
  writer_->openOn(part_->writer(), part_->name(), rw_->header_, false, true);
  // With one pool thread that thread is this Walker: nobody else could
  // compress, and handing blocks to the pool would only add queueing.
  if (ctx_->pool && ctx_->pool->threadCount() > 1) writer_->setThreadCoop(ctx_->pool);
}

void ReadWriterAlgo::Engine::writeReads(const std::vector<Read*>& reads, bool checkStart, uint32_t lowest) {
  for (const Read* r : reads) {
    // Skips a read that reaches in from before the bound: with lowest 1000, a read starting at 950
    // is left out and one starting at 1000 is written. Without this, a read lying across two steps
    // could be written twice.
    if (checkStart && r->start < lowest) continue;
    // The one scratch record is refilled for each read, so writeRecord must be done with it when
    // it returns.
    r->toBam(scratch_);
    writeRecord(scratch_);
  }
}

void ReadWriterAlgo::Engine::process(uint32_t begin, uint32_t end) {
  spanBegin_ = end;
  const uint32_t lowest = stepLowerBound(ctx_->shard, begin);
  reads_.clear();
  {
    // The static looks the counter up only on the first pass. The enclosing block ends this timer
    // before the one for writing starts, so no time is counted under both.
    static ProfileCounter* fetch = getProfileCounter("fetch");
    ProfileTimer timer(fetch);
    if (ctx_->reads) ctx_->reads->getReads(begin, end, rw_->readFlagMask_, reads_);
  }
  static ProfileCounter* write = getProfileCounter("write");
  ProfileTimer timer(write);
  writeReads(reads_, true, lowest);
}

bool ReadWriterAlgo::Engine::takesReadsPastEnd() const { return true; }

void ReadWriterAlgo::Engine::processPastEnd(uint32_t begin, uint32_t end) {
  reads_.clear();
  if (ctx_->reads) ctx_->reads->getReads(begin, end, rw_->readFlagMask_, reads_);
  // The bound is begin itself, not stepLowerBound as in process: a read starting before this
  // stretch is not written here.
  writeReads(reads_, true, begin);
}

void ReadWriterAlgo::Engine::processNoCoor() {
  reads_.clear();
  {
    static ProfileCounter* fetch = getProfileCounter("fetch");
    ProfileTimer timer(fetch);
    if (ctx_->reads) ctx_->reads->getAllReads(rw_->readFlagMask_, reads_);
  }
  static ProfileCounter* write = getProfileCounter("write");
  ProfileTimer timer(write);
  // These reads are written without a look at their start, so the bound of 0 plays no part.
  writeReads(reads_, false, 0);
}

// The records of all three process methods pass through here, and beginShard must have opened the
// writer before.
void ReadWriterAlgo::Engine::writeRecord(const bam1_t* record) { writer_->write(record); }

std::unique_ptr<Algo::Result> ReadWriterAlgo::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  if (writer_) {
    // Closing comes first: the part may be handed on only when the writer is done with it, and the
    // index data are taken after the last record is in. Without a writer the result goes out with
    // no part.
    writer_->close();
    r->part = std::move(part_);
    r->indexData = writer_->takeIndexData();
  }
  return std::unique_ptr<Algo::Result>(r.release());
}

// Adds the bytes the part holds in memory; a result without a part adds nothing.
uint64_t ReadWriterAlgo::Result::size() const { return Algo::Result::size() + (part ? part->memoryBytes() : 0); }

namespace {
// A static object, constructed at program start, which makes the algorithm known under this name.
TemplateAlgoBuilder<ReadWriterAlgo> registerReadWriter("ReadWriter");
}  // namespace
