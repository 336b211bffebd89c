// Read-backed phasing of a region's sites: the groups BuggyPhaser makes and
// the PGT and PID it writes.

#include "algo/annotator/Phaser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives BuggyPhaser a list of sites, each with its ALT alleles and the haplotypes carrying each
// allele, and compares the phase it writes with literal strings. The helper phaseSites makes one
// record per site next to each add call, runs phase once for sample S1 and reads the FORMAT
// entries back. Records and added sites therefore have to stay in step. One test covers grouping
// and orientation, the other the span and a run without a reference haplotype.
const Allele kA = makeAllele("A");
const Allele kG = makeAllele("G");
const Allele kPhaserT = makeAllele("T");

struct PhaserSite {
  int pos;                           // 0-based record start
  std::vector<Allele> alts;
  std::vector<std::vector<int>> haps;  // REF first
};

// Phases the sites (haplotype 0 the reference unless refHap says other) and
// returns "PGT/PID" per record, "-" for none.
std::vector<std::string> phaseSites(int hapCount, const std::vector<PhaserSite>& sites, int refHap = 0,
                                    int32_t* span = nullptr) {
  std::vector<VCFRecord> records;
  // The phaser is built on the still empty vector and its results are later read from that vector,
  // so records has to outlive the last call on the phaser.
  BuggyPhaser phaser(hapCount, refHap, records);
  for (const PhaserSite& s : sites) {
    VCFRecord r;
    r.contig = "c1";
    r.pos = s.pos;
    r.ref = kA;
    r.alts = s.alts;
    records.push_back(r);
    phaser.add(s.alts, s.haps);
  }
  phaser.phase("S1");
  if (span) *span = phaser.phaseSpan();
  std::vector<std::string> out;
  for (VCFRecord& r : records) {
    auto it = r.format.find("S1");
    if (it == r.format.end()) {
      out.push_back("-");
      continue;
    }
    out.push_back(it->second["PGT"][0] + "/" + it->second["PID"][0]);
  }
  return out;
}

TEST(BuggyPhaser, GroupsAndOrientation) {
  struct Case {
    const char* name;
    int hapCount;
    std::vector<PhaserSite> sites;
    std::vector<std::string> expected;
  };
  const std::vector<Allele> g = {kG};
  // In the first case ALT on {3} is the complement of {1, 2} among the non-reference haplotypes 1
  // to 3, so the third site is 1|0 but keeps the first site's PID. Position 999 appears there as
  // 1000, counted from 1.
  const std::vector<Case> cases = {
      {"same haplotypes, then the complement",
       4,
       {{999, g, {{0, 3}, {1, 2}}}, {1009, g, {{0, 3}, {1, 2}}}, {1019, g, {{0, 1, 2}, {3}}}},
       {"0|1/1000_A_G", "0|1/1000_A_G", "1|0/1000_A_G"}},
      {"carried by every non-reference haplotype: joins the first",
       3,
       {{99, g, {{0}, {1, 2}}}, {109, g, {{0, 2}, {1}}}},
       {"0|1/100_A_G", "0|1/100_A_G"}},
      {"unrelated pair and an all-zero third: nothing phased",
       4,
       {{9, g, {{0, 2, 3}, {1}}}, {19, g, {{0, 1, 3}, {2}}}, {29, g, {{0}, {1, 2, 3}}}},
       {"-", "-", "-"}},
      {"multi-allelic site ignored, <NON_REF> allowed",
       3,
       {{9, {kG, kPhaserT}, {{0}, {1}, {2}}}, {19, {kG, kNonRefAllele}, {{0, 2}, {1}}}, {29, g, {{0, 2}, {1}}}},
       {"-", "0|1/20_A_G", "0|1/20_A_G"}},
      {"a dropped ALT does not count",
       3,
       {{9, {kEmptyAllele, kG}, {{0, 2}, {}, {1}}}, {19, g, {{0, 2}, {1}}}},
       {"0|1/10_A_", "0|1/10_A_"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phaseSites(c.hapCount, c.sites), c.expected);
  }
}

TEST(BuggyPhaser, SpanAndRepeatedPhase) {
  int32_t span = 0;
  std::vector<std::string> out =
      phaseSites(3, {{999, {kG}, {{0}, {1, 2}}}, {1249, {kG}, {{0}, {1, 2}}}}, 0, &span);
  EXPECT_EQ(out, (std::vector<std::string>{"0|1/1000_A_G", "0|1/1000_A_G"}));
  // 1249 - 999, the distance between the two starts.
  EXPECT_EQ(span, 250);
  // Without a reference haplotype f is haplotype 0.
  EXPECT_EQ(phaseSites(2, {{9, {kG}, {{1}, {0}}}, {19, {kG}, {{0}, {1}}}}, -1),
            (std::vector<std::string>{"0|1/10_A_G", "1|0/10_A_G"}));
}

}  // namespace
