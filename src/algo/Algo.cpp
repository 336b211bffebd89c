/*
 * Provides the default behaviour shared by algorithms and their per-shard engines: mode checks,
 * memory accounting, temporary files, usage text and checks of known-sites files. An algorithm
 * registers as an owner with the run's OutputFiles on construction and signs off on destruction.
 * Memory requests go to the context's shared ledger under the algorithm's own address; without a
 * ledger they are granted or checked singly. Engines derive file names from the current shard's
 * number and pass them to the algorithm's tempfile, which creates the file. Most refusals are
 * exceptions whose text names the algorithm or the file concerned.
 */
#include "algo/Algo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "readdata/io/ShardPart.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

const char* runModeName(int mode) {
  switch (mode) {
    case kModeTraversal:
      return "traversal";
    case kModeShardedTraversal:
      return "sharded traversal";
    case kModeNonTraversal:
      return "non-traversal";
    case kModeHelp:
      return "help";
    default:
      return "unknown";
  }
}

// Each argument passes through shellWord before it is joined. Without a context the text simply
// begins with " --algo".
std::string algoCommandLine(const AlgoContext* ctx, int argc, char** argv) {
  std::string text = (ctx ? ctx->commandLine : std::string()) + " --algo";
  for (int i = 0; i < argc; ++i) {
    text += ' ';
    text += shellWord(argv[i]);
  }
  return text;
}

// Puts the command line in double quotes and sets a backslash before each quote or backslash
// inside, so a"b becomes "a\"b" and the end of the value stays recognisable.
std::string quotedCommandLine(const AlgoContext* ctx, int argc, char** argv) {
  const std::string text = algoCommandLine(ctx, argc, argv);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// Tells how far left of a step one may look without entering the previous interval. With intervals
// 100-200 and 500-600 on one contig, a step beginning at 500 yields 200, while one beginning at
// 550 yields 550. The first interval of a contig yields 0.
uint32_t stepLowerBound(const Shard& shard, uint32_t stepBegin) {
  const Contig* interval = shard.workInterval;
  if (!interval || stepBegin != interval->begin) return stepBegin;
  if (shard.intervalIndex > 0) {
    // Stepping back one element requires workInterval to point into an array of intervals, which
    // the index check above guards at its start. The length field serves here as the interval's
    // end.
    const Contig* previous = interval - 1;
    if (strcmp(previous->name, interval->name) == 0) return previous->length;
  }
  return 0;
}

Algo::Algo(AlgoContext* ctx, const std::string& name)
    : ctx_(ctx), name_(name), memory_(ctx ? ctx->memory : nullptr), outputOwner_(OutputFiles::run().beginOwner()) {}

// The ledger knows this object by its address, so its entries must go before the address can be
// used again.
Algo::~Algo() {
  if (memory_) memory_->forget(this);
  OutputFiles::run().endOwner(outputOwner_);
}

// With a ledger the price is recorded per algorithm and slot; without one the amount is checked on
// its own, not added to other requests.
void Algo::priceMemory(const std::string& slot, double bytes, const std::string& what, const std::string& fix) const {
  if (memory_)
    memory_->price(this, name_, slot, bytes, what, fix);
  else
    checkMemoryBudget(name_, bytes, what, fix);
}

// Without a ledger every draw succeeds and releaseMemory does nothing, so callers can pair the two
// calls without asking which case holds.
bool Algo::drawMemory(double bytes) const { return !memory_ || memory_->draw(this, name_, bytes); }

void Algo::releaseMemory(double bytes) const {
  if (memory_) memory_->release(this, bytes);
}

double Algo::memoryLeft() const {
  if (!memory_) return std::numeric_limits<double>::infinity();
  // Clamped because the amount held may exceed the budget; callers never see a negative remainder.
  return std::max(0.0, memory_->budget() - memory_->held());
}

// Does not return normally: if there is no ledger, or its refuse comes back, the throw below ends
// the call. An empty fix turns into "no option lowers it".
void Algo::refuseMemory(const std::string& what, const std::string& fix) const {
  if (memory_) memory_->refuse(this, name_, what, fix);
  throw std::invalid_argument("Error: " + name_ + ": " + what + "; " + (fix.empty() ? "no option lowers it" : fix) +
                              ".");
}

// The mask decides first, so a mode whose bit is set passes whatever its number. Without a context
// the mode counts as traversal.
void Algo::init() {
  const int mode = ctx_ ? ctx_->runMode : kModeTraversal;
  if (modeMask_ & runModeBit(mode)) return;
  // The unsigned comparison also catches negative modes, which turn into very large numbers.
  if (unsigned(mode) > unsigned(kModeNonTraversal))
    throw std::runtime_error(printfText("Algo %s unknown mode %d", name_.c_str(), mode));
  throw std::runtime_error(printfText("Algo %s does not support %s mode", name_.c_str(), runModeName(mode)));
}

void Algo::finish() {}

// The engine arrives by value, so the caller has already given up ownership and it is destroyed
// here.
void Algo::destroyEngine(std::unique_ptr<Engine> engine, int) { engine.reset(); }

bool Algo::ignoreNoCoor() const { return true; }

void Algo::report(JobLog&) {}

// Also adds help to the accepted modes, so that a later init in help mode does not refuse.
void Algo::printUsage(const char* usageText, const OptionTable& options) {
  addModes(runModeBit(kModeHelp));
  // The text is ours, but the name is not a format: substitute it literally.
  std::string text;
  // Replaces each %s by the name and copies any other percent sign unchanged. Reading p[1] is
  // within bounds even at the last character, where it is the terminating zero.
  for (const char* p = usageText; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      text += name_;
      ++p;
    } else {
      text += *p;
    }
  }
  fputs(text.c_str(), stderr);
  options.usage(stderr, "Options for %s:\n", name_.c_str());
}

