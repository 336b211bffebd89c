/*
 * Turns the reads of each shard into score-info lines in a temporary part, then sorts the parts
 * into one output file. The constructor settles the options and limits and makes the sorter; init
 * gives it the run's pool and folder. An engine opens a part in beginShard, writes to it step by
 * step and hands it over from its finish as a Result. merge feeds that part to the sorter and
 * removes it, and the collector's own finish completes the sort, so it has to come after the last
 * merge.
 */
#include "algo/demo/LocusCollector.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "readdata/io/ShardPart.h"
#include "algo/AlgoBuilder.h"
#include "algo/demo/DupSupport.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "base/RunCost.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfSorter.h"

namespace {



// Not inline: every use of formatError must sit in an ordinary function.
[[noreturn]] void throwCloseError(const std::string& name, const std::string& path);

}  // namespace

// Carries the closed part from an engine to merge. The size includes the memory the part holds; a
// null part adds 0.
class LocusCollector::Result final : public Algo::Result {
 public:
  explicit Result(std::unique_ptr<ShardPart> p) : part(std::move(p)) {}
  uint64_t size() const override { return Algo::Result::size() + (part ? part->memoryBytes() : 0); }
  std::unique_ptr<ShardPart> part;
};

class LocusCollector::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, LocusCollector* algo) : Algo::Engine(ctx, algo), lc_(algo) {}
  // Closes the stream only when finish was not reached, since finish sets file_ to null.
  ~Engine() override {
    if (file_) fclose(file_);
  }

  void beginShard() override {
    Algo::Engine::beginShard();
    spanBegin_ = positionMinus(ctx_->shard.begin, lc_->readbehind());
    spanEnd_ = positionPlus(ctx_->shard.end, lc_->readahead());
    part_ = tempPart(lc_->outputPath(), 0);
    file_ = part_->stream();
    if (!file_)
      throw std::runtime_error(lc_->name() + ": cannot open file " + part_->name() + ", " + std::strerror(errno));
  }

  // Writing lags fetching by readahead, so that a read is scored with those after it in view. With
  // readahead 600 and readbehind 1200, a step [10000, 11000) inside a shard fetches [8800, 11000)
  // and writes [9400, 10400); the next step starts writing at 10400, so the ranges neither overlap
  // nor leave a gap.
  void process(uint32_t begin, uint32_t end) override {
    const uint32_t S = ctx_->shard.begin, E = ctx_->shard.end;
    const int32_t ra = lc_->readahead(), rb = lc_->readbehind();
    spanBegin_ = positionMinus(end, rb);
    reads_.clear();
    {
      static ProfileCounter* fetch = getProfileCounter("fetch");
      ProfileTimer timer(fetch);
      // The shard's last step has no successor to pick up the lag, so it fetches readahead further
      // and writes up to E.
      const uint32_t to = end == E ? positionPlus(end, ra) : end;
      if (ctx_->reads) ctx_->reads->getReads(positionMinus(begin, rb), to, 0, reads_);
    }
    static ProfileCounter* calc = getProfileCounter("calc");
    ProfileTimer timer(calc);
    const uint32_t from = std::max(S, positionMinus(begin, ra));
    const uint32_t to = end == E ? E : positionMinus(end, ra);
    // The range can be empty early in a shard. With S = 5000 and readahead 600, a first step
    // ending at 5400 gives to = 4800, below from = 5000: nothing is written, and the next step
    // starts again from 5000.
    if (to > from) scoreStep(from, to);
  }

  // A pair with a read past the contig's end is scored at both ends, as
  // Dedup marks both: without that read's record its mate would be decided
  // alone.
  bool takesReadsPastEnd() const override { return true; }
  // No lag here: the range fetched is also the range written.
  void processPastEnd(uint32_t begin, uint32_t end) override {
    reads_.clear();
    if (ctx_->reads) ctx_->reads->getReads(begin, end, 0, reads_);
    scoreStep(begin, end);
  }

  std::unique_ptr<Algo::Result> finish() override {
    FILE* f = file_;
    // Cleared before the close, so that the destructor cannot close the stream a second time, even
    // when the throw below is taken. The close is checked because buffered output may fail to be
    // written only at that point.
    file_ = nullptr;
    if (f && fclose(f) != 0) throwCloseError(lc_->name(), part_->name());
    return std::unique_ptr<Algo::Result>(new Result(std::move(part_)));
  }

  // The written range [from, to) of one step.
  void scoreStep(uint32_t from, uint32_t to) {
    writeScoreInfoLines(from, to, reads_, lc_->flagMask(), lc_->param(), file_, lc_->fixmate());
  }

 private:
  LocusCollector* lc_;
  std::unique_ptr<ShardPart> part_;
  FILE* file_ = nullptr;  // a stream into part_
  std::vector<Read*> reads_;
};

