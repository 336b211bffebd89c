/*
 * Turns scored variants into sensitivity tranches and moves those tranches to and from a text
 * file. tranchesForTargets sorts a copy of the records by score, has the metric compute a running
 * truth fraction for each index, and asks trancheForTarget for a cut-off per target. The metric
 * works by index, so its values hold only for the order in which the records stood when they were
 * computed. Writing builds filter names from neighbouring targets, while reading checks each row
 * and returns the tranches from the highest target down.
 */
#include "algo/varcal/Tranche.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/varcal/VariantDatum.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "readdata/vcf/VcfRecordCheck.h"

namespace {

// Indexed by the VariantMode values, so the order of the names must follow that enum.
const char* const kModeNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
constexpr size_t kMaxFilterNameLength = 255;

// ApplyVarCal writes a tranche's name into FILTER and into a header line
// "##FILTER=<ID=name,...>", so it must be an ID of its own: "PASS" would pass
// the records it filters, "." would unfilter them, "A;B" would read as two
// undefined filters, and a blank, ',', '<' or '>' would break
// the header line.
bool validFilterId(const char* name) {
  // The comparison with PASS ignores case, so "pass" is refused as well.
  if (!*name || strcmp(name, ".") == 0 || strcasecmp(name, "PASS") == 0) return false;
  // The cast keeps bytes above 127 from reaching the check as negative values where char is
  // signed.
  for (const char* c = name; *c; ++c)
    if (!isFilterIdByte(static_cast<unsigned char>(*c))) return false;
  return true;
}

}  // namespace

const char* variantModeName(int mode) { return mode >= 0 && mode <= 4 ? kModeNames[mode] : ""; }

Tranche::Tranche(const std::string& n, double target, double minLod, double kTiTv, double nTiTv, int32_t known,
                 int32_t novel, int32_t m, int32_t accessible, int32_t calls)
    : name(n),
      targetTruthSensitivity(target),
      minVQSLod(minLod),
      knownTiTv(kTiTv),
      novelTiTv(nTiTv),
      numKnown(known),
      numNovel(novel),
      model(m),
      accessibleTruthSites(accessible),
      callsAtTruthSites(calls) {
  // The condition is written as a negated range so that a NaN target, for which both comparisons
  // are false, is refused too.
  if (!(target >= 0.0 && target <= 100.0)) {
    char buf[1024];
    snprintf(buf, sizeof buf, "Target false discovery rate(FDS) is unreasonable %f", target);
    throw std::invalid_argument(buf);
  }
}

// Walks from the highest score down, counting truth records at or above each index. With four
// records, truth at indices 1 and 3 and truthSites_ 2, the values become 0, 0, 0.5, 0.5: at index
// 2 one of the two truth sites lies below. The values never fall as the index rises, which lets
// trancheForTarget stop at the first one that is large enough.
void TruthSensitivityMetric::computeRunningValues() {
  runningValues_.assign(data_.size(), 0.0);
  int32_t seen = 0;
  for (size_t i = data_.size(); i-- > 0;) {
    if (static_cast<const VariantDatum*>(data_[i])->truth) ++seen;
    runningValues_[i] = 1.0 - double(seen) / double(truthSites_);
  }
}

void sortByLod(std::vector<Datum*>& data) {
  // NaN scores sort first; std::sort needs a strict weak order.
  std::sort(data.begin(), data.end(), [](const Datum* a, const Datum* b) {
    const bool na = std::isnan(a->lod), nb = std::isnan(b->lod);
    // Two NaN scores compare as equivalent, and a NaN comes before any number. A plain < would
    // make NaN equivalent to every number, which breaks the ordering std::sort relies on.
    if (na || nb) return na && !nb;
    return a->lod < b->lod;
  });
}

