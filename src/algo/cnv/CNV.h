#ifndef DRIVER_ALGO_CNV_CNV_H
#define DRIVER_ALGO_CNV_CNV_H

// "CNV": copy number over capture targets.
//
// During the traversal every worker counts, per step, the reads of each
// sample that overlap each target (a read counts once, in the step that
// holds its start, for every target it overlaps); the merge thread adds the
// shards' counts into one targets-by-samples matrix. At the end the matrix
// is written as the coverage table and, by mode:
//   --create_coverage  nothing more: the table is the output;
//   --create_pon       the normal samples become a panel of normals;
//   --pon FILE         the one sample is normalised against the panel,
//                      segmented and called.
// A table of an earlier run can come back with --coverage, alone or beside
// alignment input (its columns are appended).
//
// Targets: the named targets of --target, padded, then either merged where
// they overlap or touch and split when long (--target_min_split), or cut at
// the midpoint of each overlap (--target_min_split -1); or the targets of
// the coverage table or of the panel, as given.
//
// Short-read capture data is assumed: a step that ends more than 1000 bases
// before the next target reads no reads, so a read over 1000 bases long
// starting there is not counted.
//
// Refusals of the inputs, by init or by the panel and calling flows (too
// few samples or targets left, a sample without reads), end the run with
// status 1; any other failure of a stage ends it with 255.
//
// Threads: init and finish run on one pool thread; engines only read the
// targets, maps and mask that init fixed; merge alone writes the matrix.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "readdata/reference/IntervalList.h"

class CNV final : public Algo {
 public:
  class Engine;
  class Result;

  // Per contig: its targets sorted by begin, then end, with their rows.
  struct ContigTargets {
    std::vector<IntervalList::Entry> entries;
    std::vector<int32_t> rows;
  };

  CNV(AlgoContext* ctx, int argc, char** argv);
  ~CNV() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  void printParameters(FILE* out) const;
  // Null for a contig without targets.
  const ContigTargets* contigTargets(const std::string& contig) const;

  static const OptionDef kOptions[];

 private:
  void setUp();
  void checkPanelPlaces() const;
  std::string panelMismatch() const;
  void prepareFileTargets();
  void indexGivenTargets();
  void setUpSamples();
  void createPanel();
  void callSample(TargetWeightMatrix& matrix);
  std::vector<std::string> contigOrder(const TargetWeightMatrix::TargetList& targets) const;
  void countCheck(const TargetWeightMatrix& matrix) const;
  void qualityControl(TargetWeightMatrix& matrix) const;

  std::string outputPath_;
  std::string coverageOutputPath_;
  std::string targetPath_;
  std::map<std::string, int32_t> targetIndex_;
  TargetWeightMatrix::TargetList targetList_;
  std::map<std::string, ContigTargets> contigTargets_;
  std::vector<std::string> sampleNames_;
  std::map<std::string, int32_t> sampleIndex_;
  uint32_t readFlagMask_ = 0x604;
  uint64_t sampleCount_ = 0;
  uint64_t targetCount_ = 0;
  bool createPon_ = false;
  bool coverageOnly_ = false;
  bool noAlignmentInput_ = false;
  std::string ponPath_;
  std::string coveragePath_;
  bool noQc_ = false;
  bool dumpPon_ = false;

  std::unique_ptr<PanelOfNormals> panel_;
  std::unique_ptr<TargetWeightMatrix> ownedCoverage_;
  TargetWeightMatrix* coverage_ = nullptr;  // ownedCoverage_ or inputCoverage_
  std::unique_ptr<TargetWeightMatrix> inputCoverage_;

  int32_t targetPadding_ = 250;
  int32_t targetMinSplit_ = 500;
  double minMedianTargetPercentile_ = 25;
  double maxZeroSamplePercentile_ = 2;
  double maxZeroTargetPercentile_ = 5;
  double outlierMedianSamplePercentile_ = 2.5;
  double truncatePercentile_ = 0.1;
  int32_t numEigenSamples_ = -1;
  double alpha_ = 0.01;
  int32_t nperm_ = 10000;
  int32_t minTargetPerSegment_ = 2;
  int32_t kmax_ = 25;
  int32_t nmin_ = 200;
  double trim_ = 0.025;
  std::string undoSplits_;
  double undoPrune_ = 0.05;
  int32_t undoSD_ = 3;
  double outlierCutoff_ = 0.1;
  double neutralThreshold_ = 2.0;
  double eta_ = 0.05;

  std::unique_ptr<IntervalList> targetIntervals_;
};

#endif
