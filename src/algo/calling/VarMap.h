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
#include <vector>

#include "readdata/vcf/VCFRecord.h"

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

#endif  // DRIVER_ALGO_CALLING_VARMAP_H