namespace {
void throwCloseError(const std::string& name, const std::string& path) {
  throwFileFailure(path, errno,
                   formatError("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), std::strerror(errno)));
}
}  // namespace

const OptionChoice kFunctions[] = {{"score_info", 0}, {"fixmate", 1}, {nullptr, 0}};

using Row = OptionRows<LocusCollector>;
const OptionDef LocusCollector::kOptions[] = {
    // 0 or less: the defaults, 600 and twice readahead.
    Row::number<&LocusCollector::readahead_>("readahead").atMost(kMaxReadWindow).byDefault("0"),
    Row::number<&LocusCollector::readbehind_>("readbehind").atMost(kMaxReadWindow).byDefault("0"),
    Row::choice<&LocusCollector::function_>("fun", kFunctions, "Function (default: score_info)")
        .byDefault("score_info")
        .invalidText("LocusCollector: unknown function {value}"),
    Row::number<&LocusCollector::param_, &ScoreInfoParam::pairStartDistThr>("pair_start_dist_thr")
        .atLeast(0)
        .byDefault("600"),
    // On when not 0.
    Row::number<&LocusCollector::param_, &ScoreInfoParam::scoreInfoReduce>("score_info_reduce").byDefault("1"),
    Row::flag<&LocusCollector::fixmate_>("fixmate"),
    Row::number<&LocusCollector::blockSize_>("block_size").atLeast(1).byDefault("1000000"),
    endOfOptions("{owner}: unknown option or missing value: {arg}"),
};

LocusCollector::LocusCollector(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  if (ctx->intervals) throw std::invalid_argument("LocusCollector: interval not supported.");
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --fun score_info "
               "[algo_options] score.txt[.gz]\n\n",
               table);
    // Help mode leaves sorter_ null, which init and finish test for.
    return;
  }
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
  // Added on top of what the fixmate flag set, so either option makes fixmate_ nonzero and selects
  // the other mask.
  if (function_ == 1) fixmate_ += 2;
  flagMask_ = fixmate_ == 0 ? kScoreInfoMask : kScoreInfoFixmateMask;
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  outputPath_ = outputs[0];
  declareVcfOutput(name(), outputPath_);
  // readahead_ is settled first because the default of readbehind_ is twice its value.
  // ensureReadWindow follows both, as it takes readbehind_ by pointer and can change it.
  if (readahead_ < 1) readahead_ = kDefaultReadahead;
  if (readbehind_ < 1) readbehind_ = 2 * readahead_;
  ensureReadWindow(name(), readahead_, &readbehind_, param_.pairStartDistThr);
  // The lines are sorted in chunks of bounded size, one in each thread at
  // the end of the run; the rest wait in the scratch folder.
  const int threads = std::max(1, ctx->threadCount);
  priceMemory("sort", double(threads) * VcfSorter::kSortBytesPerThread,
              "the sort of the score info lines with " + std::to_string(threads) +
                  (threads == 1 ? " thread holds " : " threads holds ") +
                  describeBytes(VcfSorter::kSortBytesPerThread) + " in each thread",
              threads == 1 ? "give LocusCollector a run of its own" : "lower -t");
  sorter_.reset(new VcfSorter(name(), &ctx->reads->header().contigs, outputPath_, blockSize_));
  addModes(runModeBit(kModeShardedTraversal));
}

LocusCollector::~LocusCollector() = default;

size_t LocusCollector::openFilesAtOnce(const AlgoContext& ctx, const OptionTable&) {
  return VcfSorter::openFilesAtOnce(VcfSorter::kGroupCount, ctx.threadCount);
}

void LocusCollector::init() {
  Algo::init();
  // The pool and the run's temporary folder exist only once the run starts.
  if (!sorter_) return;
  sorter_->setPool(ctx_->pool);
  sorter_->setTempDir(ctx_->tempDir);
}

void LocusCollector::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  // A result of another type, or one without a part, adds no lines.
  if (!r) return;
  if (!r->part) return;
  FILE* in = r->part->readStream("LocusCollector");
  // The sorter takes the lines from the stream here, before the stream is closed and the part
  // removed.
  sorter_->add(in);
  fclose(in);
  r->part->remove();
}

void LocusCollector::finish() {
  if (!sorter_) return;
  sorter_->finish();
  // Dropping the sorter turns a second call into a no-op.
  sorter_.reset();
}

std::unique_ptr<Algo::Engine> LocusCollector::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<LocusCollector> registerLocusCollector("LocusCollector", "LocusCollector");
}  // namespace
