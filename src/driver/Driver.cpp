#include "driver/Driver.h"

#include <cstdio>
#include <string>

#include "base/OptionTable.h"
#include "driver/CommandLine.h"

namespace {

// Help topics known to the driver; listed in name order.
const char* const kHelpTopics[] = {"algo", "cram_read_options", "cram_write_options", "read_filter",
                                   "read_flag_mask"};

}  // namespace

void printDriverUsage(const char* prog) {
  fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", prog);
  OptionTable table(driverOptionTable());
  table.usage(stderr, "\nOptions:\n");
  fprintf(stderr, "\nFor algo or other help information, type\n");
  for (const char* topic : kHelpTopics) fprintf(stderr, "  driver --help %s\n", topic);
}

int driverMain(int argc, char** argv) {
  if (argc < 2) {
    printDriverUsage(argv[0]);
    return 0;
  }
  AlgoSegments segments = splitAlgoSegments(argc, argv);
  DriverOptions opts;
  ParseOutcome outcome = parseDriverOptions(argc, argv, segments, &opts);
  if (outcome.action == ParseOutcome::kExit) return outcome.status;

  if (opts.runMode == kModeHelp) {
    if (!outcome.leftover.empty()) {
      fprintf(stderr, "Unknown --help %s\n", outcome.leftover.front().c_str());
      fprintf(stderr, "\nFor algo or other help information, type\n");
      for (const char* topic : kHelpTopics) fprintf(stderr, "  driver --help %s\n", topic);
      return 1;
    }
    printDriverUsage(argv[0]);
    return 0;
  }
  if (segments.empty()) {
    fprintf(stderr, "Please specify at least one algo.\n");
    printDriverUsage(argv[0]);
    return 1;
  }
  fprintf(stderr, "cmdline: %s\n", joinCommandLine(argc, argv, argc).c_str());
  for (const auto& seg : segments) {
    if (seg.second - seg.first < 2) {
      fprintf(stderr, "Missing algo name\n");
      return 1;
    }
    fprintf(stderr, "Unknown algo %s\n", argv[seg.first + 1]);
    return 1;
  }
  return 0;
}
