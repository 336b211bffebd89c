#ifndef DRIVER_DRIVER_DRIVEROPTIONS_H
#define DRIVER_DRIVER_DRIVEROPTIONS_H

// The driver's settings for one job, parsed from the options before the first
// "--algo", and the parser that fills them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reference/IntervalList.h"

enum StealPolicy : int { kStealFirst = 0, kStealLast = 1, kStealRandom = 2 };
enum GroupStealPolicy : int { kStealLeast = 0, kStealMost = 1, kStealGroupRandom = 2 };

using RangesByContig = std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>;

struct DriverOptions {
  std::string reference;
  std::vector<std::string> inputs;
  int runMode = kModeTraversal;
  uint32_t shardSize = 1000000;
  uint32_t stepSize = 1000;
  int traverseGroupRefLen = 1000000;
  int traverseGroupChrNum = 10;
  int intraGroupStealPolicy = kStealLast;
  int interGroupStealPolicy = kStealGroupRandom;
  // Every --interval value, loaded or parsed as it is met; padded, sorted
  // and merged once parsing is done. Null without --interval.
  std::unique_ptr<IntervalList> intervals;
  int intervalPadding = 0;
  RangesByContig intervalRanges;
  RangesByContig shardRanges;
  // The same --shard regions for the algorithms, sorted and merged; null
  // without --shard.
  std::unique_ptr<IntervalList> shards;
  // Pool threads (-t): each runs a walker with its read window and an
  // engine of every algorithm. Any count the system can start; one it
  // cannot ends the run before any algorithm starts.
  int threadCount = 1;
  int schedulerCapacity = 1000000;
  int64_t schedulerMemoryCapacity = 6442450944LL;
  int recordCountsKnown = 1;
  int skipNoCoor = 0;
  // In command-line order; an entry may be null (a -q table its filter
  // rejected).
  std::vector<std::unique_ptr<ReadFilter>> readFilters;
  std::map<std::string, std::string> cramReadOptions;
  // The options that shape the reads the algorithms see (-r, -i, -q,
  // --read_filter, --replace_rg, --cram_read_options), as words in
  // command-line order (options spelled short or long alike).
  std::vector<std::string> readOptions;
  std::string tempDir;
  std::string commandLine;  // program name and the driver options
  int progressLevel = 1;    // --progress, copied to g_progressLevel
};

// The driver's option rows, in the order they are parsed and printed.
const struct OptionDef* driverOptionTable();

// Process-wide progress level: 0 none, 1 every 5% of the bases, 2+ per shard.
extern int g_progressLevel;

#endif
