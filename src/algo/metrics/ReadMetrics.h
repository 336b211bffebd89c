#ifndef DRIVER_ALGO_METRICS_READMETRICS_H
#define DRIVER_ALGO_METRICS_READMETRICS_H

// The per-read metric framework: algorithms that count every read of the run
// into a few accumulators and write their tables into one text file.
//
// An algorithm (a ReadMetricsAlgo) installs one ReadMetricsFactory per kind of
// accumulator. Every worker's engine makes fresh accumulators at each shard,
// hands them every read of the shard exactly once, with the reference bases
// the step's reads cover, and returns them as the shard's result; the merge
// adds each shard into the algorithm's own accumulators in genome order, and
// finish() writes, for each accumulator in factory order, every section as a
// title line, its rows and an empty line.
//
// Which step hands a read out: the first step it overlaps, where the first
// step of an interval also takes the reads that start in the gap behind the
// previous interval of the contig (or anywhere before the contig's first
// interval). With intervals [0,1000) and [5000,6000) of one contig:
//
//   read 990-5010   last step of [0,1000)        (overlaps it first)
//   read 4990-5050  first step of [5000,6000)    (starts in the gap)
//   read 2000-2100  never                        (overlaps no interval)
//
// Unplaced reads come in batches on the "NO_COOR" shard with a one-byte zero
// slice at 0 and no mate.
//
// The reference slice handed with a read holds the contig's bases from the
// slice start on, upper case, zero bytes past the contig's end (and
// everywhere when the run has no reference): base p of the read's contig is
// slice[p - sliceStart].
//
// Threads: factories are built by the constructor and only read afterwards
// (create() is called by several workers at once). An accumulator belongs to
// one engine (one worker) from beginShard to finish, then to the merge
// thread; none takes a lock.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "readdata/reads/Read.h"

class BAMRead;

class ReadMetrics {
 public:
  ReadMetrics() = default;
  virtual ~ReadMetrics();
  ReadMetrics(const ReadMetrics&) = delete;
  ReadMetrics& operator=(const ReadMetrics&) = delete;

  // Counts one read; slice and sliceStart as described above.
  virtual void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) = 0;
  // The same with the read's overlapping mate of the step (null when none);
  // called instead of the plain form for accumulators whose factory answers
  // wantsMate(). Default: ignores the mate.
  virtual void handleRead(const BAMRead* read, const BAMRead* mate, const std::string& slice, Locus sliceStart);
  // Adds another accumulator of the same class; throws std::bad_cast for
  // another class.
  virtual void merge(const ReadMetrics& other) = 0;
  virtual void reset() = 0;
  // Derived values, once before output.
  virtual void finalize() = 0;
  // Number of output sections; getTitles gives one title per section and
  // getLines one list of rows per section (each row without its newline).
  virtual int getNType() const = 0;
  virtual void getTitles(std::vector<std::string>& titles) const = 0;
  virtual void getLines(std::vector<std::vector<std::string>>& lines) const = 0;
  // Reads counted.
  virtual int64_t getCount() const = 0;
  // Bytes held, for the scheduler's memory cap.
  virtual uint64_t memoryBytes() const = 0;
};

class ReadMetricsFactory {
 public:
  ReadMetricsFactory() = default;
  virtual ~ReadMetricsFactory();
  ReadMetricsFactory(const ReadMetricsFactory&) = delete;
  ReadMetricsFactory& operator=(const ReadMetricsFactory&) = delete;

  // A new, empty accumulator reading this factory's settings (the factory
  // outlives it). Must not change the factory.
  virtual std::unique_ptr<ReadMetrics> create() const = 0;
  // True when the accumulators take reads with their mates.
  virtual bool wantsMate() const { return false; }
};

// The common factory: its accumulators are Metric(const Settings*), all
// reading the factory's own copy of the settings.
template <class Metric, class Settings>
class SettingsFactory final : public ReadMetricsFactory {
 public:
  explicit SettingsFactory(const Settings& settings) : settings_(settings) {}
  std::unique_ptr<ReadMetrics> create() const override { return std::unique_ptr<ReadMetrics>(new Metric(&settings_)); }

 private:
  Settings settings_;
};

// A metric text file: created by open(), closed (with every write checked)
// by close(). Not thread-safe.
class MetricFile {
 public:
  MetricFile() = default;
  ~MetricFile();
  MetricFile(const MetricFile&) = delete;
  MetricFile& operator=(const MetricFile&) = delete;

  // Creates path as an output of the run (OutputFiles: in place once the
  // run succeeds); false (errno set) when it cannot. Throws
  // std::invalid_argument, naming owner, when path is an input of the run
  // or cannot be written, and FileRefused where the system's limits on files
  // refused it (FileRefusal.h).
  bool open(const std::string& owner, const std::string& path);
  bool isOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  void write(const std::string& text);
  void write(const char* text, size_t n);
  // Closes; throws std::runtime_error "Error: NAME: Failed to close file
  // PATH: REASON\n" when a write or the close failed. Does nothing when not
  // open.
  void close(const std::string& name);

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

// Closes file; 0, or the error number of a failed write (seen in the error
// flag or the final flush) or close.
int closeChecked(FILE* file);

// The first line of a metric file, without its newline:
// "#KelmaronCommandLine: " + driver command line + " --algo" + one blank and
// each argument of the segment. An empty argument is written as "''" with
// quoteEmpty, else as nothing.
std::string metricCommandLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty);

