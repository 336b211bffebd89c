#ifndef DRIVER_ALGO_HELP_H
#define DRIVER_ALGO_HELP_H

// How the driver explains itself on standard error: the driver usage, the
// help topics (`driver --help TOPIC ...`), and the usage of algorithms (each
// algorithm prints its own when constructed in help mode).
//
// The driver's entry calls:
// - printDriverUsage(argv[0], driverOptions)  for a bare `driver`, `-h`
//   alone, and after option errors;
// - runHelpTopic(n, leftOver)  when `-h` leaves arguments over (the topic
//   first); returns the exit status;
// - runAlgoHelp(argv, segments)  when `-h` comes with `--algo` segments;
//   returns the exit status.
// This unit registers the topics "algo" (listAlgorithms), "read_filter" and
// "read_flag_mask" (the read-filter handlers); the CRAM option topics are
// registered with their texts in base/CramOptionsHelp.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class OptionTable;

// "Usage: PROG [options] --algo <algo_name> [algo_options]", the documented
// driver options under "\nOptions:\n", and the list of help topics.
void printDriverUsage(const char* prog, const OptionTable& driverOptions);

// "\nFor algo or other help information, type\n" and "  driver --help T\n"
// for every listed (not hidden) topic.
void printHelpTopicList(FILE* out);

// Answers `--help TOPIC ARGS...`: argv[0] is the topic. Calls its handler
// with (argc, argv) and returns the handler's status (0 when answered); for
// an unknown topic prints
// "Unknown --help TOPIC" and the topic list and returns 1. An exception
// escaping the handler prints its text and ends the process with
// quick_exit(-1).
int runHelpTopic(int argc, const char* const* argv);
int runHelpTopic(const std::vector<std::string>& words);

// Answers `-h` with algorithm segments: each segment is a (first, end) pair
// of indexes into argv, argv[first] being "--algo" and argv[first + 1] the
// name. Every named algorithm is constructed in help mode (printing its
// usage) and deleted, with an empty line between segments. A missing or
// unknown name prints "Missing algo name" / "Unknown algo NAME" and goes on
// (status 0); an exception from a constructor prints its text and returns 1.
// The caller prints the driver usage itself when there is no segment.
int runAlgoHelp(char** argv, const std::vector<std::pair<int, int>>& segments);

// The "algo" topic: with argc 1 lists the listed algorithms; with names after
// the topic prints the usage of each ("Unknown algo NAME" for unknown ones).
// Returns 0.
int listAlgorithms(int argc, const char* const* argv);

#endif
