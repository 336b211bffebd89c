#ifndef DRIVER_ALGO_CNV_TARGETWEIGHTMATRIX_H
#define DRIVER_ALGO_CNV_TARGETWEIGHTMATRIX_H

// TargetWeightMatrix: one value per target (row) and sample (column), with
// the sample names, the target intervals and cached row and column medians.
// Depending on the stage the values are raw read counts, counts divided by
// target factors, log-normalised or tangent-normalised coverage.
//
// Targets are borrowed IntervalList::Entry records: the list they come from
// must outlive the matrix and its clones. A matrix read from a file owns its
// records through a shared store that its clones share too.
//
// Each median cache has a validity flag; every mutator clears the flags it
// invalidates, and rowMedians/columnMedians recompute a stale cache. Index
// arguments of get and set are not checked: callers stay inside rows x cols.
//
// The coverage table (writeCoverage, readTargetCoverage), tab-separated:
//   ##fileFormat  = tsv
//   ##title= Read counts per target and sample
//   contig<TAB>start<TAB>stop<TAB>name<TAB>SAMPLE1<TAB>SAMPLE2...
//   chr1<TAB>99<TAB>200<TAB>T1<TAB>5<TAB>0.25
// start is 0-based, stop exclusive; values with "%g", except whole numbers
// of a million or more, written in full. The tangent-normalised
// table has the same shape with 1-based starts.
//
// Not thread-safe; one thread owns a matrix.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "readdata/reference/IntervalList.h"

class FAHandle;
class PanelOfNormals;

class TargetWeightMatrix final : public Matrix {
 public:
  using Target = IntervalList::Entry;
  using TargetList = std::vector<const Target*>;

  // rows x cols zeros; both median caches valid (all zero).
  TargetWeightMatrix(int32_t rows, int32_t cols);
  // Adopts rowArrays (rows of cols values each); medians not computed.
  TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<std::vector<double>> rowArrays);
  // A copy of a row-major matrix, with every median computed.
  explicit TargetWeightMatrix(const RowMajorMatrix& source);

  // Copied values and medians; shares the names' texts and the targets.
  std::unique_ptr<TargetWeightMatrix> clone() const;

  double get(int32_t row, int32_t col) const override { return rowData_[row][col]; }
  void set(int32_t row, int32_t col, double value) override;
  std::vector<std::vector<double>> toRowArrays() const override { return rowData_; }
  std::vector<double> toRowMajorArray() const override;
  std::vector<double> toColumnMajorArray() const override;

  std::vector<double> column(int32_t col) const;
  std::vector<double> rowCopy(int32_t row) const { return rowData_[row]; }
  const std::vector<double>& row(int32_t row) const { return rowData_[row]; }

  void removeRow(int32_t row);
  void removeColumn(int32_t col);
  void removeColumnByName(const std::string& name);
  // rows: ascending, each at most once.
  void removeRows(const std::vector<int32_t>& rows);
  // Rows follow newTargets, matched by name: a name met again, or absent
  // here, gets a row of zeros; rows not named are dropped.
  void reorderRows(const TargetList& newTargets);
  // Appends other's columns and sample names; other has at least rows rows.
  void appendColumns(const TargetWeightMatrix& other);

  // which: "all", "row" or "column"; recomputes the stale caches asked for.
  void computeMedians(const std::string& which);
  std::vector<double> rowMedians();
  std::vector<double> columnMedians();
  std::vector<double> columnMeans() const;

  // Ordered: same contig, begin, end and name row by row. Unordered: every
  // target of list found here by name, with the same contig, begin and end.
  bool matchesTargets(const TargetList& list, bool ordered) const;

  void writeCoverage(const std::string& path) const;

  // Normalises a matrix of normal samples in place for a panel: drops
  // samples and targets with too many zeros and samples with extreme
  // medians, imputes zeros, truncates outliers, takes log2 of the values
  // over their column medians and centres on the median of those medians.
  // Progress goes to standard error. Throws std::runtime_error when every
  // sample or every target is removed.
  void qualityControl(double maxZeroSamplePct, double maxZeroTargetPct, double outlierMedianPct,
                      double truncatePct);

  // A panel of normals from this quality-controlled log-normal matrix,
  // keeping requested components (at most min(rows, cols); <= 0: those
  // whose singular value is above 0.7 times the mean). The panel's matrices
  // are left for the caller to set. Throws std::runtime_error when a
  // decomposition fails.
  std::unique_ptr<PanelOfNormals> buildPanel(int32_t requested) const;

  const std::vector<std::string>& sampleNames() const { return sampleNames_; }
  void setSampleNames(std::vector<std::string> names) { sampleNames_ = std::move(names); }
  const TargetList& targets() const { return targets_; }
  // targets has one entry per row; owner (may be null) keeps them alive.
  void setTargets(TargetList targets, std::shared_ptr<const void> owner = nullptr);

 private:
  void clearMedians() { rowMediansValid_ = colMediansValid_ = false; }

  std::vector<std::string> sampleNames_;
  TargetList targets_;
  std::shared_ptr<const void> targetOwner_;
  std::vector<std::vector<double>> rowData_;
  std::vector<double> rowMedians_;
  bool rowMediansValid_ = false;
  std::vector<double> colMedians_;
  bool colMediansValid_ = false;
};

// "contig:start-stop" of a target as its files show it: start 1-based,
// stop inclusive, the contig quoted through printableText.
std::string targetPlace(const IntervalList::Entry& target);

// How target reaches past the end of its contig in reference: "lies at
// PLACE, past the end of CONTIG (N bases) in the reference PATH"; empty when
// it lies within the contig or the reference lacks the contig.
std::string pastContigEnd(const IntervalList::Entry& target, const FAHandle& reference);

// The first target of list that places names alike but puts on another
// contig, begin or end: {that target, its namesake in places}. A name that
// places lacks gives {that target, null} when absentDiffers is set and is
// passed over otherwise. {null, null} when every target agrees.
std::pair<const IntervalList::Entry*, const IntervalList::Entry*> firstMovedTarget(
    const TargetWeightMatrix::TargetList& list, const TargetWeightMatrix::TargetList& places, bool absentDiffers);

// Reads a coverage table (oneBasedBegins clear) or a tangent-normalised
// table (set: begins are 1-based and stored 0-based). Numbers are decimal.
// A coverage table's values are read counts, finite and not negative; a
// tangent-normalised table's are log2 copy ratios, finite. Every target
// covers at least one base and, given a reference, ends within its contig
// there (a contig the reference lacks is not checked).
// Throws std::runtime_error "CNV: Coverage file PATH, line N: ..." for a
// line that breaks these rules (naming the target, or the column and the
// value), is short, or is a header after data, and naming the file when it
// cannot be opened; "Incomplete header in the input file." for a header
// without a sample; std::invalid_argument "Ill-constructed input data file."
// for data before the header and "Incorrect input target weights file." for
// a table without data.
std::unique_ptr<TargetWeightMatrix> readTargetCoverage(const std::string& path, bool oneBasedBegins,
                                                       const FAHandle* reference = nullptr);

// Rounds the values (four significant digits below 1, else three
// decimals), removes the targets whose median lies below the p-th
// percentile of the target medians and divides every row by its median.
// Returns those medians (the target factors), one per remaining row.
// Throws std::runtime_error when no target remains.
std::vector<double> removeLowMedianTargets(TargetWeightMatrix& matrix, double p);

#endif
