// The events of assembled haplotypes filed by position: kinds, the
// reference window, A/C/G/T only, given-allele sites only, and two events of
// one haplotype at one start widened into one entry.

#include "algo/calling/VarMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Event.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/VariantCallAlgo.h"

namespace {

const std::string kRef = "ACGTACGTACGTACGTACGT";  // at 100

std::unique_ptr<Haplotype> haplotype(const std::string& bases, const std::string& cigar, bool isRef = false) {
  static std::vector<std::unique_ptr<std::string>> storage;
  storage.emplace_back(new std::string(bases));
  GenomeLoc loc;
  loc.start = 100;
  loc.end = 100 + static_cast<int32_t>(kRef.size());
  loc.contig = "c1";
  std::unique_ptr<Haplotype> h(new Haplotype(storage.back()->c_str(), bases.size(), loc, isRef));
  h->cigar = parseCigarString(cigar);
  return h;
}

// "pos:index:ref>alt:flags" per entry, in map order.
std::vector<std::string> entries(const VarMap& map) {
  std::vector<std::string> out;
  for (const auto& site : map)
    for (const VarEntry& e : site.second)
      out.push_back(std::to_string(site.first) + ":" + std::to_string(e.index) + ":" +
                    std::string(e.ref.bases, size_t(e.ref.length)) + ">" + std::string(e.alt.bases, size_t(e.alt.length)) +
                    (e.alt.flags & kIndelAlleleFlag ? ":indel" : ""));
  return out;
}

TEST(VarMap, CandidateEventsOfHaplotypes) {
  const std::unique_ptr<Haplotype> ref = haplotype(kRef, "20M", true);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> haplotypes;  // bases, CIGAR
    bool givenOnly;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A substitution at 105 in one haplotype, a deletion of GT after 105 in
      // another: both filed at 105, each with its own reference length.
      {"snp and deletion",
       {{"ACGTAAGTACGTACGTACGT", "20M"}, {"ACGTACACGTACGTACGT", "6M2D12M"}},
       false,
       {"105:0:C>A", "105:1:CGT>C:indel"}},
      // A substitution at 103 followed by an insertion after it: one entry
      // with the longer reference and alternate.
      {"substitution and insertion at one start", {{"ACGAAAACGTACGTACGTACGT", "4M2I16M"}}, false, {"103:0:T>AAA"}},
      {"two haplotypes, one event", {{"ACGTAAGTACGTACGTACGT", "20M"}, {"ACGTAAGTACGTACGTACGT", "20M"}}, false,
       {"105:0:C>A", "105:1:C>A"}},
      {"no event", {{kRef, "20M"}}, false, {}},
      {"not A, C, G, T", {{"ACGTANGTACGTACGTACGT", "20M"}}, false, {}},
      // Given sites only: 105 holds a given allele, 110 does not.
      {"given sites only", {{"ACGTAAGTACATACGTACGT", "20M"}}, true, {"105:-1:C>G", "105:0:C>A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Haplotype>> haps;
    for (const auto& h : c.haplotypes) haps.push_back(haplotype(h.first, h.second));
    VarMap map;
    if (c.givenOnly) varMapAt(map, 105).push_back({-1, Allele{kRef.c_str() + 5, 1, 0}, Allele{"G", 1, 0}});
    std::vector<Event> scratch;
    addCandidateEvents(haps, *ref, {kRef.c_str(), 100, 120, kVariantSnp | kVariantIndel, c.givenOnly}, map, scratch);
    EXPECT_EQ(c.expected, entries(map));
  }
}

}  // namespace
