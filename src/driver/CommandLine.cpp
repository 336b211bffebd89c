#include "driver/CommandLine.h"

#include <sched.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "algo/Help.h"
#include "driver/Version.h"
#include "readdata/reference/Interval.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadGroupModifier.h"

int g_progressLevel = 1;

namespace {

const OptionDef kDriverOptions[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_chr_num", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The processors this process may run on (its affinity mask): a container or
// a batch slot that grants fewer than the machine has is not oversubscribed.
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return get_nprocs();
}

// Decimal as the driver reads its plain numbers: text that is no number is 0.
int decimal(const char* text) { return int(strtol(text, nullptr, 10)); }

// Reads "%u/%u": a number that does not parse leaves its field unchanged.
void parseTraverseParam(const char* text, uint32_t* shard, uint32_t* step) {
  unsigned a = 0, b = 0;
  int n = sscanf(text, "%u/%u", &a, &b);
  if (n >= 1) *shard = a;
  if (n == 2) *step = b;
}

struct OptionError {
  int status;
};

[[noreturn]] void fail(int status) { throw OptionError{status}; }

// Adds the comma-separated region strings of text to ranges; the parser
// reports a bad one.
bool parseShardRanges(const char* text, RangesByContig* ranges) {
  std::string buf = text;
  RangeMap parsed;
  if (!parseRangesByContig(&buf[0], &parsed)) return false;
  for (const auto& [contig, list] : parsed)
    for (const Interval& iv : list) (*ranges)[contig].emplace_back(iv.begin, iv.end);
  return true;
}

}  // namespace

const OptionDef* driverOptionTable() { return kDriverOptions; }

AlgoSegments splitAlgoSegments(int argc, char** argv) {
  AlgoSegments segments;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--algo") != 0) continue;
    if (!segments.empty()) segments.back().second = i;
    segments.emplace_back(i, argc);
  }
  return segments;
}

