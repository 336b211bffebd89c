#include "algo/python/PythonAlgo.h"

#include "algo/python/ScriptModule.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OpenFileLimit.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/reference/Contig.h"

namespace {

const OptionDef kOptions[] = {
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s script.py [class [args]]\n"
    "  (script.py is a Python 3 script)\n"
    "\n"
    "  The script defines a class, Algo unless the segment names another; the run\n"
    "  makes one object of it, CLASS(context, args...), and calls these methods:\n"
    "    open()                first\n"
    "    engine(context)       a run over reads or a reference (traversal): once\n"
    "                          per worker thread, for an object whose start(),\n"
    "                          step(begin, end) and stop() the run calls at each\n"
    "                          shard's start, each step and the shard's end\n"
    "    accumulate(value)     what stop() returned, once per shard in genome order\n"
    "    run()                 a run without inputs (no -i and no -r, or with\n"
    "                          --passthru): the work itself\n"
    "    close()               last\n"
    "  open(), close() and, for a traversal, engine() and accumulate() must be\n"
    "  defined; run() for a run without inputs.\n"
    "  See the README section \"Scripting: the \\\"Python\\\" algorithm\".\n";

// The line after a script that lacks what a run calls.
const char kScriptMustDefine[] =
    "%s: the script must define class %s (or name its class after the script: --algo %s script.py CLASS), with "
    "engine(context) for a run over reads and run() for a run without inputs; see driver --help algo %s\n";

// The files the interpreter has open at once as it starts: a module, the
// folder it is looked up in, a .pth file of that folder.
constexpr long kInterpreterFiles = 4;

// The interpreter's main thread state, kept once the interpreter runs; the
// lock is free whenever no protocol call is under way.
PyThreadState* g_mainThread = nullptr;

// Starts the embedded interpreter once, on the thread that builds the
// algorithms. The environment (PYTHONPATH, PYTHONHOME, user site
// directories) does not change what runs: only the script named on the
// command line and the system's modules. No bytecode is written: a module
// the script imports from beside it would otherwise leave a __pycache__
// folder in the user's folder (sub-interpreters take this setting over).
void startInterpreter() {
  if (g_mainThread) return;
  if (PyImport_AppendInittab("kelmaron", &script::initModule) < 0)
    throw std::runtime_error("Python: Failed to register the kelmaron module");
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  config.use_environment = 0;
  config.user_site_directory = 0;
  config.parse_argv = 0;
  config.write_bytecode = 0;
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    // The interpreter reads its modules as it starts, a few files at once,
    // and says only which it could not import: a start that had no room for
    // them met the limit on open files.
    if (!hasRoomForFiles(kInterpreterFiles)) throw FileRefused("the Python interpreter's modules", EMFILE);
    throw std::runtime_error(std::string("Python: Failed to start the interpreter: ") +
                             (status.err_msg ? status.err_msg : "unknown error"));
  }
  g_mainThread = PyEval_SaveThread();
}

class PythonAlgoBuilder final : public TemplateAlgoBuilder<PythonAlgo> {
 public:
  explicit PythonAlgoBuilder(const char* name) : TemplateAlgoBuilder<PythonAlgo>(name) {}
  std::unique_ptr<Algo> create(AlgoContext* ctx, int argc, char** argv) const override {
    if (ctx->runMode != kModeHelp) startInterpreter();
    return TemplateAlgoBuilder<PythonAlgo>::create(ctx, argc, argv);
  }
};

PythonAlgoBuilder registerPython("Python");

// Set on a thread whose script ran out of memory (a MemoryError, the
// module's calls' std::bad_alloc among them): its failure is the run's
// memory, which executionError reports as such.
thread_local bool t_outOfMemory = false;

// Prints the pending Python error, except SystemExit, which is dropped
// silently (printing it would end the process), and MemoryError, which is
// noted instead (t_outOfMemory): its traceback would name some line of the
// script where memory ran out, as if that were the fault.
void printPythonError() {
  if (!PyErr_Occurred()) return;
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Clear();
    return;
  }
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    t_outOfMemory = true;
    return;
  }
  PyErr_Print();
}

