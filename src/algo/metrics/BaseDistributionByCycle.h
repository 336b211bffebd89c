#ifndef DRIVER_ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H
#define DRIVER_ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H

// "BaseDistributionByCycle": the percentages of A, C, G, T and N at each
// sequencing cycle, for read end 1 (every read but the second of a pair) and
// read end 2 (flags 0x1 and 0x80), whose cycles are numbered after end 1's.
// Bases count as stored (a reverse-strand read is not complemented, only its
// cycles run backwards); lower case counts as upper case, every other letter
// as N. Secondary and supplementary reads never count; QC-failed and
// unmapped reads count unless an option leaves them out. A cycle that no
// read of its end reached prints no row.

#include <cstdint>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct BaseDistributionSettings {
  bool alignedReadsOnly = false;
  bool pfReadsOnly = false;
};

class BaseDistributionByCycleMetrics final : public ReadMetrics {
 public:
  explicit BaseDistributionByCycleMetrics(const BaseDistributionSettings* settings) : settings_(settings) {}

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
  // Per read end and cycle: counts of A, C, G, T, N.
  struct Cycle {
    int64_t base[5];
  };
  void grow(size_t n);

  const BaseDistributionSettings* settings_;
  std::vector<Cycle> ends_[2];
  int64_t reads_ = 0;
};

class BaseDistributionByCycle final : public ReadMetricsAlgo {
 public:
  BaseDistributionByCycle(AlgoContext* ctx, int argc, char** argv);

  static const OptionDef kOptions[];
};

#endif