std::string joinCommandLine(int argc, char** argv, int end) {
  std::string line = argc > 0 ? argv[0] : "";
  for (int i = 1; i < end && i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  return line;
}

ParseOutcome parseDriverOptions(int argc, char** argv, const AlgoSegments& segments, DriverOptions* opts) {
  ParseOutcome outcome;
  const int driverArgc = segments.empty() ? argc : segments.front().first;

  opts->threadCount = usableProcessors();
  if (const char* tmp = getenv("KELMARON_TMPDIR")) opts->tempDir = tmp;
  opts->commandLine = joinCommandLine(argc, argv, driverArgc);

  OptionTable table(kDriverOptions);
  bool help = false, passthru = false;
  int lastModeOption = 0;  // 'h' or 'p': the later of -h and --passthru
  try {
    int index = 0, c;
    while ((c = table.parse(driverArgc, argv, &index)) != -1) {
      const char* name = c == 0 ? table.name(index) : "";
      if (c == 'r') {
        opts->reference = optarg;
      } else if (c == 'i') {
        opts->inputs.push_back(optarg);
      } else if (c == 'q') {
        // A table the filter rejects is an error, never silently skipped.
        std::string spec = std::string("QualCalFilter,table=") + optarg;
        std::unique_ptr<ReadFilter> filter = createReadFilter(spec);
        if (!filter) {
          fprintf(stderr, errorText("Invalid read filter string \"%s\"\n"), spec.c_str());
          fail(1);
        }
        opts->readFilters.push_back(std::move(filter));
      } else if (c == 't') {
        opts->threadCount = decimal(optarg);
        if (opts->threadCount < 1) {
          fprintf(stderr, "Invalid thread count %s\n", optarg);
          fail(1);
        }
      } else if (c == 'h') {
        help = true;
        lastModeOption = 'h';
      } else if (c != 0) {
        fprintf(stderr, "Unknown option\n");
        printDriverUsage(argv[0], table);
        fail(1);
      } else if (!strcmp(name, "interval")) {
        // Loaded at once, so a bad value ends the run before later options.
        if (!opts->intervals) opts->intervals.reset(new IntervalList);
        OutputFiles::run().addInput(optarg);
        if (!opts->intervals->loadOrParse(optarg)) fail(1);
      } else if (!strcmp(name, "interval_padding")) {
        opts->intervalPadding = decimal(optarg);
      } else if (!strcmp(name, "skip_no_coor")) {
        opts->skipNoCoor = 1;
      } else if (!strcmp(name, "passthru")) {
        passthru = true;
        lastModeOption = 'p';
      } else if (!strcmp(name, "scheduler_capacity")) {
        opts->schedulerCapacity = decimal(optarg);
      } else if (!strcmp(name, "traverse_group_ref_len")) {
        opts->traverseGroupRefLen = decimal(optarg);
      } else if (!strcmp(name, "traverse_group_chr_num")) {
        opts->traverseGroupChrNum = decimal(optarg);
      } else if (!strcmp(name, "intra_traverse_group_steal_policy")) {
        if (!strcasecmp(optarg, "first")) {
          opts->intraGroupStealPolicy = kStealFirst;
        } else if (!strcasecmp(optarg, "last")) {
          opts->intraGroupStealPolicy = kStealLast;
        } else if (!strcasecmp(optarg, "random")) {
          opts->intraGroupStealPolicy = kStealRandom;
        } else {
          fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", optarg);
          fail(1);
        }
      } else if (!strcmp(name, "inter_traverse_group_steal_policy")) {
        if (!strcasecmp(optarg, "least")) {
          opts->interGroupStealPolicy = kStealLeast;
        } else if (!strcasecmp(optarg, "most")) {
          opts->interGroupStealPolicy = kStealMost;
        } else if (!strcasecmp(optarg, "random")) {
          opts->interGroupStealPolicy = kStealGroupRandom;
        } else {
          fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", optarg);
          fail(1);
        }
      } else if (!strcmp(name, "scheduler_memory_capacity")) {
        if (!parseSizeWithSuffix(optarg, &opts->schedulerMemoryCapacity)) {
          fprintf(stderr, "Invalid %s %s\n", name, optarg);
          fail(1);
        }
      } else if (!strcmp(name, "shard")) {
        if (!parseShardRanges(optarg, &opts->shardRanges)) fail(1);
      } else if (!strcmp(name, "traverse_param")) {
        parseTraverseParam(optarg, &opts->shardSize, &opts->stepSize);
        // A shard or step of 0 would never advance the traversal.
        if (opts->shardSize == 0 || opts->stepSize == 0) {
          fprintf(stderr, "Invalid --traverse_param %s, shard size and step must be at least 1\n", optarg);
          fail(1);
        }
      } else if (!strcmp(name, "temp_dir")) {
        opts->tempDir = optarg;
      } else if (!strcmp(name, "progress")) {
        g_progressLevel = decimal(optarg);
      } else if (!strcmp(name, "cram_read_options")) {
        parseKeyValueMap(optarg, ",", "=", &opts->cramReadOptions);
      } else if (!strcmp(name, "version")) {
        fprintf(stdout, "%s\n", kVersionString);
        fflush(stdout);
        outcome.action = ParseOutcome::kExit;
        outcome.status = 0;
        return outcome;
      } else if (!strcmp(name, "query_error_format")) {
        listErrorFormats(stderr);
        outcome.action = ParseOutcome::kExit;
        outcome.status = 0;
        return outcome;
      } else if (!strcmp(name, "read_filter")) {
        std::unique_ptr<ReadFilter> filter = createReadFilter(optarg);
        if (!filter) {
          fprintf(stderr, errorText("Invalid read filter string \"%s\"\n"), optarg);
          fail(1);
        }
        opts->readFilters.push_back(std::move(filter));
      } else if (!strcmp(name, "replace_rg")) {
        // Applies to the next input given after it.
        std::unique_ptr<ReadGroupModifier> modifier(new ReadGroupModifier(int(opts->inputs.size())));
        modifier->parse(optarg);
        opts->readFilters.push_back(std::move(modifier));
      }
    }

    for (int i = optind; i < driverArgc; ++i) outcome.leftover.push_back(argv[i]);
    if (!outcome.leftover.empty()) {
      if (help && lastModeOption == 'h') {
        // A help topic: answered before anything else is checked.
        opts->runMode = kModeHelp;
        return outcome;
      }
      fprintf(stderr, "driver: extra argument \"%s\"\n", outcome.leftover.front().c_str());
      fail(1);
    }

    if (!help && !passthru) {
      if (opts->inputs.empty() && opts->reference.empty()) {
        if (!opts->shardRanges.empty()) {
          fprintf(stderr, "Non-sharded mode with --shard options\n");
          fail(1);
        }
        opts->runMode = kModeNonTraversal;
      } else {
        opts->runMode = opts->shardRanges.empty() ? kModeTraversal : kModeShardedTraversal;
      }
    } else {
      opts->runMode = lastModeOption == 'h' ? kModeHelp : kModeNonTraversal;
      if (!opts->shardRanges.empty()) {
        fprintf(stderr, "Non-sharded mode with --shard options\n");
        fail(1);
      }
    }
    if (opts->traverseGroupRefLen < 1) opts->traverseGroupRefLen = 1;
    if (opts->intervals) {
      // The padding applies once, after all --interval values, wherever it stood.
      if (opts->intervalPadding != 0) opts->intervals->pad(opts->intervalPadding);
      opts->intervals->sortAndMerge();
      RangeMap ranges;
      opts->intervals->getRangesByContig(&ranges);
      for (const auto& [contig, list] : ranges)
        for (const Interval& iv : list) opts->intervalRanges[contig].emplace_back(iv.begin, iv.end);
    }
  } catch (const OptionError& e) {
    outcome.action = ParseOutcome::kExit;
    outcome.status = e.status;
    return outcome;
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    fflush(stderr);
    quick_exit(-1);
  }

  if (!opts->tempDir.empty()) opts->tempDir += "/job" + std::to_string(getpid());
  return outcome;
}
