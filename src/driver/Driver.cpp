#include "driver/Driver.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoStatus.h"
#include "algo/AlgoTasks.h"
#include "algo/jobparts/HeldRecords.h"
#include "algo/Help.h"
#include "algo/qcal/RecalibrationSetup.h"
#include "base/CrashHandler.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/JobLog.h"
#include "base/OpenFileLimit.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/PageMemory.h"
#include "base/ResourceFailure.h"
#include "base/http/UrlSecrets.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "driver/CommandLine.h"
#include "driver/Sharder.h"
#include "driver/Version.h"
#include "driver/Walker.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reference/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/ShardPart.h"
#include "readdata/reference/Interval.h"
#include "readdata/reference/IntervalList.h"
#include "readdata/reads/ReadGroupModifier.h"

namespace {

const char kNoCoor[] = "NO_COOR";

// Everything the driver owns for one run, released in a fixed order.
struct RunState {
  // First, so released last: algorithms may keep it until they are deleted,
  // also when a set-up error ends the run early.
  thread_coop pool{getProfileCounter("idle")};
  DriverOptions opts;
  std::unique_ptr<FAHandle> reference;
  std::vector<std::unique_ptr<BAMHandle>> inputs;
  // Recalibration tables and their filters outlive the read cache that uses them.
  RunRecalibration recalibration;
  std::unique_ptr<ReadCache> reads;
  std::vector<std::unique_ptr<Algo>> algos;
  std::vector<Contig> contigs;  // (name, begin, end) per contig
  std::map<std::string, int> contigIndex;
  std::vector<std::string> names;  // storage for names the driver adds
  JobLog jobLog;
  std::ostringstream summary;
};

void printSummary(std::ostringstream& summary) {
  std::string text = summary.str();
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
  summary.str("");
}

// Builds the work list (one entry per stretch to traverse) from the contigs,
// the interval ranges and the shard ranges. Returns the work intervals too.
void buildWorkList(RunState& run, std::vector<Contig>* workIntervals, std::vector<Shard>* work, uint64_t* total) {
  DriverOptions& opts = run.opts;
  if (!opts.intervalRanges.empty()) {
    RangesByContig left = opts.intervalRanges;
    for (const Contig& c : run.contigs) {
      auto it = left.find(c.name);
      if (it == left.end()) continue;
      for (const auto& r : it->second) {
        uint32_t b = std::max(r.first, c.begin), e = std::min(r.second, c.length);
        if (strcmp(c.name, kNoCoor) != 0 && b >= e) {
          // Wholly past the contig's end: nothing to traverse there.
          fprintf(stderr, "Warning: interval %s:%u-%u lies outside its contig, ignored\n", c.name, r.first + 1,
                  r.second);
          continue;
        }
        workIntervals->push_back({c.name, b, e});
      }
      left.erase(it);
    }
    for (const auto& kv : left) fprintf(stderr, "Unknown contig %s, ignored\n", kv.first.c_str());
  } else {
    *workIntervals = run.contigs;
  }

  *total = 0;
  auto add = [&](const Contig& iv, uint32_t b, uint32_t e, int k) {
    Shard s;
    s.contig = iv.name;
    s.begin = b;
    s.end = e;
    s.intervalIndex = k;
    s.workInterval = &iv;
    work->push_back(s);
    if (b < e) *total += e - b;
  };
  if (opts.shardRanges.empty()) {
    for (size_t k = 0; k < workIntervals->size(); ++k) {
      const Contig& iv = (*workIntervals)[k];
      add(iv, iv.begin, iv.length, int(k));
    }
    return;
  }
  // Sort and merge each contig's shard ranges.
  for (auto& [contig, list] : opts.shardRanges) {
    std::sort(list.begin(), list.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : list) {
      if (r.first >= r.second && contig != kNoCoor) continue;
      if (!merged.empty() && r.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    list.swap(merged);
  }
  const std::vector<std::pair<uint32_t, uint32_t>>* ranges = nullptr;
  size_t cursor = 0;
  const char* previous = nullptr;
  static const std::vector<std::pair<uint32_t, uint32_t>> kNone;
  for (size_t k = 0; k < workIntervals->size(); ++k) {
    const Contig& iv = (*workIntervals)[k];
    if (!previous || strcmp(previous, iv.name) != 0) {
      auto it = opts.shardRanges.find(iv.name);
      ranges = it == opts.shardRanges.end() ? &kNone : &it->second;
      cursor = 0;
      previous = iv.name;
    }
    if (strcmp(iv.name, kNoCoor) == 0) {
      if (cursor < ranges->size()) add(iv, 0, 0, int(k));
      continue;
    }
    while (cursor < ranges->size() && (*ranges)[cursor].second <= iv.begin) ++cursor;
    while (cursor < ranges->size() && (*ranges)[cursor].first < iv.length) {
      const auto& r = (*ranges)[cursor];
      add(iv, std::max(r.first, iv.begin), std::min(r.second, iv.length), int(k));
      if (r.second > iv.length) break;
      ++cursor;
    }
  }
}

// The most positions one step hands an engine: the step, cut by the shard
// size and by the longest interval (or contig) the run traverses.
uint32_t longestStep(const RunState& run) {
  const DriverOptions& opts = run.opts;
  uint32_t longest = 0;
  if (!opts.intervalRanges.empty()) {
    for (const auto& ranges : opts.intervalRanges)
      for (const auto& r : ranges.second) longest = std::max(longest, r.second > r.first ? r.second - r.first : 0);
  } else {
    for (const Contig& c : run.contigs) longest = std::max(longest, c.length > c.begin ? c.length - c.begin : 0);
  }
  return std::max<uint32_t>(1, std::min({opts.stepSize, opts.shardSize, longest}));
}

// Every --shard range must lie on a contig of the job: of the reference when
// there is one, else of the inputs' header. A range on a reference contig
// that the inputs lack gives an empty part, as one on a contig without reads
// does. One on a contig the job lacks would give an empty part, with status
// 0, that a later merge takes for the work of that range. "NO_COOR" names
// the unmapped reads. Each refusal names the files: where is "reference
// PATH" or "the input header of PATH, ...".
bool checkShardContigs(const RangesByContig& shards, const std::map<std::string, int>& contigs,
                       const std::string& where) {
  bool ok = true;
  for (const auto& kv : shards) {
    if (kv.first == kNoCoor || contigs.count(kv.first)) continue;
    fprintf(stderr, errorText("Shard: Contig %s is not present in %s\n"), kv.first.c_str(), where.c_str());
    ok = false;
  }
  return ok;
}

// What the run's algorithms keep open at once beside its inputs, from their
// options alone (AlgoBuilder::openFilesAtOnce). A segment that names no
// algorithm is refused as the algorithms are built.
size_t algosOpenFilesAtOnce(const AlgoContext& ctx, char** argv, const AlgoSegments& segments) {
  size_t files = 0;
  for (const auto& seg : segments) {
    if (seg.second - seg.first < 2) continue;
    if (const AlgoBuilder* builder = findAlgoBuilder(argv[seg.first + 1]))
      files += builder->openFilesAtOnce(ctx, seg.second - seg.first - 1, argv + seg.first + 1);
  }
  return files;
}

int runJob(int argc, char** argv, const AlgoSegments& segments, RunState& run) {
  DriverOptions& opts = run.opts;
  fprintf(stderr, "cmdline: %s\n", joinCommandLine(argc, argv, argc).c_str());

  run.summary << "sw version: " << kVersionString << "\n";
  run.summary << getSystemDescription();
  run.summary << "threads: " << opts.threadCount << " max " << get_nprocs() << "\n";
  if (const char* tag = getenv("KELMARON_JOB_TAG")) run.summary << "job tag: " << tag << "\n";

  thread_coop& pool = run.pool;
  AlgoContext ctx;
  ctx.runMode = opts.runMode;
  ctx.tempDir = opts.tempDir;
  ctx.commandLine = opts.commandLine;
  ctx.readOptions = opts.readOptions;
  ctx.pool = &pool;
  ctx.threadCount = opts.threadCount;

  try {
    // A --replace_rg after the last -i would silently apply to nothing.
    for (const auto& f : opts.readFilters)
      if (auto* m = dynamic_cast<const ReadGroupModifier*>(f.get())) m->checkInputCount(int(opts.inputs.size()));
    // The reference and the inputs are the run's inputs since their options
    // were parsed: no output may overwrite them.
    OutputFiles& files = OutputFiles::run();
    // What killed runs left in $TMPDIR goes now, whether or not this run
    // comes to need a scratch folder of its own.
    files.sweepScratch();
    // Read here, so that a value it cannot take is refused at set-up, not
    // by the first shard that writes a part.
    ShardPart::memoryLimit();
    // The files the run keeps open, known before it opens the first: a run
    // that meets the limit on open files at its reference, an input or an
    // output as it is declared is told the limit that takes them all.
    expectOpenFiles(opts.inputs.size(), 1, "give fewer inputs (merge them first with samtools merge)");
    expectMoreOpenFiles(algosOpenFilesAtOnce(ctx, argv, segments));
    if (!opts.reference.empty()) {
      run.reference.reset(new FAHandle(opts.reference.c_str()));
      ctx.reference = run.reference.get();
      // The CRAM inputs the parts record are known by their reads, decoded
      // against it.
      setHeldRecordsReference(opts.reference);
    }
    for (const std::string& input : opts.inputs)
      run.jobLog.add("input file size", std::to_string(long(getFileSize(input.c_str()))));
    int nonBgzf = 0;
    for (const std::string& input : opts.inputs) {
      std::unique_ptr<BAMHandle> handle = openAlignmentFile(input, run.reference.get(), true);
      if (!handle->setOptions(opts.cramReadOptions)) return 1;
      if (!handle->isBgzf()) ++nonBgzf;
      run.inputs.push_back(std::move(handle));
    }
    std::vector<ReadHeaderModifier*> modifiers;
    std::vector<const ReadGroupModifier*> rewrites;
    for (const auto& f : opts.readFilters) {
      if (auto* m = dynamic_cast<ReadHeaderModifier*>(f.get())) modifiers.push_back(m);
      if (auto* m = dynamic_cast<const ReadGroupModifier*>(f.get())) rewrites.push_back(m);
    }
    if (!run.inputs.empty()) {
      std::vector<BAMHandle*> handles;
      for (auto& h : run.inputs) handles.push_back(h.get());
      // A --replace_rg whose read group its input lacks would change nothing.
      ReadGroupModifier::checkOldIds(rewrites, handles);
      run.reads.reset(new ReadCache(handles, modifiers.empty() ? nullptr : &modifiers));
      ctx.reads = run.reads.get();
      std::vector<ReadFilter*> filters;
      for (const auto& f : opts.readFilters)
        if (f) filters.push_back(f.get());
      run.recalibration.install(filters, run.reads->header());
      if (!filters.empty()) run.reads->setFilters(filters);
    }

    if (opts.runMode != kModeNonTraversal) {
      std::vector<Contig> refContigs;
      std::map<std::string, int32_t> refPositions;
      if (run.reference) run.reference->getContigs(&refContigs, &refPositions);
      if (run.reads) {
        if (run.reference) {
          if (run.reads->header().checkContigs(refContigs, opts.reference, run.reference->index().path()) < 0)
            return 1;
          if (opts.intervals && !opts.intervals->checkContigs(refContigs, 0)) return 1;
        }
        run.contigs = run.reads->header().contigs;
        if (opts.intervals && !opts.intervals->checkContigs(run.contigs, 1)) return 1;
      } else {
        run.contigs = refContigs;
      }
      for (size_t i = 0; i < run.contigs.size(); ++i) run.contigIndex[run.contigs[i].name] = int(i);
      // The parts of a job with a reference hold, together, every contig of
      // the reference (their headers list them all), those the inputs lack too.
      std::string where = "reference " + opts.reference;
      if (!run.reference) {
        where = "the input header of ";
        for (size_t i = 0; i < opts.inputs.size(); ++i) where += (i ? ", " : "") + opts.inputs[i];
      }
      if (!checkShardContigs(opts.shardRanges, run.reference ? refPositions : run.contigIndex, where)) return 1;
      ctx.stepSize = longestStep(run);
    }
    ctx.intervals = opts.intervals.get();
    ctx.shards = opts.shards.get();

    for (const auto& seg : segments) {
      if (seg.second - seg.first < 2) {
        fputs(errorText("Missing algo name\n"), stderr);
        return 1;
      }
      optind = 1;
      const char* name = argv[seg.first + 1];
      AlgoBuilder* builder = findAlgoBuilder(name);
      if (!builder) {
        fprintf(stderr, errorText("Unknown algo %s\n"), name);
        return 1;
      }
      std::unique_ptr<Algo> algo = builder->create(&ctx, seg.second - seg.first - 1, argv + seg.first + 1);
      if (!algo) return 1;
      run.algos.push_back(std::move(algo));
    }
    run.summary << "algo:";
    for (const auto& a : run.algos) run.summary << " " << a->name();
    run.summary << "\n";
    if (nonBgzf == 0)
      run.summary << "reads: " << (run.reads ? run.reads->indexedRecordCount() : 0) << "\n";
    else
      opts.recordCountsKnown = 0;
  } catch (const std::exception& e) {
    // A stop signal during the set-up ends the run with its own line: an
    // output refused after its cleanup is no error of the job.
    OutputFiles::endIfInterrupted();
    printRefusal(stderr, failureText(e));
    return 1;
  }

  if (!opts.tempDir.empty()) {
    // What killed runs left in the same directory goes first.
    OutputFiles& files = OutputFiles::run();
    const int err = files.makeRunDirectory(opts.tempDir);
    if (err != 0 && isFileLimit(err)) {
      fprintf(stderr, "%s\n", fileRefusalText(opts.tempDir, err).c_str());
      return 1;
    }
    if (err != 0) {
      fprintf(stderr, errorText("Failed to create temporary directory %s: %s\n"), opts.tempDir.c_str(), strerror(err));
      return 1;
    }
    // Where the folder of that name is another run's, this run has its own.
    const std::string made = files.runDirectory();
    if (made != opts.tempDir)
      fprintf(stderr, "Temporary directory %s is another run's; this run uses %s\n", opts.tempDir.c_str(),
              made.c_str());
    opts.tempDir = made;
    ctx.tempDir = made;
  }
  printSummary(run.summary);

  std::vector<Algo*> algos;
  for (auto& a : run.algos) algos.push_back(a.get());
  // The traversal's work and the merger of its results come before the
  // algorithms' init: the merger is the one thread the run needs beside its
  // pool, and a thread an algorithm starts at init to work beside the others
  // (an output's writer) does without one when none is left, where the
  // merger, were it started after, would find none.
  std::vector<Contig> workIntervals;
  std::vector<Shard> work;
  std::unique_ptr<Sharder> sharder;
  std::thread merger;
  {
    ProfileTimer timer(getProfileCounter("init"));
    // What the run holds once set up, and what its algorithms priced: the
    // base of the memory it needs.
    markRunSetUp(ctx.memory->held());
    if (opts.runMode == kModeNonTraversal) {
      runAlgoStage(algos, AlgoStage::kInit, nullptr);
    } else {
      try {
        pool.start(opts.threadCount, 1);
      } catch (const ThreadRefused& e) {
        printRefusal(stderr, e.what());
        return 1;
      }
      bool allIgnore = true;
      for (Algo* a : algos) allIgnore = allIgnore && a->ignoreNoCoor();
      if (allIgnore) {
        opts.skipNoCoor = 1;
      } else if (!opts.skipNoCoor) {
        run.contigIndex[kNoCoor] = int(run.contigs.size());
        run.contigs.push_back({kNoCoor, 0, 0});
      }
      uint64_t total = 0;
      workIntervals.reserve(run.contigs.size() + opts.intervalRanges.size() * 4);
      buildWorkList(run, &workIntervals, &work, &total);
      if (total != 0) {
        run.summary << "contig: " << workIntervals.size() << " intervals " << total << " bases\n";
      } else if (workIntervals.empty()) {
        fputs(errorText("Empty input intervals\n"), stderr);
        pool.leave();
        pool.join();
        return 1;
      }
      sharder.reset(new Sharder(work, opts));
      Sharder* progress = sharder.get();
      sharder->setProgressHook([progress](const Shard& s, uint64_t before, uint64_t after, size_t waiting) {
        reportProgress(*progress, s, before, after, waiting);
      });
      try {
        merger = startThread("the merger", Merger(sharder.get(), algos));
      } catch (const ThreadRefused& e) {
        printRefusal(stderr, e.what());
        pool.leave();
        pool.join();
        return 1;
      }
      run.recalibration.build(&pool);
      runAlgoStage(algos, AlgoStage::kInit, &pool);
    }
  }

  if (opts.runMode != kModeNonTraversal) {
    ProfileTimer timer(getProfileCounter("execute"));
    WalkerShared shared;
    shared.sharder = sharder.get();
    shared.contigs = &run.contigs;
    shared.contigIndex = &run.contigIndex;
    shared.opts = &opts;
    shared.driverContext = &ctx;
    shared.algos = algos;
    shared.pool = &pool;
    std::vector<std::future<void>> walkers;
    sharder->startClock();
    for (int t = 0; t < opts.threadCount; ++t) {
      Walker walker(shared, t);
      walkers.push_back(pool.submit(walker));
    }
    for (auto& f : walkers) f.get();
    merger.join();
    // A file whose records fall short of its index's counts is cut off:
    // the outputs would lack its reads without a word.
    if (run.reads) {
      bool unplaced = false;
      for (const Shard& s : work) unplaced = unplaced || strcmp(s.contig, kNoCoor) == 0;
      const bool perContig = opts.intervalRanges.empty() && opts.shardRanges.empty();
      runFatalOnException([&run, perContig, unplaced] { run.reads->checkRecordCounts(perContig, unplaced); });
    }
  }

  {
    ProfileTimer timer(getProfileCounter("done"));
    if (opts.runMode == kModeNonTraversal) {
      runAlgoStage(algos, AlgoStage::kFinish, nullptr);
    } else {
      runAlgoStage(algos, AlgoStage::kFinish, &pool);
      std::this_thread::yield();
      pool.leave();
      pool.join();
    }
  }
  // Every algorithm has finished: the outputs take their places. Until now
  // a failure (which ends the process) would have removed them instead.
  try {
    OutputFiles::run().commit();
  } catch (const std::exception& e) {
    // A signal that removed the outputs meanwhile ends the run, with its
    // own line.
    OutputFiles::endIfInterrupted();
    printRefusal(stderr, failureText(e));
    return 1;
  }
  // An algorithm that found nothing to report ends the run with its own
  // status once every output is complete; the first in run order counts.
  int status = 0;
  for (auto& a : run.algos)
    if (status == 0) status = algoExitStatus(a.get());
  for (auto& a : run.algos) {
    a->report(run.jobLog);
    a.reset();
  }
  run.inputs.clear();
  run.reads.reset();
  opts.readFilters.clear();
  run.reference.reset();
  opts.intervals.reset();
  if (!opts.tempDir.empty()) rmdir(opts.tempDir.c_str());

  run.jobLog.print(stderr);
  printProfileReport(run.summary);
  printSummary(run.summary);
  return status;
}

}  // namespace

int driverMain(int argc, char** argv) {
  tuneRunAllocator();
  // Before anything reads the arguments: no URL password reaches a message,
  // a log line or an output header.
  hideUrlPasswords(argc, argv);
  installCrashHandlers();
  // A reader that goes away (`driver ... - | head`) makes writing to its
  // pipe fail with EPIPE, an error the writer reports and the run fails on
  // like any other, instead of a silent death that leaves the run's files.
  signal(SIGPIPE, SIG_IGN);
  // A file past the largest the process may write (ulimit -f) fails its
  // write with EFBIG, a refusal with its way on, where the signal the
  // system sends would end the run at once and leave its files.
  signal(SIGXFSZ, SIG_IGN);
  // The soft limits on open files and on processes go up to the hard ones:
  // each input stays open for the whole run, and many inputs need more
  // files than the soft limit shells often start with.
  raiseOwnSoftLimits();
  warmUpZlib();
  if (argc < 2) {
    OptionTable table(driverOptionTable());
    printDriverUsage(argv[0], table);
    return 0;
  }
  AlgoSegments segments = splitAlgoSegments(argc, argv);
  RunState run;
  ParseOutcome outcome = parseDriverOptions(argc, argv, segments, &run.opts);
  if (outcome.action == ParseOutcome::kExit) return outcome.status;

  if (run.opts.runMode == kModeHelp && !outcome.leftover.empty()) {
    std::vector<char*> topic;
    for (auto& s : outcome.leftover) topic.push_back(&s[0]);
    topic.push_back(nullptr);
    return runHelpTopic(int(outcome.leftover.size()), topic.data());
  }
  if (run.opts.runMode == kModeHelp) {
    if (segments.empty()) {
      OptionTable table(driverOptionTable());
      printDriverUsage(argv[0], table);
      return 0;
    }
    return runAlgoHelp(argv, segments);
  }
  if (segments.empty()) {
    fputs(errorText("Please specify at least one algo.\n"), stderr);
    OptionTable table(driverOptionTable());
    printDriverUsage(argv[0], table);
    return 1;
  }
  // Every thread the run cannot do without, known before the first starts,
  // so that a refusal offers a limit they all fit: the main thread, the
  // stop-signal thread, and where the run traverses its pool and merger.
  if (run.opts.runMode == kModeNonTraversal)
    planRunThreads(0, 2);
  else
    planRunThreads(run.opts.threadCount, 3);
  // From here on a run that fails, however it ends, removes what it wrote.
  // Stop signals held since the program started wait until then; nothing
  // before has written a file.
  try {
    OutputFiles::installCleanupHandlers();
  } catch (const ThreadRefused& e) {
    printRefusal(stderr, e.what());
    return 1;
  }
  return runJob(argc, argv, segments, run);
}