// obj.method(args...) with the caller's thread state current; the result
// (new reference) or null after printing the error.
PyObject* callMethod(PyObject* obj, const char* method, PyObject* a = nullptr, PyObject* b = nullptr) {
  PyObject* name = PyUnicode_FromString(method);
  if (!name) {
    printPythonError();
    return nullptr;
  }
  PyObject* r = PyObject_CallMethodObjArgs(obj, name, a, b, nullptr);
  Py_DECREF(name);
  if (!r) printPythonError();
  return r;
}

// Swaps a thread state in for one call: takes the interpreter lock with ts
// current on this thread, and gives both back when it ends.
class BoundThread {
 public:
  explicit BoundThread(PyThreadState* ts) { PyEval_RestoreThread(ts); }
  ~BoundThread() { PyEval_SaveThread(); }
  BoundThread(const BoundThread&) = delete;
  BoundThread& operator=(const BoundThread&) = delete;
};

[[noreturn]] void executionError(const std::string& name) {
  if (t_outOfMemory) {
    t_outOfMemory = false;
    throw std::bad_alloc();
  }
  throw std::runtime_error(name + ": python execution error");
}

// Flushes the interpreter's sys.stdout and sys.stderr: an interpreter that
// ends without finalisation would lose what a script printed.
void flushStandardStreams() {
  for (const char* stream : {"stdout", "stderr"}) {
    PyObject* f = PySys_GetObject(stream);  // borrowed
    if (!f || f == Py_None) continue;
    PyObject* r = PyObject_CallMethod(f, "flush", nullptr);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
  }
}

}  // namespace

// The value an engine's stop() returned for one shard. It is released under
// a thread state of its own when accumulate() did not take it (a failed
// run), since the merge may never see it.
class PythonAlgo::Result final : public Algo::Result {
 public:
  Result(PyObject* value, PyInterpreterState* interp) : value(value), interp_(interp) {}
  ~Result() override {
    if (!value) return;
    PyThreadState* ts = PyThreadState_New(interp_);
    PyEval_RestoreThread(ts);
    Py_DECREF(value);
    PyThreadState_Clear(ts);
    PyThreadState_DeleteCurrent();
  }
  PyObject* value;  // owned; null once handed to accumulate

 private:
  PyInterpreterState* interp_;
};

class PythonAlgo::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, PythonAlgo* algo) : Algo::Engine(ctx, algo), algo_(algo) {
    ts_ = PyThreadState_New(PyThreadState_GetInterpreter(algo->interp_));
    bool ok;
    {
      BoundThread bound(ts_);
      context_ = script::newContext(algo->module_, ctx, algo->context_);
      if (context_) object_ = callMethod(algo->object_, "engine", context_);
      else printPythonError();
      ok = object_ != nullptr;
    }
    if (!ok) {
      release();
      executionError(algo->name());
    }
  }
  ~Engine() override { release(); }

  void beginShard() override {
    static ProfileCounter* counter = getProfileCounter("engine.start");
    Algo::Engine::beginShard();
    BoundThread bound(ts_);
    call("start", counter);
    uint32_t before = 0, after = 0;
    script::contextExtension(context_, &before, &after);
    spanBegin_ = before >= spanBegin_ ? 0 : spanBegin_ - before;
    const uint64_t end = uint64_t(spanEnd_) + after;
    const uint32_t limit = ctx_->contig ? ctx_->contig->length : spanEnd_;
    spanEnd_ = end > limit ? std::max(limit, spanEnd_) : uint32_t(end);
    script::setContextPosition(context_, spanBegin_);
  }

  void process(uint32_t begin, uint32_t end) override {
    static ProfileCounter* counter = getProfileCounter("engine.step");
    BoundThread bound(ts_);
    script::setContextPosition(context_, end);
    PyObject* b = PyLong_FromUnsignedLong(begin);
    PyObject* e = PyLong_FromUnsignedLong(end);
    bool ok = b && e;
    if (ok) {
      ProfileTimer timer(counter);
      PyObject* r = callMethod(object_, "step", b, e);
      ok = r != nullptr;
      Py_XDECREF(r);
    } else {
      printPythonError();
    }
    Py_XDECREF(b);
    Py_XDECREF(e);
    spanBegin_ = script::contextPosition(context_);
    script::releaseBatches(context_);
    if (!ok) executionError(algo_->name());
  }

  std::unique_ptr<Algo::Result> finish() override {
    static ProfileCounter* counter = getProfileCounter("engine.stop");
    PyObject* value;
    {
      BoundThread bound(ts_);
      ProfileTimer timer(counter);
      value = callMethod(object_, "stop");
      script::releaseBatches(context_);
    }
    if (!value) executionError(algo_->name());
    return std::unique_ptr<Algo::Result>(new Result(value, PyThreadState_GetInterpreter(ts_)));
  }

 private:
  void call(const char* method, ProfileCounter* counter) {
    ProfileTimer timer(counter);
    PyObject* r = callMethod(object_, method);
    if (!r) {
      script::releaseBatches(context_);
      executionError(algo_->name());  // the caller's BoundThread gives the lock back
    }
    Py_DECREF(r);
  }

  void release() {
    if (!ts_) return;
    PyEval_RestoreThread(ts_);
    Py_CLEAR(object_);
    Py_CLEAR(context_);
    PyThreadState_Clear(ts_);
    PyThreadState_DeleteCurrent();
    ts_ = nullptr;
  }

  PythonAlgo* algo_;
  PyThreadState* ts_ = nullptr;
  PyObject* object_ = nullptr;
  PyObject* context_ = nullptr;
};

