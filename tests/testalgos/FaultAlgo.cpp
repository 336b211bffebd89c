// "_Fault": a hidden algorithm built only into the test driver, which makes a
// run fail on purpose, so that tests can check what a failed run leaves
// behind. Options:
//   --signal NAME   raise SIGSEGV, SIGFPE, SIGBUS, SIGILL or SIGABRT
//                   (NAME without "SIG") in the engine of shard --at_shard
//   --throw         throw std::runtime_error there instead
//   --at_shard N    the shard number (default 3)
//   --fail_finish   throw from finish() instead
//   --wait_for PATH that engine first waits until PATH exists (a minute at
//                   most), so that a test decides when the run fails; with
//                   neither --signal nor --throw the run then goes on
// It writes nothing itself; the files at stake are those of the other
// algorithms of the run.

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"

namespace {

const OptionChoice kSignals[] = {{"none", 0},           {"SEGV", SIGSEGV}, {"FPE", SIGFPE}, {"BUS", SIGBUS},
                                 {"ILL", SIGILL},       {"ABRT", SIGABRT}, {nullptr, 0}};

class Fault final : public Algo {
 public:
  Fault(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    addModes(runModeBit(kModeShardedTraversal));
    OptionTable table(kOptions);
    if (helpMode()) {
      printUsage("Usage for %s:\n  driver -r reference.fasta --algo %s [--signal SEGV]\n\n", table);
      return;
    }
    table.parse(name(), argc, argv, this);
  }

  void finish() override {
    if (failFinish_) throw std::runtime_error("Fault: finish failed on purpose");
  }
  void merge(const Shard&, std::unique_ptr<Result>) override {}
  std::unique_ptr<Engine> createEngine(AlgoContext* ctx, int index) override;

  static const OptionDef kOptions[];

 private:
  friend class FaultEngine;
  int signal_ = 0;
  bool throw_ = false;
  int atShard_ = 3;
  bool failFinish_ = false;
  std::string waitFor_;
};

using Row = OptionRows<Fault>;
const OptionDef Fault::kOptions[] = {
    Row::choice<&Fault::signal_>("signal", kSignals, "Fatal signal to raise").byDefault("none"),
    Row::flag<&Fault::throw_>("throw", "Throw instead"),
    Row::number<&Fault::atShard_>("at_shard", "Shard number to fail in").atLeast(0).byDefault("3"),
    Row::flag<&Fault::failFinish_>("fail_finish", "Throw from finish"),
    Row::text<&Fault::waitFor_>("wait_for", "File to wait for first"),
    endOfOptions(),
};

class FaultEngine final : public Algo::Engine {
 public:
  FaultEngine(AlgoContext* ctx, Fault* algo) : Engine(ctx, algo), fault_(algo) {}

  void process(uint32_t, uint32_t) override {
    if (ctx_->shard.shardNumber != fault_->atShard_ || struck_) return;
    struck_ = true;
    // Let the other workers get well into their own shards first.
    usleep(200000);
    for (int i = 0; i < 6000 && !fault_->waitFor_.empty() && access(fault_->waitFor_.c_str(), F_OK) != 0; ++i)
      usleep(10000);
    if (fault_->throw_) throw std::runtime_error("Fault: shard failed on purpose");
    if (fault_->signal_ != 0) raise(fault_->signal_);
  }
  std::unique_ptr<Algo::Result> finish() override { return nullptr; }

 private:
  Fault* fault_;
  bool struck_ = false;  // the shard's first step has faulted or waited
};

std::unique_ptr<Algo::Engine> Fault::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Engine>(new FaultEngine(ctx, this));
}

TemplateAlgoBuilder<Fault> registerFault("_Fault", "_test");

}  // namespace
