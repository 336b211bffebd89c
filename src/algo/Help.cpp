/*
 * Prints the driver's usage, the help topics and the usage texts of algorithms. A topic's words go
 * through runHelpTopic to the handler registered for the first word, while `-h` with algorithm
 * segments goes to runAlgoHelp. Both runAlgoHelp and listAlgorithms build a help-mode context and
 * have printAlgoUsage construct each named algorithm, whose constructor does the printing. An
 * unknown algorithm name is reported and leaves the exit status at 0.
 */
#include "algo/Help.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "base/CramOptionsHelp.h"
#include "base/ErrorFormat.h"
#include "base/HelpRegistry.h"
#include "base/OptionTable.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadFilter.h"

namespace {

// Constructs the named algorithm in help mode, which prints its usage, and
// deletes it again. Returns false for an unknown name (after saying so).
bool printAlgoUsage(AlgoContext* helpContext, int argc, const char* const* argv) {
  AlgoBuilder* builder = findAlgoBuilder(argv[0]);
  if (!builder) {
    fprintf(stderr, "Unknown algo %s\n", argv[0]);
    return false;
  }
  // create takes char**, so the const is cast away here; the strings can be the c_str() of const
  // std::strings (see the overload for words), so a constructor must not write to them.
  std::unique_ptr<Algo> algo = builder->create(helpContext, argc, const_cast<char**>(argv));
  return true;
}

AlgoContext makeHelpContext() {
  AlgoContext ctx;
  ctx.runMode = kModeHelp;
  return ctx;
}

// Every help topic, registered here and only here.
HelpTopicRegistration registerCramReadTopic("cram_read_options", printCramReadOptionsHelp);
HelpTopicRegistration registerCramWriteTopic("cram_write_options", printCramWriteOptionsHelp);
HelpTopicRegistration registerReadFlagMaskTopic("read_flag_mask", printReadFlagMaskHelp);
HelpTopicRegistration registerReadFilterTopic("read_filter", listReadFilters);
HelpTopicRegistration registerAlgoTopic("algo", listAlgorithms);

}  // namespace

void printHelpTopicList(FILE* out) {
  fputs("\nFor algo or other help information, type\n", out);
  for (const std::string& topic : listHelpTopics(false)) fprintf(out, "  driver --help %s\n", topic.c_str());
}

void printDriverUsage(const char* prog, const OptionTable& driverOptions) {
  fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", prog);
  driverOptions.usage(stderr, "\nOptions:\n");
  printHelpTopicList(stderr);
}

int runHelpTopic(int argc, const char* const* argv) {
  HelpHandler handler = argc > 0 ? findHelpTopic(argv[0]) : nullptr;
  if (!handler) {
    fprintf(stderr, errorText("Unknown --help %s\n"), argc > 0 ? argv[0] : "");
    printHelpTopicList(stderr);
    return 1;
  }
  try {
    return handler(argc, argv);
  } catch (const std::exception& e) {
    printRefusal(stderr, e.what());
    fflush(stderr);
    std::quick_exit(-1);
  }
}

// The pointers lead into words, which must outlive the call. The closing null is not counted in
// argc, so empty words give argc 0 and the unknown-topic answer.
int runHelpTopic(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return runHelpTopic(int(words.size()), argv.data());
}

int runAlgoHelp(char** argv, const std::vector<std::pair<int, int>>& segments) {
  AlgoContext ctx = makeHelpContext();
  bool first = true;
  for (const auto& segment : segments) {
    if (!first) fputc('\n', stderr);
    first = false;
    // The length counts the "--algo" itself: segment (3, 5) has length 2, and the algorithm gets
    // argc 1 with argv + 4, its name.
    const int length = segment.second - segment.first;
    if (length < 2) {
      fputs("Missing algo name\n", stderr);
      continue;
    }
    // optind is getopt's process-wide scan position; a constructor that scans with getopt would
    // otherwise start where the last one stopped.
    optind = 1;
    try {
      printAlgoUsage(&ctx, length - 1, argv + segment.first + 1);
    } catch (const std::exception& e) {
      printRefusal(stderr, e.what());
      return 1;
    }
  }
  return 0;
}

int listAlgorithms(int argc, const char* const* argv) {
  if (argc <= 1) {
    fputs("\nAvailable algos:\n", stderr);
    for (const auto& entry : algoRegistry())
      if (entry.second->listed()) fprintf(stderr, "  %s\n", entry.first.c_str());
    fputs("\nFor specific algo help information, type\n", stderr);
    fputs("  driver --help algo algo_name\n", stderr);
    return 0;
  }
  // No try here: an exception from a constructor passes up to runHelpTopic when called as a topic,
  // which ends the process.
  AlgoContext ctx = makeHelpContext();
  for (int i = 1; i < argc; ++i) {
    const char* segment[2] = {argv[i], nullptr};
    optind = 1;
    printAlgoUsage(&ctx, 1, segment);
  }
  return 0;
}
