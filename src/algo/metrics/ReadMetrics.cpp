/*
 * Feeds the reads of each shard to a set of accumulators and writes their tables to a text file.
 * openSegment checks the inputs and creates the output, and addFactory fills two lists that are
 * matched by index from then on. For each shard an engine builds its own accumulators in factory
 * order, process or processNoCoor hands them reads with reference bases, and the engine's finish
 * moves them into a Result. merge adds that Result to the algorithm's accumulators position by
 * position, and the algorithm's finish writes and closes the file.
 */
#include "algo/metrics/ReadMetrics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

ReadMetrics::~ReadMetrics() = default;

void ReadMetrics::handleRead(const BAMRead* read, const BAMRead*, const std::string& slice, Locus sliceStart) {
  handleRead(read, slice, sliceStart);
}

ReadMetricsFactory::~ReadMetricsFactory() = default;

MetricFile::~MetricFile() {
  // Errors are dropped here, because a destructor must not throw; only close() reports them.
  if (file_) fclose(file_);
}

bool MetricFile::open(const std::string& owner, const std::string& path) {
  // Written under a temporary name that only a successful run puts in place:
  // a run refused later in its set-up leaves neither this file nor a
  // truncated earlier one. "-" is standard output.
  OutputFiles& files = OutputFiles::run();
  files.declare(owner, path);
  FILE* f = files.fopenToWrite(path, "w");
  if (!f) {
    refuseFileLimit(path, errno);
    return false;
  }
  // The earlier stream is given up only once the new one is open, so a failed open leaves the
  // object as it was.
  if (file_) fclose(file_);
  file_ = f;
  path_ = path;
  return true;
}

void MetricFile::write(const char* text, size_t n) {
  // The result of fwrite is not looked at: a failure stays in the stream's error flag, where
  // closeChecked finds it.
  if (file_ && n) fwrite(text, 1, n, file_);
}

void MetricFile::write(const std::string& text) { write(text.data(), text.size()); }

void MetricFile::close(const std::string& name) {
  if (!file_) return;
  FILE* f = file_;
  // Cleared before the close, since the throw below would otherwise leave the destructor a stream
  // that is already closed.
  file_ = nullptr;
  const int err = closeChecked(f);
  if (err)
    throwFileFailure(path_, err,
                     formatError("%s: Failed to close file %s: %s\n", name.c_str(), path_.c_str(), strerror(err)));
}

int closeChecked(FILE* file) {
  // A write that failed (a full disk) shows in the stream's error flag or in
  // the final flush; either way the file is incomplete and the run must fail.
  int err = ferror(file) ? (errno ? errno : EIO) : 0;
  // fclose runs even after a failed write, so the stream is released, and the earlier error is the
  // one kept.
  if (fclose(file) != 0 && !err) err = errno;
  return err;
}

std::string formatText(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // n leaves out the terminating zero, so 1023 characters still fit the buffer while 1024 need the
  // second pass.
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(ap, fmt);
  vsnprintf(&out[0], out.size(), fmt, ap);
  va_end(ap);
  out.resize(size_t(n));
  return out;
}

std::string metricCommandLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty) {
  std::string line = "#KelmaronCommandLine: " + ctx.commandLine + " --algo";
  for (int i = 0; i < argc; ++i) {
    // The blank is added even for an empty argument: without quoteEmpty the arguments A, "" and
    // out give " A  out" with two blanks.
    line += ' ';
    if (argv[i][0] != '\0' || quoteEmpty) line += shellWord(argv[i]);
  }
  return line;
}

// ---------------------------------------------------------------------------

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext* ctx, const std::string& name) : Algo(ctx, name) {}

ReadMetricsAlgo::~ReadMetricsAlgo() = default;

void ReadMetricsAlgo::openSegment(const std::vector<std::string>& outputs, const Segment& segment) {
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx_->reference) {
    if (ctx_->reads) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name().c_str()));
  }
  if (!ctx_->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  const std::string& path = outputs[0];
  // All checks on arguments and inputs come before the output is created, so a refused set-up does
  // not touch it.
  if (segment.validate) segment.validate();
  if (!output_.open(name(), path))
    throwFileFailure<std::invalid_argument>(path, errno,
                                            segment.outputPrefix + "cannot open file " + path + ", " + strerror(errno));
  if (segment.openMore) segment.openMore();
  output_.write(commandLine_ + "\n");
}

void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
  // The accumulator points into the factory's settings. Moving the unique_ptr in the next line
  // does not move the factory itself, so that pointer stays good.
  metrics_.push_back(factory->create());
  factories_.push_back(std::move(factory));
}

void ReadMetricsAlgo::writeSections(MetricFile& file) {
  for (auto& m : metrics_) {
    m->finalize();
    const int n = m->getNType();
    std::vector<std::string> titles;
    m->getTitles(titles);
    if (titles.size() != size_t(n)) throw std::runtime_error("titles.size() != nType");
    std::vector<std::vector<std::string>> lines;
    m->getLines(lines);
    if (lines.size() != size_t(n)) throw std::runtime_error("lines.size() != nType");
    // An accumulator's text is collected after both size checks, so a mismatch throws before any
    // of its sections is written.
    std::string text;
    for (int j = 0; j < n; ++j) {
      text += titles[size_t(j)];
      text += '\n';
      for (const std::string& row : lines[size_t(j)]) {
        text += row;
        text += '\n';
      }
      text += '\n';
    }
    file.write(text);
  }
}

