// "_Fault": a hidden algorithm built only into the test driver, which makes a
// run fail on purpose, so that tests can check what a failed run leaves
// behind. Options:
//   --signal NAME   raise SIGSEGV, SIGFPE, SIGBUS, SIGILL or SIGABRT
//                   (NAME without "SIG") in the engine of shard --at_shard
//   --throw         throw std::runtime_error there instead
//   --at_shard N    the shard number (default 3)
//   --fail_finish   throw from finish() instead
//   --exhaust STAGE ask for more memory than any address space holds (a
//                   std::bad_alloc) in STAGE: construct (the run's set-up),
//                   init, shard (the engine of --at_shard, on a pool
//                   thread), finish, or thread (the body of a thread of its
//                   own, started at init, where nothing catches it)
//   --refuse_thread STAGE  throw what std::thread throws when the system
//                   refuses a thread (std::system_error of EAGAIN) there
//   --wait_for PATH that engine first waits until PATH exists (a minute at
//                   most), so that a test decides when the run fails; with
//                   neither --signal nor --throw the run then goes on
// It writes nothing itself; the files at stake are those of the other
// algorithms of the run.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"

namespace {

const OptionChoice kSignals[] = {{"none", 0},           {"SEGV", SIGSEGV}, {"FPE", SIGFPE}, {"BUS", SIGBUS},
                                 {"ILL", SIGILL},       {"ABRT", SIGABRT}, {nullptr, 0}};

enum Stage { kNowhere, kConstruct, kInit, kShard, kFinish, kThread };
const OptionChoice kStages[] = {{"none", kNowhere}, {"construct", kConstruct}, {"init", kInit}, {"shard", kShard},
                                {"finish", kFinish}, {"thread", kThread},      {nullptr, 0}};

// What a caller sees when memory or threads run out.
void exhaustMemory() {
  // 16 TB, more than a process may map: refused whatever memory is free.
  void* volatile block = ::operator new(size_t(1) << 44);
  ::operator delete(block);
}
void refuseThread() { throw std::system_error(EAGAIN, std::generic_category()); }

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
    failAt(kConstruct);
  }

  void init() override {
    Algo::init();
    failAt(kInit);
    // Nothing catches what leaves a thread's body: the process's terminate
    // handler has it, while this thread waits.
    if (exhaust_ == kThread) std::thread(exhaustMemory).join();
  }
  void finish() override {
    if (failFinish_) throw std::runtime_error("Fault: finish failed on purpose");
    failAt(kFinish);
  }
  void merge(const Shard&, std::unique_ptr<Result>) override {}
  std::unique_ptr<Engine> createEngine(AlgoContext* ctx, int index) override;

  static const OptionDef kOptions[];

 private:
  friend class FaultEngine;
  void failAt(int stage) const {
    if (exhaust_ == stage) exhaustMemory();
    if (refuseThread_ == stage) refuseThread();
  }

  int signal_ = 0;
  bool throw_ = false;
  int atShard_ = 3;
  bool failFinish_ = false;
  int exhaust_ = kNowhere;
  int refuseThread_ = kNowhere;
  std::string waitFor_;
};

using Row = OptionRows<Fault>;
const OptionDef Fault::kOptions[] = {
    Row::choice<&Fault::signal_>("signal", kSignals, "Fatal signal to raise").byDefault("none"),
    Row::flag<&Fault::throw_>("throw", "Throw instead"),
    Row::number<&Fault::atShard_>("at_shard", "Shard number to fail in").atLeast(0).byDefault("3"),
    Row::flag<&Fault::failFinish_>("fail_finish", "Throw from finish"),
    Row::choice<&Fault::exhaust_>("exhaust", kStages, "Stage to run out of memory in").byDefault("none"),
    Row::choice<&Fault::refuseThread_>("refuse_thread", kStages, "Stage a thread is refused in").byDefault("none"),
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
    fault_->failAt(kShard);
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
