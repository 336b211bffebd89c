// TandemRepeatAnnotator: for indel sites, the repeat unit of the inserted or
// deleted bases (RU), how often it repeats in REF and in each ALT (RPA), and
// the STR flag.
//
// Counts run from the base after the anchor into the reference context:
//
//   reference  ... T C A C A G ...     REF T, ALT TCA (CA inserted)
//   unit CA; REF: CACA follows the T -> 2; ALT: CA + CACA -> 3
//   RU=CA;RPA=2,3;STR          (REF TCA, ALT T there gives RPA=2,1)
//
// A record with an ALT of REF's length (SNP, MNP), an ALT whose unit does not
// repeat, or no kept ALT gets none of the three.

#include "algo/annotator/TandemRepeatAnnotator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/vcf/VCFRecord.h"

int repeatUnitLength(const char* s, int n) {
  for (int d = 1; d <= n / 2; ++d) {
    if (n % d) continue;
    int j = 0;
    while (j < n - d && s[j] == s[j + d]) ++j;
    if (j == n - d) return d;
  }
  return n;
}

namespace {

// How many leading bases of text[0, n) continue unit[0, u) repeated from
// phase.
int64_t repeatedPrefix(const char* text, int64_t n, const char* unit, int u, int64_t phase) {
  int64_t i = 0;
  while (i < n && text[i] == unit[(phase + i) % u]) ++i;
  return i;
}

}  // namespace

const char* referenceAfterAnchor(const AnnotationContext& c, int64_t& length) {
  length = 0;
  if (!c.refBases || int64_t(c.pos) + 1 < int64_t(c.refBegin) || int64_t(c.pos) + 1 >= int64_t(c.refEnd))
    return nullptr;
  length = int64_t(c.refEnd) - int64_t(c.pos) - 1;
  return c.refBases + (c.pos + 1 - c.refBegin);
}

bool findTandemRepeat(const Allele& ref, const Allele& alt, const char* context, int64_t m, TandemRepeat& out) {
  const int r = ref.length, a = alt.length;
  if (a == r) return false;
  const Allele& longer = r <= a ? alt : ref;
  const char* s = longer.bases + 1;
  const int n = longer.length - 1;
  const int du = repeatUnitLength(s, n);
  // Matched lengths in REF and ALT after their anchors, extended into the
  // context only when the whole allele matched.
  auto total = [&](const Allele& x, int64_t& matched) {
    const int64_t len = x.length - 1;
    matched = len <= 0 ? len : repeatedPrefix(x.bases + 1, len, s, du, 0);
    int64_t t = matched;
    if (matched == len && context) t += repeatedPrefix(context, m, s, du, len % du);
    return t;
  };
  int64_t refMatched, altMatched;
  const int64_t refTotal = total(ref, refMatched);
  const int64_t altTotal = total(alt, altMatched);
  const int64_t repsInRef = refMatched / du;
  out.refCount = refTotal / du - repsInRef;
  out.altCount = altTotal / du - repsInRef;
  out.unit = s;
  out.unitLength = du;
  return out.refCount != 0 && out.altCount != 0;
}

namespace {

class TandemRepeatAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string&) { return nullptr; }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    int64_t m = 0;
    const char* context = referenceAfterAnchor(c, m);
    const char* unit = nullptr;
    int u = 0;
    int64_t refCount = 0;
    std::vector<int64_t> altCounts;
    for (int k = 1; k < c.alleleCount(); ++k) {
      if (c.dropped(k)) continue;
      TandemRepeat repeat;
      if (!findTandemRepeat(c.ref, (*c.alts)[static_cast<size_t>(k) - 1], context, m, repeat)) return;
      altCounts.push_back(repeat.altCount);
      unit = repeat.unit;
      u = repeat.unitLength;
      refCount = repeat.refCount;
    }
    if (altCounts.empty()) return;
    setInfo(record, "RU", "%.*s", u, unit);
    if (hasInfo("STR")) record.setInfoFlag("STR", true);
    setInfo(record, "RPA", "%lld", static_cast<long long>(refCount));
    for (int64_t ac : altCounts) setInfo(record, "RPA", "%lld", static_cast<long long>(ac));
  }
};

TemplateAnnotatorBuilder<TandemRepeatAnnotator> registerTandemRepeat(kTandemRepeatFields);

}  // namespace
