// "_Recorder": a hidden algorithm built only into the test driver. It writes
// one line per shard merge, followed by the steps its engine processed:
//
//   M <shard number> <contig> <begin> <end>
//   P <begin> <end>
//   N <unmapped batches>
//
// so tests can check coverage and merge order. Options: --no_coor (take
// unmapped reads), --merge_delay_us N (a slow merge), --fail_init.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"

namespace {

// Turns a sharded traversal into a text log of itself. An engine gathers the lines of its current
// shard in a result object, and merge appends that text to the single output file under a header
// line for the shard. The engines never touch the file: only the algorithm's init, merge, finish
// and destructor do, so init has to open it before a merge or finish can write.
const OptionDef kOptions[] = {
    {"no_coor", 0, 0, "Take unmapped reads"},
    {"merge_delay_us", 1, 0, "Sleep this long in every merge"},
    {"fail_init", 0, 0, "Throw from init"},
    {nullptr, 0, 0, nullptr},
};

class RecorderResult final : public Algo::Result {
 public:
  std::string text;
  // The added 64 keeps the size above zero even for a result whose text is empty.
  uint64_t size() const override { return text.size() + 64; }
};

class Recorder final : public Algo {
 public:
  Recorder(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    addModes(runModeBit(kModeShardedTraversal) | runModeBit(kModeNonTraversal));
    OptionTable table(kOptions);
    if (helpMode()) {
      printUsage("Usage for %s:\n  driver -r reference.fasta --algo %s output.txt\n\n", table);
      return;
    }
    int index, c;
    while ((c = table.parse(argc, argv, &index)) != -1) {
      // No option in the table has a short letter, so a recognised one gives 0 and is told apart
      // by its name.
      if (c != 0) throw std::invalid_argument(name() + ": unknown option");
      std::string opt = table.name(index);
      if (opt == "no_coor") noCoor_ = true;
      if (opt == "merge_delay_us") delayUs_ = atoi(optarg);
      if (opt == "fail_init") failInit_ = true;
    }
    if (optind >= argc) throw std::invalid_argument(name() + ": missing output file");
    path_ = argv[optind];
    OutputFiles::run().declare(name(), path_);
  }

  // Closes the file when the run ends before finish; finish sets out_ to null, so it is not closed
  // twice.
  ~Recorder() override {
    if (out_) fclose(out_);
  }

  void init() override {
    Algo::init();
    // Thrown before the file is opened, so out_ is still null for the destructor.
    if (failInit_) throw std::runtime_error("Recorder: init failed on purpose");
    out_ = fopen(OutputFiles::run().writePath(path_).c_str(), "w");
    if (!out_) throw std::runtime_error("Recorder: cannot open " + path_);
  }

  void finish() override {
    fprintf(out_, "F\n");
    fclose(out_);
    out_ = nullptr;
  }

  void merge(const Shard& shard, std::unique_ptr<Result> result) override {
    if (delayUs_ > 0) usleep(delayUs_);
    auto* r = static_cast<RecorderResult*>(result.get());
    // Shard 2 of chr1, 0 to 100, processed in two steps gives "M 2 chr1 0 100", "P 0 50", "P 50
    // 100". A null result leaves the header line alone.
    fprintf(out_, "M %d %s %u %u\n%s", shard.shardNumber, shard.contig, shard.begin, shard.end,
            r ? r->text.c_str() : "");
  }

  std::unique_ptr<Engine> createEngine(AlgoContext* ctx, int /*index*/) override;

  bool ignoreNoCoor() const override { return !noCoor_; }

 private:
  std::string path_;
  FILE* out_ = nullptr;
  bool noCoor_ = false;
  bool failInit_ = false;
  int delayUs_ = 0;
};

class RecorderEngine final : public Algo::Engine {
 public:
  RecorderEngine(AlgoContext* ctx, Algo* algo) : Engine(ctx, algo) {}

  void beginShard() override {
    Engine::beginShard();
    result_.reset(new RecorderResult);
  }
  void process(uint32_t begin, uint32_t end) override {
    result_->text += "P " + std::to_string(begin) + " " + std::to_string(end) + "\n";
  }
  void processNoCoor() override { result_->text += "N\n"; }
  // Moving the result out leaves result_ null, so beginShard must make a new one before the next
  // process or processNoCoor.
  std::unique_ptr<Algo::Result> finish() override { return std::move(result_); }

 private:
  std::unique_ptr<RecorderResult> result_;
};

std::unique_ptr<Algo::Engine> Recorder::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Engine>(new RecorderEngine(ctx, this));
}

TemplateAlgoBuilder<Recorder> registerRecorder("_Recorder", "_test");

}  // namespace
