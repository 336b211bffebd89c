#ifndef DRIVER_ALGO_CALLING_VARMAP_H
#define DRIVER_ALGO_CALLING_VARMAP_H

// The candidate-allele map of one active region: every reference/alternate
// pair the caller must consider, by 0-based reference position.
//
//   pos 1003: {-1, "CT", "C"}          a given allele (from the given VCF)
//             { 2, "C",  "CAA"}        haplotype 2's insertion (alt.flags bit 31)
//   pos 1010: { 1, "G",  "T"}          haplotype 1's substitution
//
// Entries of a position keep the order they were appended in: given alleles
// first (added when the region is queued), then assembled events by
// haplotype and, within one haplotype, by event. The map owns no bases: a
// ref points into the given record's text or the region's reference, an
// assembled alt into the bases of haplotype `index`; all of them belong to
// the region's task and live as long as it does.
//
// The assembly-based callers share these types.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

class Haplotype;
struct Event;

// Bit of an assembled alt's flags that marks an insertion or deletion.
constexpr uint32_t kIndelAlleleFlag = 0x80000000u;
// Bits of an assembled breakend alt (a soft-clipped haplotype end, its
// clipped bases and the anchor base): the novel sequence precedes the
// anchor (a clipped start) or follows it (a clipped end).
constexpr uint32_t kBreakendBeforeFlag = 0x40000000u;
constexpr uint32_t kBreakendAfterFlag = 0x20000000u;

struct VarEntry {
  int32_t index = -1;  // haplotype carrying the event; -1 for a given allele
  Allele ref;          // reference bases from the position on; flags 0
  Allele alt;          // length 0: a given record without usable alternate
};

using VarMap = std::map<uint32_t, std::vector<VarEntry>>;

// The entries of pos, inserted empty (with a hint) when absent.
inline std::vector<VarEntry>& varMapAt(VarMap& map, uint32_t pos) {
  auto it = map.lower_bound(pos);
  if (it == map.end() || it->first != pos) it = map.emplace_hint(it, pos, std::vector<VarEntry>());
  return it->second;
}

// Where the assembled events of a region may come from: the reference window
// [refBegin, refEnd) the alleles point into, the kinds a caller calls
// (VariantTypeBits of VariantCallAlgo.h) and whether only positions the map
// holds already (given alleles) take events.
struct CandidateSource {
  const char* refBases;
  uint32_t refBegin;
  uint32_t refEnd;
  int variantTypes;
  bool onlyMappedSites;
};

// Appends the events of every haplotype i (in order) against ref, by
// position: {i, the reference bases, the haplotype's bases with
// kIndelAlleleFlag for an indel or a breakend side flag}. Events outside the
// window, of other kinds, or with a base other than A, C, G, T are left out.
// A haplotype's next event at the same start widens its last entry to the
// longer lengths instead (a substitution and an insertion there); a breakend
// stands alone and ends such a chain. events is scratch.
void addCandidateEvents(const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const Haplotype& ref,
                        const CandidateSource& source, VarMap& map, std::vector<Event>& events);

#endif  // DRIVER_ALGO_CALLING_VARMAP_H
