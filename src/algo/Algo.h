#ifndef DRIVER_ALGO_ALGO_H
#define DRIVER_ALGO_ALGO_H

// The contract between the driver and every analysis ("algorithm").
//
// Life of an algorithm X, named after `--algo X`:
//   construction by its AlgoBuilder (X parses its own command-line segment;
//   in help mode it prints its usage and is deleted at once)
//   -> init()                          one pool task per algorithm
//   -> per Walker: createEngine()
//      -> per shard: engine.beginShard(), engine.process(b, e) per step,
//         engine.processNoCoor() per batch (only on the "NO_COOR" shard),
//         engine.finish() -> Result
//      -> merge(shard, result)         Merger thread, shard order
//      -> destroyEngine()
//   -> finish()                        one pool task per algorithm
//   -> report(jobLog) -> destruction.
// In non-traversal mode only construction, init, finish, report and
// destruction happen.
//
// Thread-safety:
// - init/finish of different algorithms may run at the same time; each must
//   keep to its own state.
// - An engine is used by one Walker thread only. createEngine/destroyEngine
//   run on Walker threads concurrently: they may read the configuration but
//   not change it without their own locking.
// - merge runs on the Merger thread, one call at a time, while Walkers keep
//   calling engines; whatever merge shares with engines must be safe for it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/RunCost.h"

class FAHandle;
class IntervalList;
class JobLog;
class OptionTable;
class ReadCache;
class ShardPart;
class thread_coop;
struct Contig;

// Run modes. An algorithm's supported-mode mask has bit (mode mod 32) set for
// each mode it accepts.
enum RunMode : int {
  kModeTraversal = 0,
  kModeShardedTraversal = 1,
  kModeNonTraversal = 2,
  kModeHelp = 31,
};

constexpr uint32_t runModeBit(int mode) { return 1u << (unsigned(mode) & 31u); }

// "traversal", "sharded traversal", "non-traversal", "help"; "unknown" for
// other values.
const char* runModeName(int mode);

// One unit of work cut by the scheduler.
struct Shard {
  const char* contig = nullptr;          // "NO_COOR" for the unmapped reads
  uint32_t begin = 0;                    // 0-based
  uint32_t end = 0;                      // exclusive
  int intervalIndex = 0;                 // the driver's interval it was cut from
  int shardNumber = 0;                   // 0-based, in hand-out order; used in file names
  const Contig* workInterval = nullptr;  // that interval, clamped to its contig
};

// The lowest read start that a step beginning at stepBegin hands out, so that
// every read overlapping the run's intervals is handed out once: the step
// begin, except at the first step of an interval, where it is the end of the
// previous interval of the same contig, or 0 on a contig's first interval.
uint32_t stepLowerBound(const Shard& shard, uint32_t stepBegin);

// The run context handed to algorithms and engines. The driver owns one;
// every Walker has its own copy whose shard and contig change per shard.
// Pointers are borrowed from the driver and outlive every algorithm.
struct AlgoContext {
  int runMode = kModeTraversal;
  Shard shard;                       // Walker copies only
  const Contig* contig = nullptr;    // contig being traversed (Walker copies)
  FAHandle* reference = nullptr;     // null without a reference
  ReadCache* reads = nullptr;        // null without inputs
  IntervalList* intervals = nullptr; // null without --interval
  // The --shard regions, sorted and merged (NO_COOR among them where
  // given); null without --shard. A run's region is its intervals (the
  // whole genome without) cut to these.
  const IntervalList* shards = nullptr;
  // Program name and driver options before the first "--algo", each as one
  // shell word (shellWord), joined by single blanks; algorithms append
  // " --algo" and their own segment when they record it in an output
  // (algoCommandLine).
  std::string commandLine;
  // The driver options that shape the reads (-r, -i, -q, --read_filter,
  // --replace_rg, --cram_read_options), as words in command-line order: a
  // printed command that must see the reads as this run does repeats them.
  std::vector<std::string> readOptions;
  std::string tempDir;               // empty when none
  thread_coop* pool = nullptr;
  // Known before the pool starts, for what an algorithm holds per engine:
  // the engines that may run at once (-t, one a walker) and the most
  // positions one step hands an engine (the step of --traverse_param, never
  // longer than a shard, nor than the longest interval or contig traversed).
  int threadCount = 1;
  uint32_t stepSize = 1000;
  // The run's memory, shared by the driver's context and every copy of it:
  // what each algorithm prices at set-up and what its engines draw as their
  // structures grow, against one budget for the whole run.
  std::shared_ptr<MemoryAccount> memory = std::make_shared<MemoryAccount>();
};

// The command line an algorithm records in an output: the driver's command
// line, " --algo" and every word of the segment (argv[0] the algorithm's
// name), each as one shell word (shellWord), so that a command line read
// back from an output gives every argument as it was given, blanks and
// quotes in names included. Plain words are written as they are.
std::string algoCommandLine(const AlgoContext* ctx, int argc, char** argv);

