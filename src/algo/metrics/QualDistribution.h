#ifndef DRIVER_ALGO_METRICS_QUALDISTRIBUTION_H
#define DRIVER_ALGO_METRICS_QUALDISTRIBUTION_H

// "QualDistribution": how often each base quality 0..127 occurs over the
// bases of the counted reads. QC-failed, secondary and supplementary reads
// are left out; unmapped reads count. Bases read as 'N', 'n' or '.' are not
// counted, nor are quality values of 128 and more (a read stored without
// qualities has 255 throughout). Rows only for the values that occur.
//
// A second accumulator is set aside for original (OQ) qualities and counts
// nothing: its section is an empty title and an empty line.

#include <cstdint>

#include "algo/metrics/ReadMetrics.h"

struct QualityDistributionSettings {
  bool skipUnmapped = false;
  bool skipQcFailed = true;
  bool countNoCalls = false;
  bool useOriginalQualities = false;
};

class QualityDistributionMetric final : public ReadMetrics {
 public:
  static constexpr int kBins = 128;

  explicit QualityDistributionMetric(const QualityDistributionSettings* settings) : settings_(settings) {}

  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  int getNType() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override { return reads_; }
  uint64_t memoryBytes() const override { return sizeof(*this); }

 private:
  const QualityDistributionSettings* settings_;
  int64_t histogram_[kBins] = {};
  int64_t reads_ = 0;
};

class QualDistribution final : public ReadMetricsAlgo {
 public:
  QualDistribution(AlgoContext* ctx, int argc, char** argv);
};

#endif
