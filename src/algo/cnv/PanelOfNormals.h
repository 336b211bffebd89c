#ifndef DRIVER_ALGO_CNV_PANELOFNORMALS_H
#define DRIVER_ALGO_CNV_PANELOFNORMALS_H

// A panel of normals: the systematic coverage noise of a set of normal
// samples. Their quality-controlled log2 coverage (targets x samples, the
// log-normal matrix) is decomposed, and its leading components, each scaled
// by its singular value, form the reduced panel. Tangent normalisation
// removes from a sample's log coverage its projection on the reduced panel;
// what remains is the sample's own copy-number signal.
//
// A built panel borrows its two matrices and raw targets from the caller,
// who keeps them alive while the panel is used; a panel read from a file
// owns them. Either way the panel owns its decomposition arrays.
//
// The file (HDF5), with m targets and n samples of the log-normal matrix,
// l eigen-samples, k singular values, F targets and nF samples of the
// factor-normalised matrix and R raw targets; doubles are 64-bit, texts
// variable-length; matrices keep targets on the last axis:
//   /version/values                       [1]      6.0
//   /num_target_cols/values               [1]      3.0
//   /targets/block0_values                [3F]     contig, begin + 1, end per target
//   /raw_targets/block0_values            [3R]
//   /log_normals_targets/block0_values    [3m]
//   /target_factors/values                [F]      target factors
//   /target_variances/block0_values       [m]
//   /fnt_control_matrix/block0_values     [nF, F]  factor-normalised, one row per sample
//   /log_normals/block0_values            [n, m]   log-normal, one row per sample
//   /log_normals_pinv/block0_values       [n, m]   pseudo-inverse of the log-normal
//   /reduced_pon/block0_values            [l, m]   reduced panel, one row per component
//   /reduced_pon_pinv/block0_values       [l, m]   its pseudo-inverse
//   /target_factors/index                 [F]      target names
//   /raw_targets/index                    [R]
//   /reduced_pon/axis1                    [m]
//   /fnt_control_matrix/axis0             [nF]     sample names
//   /log_normals/block0_items             [n]
//   /log_normals_singular_values/block0_values [k] (optional)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/TargetWeightMatrix.h"

class PanelOfNormals {
 public:
  // A built panel: adopts the column-major arrays (n x m pseudo-inverse,
  // m x l reduced panel, l x m reduced pseudo-inverse) and the singular
  // values; copies the raw target pointers.
  PanelOfNormals(int32_t m, int32_t n, int32_t k, int32_t l, std::vector<double> pinv,
                 std::vector<double> singularValues, std::vector<double> reduced, std::vector<double> reducedPinv,
                 TargetWeightMatrix::TargetList rawTargets);
  // Loads a panel file. Throws std::invalid_argument "Failed to open Panel of
  // Normals input file." when it cannot be opened as HDF5, std::runtime_error
  // naming the missing or inconsistent data set otherwise.
  explicit PanelOfNormals(const std::string& path);
  ~PanelOfNormals();
  PanelOfNormals(const PanelOfNormals&) = delete;
  PanelOfNormals& operator=(const PanelOfNormals&) = delete;

  // Writes the panel file (created or emptied); save turns library errors
  // into a refusal of the output (std::invalid_argument "Error: CNV: Failed
  // to write to file PATH: why", or FileRefused for the system's limits).
  void write(const std::string& path) const;
  void save(const std::string& path) const;
  // Debug text files PREFIX_inverse.txt, _reduced_counts.txt, ...
  void dump(const std::string& prefix) const;

  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;  // -1 when a loaded file has no singular values
  int32_t l = 0;
  std::unique_ptr<ColumnMajorMatrix> logNormalPinv;     // n x m
  std::vector<double> singularValues;                   // k
  std::unique_ptr<ColumnMajorMatrix> reducedPanel;      // m x l
  std::unique_ptr<ColumnMajorMatrix> reducedPanelPinv;  // l x m
  std::vector<double> targetVariances;                  // m, once set
  TargetWeightMatrix::TargetList rawTargets;
  std::vector<double> targetFactors;                    // per target of factorNormalized
  const TargetWeightMatrix* factorNormalized = nullptr;
  const TargetWeightMatrix* logNormal = nullptr;
  double version = 6.0;

 private:
  void read(const std::string& path);

  // What a loaded panel owns.
  std::unique_ptr<TargetWeightMatrix> ownedFactorNormalized_;
  std::unique_ptr<TargetWeightMatrix> ownedLogNormal_;
  std::shared_ptr<const void> ownedTargets_;
};

// The result of tangent normalisation of s samples over the m targets of a
// panel.
struct TangentResult {
  std::unique_ptr<RowMajorMatrix> tangent;          // m x s tangent-normalised log2 coverage
  std::unique_ptr<RowMajorMatrix> betaHats;         // l x s coefficients on the reduced panel
  std::unique_ptr<TargetWeightMatrix> input;        // copy of the input (targets, names)
  std::unique_ptr<TargetWeightMatrix> preTangent;   // log2 mean-normalised, median-centred

  // PREFIX.tn.tsv (targets with 1-based begins, a column per sample); at a
  // debug level above 0 also PREFIX.betaHats.txt and PREFIX.preTangent.txt.
  void writeOutputs(const std::string& prefix) const;
};

// coverage: factor-normalised, rows exactly the panel's targets in its order.
std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& coverage, const PanelOfNormals& panel);

// Samples whose coverage within a contig is uneven: per run of targets of at
// least four, a quarter whose median (of 2^t) differs by 0.12 or more from
// the run's. Each sample is reported once, in the order found.
std::vector<std::string> findSuspiciousSamples(const TangentResult& result);

void writeTargetList(const std::string& path, const TargetWeightMatrix::TargetList& targets);
void writeValues(const std::string& path, const double* values, size_t count);

#endif
