// The plot mode of QualCal: finished tables compared covariate by covariate.
//
// Each table (labelled Before, After or QCal) is aggregated by read group,
// covariate (Context, Cycle, QualityScore), covariate value as text and event
// type: observations and errors add up, and the reported quality becomes the
// quality of the pooled error rate, e.g. 100 observations at Q30 and 100 at
// Q20 give -10 log10((0.001 * 100 + 0.01 * 100) / 200) = 22.6. Every
// aggregate is one CSV row with its empirical quality:
//
//   ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,
//   EmpiricalQuality,AverageReportedQuality,Accuracy,Recalibration
//   rg1,AC,Context,Base Substitution,400,4.00,24.00,30.00,-6.00,Before

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "algo/qcal/EmpiricalQuality.h"
#include "algo/qcal/QualCal.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"

namespace {

const char* const kCovariateNames[] = {"Invalid", "Invalid", "Context", "Cycle", "QualityScore"};
const char* const kEventNames[] = {"Base Substitution", "Base Insertion", "Base Deletion"};
constexpr int kContext = 2, kCycle = 3, kQualityScore = 4;

struct Aggregate {
  double reported = 0;
  uint64_t observations = 0;
  int64_t errors = 0;

  void add(const QCalDataUnit& cell) {
    if (observations == 0) {
      reported = cell.reported;
      observations = cell.observations;
      errors = cell.errors;
      return;
    }
    const double n = double(observations), m = double(cell.observations);
    reported = -10.0 * std::log10((std::pow(10.0, -reported / 10.0) * n + std::pow(10.0, -cell.reported / 10.0) * m) /
                                  (n + m));
    observations += cell.observations;
    errors += cell.errors;
  }
};

// read group -> covariate -> value text -> event.
using PlotMap = std::map<std::string, std::map<int, std::map<std::string, std::map<int, Aggregate>>>>;

}  // namespace

void writePlotRows(const ReadQualCal& table, FILE* out, const std::string& label) {
  PlotMap rows;
  for (const auto& entry : table.loaded().readGroups) {
    const LoadedReadGroup& rg = entry.second;
    auto& byCovariate = rows[entry.first];
    for (int e = 0; e < kEventCount; ++e) {
      const int shift = e == kEventMismatch ? 0 : kIndelQualOffset;
      for (const auto& cell : rg.quality[e])
        byCovariate[kQualityScore][std::to_string(cell.first - shift)][e].add(cell.second);
      for (const auto& byQual : rg.context[e])
        for (const auto& cell : byQual.second) byCovariate[kContext][cell.first][e].add(cell.second);
      for (const auto& byQual : rg.cycle[e])
        for (const auto& cell : byQual.second) byCovariate[kCycle][cell.first][e].add(cell.second);
    }
  }
  const int maxQual = table.arguments().maxQual;
  for (const auto& rg : rows)
    for (const auto& covariate : rg.second)
      for (const auto& value : covariate.second)
        for (const auto& event : value.second) {
          const Aggregate& a = event.second;
          const double errors = double(a.errors) / kErrorScale;
          const double empirical = estimateEmpiricalQuality(int64_t(a.observations), maxQual, a.reported, errors);
          fprintf(out, "%s,%s,%s,%s,%ld,%.2f,%.2f,%.2f,%.2f,%s\n", rg.first.c_str(), value.first.c_str(),
                  kCovariateNames[covariate.first], kEventNames[event.first], long(a.observations), errors, empirical,
                  a.reported, empirical - a.reported, label.c_str());
        }
}

void QualCal::writePlot() {
  FILE* out = OutputFiles::run().fopenToWrite(output_, "w");
  if (!out)
    throwFileFailure(output_, errno, formatError("Failed to open file %s: %s\n", output_.c_str(), strerror(errno)));
  fputs("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
        "AverageReportedQuality,Accuracy,Recalibration\n",
        out);
  try {
    for (const auto& plot : plots_) {
      ReadQualCal table(plot.first, true);
      table.init(false);
      writePlotRows(table, out, plot.second);
    }
  } catch (...) {
    fclose(out);
    throw;
  }
  const int failed = ferror(out) ? (errno ? errno : EIO) : 0;
  const int closed = fclose(out);
  if (failed || closed != 0)
    throwFileFailure(
        output_, failed ? failed : errno,
        formatError("Failed to write to file %s: %s\n", output_.c_str(), strerror(failed ? failed : errno)));
}
