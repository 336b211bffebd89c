/*
 * Looks up one base in the known-site readers and compares record starts and alleles with a
 * candidate. The lookups share the caller's event list as scratch and clear it before each query,
 * so its contents do not outlive the next lookup.
 */
#include "algo/tn/KnownSiteLookups.h"

#include <cstring>

namespace tn {

namespace {

// An allele text of a known-site record, a symbolic one by its code.
bool sameText(const Allele& a, const char* text, size_t length) {
  if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = lookupSymbolicAllele(text, static_cast<int>(length));
    if (!code) return false;
    text = code;
    length = 1;
  }
  return static_cast<size_t>(a.length) == length && std::memcmp(a.bases, text, length) == 0;
}

}  // namespace

bool recordStartsAt(VCFCache* cache, uint32_t pos, std::vector<const VCFCache::Event*>& events) {
  if (!cache) return false;
  events.clear();
  cache->getEvents(pos, pos + 1, events);
  // Covering pos is not enough: a record that began earlier, such as a long deletion, does not
  // count.
  for (const VCFCache::Event* e : events)
    if (e->start == pos) return true;
  return false;
}

bool germlineRiskSite(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmics, uint32_t pos,
                      std::vector<const VCFCache::Event*>& events, FILE* trace) {
  const bool inDbsnp = recordStartsAt(dbsnp, pos, events);
  // COSMIC matters only at dbSNP sites; the trace reports it everywhere.
  bool inCosmic = false;
  // The lookup stands left of the || so that it runs for each reader even after a hit.
  if (inDbsnp || trace)
    for (VCFCache* c : cosmics) inCosmic = recordStartsAt(c, pos, events) || inCosmic;
  const bool risk = inDbsnp && !inCosmic;
  if (trace)
    std::fprintf(trace, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                 risk ? 't' : 'f');
  return risk;
}

bool markDbsnp(VCFCache* dbsnp, uint32_t pos, VCFRecord& record, const Allele& ref, const Allele& alt,
               std::vector<const VCFCache::Event*>& events) {
  if (!dbsnp) return false;
  events.clear();
  dbsnp->getEvents(pos, pos + 1, events);
  for (const VCFCache::Event* e : events) {
    // Stopping here relies on the events coming in order of start.
    if (e->start > pos) break;
    if (e->start < pos) continue;
    const char* eventRef = e->ref();
    if (!sameText(ref, eventRef, std::strlen(eventRef))) continue;
    // Walks the comma-separated ALT list in place: for "A,GT" the first item has n = 1, then item
    // moves past the comma to "GT". A match returns at once; without one, record stays unchanged.
    for (const char* item = e->alt(); *item;) {
      const size_t n = std::strcspn(item, ",");
      if (sameText(alt, item, n)) {
        record.id = e->id();
        record.setInfoFlag("DB", true);
        return true;
      }
      item += n;
      if (*item == ',') ++item;
    }
  }
  return false;
}

}  // namespace tn