// Finds the cut-off by index, then counts by score. With running values 0, 0, 0.5, 0.5 and target
// 50 the threshold is 0.5, so index 2 supplies the cut-off. Returns null when there are no records
// or no running value reaches the threshold, as with target 0 when the top record is a truth site.
std::unique_ptr<Tranche> trancheForTarget(const std::vector<Datum*>& sorted, const SelectionMetric& metric,
                                          double target, int model) {
  if (sorted.empty()) return nullptr;
  const double h = metric.threshold(target);
  size_t index = sorted.size();
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (metric.runningValue(i) >= h) {
      index = i;
      break;
    }
  }
  if (index == sorted.size()) return nullptr;
  const double minLod = sorted[index]->lod;
  int32_t numKnown = 0, numNovel = 0, knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0, calls = 0, accessible = 0;
  for (const Datum* p : sorted) {
    const VariantDatum& d = *static_cast<const VariantDatum*>(p);
    // Compares scores rather than indices, so records that tie with the cut-off but were sorted
    // before it are counted as well.
    if (d.lod >= minLod) {
      if (d.known) {
        ++numKnown;
        if (d.snp) (d.ti ? knownTi : knownTv)++;
      } else {
        ++numNovel;
        (d.ti ? novelTi : novelTv)++;
      }
      // A truth site above the cut-off counts in both totals, one below it only as accessible.
      // Their ratio is the sensitivity actually reached, which ties can push above the target.
      if (d.truth) {
        ++calls;
        ++accessible;
      }
    } else if (d.truth) {
      ++accessible;
    }
  }
  // Without transversions the ratio is reported as 0 instead of dividing by zero.
  const double knownTiTv = knownTv > 0 ? double(knownTi) / double(knownTv) : 0.0;
  const double novelTiTv = novelTv > 0 ? double(novelTi) / double(novelTv) : 0.0;
  // The name is a placeholder; writeTranchesFile ignores it and derives the filter name from the
  // targets.
  return std::unique_ptr<Tranche>(new Tranche("anonymous", target, minLod, knownTiTv, novelTiTv, numKnown, numNovel,
                                              model, accessible, calls));
}

TrancheList tranchesForTargets(const std::vector<Datum*>& data, const std::vector<double>& targets, int model) {
  // Copies only the pointers, so the caller's vector keeps its order while the records themselves
  // are shared.
  std::vector<Datum*> sorted(data);
  sortByLod(sorted);
  int32_t truthSites = 0;
  for (const Datum* d : sorted) truthSites += static_cast<const VariantDatum*>(d)->truth ? 1 : 0;
  // The metric refers to this vector rather than copying it, so it must not be reordered or
  // resized from here on.
  TruthSensitivityMetric metric(sorted, truthSites);
  metric.computeRunningValues();
  std::vector<double> order(targets);
  std::sort(order.begin(), order.end());
  TrancheList result;
  for (double t : order) {
    std::unique_ptr<Tranche> tranche = trancheForTarget(sorted, metric, t, model);
    // Targets without a cut-off are dropped, so the result can be shorter than the list of
    // targets.
    if (tranche) result.push_back(std::move(tranche));
  }
  return result;
}

void writeTranchesFile(const TrancheList& tranches, const std::string& path) {
  FILE* f = OutputFiles::run().fopenToWrite(path, "w");
  if (!f) throwFileFailure<std::invalid_argument>(path, errno, "cannot open file " + path + ", " + strerror(errno));
  // The list owns its tranches and is const, so the sorting is done on borrowed pointers.
  std::vector<const Tranche*> sorted;
  for (const auto& t : tranches) sorted.push_back(t.get());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Tranche* a, const Tranche* b) {
    return a->targetTruthSensitivity < b->targetTruthSensitivity;
  });
  fprintf(f, "# Variant quality score tranches file\n# Version number %d\n", 5);
  fprintf(f,
          "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
          "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
  // Carries the lower end of each name's range. SNP targets 90 and 99 give
  // VQSRTrancheSNP0.00to90.00 and then VQSRTrancheSNP90.00to99.00.
  double previous = 0.0;
  for (const Tranche* t : sorted) {
    const char* mode = variantModeName(t->model & 3);
    fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->targetTruthSensitivity,
            t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, mode, previous,
            t->targetTruthSensitivity, mode, t->accessibleTruthSites, t->callsAtTruthSites, t->truthSensitivity());
    previous = t->targetTruthSensitivity;
  }
  // The stream's error state and errno are taken before fclose, which ends the stream and may
  // change errno.
  const bool failed = ferror(f) != 0;
  const int err = errno;
  if (fclose(f) != 0 || failed)
    throwFileFailure(path, failed ? (err ? err : EIO) : errno,
                     formatError("%s: Failed to close file %s: %s\n", "VarCal", path.c_str(),
                                 strerror(failed ? (err ? err : EIO) : errno)));
}

