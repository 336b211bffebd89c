#include "driver/CommandLine.h"

#include <sched.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"
#include "algo/Help.h"
#include "driver/Version.h"
#include "readdata/reference/Interval.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadGroupModifier.h"

int g_progressLevel = 1;

namespace {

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

// Ends option parsing with an exit status, after the message was printed.
struct DriverExit {
  int status;
};

[[noreturn]] void fail(int status) { throw DriverExit{status}; }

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

// Reads "SHARD" or "SHARD/STEP", both whole numbers of at least 1: a shard or
// step of 0 would never advance the traversal.
bool parseTraverseParam(const char* text, uint32_t* shard, uint32_t* step) {
  std::string shardText = text, stepText;
  const size_t slash = shardText.find('/');
  if (slash != std::string::npos) {
    stepText = shardText.substr(slash + 1);
    shardText.resize(slash);
  }
  int64_t a = 0, b = 0;
  if (parseDecimalInteger(shardText.c_str(), &a) != 0 || a < 1 || a > UINT32_MAX) return false;
  if (slash != std::string::npos &&
      (parseDecimalInteger(stepText.c_str(), &b) != 0 || b < 1 || b > UINT32_MAX))
    return false;
  *shard = uint32_t(a);
  if (slash != std::string::npos) *step = uint32_t(b);
  return true;
}

const OptionChoice kIntraPolicies[] = {
    {"first", kStealFirst}, {"last", kStealLast}, {"random", kStealRandom}, {nullptr, 0}};
const OptionChoice kInterPolicies[] = {
    {"least", kStealLeast}, {"most", kStealMost}, {"random", kStealGroupRandom}, {nullptr, 0}};

// What the driver options do: plain values go into DriverOptions; the options
// with more to them (read filters, intervals, the run mode of -h and
// --passthru, the requests that end the process) go through the methods.
class DriverOptionReader {
 public:
  explicit DriverOptionReader(DriverOptions* opts) : opts_(opts) {}

  bool help() const { return help_; }
  bool passthru() const { return passthru_; }
  int lastModeOption() const { return lastModeOption_; }

  static const OptionDef kOptions[];

 private:
  // The options that shape the reads are kept as written too, for the
  // commands that messages print (readOptions).
  void note(const char* option, const char* value) {
    opts_->readOptions.push_back(option);
    opts_->readOptions.push_back(value);
  }
  void setReference(const char* value) {
    opts_->reference = value;
    note("-r", value);
  }
  void addInput(const char* value) {
    opts_->inputs.push_back(value);
    note("-i", value);
  }
  void addQualCal(const char* value) {
    note("-q", value);
    // A table the filter rejects is an error, never silently skipped.
    buildFilter((std::string("QualCalFilter,table=") + value).c_str());
  }
  void addFilter(const char* spec) {
    note("--read_filter", spec);
    buildFilter(spec);
  }
  void buildFilter(const char* spec) {
    std::unique_ptr<ReadFilter> filter = createReadFilter(spec);
    if (!filter) {
      fprintf(stderr, errorText("Invalid read filter string \"%s\"\n"), spec);
      fail(1);
    }
    opts_->readFilters.push_back(std::move(filter));
  }
  void addInterval(const char* value) {
    // Loaded at once, so a bad value ends the run before later options.
    if (!opts_->intervals) opts_->intervals.reset(new IntervalList);
    OutputFiles::run().addInput(value);
    const int64_t before = opts_->intervals->size();
    const bool file = access(value, R_OK) == 0;
    if (!opts_->intervals->loadOrParse(value)) fail(1);
    // A file without a single interval is a mistake (a wrong or truncated
    // file), not a request to process the whole genome.
    if (file && opts_->intervals->size() == before) {
      fprintf(stderr, "%s\n", formatError("no interval in %s", value));
      fail(1);
    }
  }
  void setPassthru(const char*) {
    passthru_ = true;
    lastModeOption_ = 'p';
  }
  void setHelp(const char*) {
    help_ = true;
    lastModeOption_ = 'h';
  }
  void setMemoryCapacity(const char* value) {
    int64_t bytes = 0;
    if (!parseSizeWithSuffix(value, &bytes) || bytes < 1) {
      fprintf(stderr, errorText("Invalid %s %s\n"), "scheduler_memory_capacity", value);
      fail(1);
    }
    opts_->schedulerMemoryCapacity = bytes;
  }
  void addShard(const char* value) {
    if (!parseShardRanges(value, &opts_->shardRanges)) fail(1);
    if (!opts_->shards) opts_->shards.reset(new IntervalList);
    opts_->shards->parseRegions(value);
  }
  void setTraverseParam(const char* value) {
    if (!parseTraverseParam(value, &opts_->shardSize, &opts_->stepSize)) {
      fprintf(stderr,
              errorText("Invalid --traverse_param %s, shard size and step must be whole numbers of at least 1\n"),
              value);
      fail(1);
    }
  }
  void addCramReadOptions(const char* value) {
    note("--cram_read_options", value);
    parseKeyValueMap(value, ",", "=", &opts_->cramReadOptions);
  }
  void printVersion(const char*) {
    fprintf(stdout, "%s\n", kVersionString);
    fflush(stdout);
    throw DriverExit{0};
  }
  void listFormats(const char*) {
    listErrorFormats(stderr);
    throw DriverExit{0};
  }
  void addReadGroupModifier(const char* value) {
    note("--replace_rg", value);
    // Applies to the next input given after it.
    std::unique_ptr<ReadGroupModifier> modifier(new ReadGroupModifier(int(opts_->inputs.size())));
    modifier->parse(value);
    opts_->readFilters.push_back(std::move(modifier));
  }

