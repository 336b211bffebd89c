#ifndef DRIVER_ALGO_METRICS_MEANQUALITYBYCYCLE_H
#define DRIVER_ALGO_METRICS_MEANQUALITYBYCYCLE_H

// "MeanQualityByCycle": the mean base quality at each sequencing cycle, the
// second reads of pairs numbered after the first reads (cycle n + 1 + c for
// the second reads, n the longest read of either set). A reverse-strand
// read's last stored base is its cycle 1. QC-failed, secondary and
// supplementary reads are left out, and so are reads stored without
// qualities. A cycle that no read of its set reached prints no row.
//
// The algorithm has two accumulators: the base qualities, and one set aside
// for original (OQ) qualities that gathers none, whose section is an empty
// title and an empty line.

#include <cstdint>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

class MeanQualityByCycleMetric final : public ReadMetrics {
 public:
  explicit MeanQualityByCycleMetric(const bool* originalQualities) : originalQualities_(originalQualities) {}

  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  int getNType() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override { return reads_; }
  uint64_t memoryBytes() const override;

 private:
  void grow(size_t n);

  const bool* originalQualities_;
  std::vector<double> firstSums_, secondSums_;
  std::vector<int64_t> firstCounts_, secondCounts_;
  int64_t reads_ = 0;
};

class MeanQualityByCycle final : public ReadMetricsAlgo {
 public:
  MeanQualityByCycle(AlgoContext* ctx, int argc, char** argv);
};

#endif