// algoCommandLine as the CommandLine value of a header line: in double
// quotes, a double quote or backslash inside escaped with a backslash, as
// VCF readers take a quoted value.
std::string quotedCommandLine(const AlgoContext* ctx, int argc, char** argv);

class Algo {
 public:
  class Engine;
  class Result;

  // ctx must outlive the algorithm; name is the first word of its segment.
  Algo(AlgoContext* ctx, const std::string& name);
  virtual ~Algo();
  Algo(const Algo&) = delete;
  Algo& operator=(const Algo&) = delete;

  // Once before any traversal. Default: the mode check, throwing
  // std::runtime_error "Algo NAME does not support MODE mode" (or "Algo NAME
  // unknown mode M"). Subclasses add their mode bits, call this first, then
  // open outputs and load what they need.
  virtual void init();
  // Once after the last merge (or after init in non-traversal mode).
  virtual void finish();
  // One shard's result, in shard order, on the Merger thread; the algorithm
  // owns the result from here. Only non-null results are handed in, but an
  // implementation must accept null and do nothing with it.
  virtual void merge(const Shard& shard, std::unique_ptr<Result> result) = 0;
  // A new engine for the Walker whose context is given (the Walker's own,
  // outliving the engine); index is the algorithm's position in the run.
  virtual std::unique_ptr<Engine> createEngine(AlgoContext* ctx, int index) = 0;
  // Releases an engine made by createEngine. Default: deletes it.
  virtual void destroyEngine(std::unique_ptr<Engine> engine, int index);
  // True unless the algorithm takes unmapped reads.
  virtual bool ignoreNoCoor() const;
  // Adds the algorithm's job statistics after finish(). Default: nothing.
  virtual void report(JobLog& log);

  // The run's memory as this algorithm's structures that grow with the data
  // draw on it (MemoryAccount, this algorithm the holder, as for its
  // prices): drawMemory takes bytes, false (taking nothing) where the run
  // would pass its budget; releaseMemory gives them back; memoryLeft is what
  // the run has left (infinite without an account); refuseMemory throws the
  // account's refusal for this algorithm (MemoryAccount::refuse: what needs
  // how much, what of this algorithm lowers it). Any thread.
  bool drawMemory(double bytes) const;
  void releaseMemory(double bytes) const;
  double memoryLeft() const;
  [[noreturn]] void refuseMemory(const std::string& what, const std::string& fix) const;

  const std::string& name() const { return name_; }
  AlgoContext* context() const { return ctx_; }
  uint32_t modeMask() const { return modeMask_; }
  bool helpMode() const { return ctx_ && ctx_->runMode == kModeHelp; }

  // A new, unique, already created (empty) file in dir named after the base
  // name of `name` (its part after the last '/'): dir/STEM_XXXXXX + SUFFIX,
  // where SUFFIX is the last slen characters of the base name and XXXXXX are
  // random. With an empty dir, returns name unchanged and creates nothing.
  // A file created is the run's temporary (OutputFiles), removed if the run
  // fails. Throws std::runtime_error naming dir when the file cannot be
  // created, and when the base name is not longer than slen. Any thread.
  static std::string tempfile(const std::string& dir, const std::string& name, int slen);
  // The folder for the temporary files of a run with context ctx: its
  // temporary directory, else OutputFiles' scratch directory (made now, and
  // removed with what a killed run left in it by a later run).
  static std::string tempDirectory(const AlgoContext& ctx);

 protected:
  void addModes(uint32_t bits) { modeMask_ |= bits; }
  // The one form of every refusal of "-" (standard output) as an output:
  // "NAME: Don't support using "-" as output file name", followed by ": "
  // and why where why is given; for another output that is no file
  // (OutputFiles::streamOf), "... using /dev/stdout (standard output) as
  // ...".
  std::string dashOutputRefusal(const std::string& why = "", const std::string& output = "-") const;
  // Refuses "-" as output where the algorithm names other files after it:
  // they would be made in the working folder as "-.tn.tsv" and the like,
  // and nothing would reach standard output but the output itself; so too
  // another name of standard output or of a descriptor, and a device, whose
  // files would go to /dev or /proc. files are every path the run writes
  // named after output (output itself included where it is written);
  // example is a name to give instead. Throws std::invalid_argument naming
  // the files as OUT, OUT.tn.tsv, ...; returns for any other output, and
  // where the output is the only file.
  void refuseDashNamingFiles(const std::string& output, const std::vector<std::string>& files,
                             const std::string& example) const;
  // Prices a structure of this algorithm, sized by its options, in the run's
  // memory account (MemoryAccount::price: slot names the structure, what
  // says which option makes what, fix how to lower it); throws
  // std::invalid_argument when the run would pass its budget. Prices come
  // before the structures are made, and before init() wherever the options
  // alone size them, so that a run past its budget is refused before any
  // algorithm holds its share.
  void priceMemory(const std::string& slot, double bytes, const std::string& what, const std::string& fix) const;
  void priceMemory(const std::string& slot, double bytes, const MemoryUse& use) const {
    priceMemory(slot, bytes, use.what, use.fix);
  }
  // Checks a VCF of known sites (a dbSNP, resource, population or panel
  // file) against the run's reference at once, the one check of every such
  // file; nothing without a reference. Throws std::invalid_argument "NAME:
  // Contigs in vcf PATH are not compatible with reference" followed by a few
  // names of each side when it names none of the reference's contigs, or by
  // the first contig that differs and what to do when its contigs do not fit
  // (requireVcfContigs, strict or not); a file of no records is a warning.
  void checkKnownSites(const char* path, bool strict = false) const;
  // The part of that check every known-sites file gets, for users that
  // compare the contigs themselves and word the refusal their own way: the
  // refusal of a file that names none of the reference's contigs starts with
  // lead, and a file of no records is a warning.
  void checkKnownSitesNames(const char* path, const std::string& lead) const;

