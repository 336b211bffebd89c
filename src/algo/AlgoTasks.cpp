#include "algo/AlgoTasks.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <new>
#include <thread>

#include "algo/Algo.h"
#include "base/ErrorFormat.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"
#include "base/coop.h"

namespace {

// Reports e and ends the process with status. The run's files go before the
// exit: of several threads ending the process at once only the first runs
// the exit handlers, and the others would end it while those handlers are
// still removing files. An interrupted run ends by its signal instead: its
// cleanup may be what made this thread fail.
//
// The first failure ends the run, with its message and status: a failure
// of another thread meanwhile is often a consequence of it (the run's files
// already gone, a shared input refused twice), and must change neither.
// Such a thread waits for the first one's exit.
//
// Memory may be what failed: the text is made without allocating, and
// where the cleanup itself runs out, the crash handler's sweep, which
// allocates nothing, removes the files instead.
[[noreturn]] void endWith(const std::exception& e, int status) {
  OutputFiles::endIfInterrupted();
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  printRefusal(stderr, failureText(e));
  fflush(stderr);
  try {
    OutputFiles::run().discard();
  } catch (const std::bad_alloc&) {
    OutputFiles::removeForCrash();
    _exit(status);
  }
  std::quick_exit(status);
}

}  // namespace

void runFatalOnException(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InputError& e) {
    endWith(e, 1);
  } catch (const std::invalid_argument& e) {
    // An option or input refused once the stage reads it (a resource's
    // settings, a gVCF of more samples than the mode takes): a refusal like
    // those of construction.
    endWith(e, 1);
  } catch (const std::exception& e) {
    // A thread or memory the system refused: the run's limits, not a fault.
    if (isResourceFailure(e)) endWith(e, 1);
    endWith(e, -1);
  }
}

void runAlgoStage(const std::vector<Algo*>& algos, AlgoStage stage, thread_coop* pool) {
  auto runOne = [stage](Algo* algo) {
    runFatalOnException([algo, stage] {
      if (stage == AlgoStage::kInit)
        algo->init();
      else
        algo->finish();
    });
  };
  if (!pool) {
    for (Algo* algo : algos) runOne(algo);
    return;
  }
  std::vector<std::future<void>> tasks;
  tasks.reserve(algos.size());
  for (Algo* algo : algos) tasks.push_back(pool->submit([runOne, algo] { runOne(algo); }));
  for (auto& task : tasks) task.wait();
  for (auto& task : tasks) task.get();
}