  DriverOptions* opts_;
  bool help_ = false;
  bool passthru_ = false;
  int lastModeOption_ = 0;  // 'h' or 'p': the later of -h and --passthru
};

using Row = OptionRows<DriverOptionReader>;
using O = DriverOptionReader;
using D = DriverOptions;
const OptionDef DriverOptionReader::kOptions[] = {
    Row::call<&O::setReference>("reference", 1, "Reference file (FASTA)").letter('r').files(),
    Row::call<&O::addInput>("input", 1, "Read sequence input file (BAM/CRAM)").letter('i').files(),
    Row::call<&O::addQualCal>("qual_cal", 1, "Base quality calibration table").letter('q').files(),
    Row::number<&O::opts_, &D::threadCount>("thread_count", "Number of threads")
        .letter('t')
        .atLeast(1)
        .message("Invalid thread count {value}: -t (--thread_count) takes a whole number of threads from 1 to "
                 "2147483647, such as -t 8"),
    Row::call<&O::addInterval>("interval", 1, "Interval string or file (BED/Picard)").files(),
    Row::number<&O::opts_, &D::intervalPadding>("interval_padding", "Amount to pad all intervals").byDefault("0"),
    Row::flag<&O::opts_, &D::skipNoCoor>("skip_no_coor", "Skip unmapped reads"),
    Row::call<&O::setPassthru>("passthru", 0),
    // Waiting results are counted in 32 bits; no cap at all is not a count.
    Row::number<&O::opts_, &D::schedulerCapacity>("scheduler_capacity").atLeast(1).byDefault("1000000"),
    Row::number<&O::opts_, &D::traverseGroupRefLen>("traverse_group_ref_len").byDefault("1000000"),
    // 1 or less: a traverse group holds one shard.
    Row::number<&O::opts_, &D::traverseGroupChrNum>("traverse_group_chr_num").byDefault("10"),
    Row::choice<&O::opts_, &D::interGroupStealPolicy>("inter_traverse_group_steal_policy", kInterPolicies)
        .ignoreCase()
        .byDefault("random")
        .message("Invalid --inter_traverse_group_steal_policy {value}, least/most/random expected"),
    Row::choice<&O::opts_, &D::intraGroupStealPolicy>("intra_traverse_group_steal_policy", kIntraPolicies)
        .ignoreCase()
        .byDefault("last")
        .message("Invalid --intra_traverse_group_steal_policy {value}, first/last/random expected"),
    Row::call<&O::setMemoryCapacity>("scheduler_memory_capacity", 1),
    Row::call<&O::addShard>("shard", 1),
    Row::call<&O::setTraverseParam>("traverse_param", 1),
    Row::text<&O::opts_, &D::tempDir>("temp_dir", "Directory for temporary files").files(),
    // 0 none; any other value a line every 5% of the bases; 2 or more also
    // one per shard.
    Row::number<&O::opts_, &D::progressLevel>("progress").byDefault("1"),
    Row::call<&O::addCramReadOptions>("cram_read_options", 1, "CRAM read options"),
    Row::call<&O::printVersion>("version", 0, "Display version string"),
    Row::call<&O::setHelp>("help", 0, "Display help information").letter('h'),
    Row::call<&O::listFormats>("query_error_format", 0),
    Row::call<&O::addFilter>("read_filter", 1, "Read filter name and params"),
    Row::call<&O::addReadGroupModifier>("replace_rg", 1,
                                        "Replace read group OLD of the -i given next:\n"
                                        "OLD=ID:NEW\\tSM:SAMPLE[\\tTAG:VALUE...] (\\t: a TAB),\n"
                                        "e.g. --replace_rg 'rg1=ID:rg2\\tSM:s2' -i in.bam;\n"
                                        "an empty OLD adds a read group to an input without one"),
    endOfOptions(),
};

}  // namespace