TrancheList readTranchesFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throwFileFailure<std::invalid_argument>(path, errno, "cannot open file " + path + ", " + strerror(errno));
  TrancheList result;
  char* line = nullptr;
  size_t capacity = 0;
  try {
    ssize_t n;
    int lineNumber = 0;
    while ((n = getline(&line, &capacity, f)) >= 0) {
      ++lineNumber;
      // A last line without a newline is accepted unchanged.
      if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
      if (n == 0 || line[0] == '#' || strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
      double target, knownTiTv, novelTiTv, minLod, sensitivity;
      int known, novel, accessible, calls;
      // The two text columns are read whole, whatever their length, so that
      // a name too long is refused as such rather than as a short row.
      char* filterText = nullptr;
      char* modelText = nullptr;
      // %m makes sscanf allocate the two texts. An empty text column stops the scan, so such a row
      // fails the field count below. The eleventh value is read only for that count, since Tranche
      // derives its sensitivity from the two site counts.
      const int fields = sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%m[^,],%m[^,],%d,%d,%lf", &target, &known, &novel,
                                &knownTiTv, &novelTiTv, &minLod, &filterText, &modelText, &accessible, &calls,
                                &sensitivity);
      // Takes ownership before any check can throw. On a short row the pointers may still be null,
      // which free accepts.
      const std::unique_ptr<char, void (*)(void*)> filterHold(filterText, free), modelHold(modelText, free);
      const std::string where = " in tranche file " + path + ", line " + std::to_string(lineNumber);
      if (fields != 11)
        throw std::invalid_argument("Unsupported tranche file " + path + ", line " + std::to_string(lineNumber) +
                                    ": a row needs 11 comma-separated fields");
      const std::string filter = filterText;
      const std::string model = modelText;
      int mode = -1;
      // Only names 1 to 3 are tried, so NON_VARIANT and MNP are refused.
      for (int m = 1; m <= 3; ++m)
        if (strcasecmp(model.c_str(), kModeNames[m]) == 0) mode = m;
      if (mode < 0)
        throw std::invalid_argument("Unsupported model=" + printableText(model) + where + ": SNP, INDEL or BOTH");
      if (filter.size() > kMaxFilterNameLength)
        throw std::invalid_argument("Unsupported filterName '" + printableText(filter) + "'" + where + ": it has " +
                                    std::to_string(filter.size()) + " characters, more than the " +
                                    std::to_string(kMaxFilterNameLength) + " a filter name may have");
      if (!validFilterId(filter.c_str()))
        throw std::invalid_argument("Unsupported filterName '" + printableText(filter) + "'" + where +
                                    ": a filter name must be a VCF FILTER ID, neither PASS nor '.', without blanks "
                                    "or any of ; , < >");
      std::unique_ptr<Tranche> t(
          new Tranche(filter, target, minLod, knownTiTv, novelTiTv, known, novel, mode, accessible, calls));
      result.push_back(std::move(t));
    }
  } catch (...) {
    free(line);
    fclose(f);
    throw;
  }
  free(line);
  fclose(f);
  std::stable_sort(result.begin(), result.end(),
                   [](const std::unique_ptr<Tranche>& a, const std::unique_ptr<Tranche>& b) {
                     return a->targetTruthSensitivity < b->targetTruthSensitivity;
                   });
  // Reversing a stable ascending sort also reverses ties: rows 90 (a), 90 (b), 99 come back as 99,
  // 90 (b), 90 (a).
  std::reverse(result.begin(), result.end());
  return result;
}
