/*
 * Turns the differences between assembled haplotypes and the reference into map entries keyed by
 * start position, each naming the index of its haplotype. An event must pass the type, site, range
 * and base checks before it reaches the map. Alleles point into the source's reference and the
 * haplotypes' bases, so both must stay alive while the entries are used.
 */
#include "algo/calling/VarMap.h"

#include <algorithm>

#include "algo/assembler/Event.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/VariantCallAlgo.h"

namespace {

// Lower case fails, and an empty text passes.
bool allAcgt(const char* bases, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (bases[i] != 'A' && bases[i] != 'C' && bases[i] != 'G' && bases[i] != 'T') return false;
  return true;
}

}  // namespace

void addCandidateEvents(const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const Haplotype& ref,
                        const CandidateSource& source, VarMap& map, std::vector<Event>& events) {
  const int n = static_cast<int>(haplotypes.size());
  for (int i = 0; i < n; ++i) {
    const Haplotype& h = *haplotypes[static_cast<size_t>(i)];
    events.clear();
    h.getEvents(ref, events);
    // Starts afresh for each haplotype, so entries never merge across haplotypes; as a 64-bit
    // value, -1 equals no 32-bit start.
    int64_t previousStart = -1;
    for (const Event& e : events) {
      const bool breakend = e.type == Event::kClippedEnd;
      const int wanted = e.type == Event::kSnp                                         ? kVariantSnp
                         : e.type == Event::kInsertion || e.type == Event::kDeletion ? kVariantIndel
                         : breakend                                                   ? kVariantBreakend
                                                                                      : 0;
      if ((source.variantTypes & wanted) == 0) continue;
      const uint32_t start = static_cast<uint32_t>(e.loc.start);
      if (source.onlyMappedSites) {
        auto it = map.lower_bound(start);
        if (it == map.end() || it->first != start) continue;
      }
      // Must precede the subtraction below, which would wrap for a start before refBegin. With
      // refBegin 1000, start 1010 reads from offset 10; an end equal to refEnd still fits.
      if (start < source.refBegin || static_cast<uint32_t>(e.loc.end) > source.refEnd) continue;
      const char* refText = source.refBases + (start - source.refBegin);
      const int32_t refLength = e.loc.end - e.loc.start;
      const char* altText = h.bases + e.offset;
      if (!allAcgt(refText, refLength) || !allAcgt(altText, e.length)) continue;
      std::vector<VarEntry>& entries = varMapAt(map, start);
      if (breakend) {
        const uint32_t flags = e.offset == 0 ? kBreakendBeforeFlag : kBreakendAfterFlag;
        entries.push_back({i, Allele{refText, refLength, 0}, Allele{altText, e.length, flags}});
        // Keeps a later event at this start from being merged into the breakend's entry.
        previousStart = -1;
        continue;
      }
      // Consecutive kept events of one haplotype at the same start share an entry, whose lengths
      // grow to the larger: 1/1 followed by 4/1 (reference/alternative) gives 4/1.
      if (previousStart == int64_t(start) && !entries.empty()) {
        VarEntry& last = entries.back();
        last.ref.length = std::max(last.ref.length, refLength);
        last.alt.length = std::max(last.alt.length, e.length);
      } else {
        const uint32_t flags = e.type == Event::kSnp ? 0 : kIndelAlleleFlag;
        entries.push_back({i, Allele{refText, refLength, 0}, Allele{altText, e.length, flags}});
      }
      previousStart = start;
    }
  }
}
