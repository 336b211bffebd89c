#ifndef DRIVER_ALGO_VARCAL_VQSRMODEL_H
#define DRIVER_ALGO_VARCAL_VQSRMODEL_H

// VqsrModel: one recalibration applied by ApplyVarCal: the variant type it
// covers, its recalibration VCF and tranches file, and how a VQSLOD becomes
// a FILTER value.
//
// Model text (--vqsr_model), items "key=value" separated by ",":
//   var_type=SNP|INDEL|BOTH   recal=PATH   tranches_file=PATH   (required)
//   sensitivity=0..100        tranche filtering at that truth sensitivity
//   vqslod_cutoff=X           "LOW_VQSLOD" below X, else "PASS"
// Neither of the last two: a cut-off of 0.
//
// Tranche filtering, tranches highest target first (their cut-offs rising):
// at or above the last kept tranche's cut-off "PASS"; otherwise the name of
// the last tranche (walking back) whose cut-off the VQSLOD reaches; below
// every cut-off the first tranche's name with "+".
//
// The algorithm owns one model per --vqsr_model text; every engine works on a
// clone(), whose reader shares the index and whose window is its own.

#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/Tranche.h"

class VCFCache;
struct VCFEvent;

class VqsrModel {
 public:
  static constexpr double kUnset = -DBL_MAX;

  explicit VqsrModel(const std::string& name);
  ~VqsrModel();
  VqsrModel(const VqsrModel&) = delete;
  VqsrModel& operator=(const VqsrModel&) = delete;

  // Takes the model text's pairs; prints every problem ("Error: NAME: ...") on
  // standard error and returns false when there was one.
  bool parse(const std::map<std::string, std::string>& params);
  // Reads the tranches file (its errors propagate), keeps the tranches at or
  // above the sensitivity and opens the recalibration VCF. False (after a
  // message) when both a sensitivity and a cut-off are set.
  bool load();
  std::string filterFor(double lod) const;
  std::unique_ptr<VqsrModel> clone() const;
  // Reads the recalibration records of one window.
  void prepareWindow(const char* contig, uint32_t begin, uint32_t end);
  // The window's recalibration records starting at start, in file order.
  void eventsAt(uint32_t start, std::vector<const VCFEvent*>& out) const;

  bool tranchesMode() const { return sensitivity >= 0 && !tranches.empty(); }
  const std::string& varTypeText() const;

  std::string name;
  std::map<std::string, std::string> params;
  int32_t varTypeMask = 1;
  std::string recalPath;
  std::string tranchesPath;
  TrancheList tranches;
  std::unique_ptr<VCFCache> recalReader;
  double sensitivity = kUnset;
  double vqslodCutoff = kUnset;
  std::vector<const VCFEvent*> recalEvents;
  std::multimap<uint32_t, int32_t> eventsByStart;
  std::string windowContig;  // the reader's contig
};

#endif