// Creates the file, not just its name, and keeps the last slen characters as the ending. Directory
// /tmp, name out/x.vcf.gz and slen 3 give the pattern /tmp/x.vcf_XXXXXX.gz.
std::string Algo::tempfile(const std::string& dir, const std::string& name, int slen) {
  // With no directory the name comes back as it is and no file is created.
  if (dir.empty()) return name;
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t suffixLen = slen > 0 ? size_t(slen) : 0;
  // The name comes from the user's output path, so a name too short for its
  // suffix is an input error, not an invariant.
  if (base.size() <= suffixLen)
    throw std::runtime_error("Algo: temporary file name " + name + " is not longer than its " +
                             std::to_string(suffixLen) + "-character suffix");
  std::string path = dir + "/" + base.substr(0, base.size() - suffixLen) + "_XXXXXX" +
                     base.substr(base.size() - suffixLen);
  // mkstemps creates the file exclusively (O_EXCL, mode 0600). When it fails
  // there is no safe name to fall back to: a predictable one could be
  // pre-created or linked by someone else.
  const int err = OutputFiles::run().makeTemporary(&path[0], int(suffixLen));
  if (err == ECANCELED) throw std::runtime_error("Algo: the run has failed; no temporary file is made in " + dir);
  if (err != 0) throwFileFailure(path, err, "Algo: Failed to create a temporary file in " + dir + ": " + strerror(err));
  // The call above has replaced the Xs in place, so path now names the file that exists.
  return path;
}

std::string Algo::tempfileNamedAfter(const std::string& output, const std::string& suffix, int slen) {
  const size_t keep = std::min(suffix.size(), size_t(std::max(slen, 0)));
  const std::string name =
      OutputFiles::run().temporaryNamedAfter(output, suffix.substr(0, suffix.size() - keep)) +
      suffix.substr(suffix.size() - keep);
  const size_t slash = name.rfind('/');
  // The directory is never empty here: it is "." without a slash and "/" for a name directly under
  // the root. That matters because tempfile creates nothing for an empty directory.
  return tempfile(slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash), name, slen);
}

std::string Algo::dashOutputRefusal(const std::string& why, const std::string& output) const {
  const std::string named =
      output == "-" ? "\"-\"" : output + " (" + OutputFiles::streamText(OutputFiles::streamOf(output)) + ")";
  return name_ + ": Don't support using " + named + " as output file name" + (why.empty() ? "" : ": " + why);
}

// Refuses an output stream when the algorithm would derive further file names from it. A list
// holding nothing but the output itself is accepted.
void Algo::refuseDashNamingFiles(const std::string& output, const std::vector<std::string>& files,
                                 const std::string& example) const {
  const OutputFiles::Stream kind = OutputFiles::streamOf(output);
  if (OutputFiles::namesFilesBeside(kind)) return;
  std::vector<std::string> named;
  for (const std::string& f : files)
    if (f.compare(0, output.size(), output) == 0) named.push_back("OUT" + f.substr(output.size()));
  if (named.empty() || (named.size() == 1 && named[0] == "OUT")) return;
  // Moves the output itself to the front and keeps the order of the rest, so shortening the list
  // does not drop it.
  std::stable_partition(named.begin(), named.end(), [](const std::string& n) { return n == "OUT"; });
  // A debugging run names dozens: the first few say enough.
  const std::string list = listedText(named, 4);
  throw std::invalid_argument(dashOutputRefusal("the output names the files " + name_ + " writes (" + list +
                                                    "), which " + OutputFiles::streamText(kind) +
                                                    " cannot hold; give a name instead, e.g. " + example,
                                                output));
}

std::string Algo::tempDirectory(const AlgoContext& ctx) {
  return ctx.tempDir.empty() ? OutputFiles::run().scratchDirectory() : ctx.tempDir;
}

Algo::Engine::~Engine() = default;

