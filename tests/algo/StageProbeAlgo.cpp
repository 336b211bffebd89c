/*
 * Turns the command line into public fields and notes, in init and finish, which thread and pool
 * nesting level each stage ran on. Both stages record first and throw their given text afterwards,
 * so the record exists even when the stage fails. The static counters span all instances, and the
 * per-shard side is inert: merge ignores its arguments and createEngine returns null.
 */
#include "StageProbeAlgo.h"

#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"
#include "base/coop.h"

namespace {

const OptionDef kOptions[] = {
    {"fail_init", 1, 0, "Throw this text from init"},
    {"fail_finish", 1, 0, "Throw this text from finish"},
    {"quiet", 0, 'q', nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<StageProbeAlgo> registerStageProbe("StageProbe", "_test only");

}  // namespace

std::atomic<int> StageProbeAlgo::constructed{0};
std::atomic<int> StageProbeAlgo::destroyed{0};

StageProbeAlgo::StageProbeAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  ++constructed;
  OptionTable options(kOptions);
  // Help returns before the mode is added and the arguments are checked, so output stays empty.
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver [driver_options] \\\n         --algo %s [algo_options] output\n\n",
               options);
    return;
  }
  addModes(runModeBit(kModeNonTraversal));
  int index = 0;
  for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
    if (c == 'q') continue;
    // The two long options carry value 0, so 0 means the name must be looked up through index.
    if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
    const std::string opt = options.name(index);
    if (opt == "fail_init") failInit = optarg;
    if (opt == "fail_finish") failFinish = optarg;
  }
  if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
  output = argv[optind];
}

StageProbeAlgo::~StageProbeAlgo() { ++destroyed; }

void StageProbeAlgo::init() {
  Algo::init();
  initThread = std::this_thread::get_id();
  initLevel = thread_coop::level();
  if (!failInit.empty()) throw std::runtime_error(failInit);
}

void StageProbeAlgo::finish() {
  finishThread = std::this_thread::get_id();
  finishLevel = thread_coop::level();
  if (!failFinish.empty()) throw std::runtime_error(failFinish);
}

void StageProbeAlgo::merge(const Shard&, std::unique_ptr<Result>) {}

std::unique_ptr<Algo::Engine> StageProbeAlgo::createEngine(AlgoContext*, int) { return nullptr; }
