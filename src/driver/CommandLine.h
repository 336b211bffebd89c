#ifndef DRIVER_DRIVER_COMMANDLINE_H
#define DRIVER_DRIVER_COMMANDLINE_H

// Splitting the command line into the driver part and "--algo" segments, and
// parsing the driver options.

#include <string>
#include <utility>
#include <vector>

#include "driver/DriverOptions.h"

// (first, end) argument indexes of each segment; first is the "--algo".
using AlgoSegments = std::vector<std::pair<int, int>>;

AlgoSegments splitAlgoSegments(int argc, char** argv);

// argv[0] followed by " " and each of argv[1..end).
std::string joinCommandLine(int argc, char** argv, int end);

// Outcome of parsing the driver options.
struct ParseOutcome {
  enum Action { kRun, kExit };
  Action action = kRun;
  int status = 0;                    // exit status when action is kExit
  std::vector<std::string> leftover;  // help topic and its arguments
};

// Parses the driver part of argv (steps up to the run-mode decision, the
// interval padding and the temporary directory). Prints every message
// itself. Requests answered at once (--version, --query_error_format,
// usage) come back as kExit.
ParseOutcome parseDriverOptions(int argc, char** argv, const AlgoSegments& segments, DriverOptions* opts);

#endif
