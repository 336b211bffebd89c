#ifndef DRIVER_ALGO_PYTHON_PYTHONALGO_H
#define DRIVER_ALGO_PYTHON_PYTHONALGO_H

// "Python": an algorithm written as a Python 3 script.
//
//   driver -i in.bam -r ref.fa --algo Python script.py [Class [args...]]
//
// The script runs in a sub-interpreter of its own (one per "Python"
// segment) with the builtin module "kelmaron" (algo/python/ScriptModule.h).
// Its class (default "Algo") is called with the algorithm's Context and the
// further arguments as str; the framework's calls become method calls:
//
//   construction -> Class(ctx, *args)       init   -> algo.open()
//   createEngine -> algo.engine(engineCtx)  merge  -> algo.accumulate(value)
//   beginShard   -> engine.start()          finish -> algo.run() (non-
//   process      -> engine.step(b, e)                 traversal only), then
//   finish       -> value = engine.stop()             algo.close()
//
// The object's attributes choose the run modes: "engine" allows traversal,
// "run" non-traversal. Each engine has its own thread state in the
// sub-interpreter, bound on whichever worker thread makes a call; the
// interpreter lock is held for one call at a time, so engines alternate
// step by step. Read batches an engine fetched are purged after each step.
//
// A method that raises ends the run with "NAME: python execution error"
// (the traceback is printed; a SystemExit is silent).

#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"

struct _object;
struct _ts;

class PythonAlgo final : public Algo {
 public:
  class Engine;
  class Result;

  PythonAlgo(AlgoContext* ctx, int argc, char** argv);
  ~PythonAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

 private:
  // Runs the script and makes the algorithm object; false after printing
  // why. Called with the sub-interpreter's thread state current.
  bool loadScript(const std::vector<std::string>& args);
  // Calls algo.method(arg) (no argument when arg is null) under the
  // sub-interpreter's thread state, timed under counter; applies the error
  // rule.
  void callAlgo(const char* method, _object* arg, const char* counter);

  _ts* interp_ = nullptr;        // the sub-interpreter's own thread state
  _object* module_ = nullptr;    // "kelmaron" of the sub-interpreter
  _object* object_ = nullptr;    // the algorithm object
  _object* context_ = nullptr;   // the algorithm's Context
  std::string script_;
  std::string className_ = "Algo";
};

#endif
