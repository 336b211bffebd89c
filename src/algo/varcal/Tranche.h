#ifndef DRIVER_ALGO_VARCAL_TRANCHE_H
#define DRIVER_ALGO_VARCAL_TRANCHE_H

// Tranches: for a target truth sensitivity t (percent), the lowest VQSLOD
// cut-off such that at least (100 - t) % of the truth sites score below the
// variant that sets it, so that the records at or above it hold at most t %
// of the truth sites. VarCal computes them after scoring and writes the tranches file;
// ApplyVarCal reads it back to name each record's filter.
//
// The tranches file, comma-separated text after "#" header lines and the
// column line:
//   targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,
//   filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity
//   99.00,  %d, %d, %.4f, %.4f, %.4f, VQSRTrancheSNP90.00to99.00, SNP, %d, %d, %.4f
// one row per tranche in ascending target; a filter name runs from the
// previous row's target (0.00 for the first row) to the row's own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Datum;

// Variant modes: 1 SNP, 2 INDEL, 3 BOTH also act as a bit mask.
enum VariantMode : int { kNonVariant = 0, kModeSnp = 1, kModeIndel = 2, kModeBoth = 3, kModeMnp = 4 };

// "NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"; "" above 4.
const char* variantModeName(int mode);

struct Tranche {
  // Throws std::invalid_argument when the target lies outside [0, 100].
  Tranche(const std::string& name, double targetTruthSensitivity, double minVQSLod, double knownTiTv,
          double novelTiTv, int32_t numKnown, int32_t numNovel, int32_t model, int32_t accessibleTruthSites,
          int32_t callsAtTruthSites);

  double truthSensitivity() const {
    return accessibleTruthSites > 0 ? double(callsAtTruthSites) / double(accessibleTruthSites) : 0.0;
  }

  std::string name;
  double targetTruthSensitivity;
  double minVQSLod;
  double knownTiTv;
  double novelTiTv;
  int32_t numKnown;
  int32_t numNovel;
  int32_t model;
  int32_t accessibleTruthSites;
  int32_t callsAtTruthSites;
};

using TrancheList = std::vector<std::unique_ptr<Tranche>>;

// Decides where a tranche starts from running values over the variants
// sorted by VQSLOD.
class SelectionMetric {
 public:
  explicit SelectionMetric(const std::string& name) : name_(name) {}
  virtual ~SelectionMetric() = default;
  virtual double threshold(double target) const = 0;
  virtual void computeRunningValues() = 0;
  double runningValue(size_t i) const { return runningValues_[i]; }
  const std::string& name() const { return name_; }

 protected:
  std::string name_;
  std::vector<double> runningValues_;
};

// Running value at i: the fraction of truth sites strictly below index i.
class TruthSensitivityMetric final : public SelectionMetric {
 public:
  // sorted (VariantDatum records, ascending VQSLOD) must outlive the metric.
  TruthSensitivityMetric(const std::vector<Datum*>& sorted, int32_t truthSites)
      : SelectionMetric("TruthSensitivity"), data_(sorted), truthSites_(truthSites) {}
  double threshold(double target) const override { return 1.0 - target / 100.0; }
  void computeRunningValues() override;

 private:
  const std::vector<Datum*>& data_;
  int32_t truthSites_;
};

// Ascending VQSLOD, NaN first (a NaN never reaches a cut-off).
void sortByLod(std::vector<Datum*>& data);

// One tranche per reachable target, in ascending target order.
TrancheList tranchesForTargets(const std::vector<Datum*>& data, const std::vector<double>& targets, int model);
std::unique_ptr<Tranche> trancheForTarget(const std::vector<Datum*>& sorted, const SelectionMetric& metric,
                                          double target, int model);

// Throws std::invalid_argument when the file cannot be made,
// std::runtime_error when it cannot be written.
void writeTranchesFile(const TrancheList& tranches, const std::string& path);
// Descending target order; every failure is std::invalid_argument, naming
// the file and, for a bad row, its line. A filterName must be usable as a VCF
// FILTER ID (ApplyVarCal writes it into records and the header): not PASS in
// any case, not ".", not empty, no blank or control byte, no ; , < >,
// at most 255 characters. Refused text is quoted as printableText shows it.
TrancheList readTranchesFile(const std::string& path);

#endif
