#ifndef DRIVER_ALGO_METRICS_WGSMETRICSALGO_H
#define DRIVER_ALGO_METRICS_WGSMETRICSALGO_H

// "WgsMetricsAlgo": whole-genome coverage. At every traversed position whose
// reference base is not N it measures the depth of high-quality aligned
// bases, and it counts, by reason, the aligned bases it leaves out of that
// depth: reads of low mapping quality, duplicates and unpaired reads (each
// read once, in the first step that fetches it), bases of low quality, the
// second and later bases of one name group (overlapping mates) at a
// position, and depth above the cap. The file holds a one-row summary (mean,
// spread, median and MAD of the depth, excluded fractions, the fractions of
// positions reaching 14 depths, and the theoretical heterozygous-SNP
// sensitivity) and the depth histogram.
//
// Only match blocks (M, =, X) count; reads without stored qualities add no
// high-quality base and no quality.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"

class Read;

struct WgsMetrics {
  // Summary columns after GENOME_TERRITORY, in output order.
  enum Column {
    kMean, kSd, kMedian, kMad, kExcMapq, kExcDupe, kExcUnpaired, kExcBaseq, kExcOverlap, kExcCapped, kExcTotal,
    kPct1, kPct100 = kPct1 + 13, kHetSnpSensitivity, kHetSnpQ, kColumns
  };
  static const int kThresholds[14];

  int64_t territory = 0;
  double values[kColumns] = {};
  std::vector<int64_t> baseQualityHistogram;
  std::vector<int64_t> unfilteredDepthHistogram;
  std::vector<int64_t> depthHistogram;

  void add(const WgsMetrics& other);
  void reset();
};

class WgsMetricsAlgo final : public Algo {
 public:
  class Engine;
  class Result;

  struct Param {
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    int32_t coverageCap = 250;
    bool includeUnpaired = false;
    bool baseQualHistogram = false;
    int32_t sampleSize = 10000;
  };

  WgsMetricsAlgo(AlgoContext* ctx, int argc, char** argv);

  // Refuses a coverage cap whose histograms, two in every thread's engine
  // and in the totals, would pass the memory budget.
  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const Param& param() const { return param_; }

  static const OptionDef kOptions[];

  // Derived values of the run's totals (once, before output).
  static void finalize(WgsMetrics& m, const Param& param);
  // The summary and histogram sections, whole, or handed to write a piece at
  // a time in order.
  static std::string format(const WgsMetrics& m, const Param& param);
  static void format(const WgsMetrics& m, const Param& param, const std::function<void(const std::string&)>& write);

 private:
  Param param_;
  WgsMetrics totals_;
  MetricFile output_;
};

class WgsMetricsAlgo::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, WgsMetricsAlgo* algo);

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  const WgsMetrics& metrics() const { return metrics_; }

 private:
  void highQualityBases(const Read& read, uint32_t begin, int32_t* counts);

  const Param* param_;
  WgsMetrics metrics_;
  std::string ref_;
  std::vector<Read*> reads_;
  std::vector<const Read*> eligible_;
  std::vector<int32_t> unfiltered_, depth_, group_;
  std::vector<std::pair<uint64_t, uint32_t>> names_;
};

class WgsMetricsAlgo::Result final : public Algo::Result {
 public:
  uint64_t size() const override;
  WgsMetrics metrics;
};

#endif
