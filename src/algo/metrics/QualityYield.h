#ifndef DRIVER_ALGO_METRICS_QUALITYYIELD_H
#define DRIVER_ALGO_METRICS_QUALITYYIELD_H

// "QualityYield": reads, bases, bases of quality 20 and 30 or more and the
// quality sum, over all counted reads and over those that passed the
// sequencer's quality check (flag 0x200 clear). Secondary and supplementary
// alignments are left out unless the options ask for them. A read stored
// without qualities counts as a read with its bases, with no quality.

#include <cstdint>

#include "algo/metrics/ReadMetrics.h"

struct QualityYieldSettings {
  bool includeSecondary = false;
  bool includeSupplementary = false;
};

class QualityYieldMetrics final : public ReadMetrics {
 public:
  explicit QualityYieldMetrics(const QualityYieldSettings* settings) : settings_(settings) {}

  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int getNType() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override { return c_[kTotalReads]; }
  uint64_t memoryBytes() const override { return sizeof(*this); }

  // Column order of the output.
  enum Column {
    kTotalReads, kPfReads, kReadLength, kTotalBases, kPfBases, kQ20Bases, kPfQ20Bases, kQ30Bases,
    kPfQ30Bases, kQ20Yield, kPfQ20Yield, kColumns
  };
  int64_t value(Column c) const { return c_[c]; }

 private:
  const QualityYieldSettings* settings_;
  int64_t c_[kColumns] = {};
};

class QualityYield final : public ReadMetricsAlgo {
 public:
  QualityYield(AlgoContext* ctx, int argc, char** argv);

  static const OptionDef kOptions[];
};

#endif