const OptionDef* driverOptionTable() { return DriverOptionReader::kOptions; }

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
  std::string line = argc > 0 ? shellWord(argv[0]) : "";
  for (int i = 1; i < end && i < argc; ++i) {
    line += ' ';
    line += shellWord(argv[i]);
  }
  return line;
}

ParseOutcome parseDriverOptions(int argc, char** argv, const AlgoSegments& segments, DriverOptions* opts) {
  ParseOutcome outcome;
  const int driverArgc = segments.empty() ? argc : segments.front().first;

  opts->threadCount = usableProcessors();
  if (const char* tmp = getenv("KELMARON_TMPDIR")) opts->tempDir = tmp;
  opts->commandLine = joinCommandLine(argc, argv, driverArgc);

  OptionTable table(driverOptionTable());
  DriverOptionReader reader(opts);
  try {
    outcome.leftover = table.parse("driver", driverArgc, argv, &reader);
    g_progressLevel = opts->progressLevel;
    if (!outcome.leftover.empty()) {
      if (reader.help() && reader.lastModeOption() == 'h') {
        // A help topic: answered before anything else is checked.
        opts->runMode = kModeHelp;
        return outcome;
      }
      fprintf(stderr, errorText("driver: extra argument \"%s\"\n"), outcome.leftover.front().c_str());
      fail(1);
    }

    if (!reader.help() && !reader.passthru()) {
      if (opts->inputs.empty() && opts->reference.empty()) {
        if (!opts->shardRanges.empty()) {
          fputs(errorText("Non-sharded mode with --shard options\n"), stderr);
          fail(1);
        }
        opts->runMode = kModeNonTraversal;
      } else {
        opts->runMode = opts->shardRanges.empty() ? kModeTraversal : kModeShardedTraversal;
      }
    } else {
      opts->runMode = reader.lastModeOption() == 'h' ? kModeHelp : kModeNonTraversal;
      if (!opts->shardRanges.empty()) {
        fputs(errorText("Non-sharded mode with --shard options\n"), stderr);
        fail(1);
      }
    }
    if (opts->traverseGroupRefLen < 1) opts->traverseGroupRefLen = 1;
    if (opts->shards) opts->shards->sortAndMerge();
    if (opts->intervals) {
      // The padding applies once, after all --interval values, wherever it stood.
      if (opts->intervalPadding != 0) opts->intervals->pad(opts->intervalPadding);
      opts->intervals->sortAndMerge();
      RangeMap ranges;
      opts->intervals->getRangesByContig(&ranges);
      for (const auto& [contig, list] : ranges)
        for (const Interval& iv : list) opts->intervalRanges[contig].emplace_back(iv.begin, iv.end);
    }
  } catch (const DriverExit& e) {
    outcome.action = ParseOutcome::kExit;
    outcome.status = e.status;
    return outcome;
  } catch (const OptionError& e) {
    if (e.reason() == OptionError::kUnknown) {
      fputs(errorText("Unknown option\n"), stderr);
      printDriverUsage(argv[0], table);
    } else {
      printRefusal(stderr, e.what());
    }
    outcome.action = ParseOutcome::kExit;
    outcome.status = 1;
    return outcome;
  } catch (const std::invalid_argument& e) {
    // A value a filter or modifier refuses: an option error like the others.
    printRefusal(stderr, e.what());
    outcome.action = ParseOutcome::kExit;
    outcome.status = 1;
    return outcome;
  } catch (const std::exception& e) {
    printRefusal(stderr, failureText(e));
    fflush(stderr);
    quick_exit(isResourceFailure(e) ? 1 : -1);
  }

  if (!opts->tempDir.empty()) opts->tempDir += "/job" + std::to_string(getpid());
  return outcome;
}
