#ifndef DRIVER_TESTS_ALGO_STAGEPROBEALGO_H
#define DRIVER_TESTS_ALGO_STAGEPROBEALGO_H

// A test-only algorithm, registered hidden as "_StageProbe"-tagged
// "StageProbe" in the algo test binary only. It records where its whole-run
// stages ran and can be told to fail in them:
//   --algo StageProbe [--fail_init TEXT] [--fail_finish TEXT] output
// It supports non-traversal mode besides traversal.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "algo/Algo.h"

class StageProbeAlgo final : public Algo {
 public:
  StageProbeAlgo(AlgoContext* ctx, int argc, char** argv);

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Result> result) override;
  std::unique_ptr<Engine> createEngine(AlgoContext* ctx, int index) override;

  std::string output;
  std::string failInit;
  std::string failFinish;
  // Where init and finish ran: the thread and its pool nesting level.
  std::thread::id initThread;
  std::thread::id finishThread;
  int initLevel = -1;
  int finishLevel = -1;

  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;
  ~StageProbeAlgo() override;
};

#endif
