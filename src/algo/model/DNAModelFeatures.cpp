/*
 * Turns variant calls into the numeric rows that the SNP and indel forests take. collect reads the
 * events into records with their own ratios, then goes over the records twice more, for neighbours
 * and for sliding windows, since both need the records on either side. makeRows lays the stored
 * values out in a fixed column order, so it must run after a collect over the same range. Both
 * clear what they fill, so one object can serve many ranges in turn.
 */
#include "algo/model/DNAModelFeatures.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// An ordinary number to the formulas below, which mostly do not test for it: with GQ absent and a
// DP of 30, c[13] becomes (-999 + 1) / 31, about -32.2.
constexpr int32_t kMissing = -999;
constexpr uint32_t kContext = 1000;

enum Conversion { kOk, kAbsent, kBad };

bool isAbsentText(const std::string& s) { return s.empty() || s == "."; }

// The longest number at the start of s (after blanks), as a decimal reader
// takes it; a text without one, or a value beyond the type's range, is bad.
Conversion toDouble(const std::string& s, double& v) {
  if (isAbsentText(s)) return kAbsent;
  // strtod does not reset errno on success, so an old ERANGE would make a good value look bad.
  // Text after the number is ignored.
  errno = 0;
  char* stop = nullptr;
  v = std::strtod(s.c_str(), &stop);
  if (stop == s.c_str() || errno == ERANGE) return kBad;
  return kOk;
}

Conversion toInt(const std::string& s, int32_t& v) {
  if (isAbsentText(s)) return kAbsent;
  errno = 0;
  char* stop = nullptr;
  long x = std::strtol(s.c_str(), &stop, 10);
  // long can be wider than 32 bits, so 3000000000 may pass strtol without ERANGE. A fraction is
  // cut at the point: "12.7" reads as 12.
  if (stop == s.c_str() || errno == ERANGE || x < INT32_MIN || x > INT32_MAX) return kBad;
  v = static_cast<int32_t>(x);
  return kOk;
}

const VCFRecord::Values* infoValues(const VCFRecord& r, const std::string& key) {
  auto it = r.info.find(key);
  return it == r.info.end() ? nullptr : &it->second;
}

// Value k of a list as a double or an int, the placeholder when absent.
template <typename T>
T valueAt(const VCFRecord::Values* values, size_t k, T missing, uint64_t& bad) {
  if (!values || values->size() <= k) return missing;
  T v{};
  Conversion c;
  if constexpr (std::is_same<T, double>::value)
    c = toDouble((*values)[k], v);
  else
    c = toInt((*values)[k], v);
  if (c == kBad) ++bad;
  return c == kOk ? v : missing;
}

std::string join(const VCFRecord::Values* values) {
  std::string out;
  if (!values) return out;
  for (size_t i = 0; i < values->size(); ++i) {
    if (i) out += ',';
    out += (*values)[i];
  }
  return out;
}

// The scaled window term of a value.
int32_t scaled(double v) { return truncInt32((1000 * v) * 1000); }

}  // namespace

int32_t truncInt32(double x) {
  // Written as a negated test so that NaN, which fails every comparison, gives INT32_MIN. The
  // bounds are exclusive and one past the type's range, so 2147483647.9 still truncates to
  // INT32_MAX; a cast beyond them would be undefined.
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(x);
}

double getInfoDouble(const VCFRecordRef& ref, const std::string& key, uint64_t* bad) {
  uint64_t count = 0;
  double v = valueAt<double>(infoValues(*ref.record, key), 0, kMissing, count);
  if (bad) *bad += count;
  return v;
}

std::string getFormatField(const VCFRecordRef& ref, const std::string& sample, const std::string& key,
                           const std::string& missing) {
  const VCFRecord::Values& values = getSampleFormatValues(*ref.record, sample, key);
  if (values.empty() || (values.size() == 1 && values[0].empty())) return missing;
  return join(&values);
}

void DNAStepRows::build(const std::vector<const VCFCache::Event*>& events, const VCFHeader& header,
                        const std::string& sample, const DNAModelApply::EncoderSet& snpSet,
                        const DNAModelApply::EncoderSet& indelSet, uint32_t b, uint32_t e) {
  collect(events, header, sample, b, e);
  makeRows(snpSet, indelSet, b, e);
}