  // Help-mode usage of a constructor: marks help mode as supported, prints
  // usageText to standard error with every "%s" replaced by the algorithm's
  // name, then the option rows under "Options for NAME:\n". usageText begins
  // "Usage for %s:\n" and shows a typical command line, e.g.
  //   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
  //   "         --algo %s [algo_options] output.vcf[.gz]\n\n"
  void printUsage(const char* usageText, const OptionTable& options);

  AlgoContext* ctx_;
  std::string name_;
  uint32_t modeMask_ = runModeBit(kModeTraversal);

 private:
  // The run's account, kept while the algorithm's prices are in it.
  std::shared_ptr<MemoryAccount> memory_;
  // The algorithm as the owner of the outputs it declares
  // (OutputFiles::beginOwner), ended with it.
  int outputOwner_;
};

// Per-worker engine of one algorithm; used by one Walker thread only.
class Algo::Engine {
 public:
  // ctx (the Walker's context) and algo must outlive the engine.
  Engine(AlgoContext* ctx, Algo* algo) : ctx_(ctx), algo_(algo) {}
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Before the first step of every shard. Default: span := the shard's
  // [begin, end); a subclass may widen it afterwards (look-ahead).
  virtual void beginShard();
  // One step [begin, end) of the shard, after the reads were advanced to end.
  virtual void process(uint32_t begin, uint32_t end) = 0;
  // One batch of unmapped reads (taken from the context's read cache).
  // Default: nothing.
  virtual void processNoCoor();
  // Reads that start at or past the end of their contig are damaged input
  // that other tools keep. When the run walks whole contigs, the shard that
  // ends at a contig's end loads them after its last step; an engine that
  // takes them gets processPastEnd(begin, end) once, begin the contig's
  // length and end past the last of their starts, and finds them in the
  // read cache (overlapping [begin, end)); its finish() follows. An engine
  // that does not take them has finished before they are loaded, so none of
  // its steps or its finish ever sees one, and the Walker says that the
  // algorithm leaves them out. Default: not taken.
  virtual bool takesReadsPastEnd() const;
  virtual void processPastEnd(uint32_t begin, uint32_t end);
  // Ends the shard; the result (or null) goes to Algo::merge.
  virtual std::unique_ptr<Result> finish() = 0;

  // The stretch of reads this engine needs for the current shard.
  uint32_t spanBegin() const { return spanBegin_; }
  uint32_t spanEnd() const { return spanEnd_; }

  // Per-shard temporary file: name with "_SHARD" inserted before its last
  // slen characters (out.vcf, 4, shard 12 -> out_12.vcf; slen 0 ->
  // out.vcf_12), made unique by Algo::tempfile in the run's temporary
  // directory, or without one in OutputFiles' scratch directory.
  std::string tempfile(const std::string& name, int slen) const;
  // A new, unique, already created file for this shard's part of the output
  // at outputPath: tempfile(outputPath, 0) when the run has a temporary
  // directory, else a file beside the output named after it, the shard
  // number and the process's mark ("out.bam_3.driver-PID_XXXXXX"), never a
  // predictable name that could be a file of the user's.
  std::string shardFile(const std::string& outputPath) const;
  // This shard's part of the output at outputPath, in memory until it grows
  // past ShardPart::memoryLimit(), then in a file shardFile(outputPath)
  // makes at that moment. Writers open the part instead of a file of their
  // own, and the result hands it to the merge: a shard that writes little
  // or nothing makes no file.
  std::unique_ptr<ShardPart> shardPart(const std::string& outputPath) const;
  // The same, spilling to tempfile(name, slen): in the run's temporary
  // directory or the scratch directory, never beside the output.
  std::unique_ptr<ShardPart> tempPart(const std::string& name, int slen) const;

 protected:
  AlgoContext* ctx_;
  Algo* algo_;
  uint32_t spanBegin_ = 0;
  uint32_t spanEnd_ = 0;
};

// One shard's output of one engine, handed to Algo::merge.
class Algo::Result {
 public:
  Result() = default;
  virtual ~Result();
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  // Bytes the result holds in memory; the scheduler caps waiting results by
  // their sum, so keep it cheap and close to the truth. Default: 1024.
  virtual uint64_t size() const;
};

#endif