PythonAlgo::PythonAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  const std::vector<std::string> positional = table.parse(name(), argc, argv);
  if (positional.empty()) throw std::invalid_argument(name() + ": missing script file");
  script_ = positional[0];
  // Read as the run starts: no output of the run may be it.
  OutputFiles::run().addInput(script_);
  if (positional.size() > 1) className_ = positional[1];
  std::vector<std::string> args;
  for (size_t i = 2; i < positional.size(); ++i) args.push_back(positional[i]);

  if (!g_mainThread) startInterpreter();
  PyEval_RestoreThread(g_mainThread);
  PyThreadState* sub = Py_NewInterpreter();
  bool loaded = false;
  if (!sub) {
    fprintf(stderr, "%s: Failed to create a Python sub-interpreter\n", name().c_str());
    PyThreadState_Swap(g_mainThread);
    printPythonError();
  } else {
    interp_ = sub;
    loaded = loadScript(args);
    PyThreadState_Swap(g_mainThread);
  }
  PyEval_SaveThread();
  if (!loaded) {
    if (t_outOfMemory) {
      t_outOfMemory = false;
      throw std::bad_alloc();
    }
    throw std::runtime_error(name() + ": Error loading script file");
  }
}

bool PythonAlgo::loadScript(const std::vector<std::string>& args) {
  module_ = PyImport_ImportModule("kelmaron");
  if (!module_) {
    printPythonError();
    return false;
  }
  FILE* f = fopen(script_.c_str(), "r");
  if (!f) {
    fprintf(stderr, "%s: Failed to open script file %s, %s\n", name().c_str(), script_.c_str(), strerror(errno));
    return false;
  }
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) {
    fclose(f);
    printPythonError();
    return false;
  }
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  PyObject* file = PyUnicode_DecodeFSDefault(script_.c_str());
  if (!file || PyDict_SetItemString(globals, "__file__", file) < 0) {
    Py_XDECREF(file);
    fclose(f);
    printPythonError();
    return false;
  }
  Py_DECREF(file);
  // Modules beside the script are importable, as when Python runs it.
  char* real = realpath(script_.c_str(), nullptr);
  if (real) {
    std::string dir = real;
    free(real);
    dir = dir.substr(0, dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* entry = PyUnicode_DecodeFSDefault(dir.c_str());
    if (!path || !entry || PyList_Insert(path, 0, entry) < 0) {
      Py_XDECREF(entry);
      fclose(f);
      printPythonError();
      return false;
    }
    Py_DECREF(entry);
  }
  PyObject* ran = PyRun_FileExFlags(f, script_.c_str(), Py_file_input, globals, globals, 1, nullptr);
  if (!ran) {
    printPythonError();
    return false;
  }
  Py_DECREF(ran);
  PyObject* cls = PyObject_GetAttrString(main, className_.c_str());
  if (!cls) {
    printPythonError();
    fprintf(stderr, kScriptMustDefine, name().c_str(), className_.c_str(), name().c_str(), name().c_str());
    return false;
  }
  if (!PyCallable_Check(cls)) {
    fprintf(stderr, "%s: %s is not callable\n", name().c_str(), className_.c_str());
    Py_DECREF(cls);
    return false;
  }
  context_ = script::newContext(module_, ctx_, nullptr);
  PyObject* tuple = context_ ? PyTuple_New(Py_ssize_t(args.size() + 1)) : nullptr;
  if (!tuple) {
    Py_DECREF(cls);
    printPythonError();
    return false;
  }
  Py_INCREF(context_);
  PyTuple_SET_ITEM(tuple, 0, context_);
  for (size_t i = 0; i < args.size(); ++i) {
    PyObject* a = PyUnicode_DecodeFSDefault(args[i].c_str());
    if (!a) {
      Py_DECREF(tuple);
      Py_DECREF(cls);
      printPythonError();
      return false;
    }
    PyTuple_SET_ITEM(tuple, Py_ssize_t(i + 1), a);
  }
  object_ = PyObject_Call(cls, tuple, nullptr);
  Py_DECREF(tuple);
  Py_DECREF(cls);
  if (!object_) {
    printPythonError();
    return false;
  }
  uint32_t modes = modeMask_ & ~(runModeBit(kModeTraversal) | runModeBit(kModeShardedTraversal) |
                                 runModeBit(kModeNonTraversal));
  if (PyObject_HasAttrString(object_, "engine"))
    modes |= runModeBit(kModeTraversal) | runModeBit(kModeShardedTraversal);
  if (PyObject_HasAttrString(object_, "run")) modes |= runModeBit(kModeNonTraversal);
  modeMask_ = modes;
  return true;
}

