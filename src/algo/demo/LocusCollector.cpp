#include "algo/demo/LocusCollector.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/ErrorFormat.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

const OptionDef kOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};


// Not inline: every use of formatError must sit in an ordinary function.
[[noreturn]] void throwCloseError(const std::string& name, const std::string& path);

}  // namespace

class LocusCollector::Result final : public Algo::Result {
 public:
  explicit Result(std::string p) : path(std::move(p)) {}
  std::string path;
};

class LocusCollector::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, LocusCollector* algo) : Algo::Engine(ctx, algo), lc_(algo) {}
  ~Engine() override {
    if (file_) {
      fclose(file_);
      unlink(path_.c_str());
    }
  }

  void beginShard() override {
    Algo::Engine::beginShard();
    spanBegin_ = positionMinus(ctx_->shard.begin, lc_->readbehind());
    spanEnd_ = positionPlus(ctx_->shard.end, lc_->readahead());
    path_ = tempfile(lc_->outputPath(), 0);
    file_ = fopen(path_.c_str(), "w");
    if (!file_)
      throw std::runtime_error(lc_->name() + ": cannot open file " + path_ + ", " + std::strerror(errno));
  }

  void process(uint32_t begin, uint32_t end) override {
    const uint32_t S = ctx_->shard.begin, E = ctx_->shard.end;
    const int32_t ra = lc_->readahead(), rb = lc_->readbehind();
    spanBegin_ = positionMinus(end, rb);
    reads_.clear();
    {
      static ProfileCounter* fetch = getProfileCounter("fetch");
      ProfileTimer timer(fetch);
      const uint32_t to = end == E ? positionPlus(end, ra) : end;
      if (ctx_->reads) ctx_->reads->getReads(positionMinus(begin, rb), to, 0, reads_);
    }
    static ProfileCounter* calc = getProfileCounter("calc");
    ProfileTimer timer(calc);
    const uint32_t from = std::max(S, positionMinus(begin, ra));
    const uint32_t to = end == E ? E : positionMinus(end, ra);
    if (to > from) scoreStep(from, to);
  }

  std::unique_ptr<Algo::Result> finish() override {
    FILE* f = file_;
    file_ = nullptr;
    if (f && fclose(f) != 0) throwCloseError(lc_->name(), path_);
    return std::unique_ptr<Algo::Result>(new Result(path_));
  }

  // The written range [from, to) of one step.
  void scoreStep(uint32_t from, uint32_t to) {
    writeScoreInfoLines(from, to, reads_, lc_->flagMask(), lc_->param(), file_, lc_->fixmate());
  }

 private:
  LocusCollector* lc_;
  std::string path_;
  FILE* file_ = nullptr;
  std::vector<Read*> reads_;
};

namespace {
void throwCloseError(const std::string& name, const std::string& path) {
  throw std::runtime_error(formatError("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), std::strerror(errno)));
}
}  // namespace

LocusCollector::LocusCollector(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  if (ctx->intervals) throw std::invalid_argument("LocusCollector: interval not supported.");
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --fun score_info "
               "[algo_options] score.txt[.gz]\n\n",
               table);
    return;
  }
  int index, c;
  while ((c = table.parse(argc, argv, &index)) != -1) {
    if (c != 0) throwUnknownOption(name(), argc, argv);
    const std::string opt = table.name(index);
    if (opt == "readahead") {
      readahead_ = parseIntOption(name(), "readahead", optarg);
    } else if (opt == "readbehind") {
      readbehind_ = parseIntOption(name(), "readbehind", optarg);
    } else if (opt == "fun") {
      if (std::strcmp(optarg, "score_info") == 0)
        function_ = 0;
      else if (std::strcmp(optarg, "fixmate") == 0)
        function_ = 1;
      else
        throw std::invalid_argument(std::string("LocusCollector: unknown function ") + optarg);
    } else if (opt == "pair_start_dist_thr") {
      param_.pairStartDistThr = parseIntOption(name(), "pair_start_dist_thr", optarg);
    } else if (opt == "score_info_reduce") {
      param_.scoreInfoReduce = parseIntOption(name(), "score_info_reduce", optarg);
    } else if (opt == "fixmate") {
      fixmate_ |= 1;
    } else if (opt == "block_size") {
      blockSize_ = parseIntOption(name(), "block_size", optarg);
      if (blockSize_ < 1) throw std::invalid_argument(name() + ": invalid value " + optarg + " for option --block_size");
    }
  }
  if (function_ == 1) fixmate_ += 2;
  flagMask_ = fixmate_ == 0 ? 0x90C : 0x900;
  if (optind >= argc) throw std::invalid_argument(name() + ": missing output file");
  if (optind + 1 < argc) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  outputPath_ = argv[optind];
  declareVcfOutput(name(), outputPath_);
  if (readahead_ < 1) readahead_ = 600;
  if (readbehind_ < 1) readbehind_ = 2 * readahead_;
  ensureReadWindow(name(), readahead_, &readbehind_, param_.pairStartDistThr);
  sorter_.reset(new VcfSorter(name(), &ctx->reads->header().contigs, outputPath_, blockSize_));
  sorter_->setPool(ctx->pool);
  sorter_->setTempDir(ctx->tempDir);
  addModes(runModeBit(kModeShardedTraversal));
}

LocusCollector::~LocusCollector() = default;

void LocusCollector::init() {
  Algo::init();
  // The pool exists only once the run starts.
  if (sorter_) sorter_->setPool(ctx_->pool);
}

void LocusCollector::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  FILE* in = fopen(r->path.c_str(), "r");
  if (!in) throw std::invalid_argument("LocusCollector: cannot open file " + r->path + ", " + std::strerror(errno));
  sorter_->add(in);
  fclose(in);
  unlink(r->path.c_str());
}

void LocusCollector::finish() {
  if (!sorter_) return;
  sorter_->finish();
  sorter_.reset();
}

std::unique_ptr<Algo::Engine> LocusCollector::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<LocusCollector> registerLocusCollector("LocusCollector", "LocusCollector");
}  // namespace
