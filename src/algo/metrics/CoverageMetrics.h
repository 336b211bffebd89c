#ifndef DRIVER_ALGO_METRICS_COVERAGEMETRICS_H
#define DRIVER_ALGO_METRICS_COVERAGEMETRICS_H

// "CoverageMetrics": depth of coverage by locus, partition, interval and
// gene.
//
// At every traversed locus whose reference base is A, C, G or T, the bases
// the reads put there are counted per read group, then summed over the
// values of each partition: a grouping of the read groups by some of their
// attributes (sample, read group, library, platform, center). The output
// path gets one row per locus; beside it, per partition, files named
// OUTPUT.PARTITION_KIND hold the depth summary and histogram of each value,
// cumulative coverage, one row per interval with interval statistics, and,
// with a gene list, one row per gene credited with the intervals that
// overlap its coding exons.
//
// Engines count a shard into their own accumulator and write its locus rows
// to a shard file; the merge appends the shard files in genome order, adds
// the accumulators up interval by interval, and closes an interval when
// the next one begins. No file carries a command-line line.
//
// Threads: everything built by the constructor (options, read-group keys,
// partitions, binning, gene list) is read-only afterwards; the run's
// accumulators and files belong to the merge thread and finish().

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/io/ShardPart.h"
#include "base/OptionTable.h"
#include "readdata/reads/Read.h"

class RefSeqTable;

// One read group's counts at one locus: depth, then A, C, G, T, N and D
// (deleted) bases.
struct LocusCounts {
  int32_t c[7];
};

// Depth bins: bin j holds depths [edges[j], edges[j+1]); the last bin holds
// every depth from `high` on.
struct DepthBinning {
  int32_t low = 1;
  int32_t high = 500;
  int32_t binCount = 499;
  bool logScale = true;
  std::vector<int32_t> edges;
  std::vector<int16_t> binOf;  // by depth, 0 .. high

  // Fills edges and binOf from low, high, binCount and the scale (low 0
  // counts as 1 on the log scale).
  void build();
  size_t size() const { return edges.size(); }
  int bin(int64_t depth) const {
    if (depth < 0) return 0;
    if (depth >= high) return int(edges.size()) - 1;
    return binOf[size_t(depth)];
  }
  // edges[k], or high past the last edge.
  int32_t edge(size_t k) const { return k < edges.size() ? edges[k] : high; }
};

// Depths counted by bin; no bins until the first depth is added.
struct DepthHistogram {
  std::vector<int64_t> bins;
  int64_t count = 0;
  const DepthBinning* binning = nullptr;

  void add(int64_t depth, const DepthBinning& b) {
    if (bins.empty()) {
      bins.assign(b.size(), 0);
      binning = &b;
    }
    bins[size_t(b.bin(depth))] += 1;
    count += 1;
  }
  // Takes the other's bins when empty, else adds them.
  void combine(const DepthHistogram& other);
};

struct PartitionValueStats {
  DepthHistogram histogram;
  int64_t depthSum = 0;
};

// The sums over a set of loci. A partition appears once a locus was
// counted, with every value of it, in value order.
struct CoverageAccumulator {
  int64_t lociCount = 0;
  int64_t depthSum = 0;
  std::map<int32_t, std::vector<PartitionValueStats>> valueStats;
  // Entry k: the distribution over loci of the (k+1)-th largest value depth.
  std::map<int32_t, std::vector<DepthHistogram>> rankHistograms;

  void add(const CoverageAccumulator& other);
  void clear();
  uint64_t bytes() const;
};

// The read-group attributes, in index order: sample (SM), read group (ID),
// library (LB), platform (PL), center (CN); bit i is 1 << i.
constexpr int kAttributes = 5;
extern const char* const kPartitionWords[kAttributes];   // "sample", "readgroup", ...
extern const char* const kAttributeShortNames[kAttributes];  // "sm", "rg", ...

// Indexes into the attribute value lists; -1 where a read group lacks one.
struct ReadGroupKey {
  int32_t attr[kAttributes];
};

// One partition: its values (distinct masked attribute tuples of the read
// groups, ordered by those indexes) and each read group's value.
struct Partition {
  int32_t mask = 0;
  std::vector<int32_t> valueReadGroup;  // per value, its first read group
  std::vector<int32_t> valueOf;         // per read group, its value
  std::vector<std::string> valueNames;  // partitionValueName of each value
};

// The option words of the mask's bits joined by "_" ("sample_library").
std::string partitionName(int32_t mask);
// Adds the mask of a --partition value; 0, -1 for an unknown word (an empty
// piece included), -2 for "readgroup" with another word.
int parsePartition(const std::string& text, int32_t* mask);

class CoverageMetrics final : public Algo {
 public:
  class Engine;
  class Result;