PythonAlgo::~PythonAlgo() {
  if (!interp_) return;
  PyEval_RestoreThread(interp_);
  flushStandardStreams();
  Py_CLEAR(object_);
  Py_CLEAR(context_);
  Py_CLEAR(module_);
  Py_EndInterpreter(interp_);
  PyThreadState_Swap(g_mainThread);
  PyEval_SaveThread();
}

void PythonAlgo::callAlgo(const char* method, PyObject* arg, const char* counterName) {
  ProfileCounter* counter = getProfileCounter(counterName);
  bool ok;
  {
    BoundThread bound(interp_);
    ProfileTimer timer(counter);
    PyObject* r = callMethod(object_, method, arg);
    ok = r != nullptr;
    Py_XDECREF(r);
    if (ok) flushStandardStreams();
  }
  if (!ok) executionError(name());
}

void PythonAlgo::init() {
  if (helpMode()) return;
  const int mode = ctx_->runMode;
  if (mode < 0 || mode > kModeNonTraversal)
    throw std::runtime_error(printfText("%s unknown mode %d", className_.c_str(), mode));
  if (!(modeMask_ & runModeBit(mode))) {
    const std::string text = printfText("%s does not support %s mode, %s.%s() method is not defined",
                                        className_.c_str(), runModeName(mode), className_.c_str(),
                                        mode == kModeNonTraversal ? "run" : "engine");
    const std::string needed =
        mode == kModeNonTraversal
            ? className_ + ".run(), which a run without inputs calls to do its work"
            : className_ +
                  ".engine(context), which a run over reads or a reference calls once per worker thread for an "
                  "object with start(), step(begin, end) and stop()";
    throw std::runtime_error(text + "\n" + name() + ": the script must define " + needed +
                             "; see driver --help algo " + name());
  }
  Algo::init();
  callAlgo("open", nullptr, "algo.open");
}

std::unique_ptr<Algo::Engine> PythonAlgo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void PythonAlgo::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  static ProfileCounter* counter = getProfileCounter("algo.accumulate");
  bool ok;
  {
    BoundThread bound(interp_);
    ProfileTimer timer(counter);
    PyObject* ret = callMethod(object_, "accumulate", r->value);
    ok = ret != nullptr;
    Py_XDECREF(ret);
    Py_CLEAR(r->value);
  }
  if (!ok) executionError(name());
}

void PythonAlgo::finish() {
  if (helpMode()) return;
  if (ctx_->runMode == kModeNonTraversal) callAlgo("run", nullptr, "algo.run");
  callAlgo("close", nullptr, "algo.close");
}
