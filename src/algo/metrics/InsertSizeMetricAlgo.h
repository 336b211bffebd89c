#ifndef DRIVER_ALGO_METRICS_INSERTSIZEMETRICALGO_H
#define DRIVER_ALGO_METRICS_INSERTSIZEMETRICALGO_H

// "InsertSizeMetricAlgo": the insert sizes of read pairs, one histogram per
// pair orientation (FR, TANDEM, RF). A pair is counted once, through its
// read not marked first of pair (paired, none of the flags 0xd4c), with a non-zero
// template length. Orientations holding more than 5% of the pairs are
// summarised: median, median absolute deviation, extremes, the mean and
// standard deviation of the histogram trimmed at median + 10 x MAD, and the
// widths around the median holding 10% .. 99% of the pairs. The histograms
// are printed side by side, trimmed.

#include <cstdint>
#include <map>

#include "algo/metrics/ReadMetrics.h"

enum MateOrientation { kFR = 0, kTandem = 1, kRF = 2 };

struct InsertSizeSummary {
  int64_t readPairs = 0;
  int32_t max = 0;
  int32_t min = 0;
  double median = 0;
  double mad = 0;
  double mean = 0;
  double standardDeviation = 0;
  int64_t widths[10] = {};
};

// The orientation of a counted read: TANDEM when both reads lie on one
// strand; otherwise FR when the forward read's 5' end lies before the
// reverse read's 5' end (its last aligned base), compared as signed 64-bit
// positions, else RF.
MateOrientation mateOrientation(const Read& read);

// Summarises histogram h (insert size -> pairs) and trims from it the keys
// above trunc(median + trimDeviations x MAD).
InsertSizeSummary computeInsertSizeSummary(std::map<int32_t, int64_t>& h, double trimDeviations);

class InsertSizeMetric final : public ReadMetrics {
 public:
  explicit InsertSizeMetric(const void*) {}

  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int getNType() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override { return totalPairs_; }
  uint64_t memoryBytes() const override;

 private:
  bool reported(int o) const;

  std::map<int32_t, int64_t> histograms_[3];
  int64_t pairs_[3] = {};
  int64_t totalPairs_ = 0;
  InsertSizeSummary summaries_[3];
  double trimDeviations_ = 10.0;
  double minimumFraction_ = 0.05;
};

class InsertSizeMetricAlgo final : public ReadMetricsAlgo {
 public:
  InsertSizeMetricAlgo(AlgoContext* ctx, int argc, char** argv);
};

#endif
