#ifndef DRIVER_ALGO_METRICS_ALIGNMENTSTAT_H
#define DRIVER_ALGO_METRICS_ALIGNMENTSTAT_H

// "AlignmentStat": alignment summary statistics per read category
// (UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR): reads passing the quality
// filter and aligned, aligned bases and their mismatches against the
// reference, indels, read length, pairs, strand balance, chimeras, adapter
// reads and cycles that fail in most reads.
//
// Per primary read: QC-failed reads count only in the totals, the read
// lengths and the no-call cycles; unmapped PF reads are tested against the
// adapter 16-mers (at most one difference); mapped PF reads are judged for
// chimerism and their aligned bases compared with the step's reference
// slice, case-blind. "High quality" means mapping quality 20 or more.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct AlignmentSummarySettings {
  // The 16-base windows of the adapters and their reverse complements,
  // distinct, each with at most one 'N'.
  std::vector<std::string> adapterKmers;
  int32_t maxInsertSize = 100000;
};

// The adapter k-mers of a list of adapter sequences.
std::vector<std::string> adapterKmers(const std::vector<std::string>& adapters);

// The six default adapter sequences.
const std::vector<std::string>& defaultAdapters();

class AlignmentSummaryMetric final : public ReadMetrics {
 public:
  explicit AlignmentSummaryMetric(const AlignmentSummarySettings* settings) : settings_(settings) {}

  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int getNType() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override { return c_.totalReads; }
  uint64_t memoryBytes() const override;

 private:
  struct Counters {
    int64_t totalReads, pfReads, pfNoiseReads, pfReadsAligned, pfAlignedBases, pfHqAlignedReads, pfHqAlignedBases,
        pfHqAlignedQ20Bases, readsAlignedInPairs;
    int64_t readLengthSum, adapterReads, forwardAlignedReads, chimeraCandidates, chimeras, indels, mismatches,
        comparableBases, comparableHqBases;
  };
  struct Derived {
    double pctPfReads, pctPfReadsAligned, pfHqMedianMismatches, pfMismatchRate, pfHqErrorRate, pfIndelRate,
        meanReadLength, pctReadsAlignedInPairs, strandBalance, pctChimeras, pctAdapter;
    int64_t badCycles;
  };

  void noCallCycles(const BAMRead& read);
  bool isAdapter(const BAMRead& read) const;
  bool isChimera(const BAMRead& read) const;

  const AlignmentSummarySettings* settings_;
  Counters c_{};
  Derived d_{};
  std::map<int32_t, int64_t> cycles_;      // cycle -> reads with a no-call or mismatch there
  std::map<int64_t, int64_t> mismatches_;  // high-quality mismatches of a read -> reads
};

// Keeps one accumulator per read category and counts every read into its
// own category; PAIR, the union of FIRST_OF_PAIR and SECOND_OF_PAIR, is
// formed when finalized.
template <class Metric>
class MultiCategroyReadMetric final : public ReadMetrics {
 public:
  enum Category { kUnpaired, kFirstOfPair, kSecondOfPair, kPair, kCategories };

  template <class Settings>
  explicit MultiCategroyReadMetric(const Settings* settings) {
    for (auto& c : categories_) c.reset(new Metric(settings));
  }

  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int getNType() const override { return categories_[kUnpaired]->getNType(); }
  void getTitles(std::vector<std::string>& titles) const override;
  void getLines(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getCount() const override;
  uint64_t memoryBytes() const override;

  const Metric& category(Category c) const { return *categories_[c]; }

 private:
  std::unique_ptr<Metric> categories_[kCategories];
};

class AlignmentStat final : public ReadMetricsAlgo {
 public:
  AlignmentStat(AlgoContext* ctx, int argc, char** argv);

  static const OptionDef kOptions[];
};

#endif