void DNAStepRows::collect(const std::vector<const VCFCache::Event*>& events, const VCFHeader& header,
                          const std::string& sample, uint32_t b, uint32_t e) {
  records.clear();
  eventOf.clear();
  badValues = 0;
  firstBadEvent = SIZE_MAX;

  // Record values.
  VCFRecordRef ref;
  for (size_t k = 0; k < events.size(); ++k) {
    const VCFCache::Event& ev = *events[k];
    // Widened to 64 bits so that a start near the top of the range cannot wrap. With b = 5000, a
    // start of 3999 is skipped and 4000 is kept.
    if (uint64_t(ev.start) + kContext < b) continue;
    parseVcfLine(ref, ev, header, work_);
    const VCFRecord& r = work_;
    records.emplace_back();
    eventOf.push_back(k);
    DNAFeatureRecord& f = records.back();
    uint64_t bad = 0;
    f.pos = ev.start;
    f.indel = r.ref.length != 1;
    // One longer allele is enough: A to G,TT is an indel, and so is a same-length change of two
    // bases.
    for (const Allele& a : r.alts) f.indel = f.indel || a.length != 1;
    f.qual = r.qual;
    f.mqRankSum = getInfoDouble(ref, "MQRankSum", &bad);
    f.fs = getInfoDouble(ref, "FS", &bad);
    f.mq = getInfoDouble(ref, "MQ", &bad);
    f.sor = getInfoDouble(ref, "SOR", &bad);
    f.qd = getInfoDouble(ref, "QD", &bad);
    f.nbq = getInfoDouble(ref, "NBQ", &bad);
    f.readPosEndDist = getInfoDouble(ref, "ReadPosEndDist", &bad);
    f.entropy = getInfoDouble(ref, "Entropy", &bad);
    f.dp = valueAt<int32_t>(infoValues(r, "DP"), 0, kMissing, bad);
    f.udp = valueAt<int32_t>(infoValues(r, "UDP"), 0, kMissing, bad);
    f.db = r.info.count("DB") != 0;
    const VCFRecord::Values* gq = &getSampleFormatValues(r, sample, "GQ");
    const VCFRecord::Values* fdp = &getSampleFormatValues(r, sample, "DP");
    const VCFRecord::Values* ad = &getSampleFormatValues(r, sample, "AD");
    const VCFRecord::Values* pl = &getSampleFormatValues(r, sample, "PL");
    f.gq = valueAt<int32_t>(gq, 0, kMissing, bad);
    f.fdp = valueAt<int32_t>(fdp, 0, kMissing, bad);
    // Absent depths become 0, not -999, so with no AD at all the ratios c[4] and c[5] come out as
    // 1.
    for (size_t i = 0; i < 3; ++i) f.ad[i] = valueAt<int32_t>(ad, i, 0, bad);
    for (size_t i = 0; i < 6; ++i) f.pl[i] = valueAt<int32_t>(pl, i, kMissing, bad);
    f.ac = join(infoValues(r, "AC"));
    const VCFRecord::Values* mleaf = infoValues(r, "MLEAF");
    // The difference tells the lists apart: "0.5" gives 0.5 - 0 and so "[0.5]"; "0.5,0.5" gives 0
    // and "[0.5, 0.5]", as does an absent key; "1.0" gives 1 and "[1.0]".
    double d = valueAt<double>(mleaf, 0, 0.0, bad) - valueAt<double>(mleaf, 1, 0.0, bad);
    f.mleafClass = d == 0 ? "[0.5, 0.5]" : d == 0.5 ? "[0.5]" : "[1.0]";
    f.ref = ev.ref();
    f.alt = std::strcmp(ev.alt(), ".") == 0 ? std::string() : std::string(ev.alt());
    f.ru = join(infoValues(r, "RU"));

    // Columns 20 to 39 and 46. Integer terms are exact in doubles.
    const double pl0 = f.pl[0], pl1 = f.pl[1], pl2 = f.pl[2], pl3 = f.pl[3], pl4 = f.pl[4], pl5 = f.pl[5];
    const double dp = f.dp, ad0 = f.ad[0], ad1 = f.ad[1], ad2 = f.ad[2];
    // The sum less the largest and the smallest leaves the middle value: 40, 0 and 300 give 340 -
    // 300 - 0 = 40. 64 bits keep the sum from overflowing.
    const int64_t m = int64_t(f.pl[0]) + f.pl[1] + f.pl[2] - std::max({f.pl[0], f.pl[1], f.pl[2]}) -
                      std::min({f.pl[0], f.pl[1], f.pl[2]});
    double* c = f.derived;
    c[0] = pl1 / pl0;
    c[1] = pl5 / pl0;
    c[2] = double(m) / (dp + 1);
    c[3] = double(int64_t(f.dp) - f.fdp) * 100 / (dp + 1);
    c[4] = (ad1 + 1) / (ad0 + 1);
    c[5] = (ad2 + 1) / (ad0 + 1);
    c[6] = double(int64_t(std::max(f.ad[1], f.ad[2])) - f.ad[0]) / dp;
    c[7] = pl1 / pl0 - pl2 / pl0;
    c[8] = ad1 - ad2;
    c[9] = (pl1 - pl2) / dp;
    c[10] = (f.mq + 1) / (f.nbq + 1);
    c[11] = (f.mqRankSum + 1) / (dp + 1);
    c[12] = dp / double(f.udp);
    c[13] = (double(f.gq) + 1) / (dp + 1);
    c[14] = pl3 / pl0 - pl4 / pl0;
    c[15] = pl3 / pl0 - pl5 / pl0;
    c[16] = pl1 - pl0;
    c[17] = pl2 - pl0;
    c[18] = (pl2 - pl3) / dp;
    c[19] = (pl1 - pl3) / dp;
    c[20] = double(f.udp) - dp;

    // Bad values in context records are left out, so a record that is context for one range and a
    // row of the next is counted once.
    if (bad && ev.start >= b && ev.start < e) {
      badValues += bad;
      if (firstBadEvent == SIZE_MAX) firstBadEvent = k;
    }
  }

  // Neighbours within 1000 bases.
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    DNAFeatureRecord& f = records[i];
    bool prev = i > 0 && int32_t(f.pos - records[i - 1].pos) <= int32_t(kContext);
    bool next = i + 1 < n && int32_t(records[i + 1].pos - f.pos) <= int32_t(kContext);
    int32_t distP = prev ? int32_t(f.pos - records[i - 1].pos) : kMissing;
    int32_t distN = next ? int32_t(records[i + 1].pos - f.pos) : kMissing;
    // The neighbour's value is truncated before subtracting, the record's own is not: 59.5 against
    // 60.9 gives 59.5 - 60 = -0.5. A neighbour whose value is itself the placeholder counts as no
    // neighbour.
    auto diff = [&](bool present, double own, double other) {
      int32_t p = truncInt32(other);
      return present && p != kMissing ? own - p : double(kMissing);
    };
    double dpv = diff(prev, f.mq, prev ? records[i - 1].mq : 0);
    double dnv = diff(next, f.mq, next ? records[i + 1].mq : 0);
    double qpv = diff(prev, f.qual, prev ? records[i - 1].qual : 0);
    double qnv = diff(next, f.qual, next ? records[i + 1].qual : 0);
    f.neighbour[0] = dpv / f.mq;
    f.neighbour[1] = dnv / f.mq;
    // The placeholder enters the mean like a distance: 101 bases on one side and no neighbour on
    // the other give (101 - 999) / 2 = -449.
    f.neighbour[2] = double(int64_t(distP) + distN) / 2;
    f.neighbour[3] = (dpv + dnv) / 2;
    f.neighbour[4] = qpv / f.qual;
    f.neighbour[5] = qnv / f.qual;
  }

  // Windows: two forward cursors and running sums (32-bit, wrapping).
  std::vector<uint32_t> terms(n * 6);
  for (size_t i = 0; i < n; ++i) {
    const DNAFeatureRecord& f = records[i];
    uint32_t* t = &terms[i * 6];
    t[0] = uint32_t(scaled(f.qual));
    t[1] = uint32_t(scaled(f.mq));
    t[2] = uint32_t(scaled(f.nbq));
    t[3] = uint32_t(f.gq);
    t[4] = uint32_t(scaled(f.readPosEndDist));
    t[5] = uint32_t(scaled(f.derived[6]));
  }
  static const uint32_t kWidths[4] = {20, 100, 200, 1000};
  for (int w = 0; w < 4; ++w) {
    const uint64_t width = kWidths[w];
    size_t left = 0, right = 0;
    uint32_t sums[6] = {0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      DNAFeatureRecord& f = records[i];
      const uint64_t lower = f.pos < width ? 0 : f.pos - width;
      const uint64_t upper = f.pos + width;
      // Both cursors only move forward, so the records must be in ascending position. Addition and
      // subtraction modulo 2^32 undo each other exactly, so a sum that has wrapped is right again
      // once enough records have left.
      while (right < n && records[right].pos <= upper) {
        for (int t = 0; t < 6; ++t) sums[t] += terms[right * 6 + t];
        ++right;
      }
      while (left < right && (records[left].pos < lower || records[left].pos > f.pos)) {
        for (int t = 0; t < 6; ++t) sums[t] -= terms[left * 6 + t];
        ++left;
      }
      // The count includes the record itself, so it is at least 1 and the divisions below are
      // defined; windowCount leaves it out.
      const double count = double(right - left);
      f.windowCount[w] = count - 1;
      // The narrowest window supplies just a count, which leaves 3 means for each of 6 terms: t =
      // 2 and w = 3 go to slot 8.
      if (w == 0) continue;
      for (int t = 0; t < 6; ++t) {
        // Read back as signed: 36 records at 60 sum to 2160000000, which comes out as -2134967296.
        const double s = double(int32_t(sums[t]));
        f.windowMean[t * 3 + (w - 1)] = t == 3 ? s / count : s / count / 1000 / 1000;
      }
    }
  }

}