// The refusal of a true/false option of the metrics (rows of kind
// boolean take exactly "true" or "false").
constexpr const char* kMetricBoolText = "{owner}: set true or false for argument {option}";

// True when the read stores base qualities (BAM marks a read without them
// with 0xff in its first quality byte).
inline bool hasBaseQualities(const Read& read) { return read.len > 0 && read.qual && read.qual[0] != 0xff; }

// The median of a histogram (key -> count, keys in increasing order): the
// mean of the keys at which the running count first reaches rank (n + 1) / 2
// and rank n / 2 + 1 (integer division; the same key for odd n); 0 for an
// empty histogram.
template <class Key>
double histogramMedian(const std::map<Key, int64_t>& histogram) {
  int64_t n = 0;
  for (const auto& kv : histogram) n += kv.second;
  if (n == 0) return 0;
  const int64_t lowRank = (n + 1) / 2, highRank = n / 2 + 1;
  int64_t running = 0;
  double low = 0;
  bool haveLow = false;
  for (const auto& kv : histogram) {
    running += kv.second;
    if (!haveLow && running >= lowRank) {
      low = double(kv.first);
      haveLow = true;
    }
    if (running >= highRank) return (low + double(kv.first)) * 0.5;
  }
  return low;
}

// printf into a std::string.
std::string formatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class ReadMetricsAlgo : public Algo {
 public:
  class Engine;
  class Result;

  ReadMetricsAlgo(AlgoContext* ctx, const std::string& name);
  ~ReadMetricsAlgo() override;

  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  bool ignoreNoCoor() const override { return false; }

  const std::vector<std::unique_ptr<ReadMetricsFactory>>& factories() const { return factories_; }
  const std::vector<std::unique_ptr<ReadMetrics>>& metrics() const { return metrics_; }
  const std::string& outputPath() const { return output_.path(); }

 protected:
  // What a member algorithm's constructor tells parseSegment.
  struct Segment {
    const char* usage = "";           // help text; "%s" is the name
    const OptionDef* options = nullptr;  // null-name terminated, may be null
    bool quoteEmpty = false;          // empty arguments as '' in the first line
    // Checks after the options and inputs, before the output is created.
    std::function<void()> validate;
    // Extra outputs created after the main one.
    std::function<void()> openMore;
    std::string outputPrefix;         // put before "cannot open file"
  };

  // The constructor pattern: in help mode prints the usage and returns false.
  // Otherwise builds the command-line line, parses the options into targets
  // (the objects of the table's rows), takes the one positional argument as
  // the output, checks the reference and read inputs, creates the output
  // with its first line and returns true. Errors throw
  // std::invalid_argument.
  template <class... T>
  bool parseSegment(int argc, char** argv, const Segment& segment, T*... targets) {
    OptionTable table;
    if (segment.options) table.add(segment.options);
    if (helpMode()) {
      printUsage(segment.usage, table);
      return false;
    }
    commandLine_ = metricCommandLine(*ctx_, argc, argv, segment.quoteEmpty);
    openSegment(table.parse(name(), argc, argv, targets...), segment);
    return true;
  }
  // Installs a factory and the algorithm's own accumulator from it.
  void addFactory(std::unique_ptr<ReadMetricsFactory> factory);
  template <class Metric, class Settings>
  void addFactory(const Settings& settings) {
    addFactory(std::unique_ptr<ReadMetricsFactory>(new SettingsFactory<Metric, Settings>(settings)));
  }
  // The rest of parseSegment, from the positional arguments on.
  void openSegment(const std::vector<std::string>& outputs, const Segment& segment);
  // Writes every accumulator's sections (finalizing it first).
  void writeSections(MetricFile& file);

  // The first line of the output file (without newline).
  const std::string& commandLineText() const { return commandLine_; }

  MetricFile output_;
  std::string commandLine_;
  std::vector<std::unique_ptr<ReadMetricsFactory>> factories_;
  std::vector<std::unique_ptr<ReadMetrics>> metrics_;
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, ReadMetricsAlgo* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  void processNoCoor() override;
  std::unique_ptr<Algo::Result> finish() override;

  // Where a step's reads lie. A batch of unplaced reads has lower bound,
  // step begin and slice start 0, step end and slice end 1.
  struct Step {
    Locus lowerBound;  // reads starting before it were handed out earlier
    Locus begin, end;  // the step
    Locus sliceStart;  // the first read's start (begin when none)
    Locus sliceEnd;    // the largest read end (0 when none)
  };
  // Hands every read to every accumulator with the slice [sliceStart,
  // sliceEnd) of the shard's contig. Called for every step, also without
  // reads.
  virtual void handleReads(const std::vector<Read*>& reads, const Step& step);

  // The accumulators of the current shard (tests).
  const std::vector<std::unique_ptr<ReadMetrics>>& metrics() const { return metrics_; }

 protected:
  // Fills slice_ with [sliceStart, sliceEnd) of the shard's contig.
  void fetchSlice(Locus sliceStart, Locus sliceEnd);

  ReadMetricsAlgo* rm_;
  bool wantsMate_ = false;
  std::vector<std::unique_ptr<ReadMetrics>> metrics_;
  std::vector<Read*> reads_;
  std::unordered_map<const Read*, const Read*> mates_;
  std::string slice_;
};

class ReadMetricsAlgo::Result : public Algo::Result {
 public:
  uint64_t size() const override;
  std::vector<std::unique_ptr<ReadMetrics>> metrics;
};

#endif
