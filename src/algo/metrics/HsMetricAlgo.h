#ifndef DRIVER_ALGO_METRICS_HSMETRICALGO_H
#define DRIVER_ALGO_METRICS_HSMETRICALGO_H

// "HsMetricAlgo": hybrid-selection (capture) metrics. Every read and aligned
// base is classified against the baits (on, within 250 bases, off) and the
// targets (per-base depth of each target); bases left out of the target
// depth are counted by reason (duplicate, mapping quality, base quality,
// mate overlap, off target). From the merged counts come the fractions,
// mean coverages, fold enrichment, depth fractions, fold-80 penalty, AT and
// GC dropouts by target GC, the library size and the sequencing penalties.
//
// Targets and baits are Picard interval lists, sorted and merged, checked
// against the reference. Each read looks its targets and baits up with
// cursors that only move forward, relying on the framework handing a
// shard's reads in start order. Depths are 16-bit per target base and
// saturate at 32767.
//
// With the environment variable debugDump set, the depths of every covered
// target are printed on standard error when the metric is finalized.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/reference/IntervalList.h"

struct HsMetricParams {
  int32_t nearDistance = 250;
  int32_t minMapQual = 20;
  int32_t minBaseQual = 20;
  bool clipOverlappingReads = true;
  int32_t coverageCap = 200;  // 1 .. 32767
};

struct BaitSetInfo {
  std::string name;
  int64_t baitTerritory = 0;
  int64_t targetTerritory = 0;
  int64_t genomeSize = 0;
  // Per contig with targets, the GC fraction of each target in entry order.
  std::map<std::string, std::vector<double>> gcByContig;
};

// The bait set's name: the path's base name cut before its last '.'.
std::string baitSetName(const std::string& path);

// What the factory shares with every accumulator; built by the constructor
// and only read afterwards. The entries of both lists keep their addresses.
struct HsMetricShared {
  HsMetricParams params;
  IntervalList targets;
  IntervalList baits;
  const IntervalList::TargetMap* targetMap = nullptr;
  const IntervalList::TargetMap* baitMap = nullptr;
  uint64_t targetCount = 0;  // entries as loaded, before merging
  uint64_t baitCount = 0;
  BaitSetInfo baitSet;
};

using IntervalEntries = std::vector<IntervalList::Entry>;

// Appends to out the entries of one contig that overlap [s, e) once each is
// widened by pad on both sides, starting at *cursor, which first moves past
// the entries ending (widened) before s. out is emptied first. The entries
// are sorted and disjoint (as IntervalList::sortAndMerge leaves them).
void collectOverlappingIntervals(int32_t s, int32_t e, const IntervalEntries& entries, int32_t* cursor, int32_t pad,
                                 std::vector<const IntervalList::Entry*>& out);

// The distinct molecules x of c / x - 1 + exp(-n / x) = 0 for n pairs of
// which c are unique; 0 when n <= c or n <= 0.
int64_t solveLibrarySize(int64_t pairs, int64_t uniquePairs);

class HsMetric final : public ReadMetrics {
 public:
  explicit HsMetric(const HsMetricShared* shared);

  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void handleRead(const BAMRead* read, const BAMRead* mate, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int getNType() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override { return c_.totalReads; }
  uint64_t memoryBytes() const override;

  // The read's bases that overlap its mate, when the mate starts at or
  // after it on the same contig (at the same start, only for the read not
  // first of pair): the reference length from the mate's start to the read's
  // end, matched and deleted positions (insertions add nothing). Those bases
  // are left to the mate: the read counts up to its end minus the overlap.
  static int64_t countMateOverlap(const Read& read);

  // The sequencing needed to reach a mean target depth of goal, relative to
  // the present; -1 when the search does not converge.
  double hsPenalty(int64_t librarySize, int goal) const;

  using Depths = std::vector<int16_t>;
  const std::map<const IntervalList::Entry*, Depths>& highQualityCoverage() const { return highQuality_; }

  enum Value {
    kPctPfReads, kPctPfUqReads, kPctPfUqReadsAligned, kPctSelectedBases, kPctOffBait, kOnBaitVsSelected,
    kMeanBaitCoverage, kFoldEnrichment, kMeanTargetCoverage, kZeroCvgTargetsPct, kFold80, kAtDropout, kGcDropout,
    kBaitDesignEfficiency, kPctUsableOnBait, kPctUsableOnTarget, kValues
  };
  enum Exclusion { kExcDupe, kExcMapq, kExcBaseq, kExcOverlap, kExcOffTarget, kExclusions };
  double value(Value v) const { return v_[v]; }

 private:
  struct Counters {
    int64_t totalReads, pfReads, pfBases, pfUniqueReads, nearBaitPairs, nearBaitUniquePairs, pfUniqueReadsAligned,
        pfUniqueBasesAligned, onBaitBases, nearBaitBases, offBaitBases, onTargetBases, onTargetPairedBases,
        pfBasesAligned;
  };

  void computeCoverageStats();
  void computeDropout();

  const HsMetricShared* shared_;
  Counters c_{};
  double exclusions_[kExclusions] = {};
  std::map<const IntervalList::Entry*, Depths> highQuality_;
  std::map<const IntervalList::Entry*, Depths> unfiltered_;
  std::vector<int64_t> baseQualityHistogram_;  // 256 bins
  std::vector<int64_t> coverageHistogram_;     // coverageCap + 1 bins
  double v_[kValues] = {};
  double depthFractions_[8] = {};
  int64_t librarySize_ = 0;
  double penalties_[6] = {};
  int32_t targetCursor_ = 0, baitCursor_ = 0;
  std::string cursorContig_;
  std::vector<const IntervalList::Entry*> targets_, baits_;
};

class HsMetricAlgo final : public ReadMetricsAlgo {
 public:
  HsMetricAlgo(AlgoContext* ctx, int argc, char** argv);

  static const OptionDef kOptions[];
};

#endif
