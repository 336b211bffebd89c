#include "algo/pairhmm/PairHMMModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "algo/pairhmm/PairHMMEngine.h"

namespace {

constexpr uint8_t kDefaultIndelQual = 45;  // the 'N' of reads without BI/BD
constexpr uint8_t kMinIndelQual = 6;
constexpr uint8_t kLowBaseQual = 6;
constexpr int32_t kMaxRepeatUnit = 8;
constexpr int32_t kPcrTableSize = 21;
// Repeats of more copies are capped as this many.
constexpr int32_t kLongestPricedRepeat = 256;
constexpr int32_t kGapOpenTableSize = 20;

void reject(const std::string& key, double value, const char* why) {
  std::fprintf(stderr, "PairHMM param %s value %f%s\n", key.c_str(), value, why);
}

// Integer fields: the value must be an integer within [lo, hi].
template <typename Field>
bool setInteger(const std::map<std::string, double>& params, const std::string& key, double lo, double hi,
                Field& field) {
  const auto it = params.find(key);
  if (it == params.end()) return true;
  const double v = it->second;
  if (std::isnan(v)) {
    reject(key, v, " is not a number");
    return false;
  }
  const double r = std::round(v);
  if (std::fabs(r - v) > 1e-9) {
    reject(key, v, " is not an integer");
    return false;
  }
  if (!(r >= lo && r <= hi)) {  // infinities included
    reject(key, r, " is out of range");
    return false;
  }
  field = static_cast<Field>(r);
  return true;
}

bool setDouble(const std::map<std::string, double>& params, const std::string& key, double& field) {
  const auto it = params.find(key);
  if (it == params.end()) return true;
  const double v = it->second;
  if (std::isnan(v)) {
    reject(key, v, " is not a number");
    return false;
  }
  if (v < -std::numeric_limits<double>::max() || v > std::numeric_limits<double>::max()) {
    reject(key, v, " is out of range");
    return false;
  }
  field = v;
  return true;
}

bool setByte(const std::map<std::string, double>& params, const std::string& key, uint8_t& field) {
  return setInteger(params, key, 0, 255, field);
}

uint8_t indelQual(const char* text, int32_t i) {
  return text == nullptr ? kDefaultIndelQual : static_cast<uint8_t>((text[i] - 33) & 0x7F);
}

// "name\tstart-end\tbases\tquals\tins\tdel\n" on standard error.
void writeReadLine(const PairHMMRead& read, const uint8_t* quals, const char* ins, const char* del) {
  std::string line = read.name != nullptr ? read.name : "";
  char span[32];
  std::snprintf(span, sizeof span, "\t%u-%u\t", read.sloc + 1, read.eloc);
  line += span;
  const int32_t L = read.length;
  line.append(read.bases, read.bases + L);
  line += '\t';
  for (int32_t i = 0; i < L; ++i) line += static_cast<char>(quals[i] + 33);
  line += '\t';
  for (int32_t i = 0; i < L; ++i) line += ins != nullptr ? ins[i] : 'N';
  line += '\t';
  for (int32_t i = 0; i < L; ++i) line += del != nullptr ? del[i] : 'N';
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::vector<uint8_t> gapOpenTableFor(uint8_t gop) {
  std::vector<uint8_t> table(kGapOpenTableSize);
  for (int n = 0; n < kGapOpenTableSize; ++n) {
    const int v = n <= 3 ? gop : gop - (n - 3);
    table[n] = static_cast<uint8_t>(n <= 3 ? v : (v > 30 ? v : 30));
  }
  return table;
}

}  // namespace

PairHMM::Model::~Model() = default;

// ---- IndelModel ----------------------------------------------------------------

IndelModel::IndelModel(uint8_t gop, uint8_t gcp) : gapOpenTable_(gapOpenTableFor(gop)), gop_(gop), gcp_(gcp) {}

bool IndelModel::setParams(const std::map<std::string, double>& params) {
  bool ok = true;
  const uint8_t oldGop = gop_;
  ok &= setByte(params, "indelGOP", gop_);
  ok &= setByte(params, "indelGCP", gcp_);
  if (gop_ != oldGop) gapOpenTable_ = gapOpenTableFor(gop_);
  return ok;
}

void IndelModel::prepareRead(const PairHMMRead& read, PairHMM::Engine& engine, bool dump) const {
  const int32_t L = read.length;
  const uint8_t gcp = gcp_ & 0x7F;
  const bool own = read.insQuals != nullptr && read.delQuals != nullptr;
  // Without qualities of its own, every base of a homopolymer run of length r
  // gets the gap-open table's entry for r as insertion and deletion quality.
  std::string runQuals;
  if (dump && !own) runQuals.resize(L);
  int32_t runBegin = 0, runEnd = 0;
  for (int32_t i = 0; i < L; ++i) {
    uint8_t ins, del;
    if (own) {
      ins = indelQual(read.insQuals, i);
      del = indelQual(read.delQuals, i);
    } else {
      if (i == runEnd) {
        runBegin = i;
        runEnd = i + 1;
        while (runEnd < L && read.bases[runEnd] == read.bases[i]) ++runEnd;
      }
      const int32_t r = runEnd - runBegin;
      const char c = static_cast<char>(gapOpenTable_[r < kGapOpenTableSize - 1 ? r : kGapOpenTableSize - 1] + 33);
      ins = del = static_cast<uint8_t>((c - 33) & 0x7F);
      if (dump) runQuals[i] = c;
    }
    engine.setQualities(L, i, read.quals[i] & 0x7F, ins, del, gcp);
  }
  if (dump) {
    const char* ins = own ? read.insQuals : runQuals.data();
    const char* del = own ? read.delQuals : runQuals.data();
    writeReadLine(read, read.quals, ins, del);
  }
}

// ---- HaploModel ----------------------------------------------------------------

HaploModel::HaploModel(int32_t pcrIndex) : pcrIndex_(pcrIndex), pcrErrorRate_(static_cast<double>(pcrIndex)) {
  buildPcrTable();
}

void HaploModel::buildPcrTable() {
  pcrTable_.clear();
  pcrLongRepeats_.clear();
  if (!(pcrErrorRate_ > 0)) return;
  const double pi = 3.14159265358979323846;
  const auto cap = [&](int n) {
    // Clamped in floating point: a tiny rate makes the exponential infinite.
    const double r = std::round((40 - std::exp(n / (pi * pcrErrorRate_))) + 1);
    return static_cast<uint8_t>(r >= 10 ? r : 10);
  };
  pcrTable_.resize(kPcrTableSize);
  for (int n = 0; n < kPcrTableSize; ++n) pcrTable_[n] = cap(n);
  // Slippage keeps growing with the tract past 20 copies: priced as at 20,
  // a 30-base poly-A that slips in a quarter of the reads passes for a
  // heterozygous deletion. Longer repeats follow the same curve, but no
  // lower than the quality at which a slip somewhere in the n positions
  // reaches one read in two (n * 10^(-q/10) = 1/2): below it a tract that
  // every read shows changed would look no likelier changed than not.
  for (int n = kPcrTableSize; n < kLongestPricedRepeat; ++n) {
    const uint8_t half = static_cast<uint8_t>(std::ceil(10 * std::log10(2.0 * n)));
    pcrLongRepeats_.push_back(std::max(cap(n), half));
  }
}

uint8_t HaploModel::pcrCap(int32_t count) const {
  if (count < kPcrTableSize) return pcrTable_[static_cast<size_t>(count)];
  const size_t k = static_cast<size_t>(count - kPcrTableSize);
  return k < pcrLongRepeats_.size() ? pcrLongRepeats_[k] : pcrLongRepeats_.back();
}

bool HaploModel::setParams(const std::map<std::string, double>& params) {
  bool ok = true;
  ok &= setByte(params, "insQualCap", insQualCap_);
  ok &= setByte(params, "delQualCap", delQualCap_);
  ok &= setByte(params, "constantGCP", constantGCP_);
  ok &= setByte(params, "mapQualCap", mapQualCap_);
  ok &= setByte(params, "baseQualThresh", baseQualThresh_);
  ok &= setDouble(params, "log10MismapRate", log10MismapRate_);
  ok &= setDouble(params, "maxErrorRatePerBase", maxErrorRatePerBase_);
  ok &= setDouble(params, "maxErrorsForRead", maxErrorsForRead_);
  ok &= setDouble(params, "log10QualPerBase", log10QualPerBase_);
  const double oldRate = pcrErrorRate_;
  ok &= setDouble(params, "pcrErrorRate", pcrErrorRate_);
  if (pcrErrorRate_ != oldRate) buildPcrTable();
  ok &= setInteger(params, "filterPoorlyModeledRead", -2147483648.0, 2147483647.0, filterPoorlyModeledRead_);
  return ok;
}

HaploModel::Repeat HaploModel::repeatAt(const char* b, int32_t length, int32_t i) {
  const auto sameUnit = [b](int32_t at, int32_t unit, int32_t k) {
    for (int32_t t = 0; t < k; ++t) {
      if (b[at + t] != b[unit + t]) return false;
    }
    return true;
  };
  const int32_t unit = i + 1;
  int32_t k = 1, count = 1;
  for (int32_t len = 1; len <= kMaxRepeatUnit && i + 1 + 2 * len <= length; ++len) {
    int32_t c = 1;
    for (int32_t at = unit + len; at + len <= length && sameUnit(at, unit, len); at += len) ++c;
    if (c >= 2) {
      k = len;
      count = c;
      break;
    }
  }
  int32_t back = 0;
  for (int32_t at = i - k + 1; at >= 0 && sameUnit(at, unit, k); at -= k) ++back;
  return {k, count + back};
}

uint8_t HaploModel::unitGapContinuation(int32_t unit, uint8_t constantGcp) {
  // A slip of one unit is a gap of `unit` bases: one gap open, unit - 1
  // continuations and a close. With continuation probability c the gap
  // costs c^(unit - 1) (1 - c) beyond its open, largest at c = (unit - 1) / unit;
  // these are those c as qualities (2: 3, 3: 2, 4 and more: 1).
  static constexpr uint8_t kByUnit[kMaxRepeatUnit + 1] = {0, 0, 3, 2, 1, 1, 1, 1, 1};
  if (unit < 2 || unit > kMaxRepeatUnit) return constantGcp;
  return kByUnit[unit] < constantGcp ? kByUnit[unit] : constantGcp;
}

void HaploModel::prepareRead(const PairHMMRead& read, PairHMM::Engine& engine, bool dump) const {
  const int32_t L = read.length;
  const uint8_t* quals = read.adjustedQuals != nullptr ? read.adjustedQuals : read.quals;
  const uint8_t cap = mapQualCap_ != 0 ? mapQualCap_ : read.mapq;
  const uint8_t gcp = constantGCP_ & 0x7F;
  for (int32_t i = 0; i < L; ++i) {
    uint8_t bq = quals[i] & 0x7F;
    uint8_t ins = indelQual(read.insQuals, i);
    uint8_t del = indelQual(read.delQuals, i);
    uint8_t positionGcp = gcp;
    if (!pcrTable_.empty() && i < L - 1) {
      const Repeat repeat = repeatAt(read.bases, L, i);
      const uint8_t u = pcrCap(repeat.count);
      if (ins > u) ins = u;
      if (del > u) del = u;
      // The table prices a slip of one repeat unit by the repeat's count, as
      // it prices a one-base slip in a homopolymer of that many bases. With the
      // constant continuation every further base of a longer unit would cost
      // Q10 again (a thousandfold for a 4-base unit), so stutter reads in long
      // di- to octanucleotide repeats would pass for a real indel.
      positionGcp = unitGapContinuation(repeat.unit, gcp);
    }
    if (ins > insQualCap_) ins = insQualCap_;
    if (ins < kMinIndelQual) ins = kMinIndelQual;
    if (del > delQualCap_) del = delQualCap_;
    if (del < kMinIndelQual) del = kMinIndelQual;
    if (bq > cap) bq = cap;
    if (bq < baseQualThresh_) bq = kLowBaseQual;
    engine.setQualities(L, i, bq, ins, del, positionGcp);
  }
  if (dump) writeReadLine(read, quals, read.insQuals, read.delQuals);
}

void HaploModel::capLikelihoods(const PairHMMRead& read, double* row, int32_t nHaps, int32_t refIndex) const {
  double errors = std::ceil(read.length * maxErrorRatePerBase_);
  if (errors > maxErrorsForRead_) errors = maxErrorsForRead_;
  const double expected = errors * log10QualPerBase_;
  double best = -std::numeric_limits<double>::infinity();
  for (int32_t h = 0; h < nHaps; ++h) {
    if (h != refIndex && row[h] > best) best = row[h];  // NaN never compares greater
  }
  const double floor = log10MismapRate_ + best;
  for (int32_t h = 0; h < nHaps; ++h) {
    if (row[h] < floor) row[h] = floor;
  }
  if (refIndex >= 0 && row[refIndex] > best) best = row[refIndex];
  if (expected > best && filterPoorlyModeledRead_ != 0) row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---- TumorNormalModel ------------------------------------------------------------

TumorNormalModel::TumorNormalModel(int32_t pcrIndex, int32_t normalSampleIndex)
    : normalSampleIndex_(normalSampleIndex), tumor_(pcrIndex), normal_(pcrIndex) {
  normal_.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params) {
  static const std::string kNormal = "normal:", kTumor = "tumor:";
  std::map<std::string, double> tumor, normal;
  for (const auto& kv : params) {  // byte order: a later key overwrites an earlier one
    if (kv.first.compare(0, kNormal.size(), kNormal) == 0) {
      normal[kv.first.substr(kNormal.size())] = kv.second;
    } else if (kv.first.compare(0, kTumor.size(), kTumor) == 0) {
      tumor[kv.first.substr(kTumor.size())] = kv.second;
    } else {
      tumor[kv.first] = kv.second;
      normal[kv.first] = kv.second;
    }
  }
  if (!tumor_.setParams(tumor)) return false;
  return normal_.setParams(normal);
}

void TumorNormalModel::prepareRead(const PairHMMRead& read, PairHMM::Engine& engine, bool dump) const {
  modelFor(read).prepareRead(read, engine, dump);
}

void TumorNormalModel::capLikelihoods(const PairHMMRead& read, double* row, int32_t nHaps,
                                      int32_t refIndex) const {
  modelFor(read).capLikelihoods(read, row, nHaps, refIndex);
}