// Sets the span to the shard's own bounds, so it has to run again for each new shard.
void Algo::Engine::beginShard() {
  spanBegin_ = ctx_->shard.begin;
  spanEnd_ = ctx_->shard.end;
}

void Algo::Engine::processNoCoor() {}

bool Algo::Engine::takesReadsPastEnd() const { return false; }

void Algo::Engine::processPastEnd(uint32_t, uint32_t) {}

std::string Algo::Engine::tempfile(const std::string& name, int slen) const {
  const size_t suffixLen = slen > 0 ? size_t(slen) : 0;
  if (name.size() <= suffixLen)
    throw std::runtime_error("Algo: temporary file name " + name + " is not longer than its " +
                             std::to_string(suffixLen) + "-character suffix");
  // Sixteen bytes hold the underscore, any 32-bit number with its sign and the terminating zero.
  char tag[16];
  snprintf(tag, sizeof tag, "_%d", ctx_->shard.shardNumber);
  const std::string name2 =
      name.substr(0, name.size() - suffixLen) + tag + name.substr(name.size() - suffixLen);
  // The algorithm's context takes precedence; the engine's own is used only when there is no
  // algorithm or it has no context.
  const AlgoContext* owner = algo_ && algo_->context() ? algo_->context() : ctx_;
  // Never beside the output: that may be a device, and a fixed name there
  // could be a file of the user's.
  return Algo::tempfile(tempDirectory(*owner), name2, slen);
}

// A temporary directory set in either context sends the file through tempfile; otherwise its name
// is derived from the output path.
std::string Algo::Engine::shardFile(const std::string& outputPath) const {
  const AlgoContext* owner = algo_ && algo_->context() ? algo_->context() : ctx_;
  if (!ctx_->tempDir.empty() || !owner->tempDir.empty()) return tempfile(outputPath, 0);
  return tempfileNamedAfter(outputPath, "_" + std::to_string(ctx_->shard.shardNumber), 0);
}

// The callback copies the path but keeps a plain pointer to the engine, so the engine must outlive
// any spill of the part.
std::unique_ptr<ShardPart> Algo::Engine::shardPart(const std::string& outputPath) const {
  // The spill happens while the shard is written, so the shard number the
  // file is named after is still this shard's.
  return std::unique_ptr<ShardPart>(new ShardPart(outputPath + "_" + std::to_string(ctx_->shard.shardNumber),
                                                  [this, outputPath] { return shardFile(outputPath); }));
}

// As in shardPart, the callback refers to the engine and reads the shard number only when called,
// so the file must be made before the engine moves to another shard.
std::unique_ptr<ShardPart> Algo::Engine::tempPart(const std::string& name, int slen) const {
  return std::unique_ptr<ShardPart>(new ShardPart(name + "_" + std::to_string(ctx_->shard.shardNumber),
                                                  [this, name, slen] { return tempfile(name, slen); }));
}

Algo::Result::~Result() = default;

uint64_t Algo::Result::size() const { return 1024; }

namespace {

// "a, b, c and 4 more": the first few names of a list, for a message.
std::string someNames(const std::vector<std::string>& names) {
  // Shows at most three names: five names a to e give "a, b, c and 2 more".
  const size_t shown = std::min<size_t>(names.size(), 3);
  std::string text;
  for (size_t i = 0; i < shown; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

}  // namespace

// Without a reference there is nothing to compare with, so the file is accepted unchecked. The
// name check runs first, so a file sharing no contig gets the message that lists both sides'
// names; strict matters only to the second check.
void Algo::checkKnownSites(const char* path, bool strict) const {
  if (!ctx_ || !ctx_->reference) return;
  const std::string lead = contigsLead(name_, path);
  checkKnownSitesNames(path, lead);
  requireVcfContigs(ctx_->reference, path, strict, lead, VcfUse::kKnownSites);
}

void Algo::checkKnownSitesNames(const char* path, const std::string& lead) const {
  if (!ctx_ || !ctx_->reference) return;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ctx_->reference->getContigs(&contigs, &positions);
  // A file that names none of the reference's contigs (chr20 against 20) can
  // match no site: the run would go on as if nothing were known.
  const VcfContigNames named = vcfContigNames(path);
  // Counts the file's contig names that the reference has too. One is enough to pass, and a file
  // that names no contigs at all is not refused here.
  size_t shared = 0;
  for (const std::string& n : named.names) shared += positions.count(n);
  if (!named.names.empty() && shared == 0) {
    std::vector<std::string> reference;
    for (const Contig& c : contigs) reference.push_back(c.name);
    throw std::invalid_argument(lead + ": it names none of the reference's contigs (vcf: " + someNames(named.names) +
                                "; reference: " + someNames(reference) + "); give a file made for this reference");
  }
  // An empty file claims nothing: the run goes on, but the user hears that
  // no site of it is known.
  if (!named.records)
    fprintf(stderr, "Warning: %s: the vcf file %s holds no records: no site of it is known\n", name_.c_str(), path);
}
