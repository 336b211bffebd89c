#ifndef DRIVER_ALGO_METRICS_GCBIAS_H
#define DRIVER_ALGO_METRICS_GCBIAS_H

// "GCBias": how read coverage depends on the GC content of the reference.
//
// Every reference position p of the traversal starts a window [p, p + 100);
// its GC percentage (or none, with more than 4 'N') is counted once per run.
// A mapped read is looked up at the window starting one base after its
// start (forward) or 100 bases before its end (reverse), and counts, at that
// window's GC, one read start, its bases and its errors (mismatches plus
// inserted and deleted bases). Per GC value this gives a normalized coverage
// (read starts per window over the genome's mean) and an error-based mean
// base quality; per group, the AT and GC dropouts and the coverage of five
// GC ranges.
//
// Counts are kept per accumulation group: all reads always, and with
// accum_level each sample, library or read group of the input header;
// with also_ignore_duplicates each group again without duplicates
// ("UNIQUE"). The detail table goes to the output file, the summary table to
// the --summary file.
//
// Window start 0 of a contig is never counted, nor the starts whose window
// would reach the contig's last base: the counted starts of a contig run
// from 1 to its length minus 101.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct ReadGroupInfo;

// The accumulation levels, in the order their groups are listed, and their
// display names.
extern const char* const kGCBiasLevels[4];      // "ALL_READS", "SAMPLE", "LIBRARY", "READ_GROUP"
extern const char* const kGCBiasLevelNames[4];  // "All Reads", "Sample", "Library", "Read Group"

struct GCBiasGroup {
  int level;  // index into kGCBiasLevels
  bool ignoreDuplicates;
  std::string label;
};

struct GCBiasSettings {
  int32_t windowSize = 100;
  bool alsoIgnoreDuplicates = false;
  std::set<std::string> levels{"ALL_READS"};
  std::vector<GCBiasGroup> groups;
  // The groups a read belongs to, by the index of its read group; the last
  // entry is for reads without a read group.
  std::vector<std::vector<int>> membership;
};

// A read group's label at a level: SM, LB, or PU then ID; "unknown" when
// absent (or for a null read group).
std::string gcBiasLabel(int level, const ReadGroupInfo* rg);

// Fills settings.groups and settings.membership from the levels, the
// duplicates flag and the read groups of the input header in header order.
void buildGCBiasGroups(GCBiasSettings& settings, const std::vector<const ReadGroupInfo*>& readGroups);

// The read's aligned bases that differ from the slice (case-blind), plus its
// inserted and deleted bases, within [start, min(end, slice end)).
int32_t countMismatchesWithInsDel(const Read& read, const std::string& slice, Locus sliceStart);

struct GCBiasDetailRow {
  int32_t gc;
  int64_t windows;
  int64_t readStarts;
  int32_t meanBaseQuality;
  double normalizedCoverage;
  double errorBarWidth;
};

struct GCBiasGroupCounts {
  int64_t windows[101] = {};
  int64_t reads[101] = {};
  int64_t bases[101] = {};
  int64_t errors[101] = {};
  int64_t totalClusters = 0;
  int64_t alignedReads = 0;
  std::vector<GCBiasDetailRow> detailRows;
  double atDropout = 0;
  double gcDropout = 0;
  double gcNormalizedCoverage[5] = {};
};

class GCBiasMetric final : public ReadMetrics {
 public:
  explicit GCBiasMetric(const GCBiasSettings* settings);

  // Not used: reads come through addRead. Throws std::runtime_error.
  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int getNType() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override { return 0; }
  uint64_t memoryBytes() const override;

  void getSummaryTitle(std::string& title) const;
  void getSummaryLines(std::vector<std::string>& rows) const;

  // Counts one read into its groups. gc holds the GC of the windows starting
  // at gcBase, gcBase + 1, ... (-1: too many N); a lookup outside it counts
  // no read start.
  void addRead(const Read& read, const std::string& slice, Locus sliceStart, const std::vector<int8_t>& gc,
               Locus gcBase);
  // Adds one window of GC g to every group.
  void addWindow(int g);

  // -1 when the group's rows exist already, 0 when it has no reads, 1 after
  // computing its rows and derived values.
  static int finalizeGroup(GCBiasGroupCounts& counts);

  const GCBiasGroupCounts& counts(size_t group) const { return counts_[group]; }

 private:
  std::string rowStart(size_t group) const;

  const GCBiasSettings* settings_;
  std::vector<GCBiasGroupCounts> counts_;
  std::vector<int32_t> status_;
};

// The rolling GC count of consecutive windows.
struct GCWindowState {
  int32_t nCount = 0;
  int32_t gcCount = 0;
  char firstBase = 0;
  bool restart = true;
};

// GC percentage of the window [start, end) of the slice (positions of the
// contig, the slice beginning at sliceStart), or -1 with more than 4 'N'.
// Consecutive calls roll the counts forward by one position unless the
// state asks for a restart.
int32_t computeWindowGC(const std::string& slice, Locus sliceStart, Locus start, Locus end, GCWindowState& state);

class GCBias final : public ReadMetricsAlgo {
 public:
  class Engine;

  GCBias(AlgoContext* ctx, int argc, char** argv);

  void finish() override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const GCBiasSettings& settings() const { return settings_; }

  static const OptionDef kOptions[];

 private:
  GCBiasSettings settings_;
  std::string summaryPath_;
  MetricFile summary_;
};

// Keeps the GC of the windows of the current shard in a table carried from
// step to step, so that each window start is computed once per shard.
class GCBias::Engine final : public ReadMetricsAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, GCBias* algo);

  void beginShard() override;
  void handleReads(const std::vector<Read*>& reads, const Step& step) override;

 private:
  std::vector<int8_t> table_;
  Locus tableBase_ = 0;
  GCWindowState window_;
  bool restartTable_ = true;
  std::string gcSlice_;
};

#endif
