/*
 * Turns one VCF record into the datum that the recalibration trains on, and copies a resource
 * together with its reader. The caller stores typeMask and altCount in the datum first, in the
 * form classifyAlleles delivers them, because fillVariantDatum derives snp and ti from them.
 * Nothing here keeps state: filter names, contig indexes and annotation order all arrive as
 * arguments.
 */
#include "algo/varcal/VariantDatum.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/OptionParse.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"

// Defined here, where VCFCache is a complete type, because unique_ptr cannot delete an incomplete
// one.
VarCalResource::VarCalResource() = default;
VarCalResource::~VarCalResource() = default;

// The copy gets a VCFCache of its own, so the two resources never share a reader; an empty cache
// stays empty.
VarCalResource::VarCalResource(const VarCalResource& other)
    : cache(other.cache ? new VCFCache(*other.cache) : nullptr),
      known(other.known),
      training(other.training),
      bad(other.bad),
      truth(other.truth),
      consensus(other.consensus),
      prior(other.prior),
      name(other.name) {}

namespace vqsr {

int classifyAlleles(const char* ref, const char* alt, int* count) {
  const size_t refLen = strlen(ref);
  int bits = 0, entries = 0;
  const char* p = alt;
  for (;;) {
    const char* comma = strchr(p, ',');
    const size_t len = comma ? size_t(comma - p) : strlen(p);
    ++entries;
    // The length test comes first because memcmp would otherwise read past a shorter REF.
    if (len > 0 && !(len == refLen && memcmp(p, ref, len) == 0)) {
      if (len == refLen)
        bits |= len == 1 ? 1 : 4;
      else
        bits |= 2;
    }
    if (!comma) break;
    p = comma + 1;
  }
  if (count) *count = entries;
  return bits;
}

bool fillVariantDatum(const VCFEvent& event, VariantDatum& datum, const std::vector<std::string>& annotations,
                      const std::map<std::string, int32_t>& contigs, const std::set<std::string>& ignoredFilters) {
  datum.pos = event.start;
  datum.refLen = uint32_t(strlen(event.ref()));
  auto c = contigs.find(event.contig());
  datum.contigIndex = c == contigs.end() ? -1 : c->second;
  datum.snp = datum.typeMask == 1 && datum.altCount == 1;
  datum.ti = false;
  if (datum.snp) {
    const int d = std::abs(int(static_cast<unsigned char>(event.alt()[0])) -
                           int(static_cast<unsigned char>(event.ref()[0])));
    // In ASCII, A and G are 6 apart and C and T 17; the other base pairs give 2, 4, 13 or 19.
    datum.ti = d == 6 || d == 17;
  }
  datum.qual = strtod(event.qual(), nullptr);

  const char* filter = event.filter();
  for (;;) {
    const char* semi = strchr(filter, ';');
    const size_t len = semi ? size_t(semi - filter) : strlen(filter);
    const bool passes = len == 0 || (len == 1 && filter[0] == '.') || (len == 4 && strncasecmp(filter, "PASS", 4) == 0);
    // Rejection leaves position and QUAL already set but the annotations untouched.
    if (!passes && !ignoredFilters.count(std::string(filter, len))) return false;
    if (!semi) break;
    filter = semi + 1;
  }

  // A later item of one key overrides an earlier one; a key without "=" or
  // with an empty value is missing.
  datum.annotations.assign(annotations.size(), std::nan(""));
  EventFieldIterator it;
  for (it.init(&event, -1); it.index >= 0; it.next()) {
    for (size_t i = 0; i < annotations.size(); ++i) {
      const std::string& a = annotations[i];
      if (size_t(it.keyLength) != a.size() || memcmp(it.key, a.data(), a.size()) != 0) continue;
      datum.annotations[i] = it.value && it.valueLength > 0 ? strtod(it.value, nullptr) : std::nan("");
    }
  }
  return true;
}

void addIgnoredFilters(const char* text, std::set<std::string>* filters) {
  std::vector<std::string> pieces;
  splitString(text, ",", &pieces);
  for (const std::string& p : pieces)
    if (p != ".") filters->insert(p);
}

double priorToLog10Odds(double q) {
  // For q = 10, e is 0.1 and the result is log10(0.9) - log10(0.1), about 0.954.
  const double e = std::pow(10.0, -q / 10.0);
  return std::log10(1.0 - e) - std::log10(1.0 - (1.0 - e));
}

}  // namespace vqsr
