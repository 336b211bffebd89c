#include "algo/AlgoTasks.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include "algo/Algo.h"
#include "base/OutputFiles.h"
#include "base/coop.h"

namespace {

// Reports e and ends the process with status. The run's files go before the
// exit: of several threads ending the process at once only the first runs
// the exit handlers, and the others would end it while those handlers are
// still removing files.
[[noreturn]] void endWith(const std::exception& e, int status) {
  fprintf(stderr, "%s\n", e.what());
  fflush(stderr);
  OutputFiles::run().discard();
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