void ReadMetricsAlgo::finish() {
  if (output_.isOpen()) {
    writeSections(output_);
    output_.close(name());
  }
  // Accumulators go before the factories whose settings they read.
  metrics_.clear();
  factories_.clear();
}

void ReadMetricsAlgo::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  auto* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  // Matching by index works because engines create their accumulators in the same factory order.
  for (size_t i = 0; i < metrics_.size() && i < r->metrics.size(); ++i)
    if (r->metrics[i]) metrics_[i]->merge(*r->metrics[i]);
}

std::unique_ptr<Algo::Engine> ReadMetricsAlgo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

uint64_t ReadMetricsAlgo::Result::size() const {
  uint64_t bytes = sizeof(*this);
  for (const auto& m : metrics)
    if (m) bytes += m->memoryBytes();
  return bytes;
}

// ---------------------------------------------------------------------------

ReadMetricsAlgo::Engine::Engine(AlgoContext* ctx, ReadMetricsAlgo* algo) : Algo::Engine(ctx, algo), rm_(algo) {
  // One factory asking for mates is enough to make the engine look for pairs; handleReads still
  // asks each factory which form to call.
  for (const auto& f : algo->factories()) wantsMate_ = wantsMate_ || f->wantsMate();
}

ReadMetricsAlgo::Engine::~Engine() = default;

void ReadMetricsAlgo::Engine::beginShard() {
  if (ctx_->runMode == kModeHelp) return;
  Algo::Engine::beginShard();
  metrics_.clear();
  for (const auto& f : rm_->factories()) metrics_.push_back(f->create());
}

void ReadMetricsAlgo::Engine::process(uint32_t begin, uint32_t end) {
  spanBegin_ = end;
  const Locus lower = stepLowerBound(ctx_->shard, begin);
  reads_.clear();
  if (ctx_->reads) ctx_->reads->getReads(begin, end, 0, reads_);
  if (wantsMate_ && reads_.size() > 1) {
    // Pairs among all reads of the step, also those handed out earlier.
    std::list<Read*> all(reads_.begin(), reads_.end()), pairs;
    moveOverlappingMatePairs(&all, &pairs);
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      // Mates stand next to each other in pairs, so each turn uses two entries, one here and one
      // in the loop header. The list must have an even length.
      const Read* a = *it++;
      const Read* b = *it;
      mates_[a] = b;
      mates_[b] = a;
    }
  }
  // Reads are in start order: the ones handed out earlier come first.
  size_t first = 0;
  while (first < reads_.size() && reads_[first]->start < lower) ++first;
  // Done after the pairing, so that a read of this step can still find a mate that an earlier step
  // handed out. With lower 900 and starts 850, 900 and 940 only the first is dropped.
  if (first > 0) reads_.erase(reads_.begin(), reads_.begin() + long(first));
  Locus sliceEnd = 0;
  // Start order says nothing about ends, so all are looked at: reads 100-300 and 150-200 need the
  // slice [100,300).
  for (const Read* r : reads_) sliceEnd = std::max(sliceEnd, r->end);
  handleReads(reads_, {lower, begin, end, reads_.empty() ? begin : reads_.front()->start, sliceEnd});
  // The map holds plain pointers to this step's reads and must not carry over to the next step.
  mates_.clear();
}

void ReadMetricsAlgo::Engine::processNoCoor() {
  reads_.clear();
  if (ctx_->reads) ctx_->reads->getAllReads(0, reads_);
  // Slice end 1 gives a one-byte slice; with an empty range handleReads would return without
  // counting.
  handleReads(reads_, {0, 0, 1, 0, 1});
}

void ReadMetricsAlgo::Engine::fetchSlice(Locus sliceStart, Locus sliceEnd) {
  // A reversed range becomes an empty slice; its difference taken as a size would be huge.
  slice_.assign(sliceEnd > sliceStart ? sliceEnd - sliceStart : 0, '\0');
  if (slice_.empty() || !ctx_->reference) return;
  const char* contig = ctx_->shard.contig;
  if (!contig || strcmp(contig, "NO_COOR") == 0) return;
  // A failed read leaves zero bytes, which no metric counts as a base.
  ctx_->reference->getSequence(contig, sliceStart, sliceEnd, &slice_[0]);
}

void ReadMetricsAlgo::Engine::handleReads(const std::vector<Read*>& reads, const Step& step) {
  if (reads.empty() || step.sliceEnd <= step.sliceStart) return;
  const Locus sliceStart = step.sliceStart;
  fetchSlice(sliceStart, step.sliceEnd);
  for (const Read* r : reads) {
    const BAMRead* read = static_cast<const BAMRead*>(r);
    const BAMRead* mate = nullptr;
    if (wantsMate_) {
      auto it = mates_.find(r);
      if (it != mates_.end()) mate = static_cast<const BAMRead*>(it->second);
    }
    for (size_t i = 0; i < metrics_.size(); ++i) {
      if (rm_->factories()[i]->wantsMate())
        metrics_[i]->handleRead(read, mate, slice_, sliceStart);
      else
        metrics_[i]->handleRead(read, slice_, sliceStart);
    }
  }
}

std::unique_ptr<Algo::Result> ReadMetricsAlgo::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  r->metrics = std::move(metrics_);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  metrics_.clear();
  return std::unique_ptr<Algo::Result>(r.release());
}