  CoverageMetrics(AlgoContext* ctx, int argc, char** argv);
  ~CoverageMetrics() override;

  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // OUTPUT.PARTITION_KIND.
  std::string outputFileName(int32_t mask, const std::string& kind) const;
  // The sample name (or "null"), then "_SHORT_VALUE" for each further bit
  // of the mask.
  std::string partitionValueName(int32_t mask, const ReadGroupKey& key) const;

  const DepthBinning& binning() const { return binning_; }
  const std::vector<Partition>& partitions() const { return partitions_; }

  static const OptionDef kOptions[];

 private:
  struct GeneCoverage {
    CoverageAccumulator accumulator;
    std::string name;
  };
  struct Interval {
    std::string contig;
    uint32_t begin = 0, end = 0;
  };
  struct OpenFile {
    std::string path;
    FILE* file = nullptr;
  };

  void addPartition(const char* value);
  void buildPartitions();
  void closeInterval(const Interval& interval, const CoverageAccumulator& acc);
  void writeSummary();
  void writeStatistics();
  void writeCumulativeCoverage();
  void writeIntervalStatistics();
  void writeGeneSummary();
  // The per-value columns of an interval or gene row.
  std::string valueColumns(const std::vector<PartitionValueStats>& values, int64_t lociCount, bool byCount) const;
  std::string valueHeader(const Partition& p) const;
  FILE* create(const std::string& path) const;
  void close(FILE* file, const std::string& path) const;
  const Partition& partition(int32_t mask) const;

  // Options.
  int32_t minMapQual_ = -1, maxMapQual_ = 2147483647, minBaseQual_ = -1, maxBaseQual_ = 127, countType_ = 0;
  uint32_t readFlagMask_ = 0x704;
  bool omitBaseOutput_ = false, printBaseCounts_ = false, omitLocusStat_ = false, omitIntervalStat_ = false,
       omitSampleStat_ = false, includeRefN_ = false, ignoreDelSites_ = false, includeDel_ = false,
       repeatTranscripts_ = false;
  std::vector<int32_t> covThresholds_;
  std::vector<int32_t> partitionMasks_;  // ascending
  std::string geneListPath_;
  DepthBinning binning_;

  // Read groups.
  std::vector<std::string> attributeValues_[kAttributes];
  std::vector<ReadGroupKey> readGroupKeys_;
  std::vector<Partition> partitions_;  // ascending mask

  // Run state (merge thread and finish).
  std::string outputPath_;
  FILE* locusFile_ = nullptr;
  CoverageAccumulator totals_;
  CoverageAccumulator intervalAccumulator_;
  std::unique_ptr<Interval> currentInterval_;
  std::map<int32_t, OpenFile> intervalSummaryFiles_;
  std::map<int32_t, std::vector<DepthHistogram>> intervalRankHistograms_;
  std::unique_ptr<RefSeqTable> geneTable_;
  std::vector<GeneCoverage> geneRecords_;

  friend class Engine;
};

class CoverageMetrics::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, CoverageMetrics* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

 private:
  struct Walk;
  void countSingleReads(uint32_t begin, uint32_t end);
  void countMatePairs(uint32_t begin, uint32_t end);
  bool startWalk(const Read& read, uint32_t begin, uint32_t end, Walk& walk) const;
  void countBlock(const Read& read, uint32_t kind, uint32_t refBegin, int32_t readBegin, uint32_t from, uint32_t to,
                  uint32_t begin, LocusCounts* counts);
  void countOverlap(const Read& first, const Read& second, uint32_t firstRef, int32_t firstRead, uint32_t secondRef,
                    int32_t secondRead, uint32_t from, uint32_t to, uint32_t begin, LocusCounts* firstCounts,
                    LocusCounts* secondCounts);
  LocusCounts* countsOf(const Read& read);
  bool mapqPasses(const Read& read) const;
  void flushRows(bool force);

  CoverageMetrics* cm_;
  std::string ref_;
  uint32_t stepLength_ = 0;
  std::vector<LocusCounts> readGroupCounts_;  // read group r, locus i at r * stepLength_ + i
  std::vector<Read*> reads_;
  std::vector<const Read*> singles_, pairs_;
  std::vector<LocusCounts> valueCounts_;  // per partition value, in partition order
  std::vector<int64_t> depths_;
  std::string rows_;
  std::unique_ptr<ShardPart> part_;  // the shard's per-locus rows
  FILE* temp_ = nullptr;             // a stream into part_
  CoverageAccumulator acc_;
};

class CoverageMetrics::Result final : public Algo::Result {
 public:
  uint64_t size() const override {
    return sizeof(*this) + (part ? part->memoryBytes() : 0) + accumulator.bytes();
  }
  std::unique_ptr<ShardPart> part;  // null without per-locus output
  CoverageAccumulator accumulator;
};

#endif