void DNAStepRows::makeRows(const DNAModelApply::EncoderSet& snpSet, const DNAModelApply::EncoderSet& indelSet,
                           uint32_t b, uint32_t e) {
  snp.clear();
  indel.clear();
  snpPositions.clear();
  indelPositions.clear();
  snpEvents.clear();
  indelEvents.clear();
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    const DNAFeatureRecord& f = records[i];
    if (f.pos < b || f.pos >= e) continue;
    const DNAModelApply::EncoderSet& set = f.indel ? indelSet : snpSet;
    std::vector<double>& out = f.indel ? indel : snp;
    std::string refText = f.ref, altText = f.alt;
    if (f.indel) {
      if (refText.size() > 3) refText = "multi";
      if (altText.size() > 3) altText = "multi";
    }
    const double common[20] = {f.qual,
                               f.mqRankSum,
                               f.fs,
                               f.mq,
                               f.sor,
                               double(f.dp),
                               f.qd,
                               f.nbq,
                               double(f.gq),
                               f.entropy,
                               f.readPosEndDist,
                               double(set.ac.encode(f.ac)),
                               double(set.db.encode(f.db)),
                               double(set.ref.encode(refText)),
                               double(set.alt.encode(altText)),
                               double(f.ad[0]),
                               double(f.ad[2]),
                               double(f.pl[1]),
                               double(f.pl[2]),
                               double(f.pl[3])};
    // Columns carry no names, so their order is the contract with the trained forests. The shared
    // blocks make 20 + 20 + 6 + 1 + 4 + 18 = 69 columns; the branches below add 2 for an SNP and 5
    // for an indel.
    out.insert(out.end(), common, common + 20);
    out.insert(out.end(), f.derived, f.derived + 20);
    out.insert(out.end(), f.neighbour, f.neighbour + 6);
    out.push_back(f.derived[20]);
    out.insert(out.end(), f.windowCount, f.windowCount + 4);
    out.insert(out.end(), f.windowMean, f.windowMean + 18);
    if (!f.indel) {
      out.push_back(set.refAlt.encode(f.ref + "_" + f.alt));
      out.push_back(set.acMleaf.encode(f.ac + "_" + f.mleafClass));
      snpPositions.push_back(f.pos);
      snpEvents.push_back(eventOf[i]);
    } else {
      static const char kBases[] = "ACGT";
      size_t counts[4] = {0, 0, 0, 0};
      for (char ch : f.ru)
        for (int x = 0; x < 4; ++x) counts[x] += ch == kBases[x];
      const double len = double(f.ru.size()) + 1;
      // A quarter is added to each base count and 1 to the length, so an empty unit gives 0.25
      // four times, and "AC" gives 1.25 / 3 for A and C and 0.25 / 3 for G and T.
      for (size_t x : counts) out.push_back((double(x) + 0.25) / len);
      // Units under 4 bases are encoded as text, those of 4 to 14 by their length ("ACACAC" as
      // "6"), longer ones together as "multi".
      std::string category = f.ru.size() < 4 ? f.ru : f.ru.size() > 14 ? "multi" : std::to_string(f.ru.size());
      out.push_back(set.ru.encode(category));
      indelPositions.push_back(f.pos);
      indelEvents.push_back(eventOf[i]);
    }
  }
}
