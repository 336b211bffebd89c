/*
 * Turns option pairs into the settings of one recalibration, then maps scores to FILTER text and
 * finds recalibration records by position. parse() must run before load(), which reads the paths
 * it stored, and filterFor() relies on the tranches or cut-off that load() settles. A clone taken
 * after load() inherits both. prepareWindow() then refills the record list and its start index,
 * which eventsAt() searches.
 */
#include "algo/varcal/VqsrModel.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "readdata/vcf/VCFCache.h"

VqsrModel::VqsrModel(const std::string& n) : name(n) {}
VqsrModel::~VqsrModel() = default;

const std::string& VqsrModel::varTypeText() const {
  static const std::string kNone;
  auto it = params.find("var_type");
  return it == params.end() ? kNone : it->second;
}

bool VqsrModel::parse(const std::map<std::string, std::string>& p) {
  params = p;
  bool ok = true;
  const char* n = name.c_str();
  for (const auto& kv : params) {
    const char* key = kv.first.c_str();
    const char* value = kv.second.c_str();
    if (kv.first == "var_type") {
      // The mask is a bit set, 1 for SNP and 2 for indel, so BOTH is 3. Case is ignored.
      if (strcasecmp(value, "SNP") == 0) {
        varTypeMask = 1;
      } else if (strcasecmp(value, "INDEL") == 0) {
        varTypeMask = 2;
      } else if (strcasecmp(value, "BOTH") == 0) {
        varTypeMask = 3;
      } else {
        fprintf(stderr, errorText("%s: Invalid %s value %s\n"), n, key, value);
        ok = false;
      }
    } else if (kv.first == "recal") {
      recalPath = kv.second;
    } else if (kv.first == "tranches_file") {
      tranchesPath = kv.second;
    } else if (kv.first == "sensitivity") {
      // The whole value, in base 10, as every option value.
      double v = 0;
      const int rc = parseDecimalReal(value, &v);
      // Only EINVAL gets the invalid-value message; any other failure, a number outside 0 to 100
      // or a NaN ends in the range message.
      if (rc == EINVAL) {
        fprintf(stderr, errorText("%s: Invalid %s value %s\n"), n, key, value);
        ok = false;
      } else if (rc == 0 && v >= 0.0 && v <= 100.0) {
        sensitivity = v;
      } else {
        fprintf(stderr, errorText("%s: %s val %s is out of range [%s, %s]\n"), n, key, value, "0.000000",
                "100.000000");
        ok = false;
      }
    } else if (kv.first == "vqslod_cutoff") {
      if (parseDecimalReal(value, &vqslodCutoff) != 0) {
        fprintf(stderr, errorText("%s: Invalid %s value %s\n"), n, key, value);
        ok = false;
      }
    } else {
      fprintf(stderr, errorText("%s: Unknown param %s\n"), n, key);
      ok = false;
    }
  }
  // An empty path would leave the model without a file to read.
  for (const char* key : {"recal", "var_type", "tranches_file"}) {
    // An empty var_type is reported twice, as invalid in the loop above and as missing here.
    auto it = params.find(key);
    if (it == params.end() || it->second.empty()) {
      fprintf(stderr, errorText("%s: Missing param %s\n"), n, key);
      ok = false;
    }
  }
  return ok;
}

bool VqsrModel::load() {
  bool ok = true;
  if (sensitivity >= 0 && vqslodCutoff != kUnset) {
    fprintf(stderr, errorText("%s: Cannot set both --sensitivity and --vqslod_cutoff\n"), name.c_str());
    ok = false;
  }
  if (sensitivity == kUnset && vqslodCutoff == kUnset) vqslodCutoff = 0.0;
  TrancheList all = readTranchesFile(tranchesPath);
  // An unset sensitivity is -DBL_MAX, so every finite target passes. At 99, targets 100, 99.9, 99
  // and 90 keep the first three, and the 99 tranche then sets the PASS cut-off. Tranches are
  // appended, so a second load() would add them again.
  for (auto& t : all)
    if (t->targetTruthSensitivity >= sensitivity) tranches.push_back(std::move(t));
  if (tranches.empty()) fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
  if (!recalPath.empty()) recalReader.reset(new VCFCache(recalPath.c_str()));
  return ok;
}

std::string VqsrModel::filterFor(double lod) const {
  std::string result;
  if (tranchesMode()) {
    const size_t n = tranches.size();
    if (lod >= tranches[n - 1]->minVQSLod) {
      result = "PASS";
    } else {
      // The last tranche was tested above, so the walk starts at n - 2. With cut-offs -4, 0 and 3,
      // a score of 3.5 passes, 1 takes the second tranche's name, and -5 reaches none and gets the
      // first name with "+".
      for (size_t i = n - 1; i-- > 0;) {
        if (tranches[i]->minVQSLod <= lod) {
          result = tranches[i]->name;
          break;
        }
      }
      if (result.empty()) result = tranches[0]->name + "+";
    }
  } else {
    result = lod < vqslodCutoff ? "LOW_VQSLOD" : "PASS";
  }
  return result.empty() ? "PASS" : result;
}

// Members are copied one by one, so a new setting must be added here too. The window's records and
// windowContig stay empty, which makes the clone's first prepareWindow() select the contig on its
// own reader.
std::unique_ptr<VqsrModel> VqsrModel::clone() const {
  std::unique_ptr<VqsrModel> copy(new VqsrModel(name));
  copy->params = params;
  copy->varTypeMask = varTypeMask;
  copy->recalPath = recalPath;
  copy->tranchesPath = tranchesPath;
  for (const auto& t : tranches) copy->tranches.emplace_back(new Tranche(*t));
  if (recalReader) copy->recalReader.reset(new VCFCache(*recalReader));
  copy->sensitivity = sensitivity;
  copy->vqslodCutoff = vqslodCutoff;
  return copy;
}

void VqsrModel::prepareWindow(const char* contig, uint32_t begin, uint32_t end) {
  recalEvents.clear();
  eventsByStart.clear();
  if (!recalReader) return;
  // Selecting the contig again would drop what the reader has cached.
  if (windowContig != contig) {
    recalReader->setContig(contig);
    windowContig = contig;
  }
  recalReader->setWindow(begin, end);
  recalReader->getEvents(begin, end, recalEvents);
  // Maps each start to a position in recalEvents: starts 100, 100 and 105 give 100 to 0 and 1, 105
  // to 2. A multimap keeps equal keys in insertion order, so eventsAt() returns them as the reader
  // delivered them.
  for (size_t i = 0; i < recalEvents.size(); ++i) eventsByStart.emplace(recalEvents[i]->start, int32_t(i));
}

void VqsrModel::eventsAt(uint32_t start, std::vector<const VCFEvent*>& out) const {
  out.clear();
  auto range = eventsByStart.equal_range(start);
  for (auto it = range.first; it != range.second; ++it) out.push_back(recalEvents[size_t(it->second)]);
}
