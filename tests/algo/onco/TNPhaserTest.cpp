// Somatic phasing of one Ondrisk region: the groups BuggyTNPhaser makes of
// germline-risk and other calls, and the PGT and PID it writes.

#include "algo/onco/TNPhaser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const Allele kA = makeAllele("A");
const Allele kG = makeAllele("G");
const Allele kT = makeAllele("T");

struct Call {
  int pos;                    // 0-based record start
  std::vector<int> carriers;  // haplotypes carrying the first ALT
  bool germline = false;
  std::vector<Allele> alts = {kT};
};

// Phases the calls for the samples and returns "PGT/PID" of sample S1 per
// record, "-" for none.
std::vector<std::string> phaseCalls(int hapCount, const std::vector<int>& selected, const std::vector<Call>& calls,
                                    const std::vector<std::string>& samples = {"S1"}, int32_t* span = nullptr) {
  std::vector<VCFRecord> records;
  novo::BuggyTNPhaser phaser(hapCount, records, selected);
  for (const Call& c : calls) {
    VCFRecord r;
    r.contig = "c1";
    r.pos = c.pos;
    r.ref = kA;
    r.alts = c.alts;
    records.push_back(r);
    std::vector<std::vector<int>> lists(c.alts.size() + 1);
    lists[1] = c.carriers;
    phaser.add(c.alts, lists, c.germline);
  }
  for (const std::string& s : samples) phaser.phase(s);
  if (span) *span = phaser.phaseSpan();
  std::vector<std::string> out;
  for (VCFRecord& r : records) {
    auto it = r.format.find("S1");
    out.push_back(it == r.format.end() ? "-" : it->second["PGT"][0] + "/" + it->second["PID"][0]);
    if (it != r.format.end()) {
      EXPECT_EQ(1u, it->second["PID"].size());
      EXPECT_EQ(1u, it->second["PGT"].size());
    }
    // Every sample gets the same values.
    for (const std::string& s : samples) {
      auto other = r.format.find(s);
      EXPECT_EQ(it == r.format.end(), other == r.format.end()) << s;
      if (it != r.format.end() && other != r.format.end()) {
        EXPECT_EQ(it->second, other->second) << s;
      }
    }
  }
  return out;
}

TEST(BuggyTNPhaser, Groups) {
  const std::vector<int> noReference = {0, 1, 1, 1};
  const std::vector<int> five = {0, 1, 1, 1, 1};
  struct Case {
    const char* what;
    int hapCount;
    std::vector<int> selected;
    std::vector<Call> calls;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"equal haplotype sets", 4, noReference, {{999, {1, 2}}, {1009, {1, 2}}}, {"0|1/1000_A_T", "0|1/1000_A_T"}},
      {"complementary sets: the anchor carries the first", 4, noReference, {{999, {1, 2}}, {1009, {3}}},
       {"0|1/1000_A_T", "1|0/1000_A_T"}},
      {"different sets of the same kind", 4, noReference, {{999, {1}}, {1009, {1, 2}}}, {"-", "-"}},
      {"different sets, both germline risk", 4, noReference, {{999, {1}, true}, {1009, {1, 2}, true}}, {"-", "-"}},
      // The anchor is past the haplotypes: only selected carriers count.
      {"no selected haplotype but the reference", 4, {1, 0, 0, 0}, {{999, {0}}, {1009, {0}}, {1019, {2}}},
       {"0|1/1000_A_T", "0|1/1000_A_T", "-"}},
      {"a call on the anchor's side of every haplotype", 4, noReference, {{999, {1, 2, 3}}, {1009, {1, 2, 3}}},
       {"-", "-"}},
      // Germline {2,3} takes in {3} (nested), with both of its calls.
      {"a germline group takes in a nested group", 4, noReference, {{999, {1}, true}, {1009, {1, 2}}, {1019, {3}}},
       {"0|1/1000_A_T", "0|1/1000_A_T", "1|0/1000_A_T"}},
      {"the germline call's record names the group", 4, noReference, {{999, {1, 2}}, {1009, {1}, true}},
       {"0|1/1010_A_T", "0|1/1010_A_T"}},
      // Germline {2,3,4}: {3,4} differs by one, {4} by two though made first.
      {"the nearest nested group only", 5, five, {{999, {1}, true}, {1009, {1, 2}}, {1019, {1, 2, 3}}},
       {"0|1/1000_A_T", "0|1/1000_A_T", "-"}},
      // Germline {2,3}: {2} and {3} both differ by one; {3} comes first in
      // key order (clear before set, from index 0) though recorded later.
      {"nested groups at one distance: the first in key order", 5, five,
       {{999, {1, 4}, true}, {1009, {2}}, {1019, {3}}}, {"0|1/1000_A_T", "-", "1|0/1000_A_T"}},
      // {4} nests in germline {3,4} and {2,4}: written by both, the later
      // group in key order last.
      {"a call in two groups keeps the last", 5, five, {{999, {1, 2}, true}, {1009, {1, 3}, true}, {1019, {1, 2, 3}}},
       {"0|1/1000_A_T", "0|1/1010_A_T", "0|1/1010_A_T"}},
      {"a germline-risk call with two alternates is left out", 4, noReference,
       {{999, {1, 2}, true, {kT, kG}}, {1009, {1, 2}}, {1019, {1, 2}, false, {kT, kG}}},
       {"-", "0|1/1010_A_T", "0|1/1010_A_T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, phaseCalls(c.hapCount, c.selected, c.calls));
  }
}

TEST(BuggyTNPhaser, BothSamplesAndTheirSpan) {
  int32_t span = 0;
  const std::vector<std::string> out =
      phaseCalls(4, {0, 1, 1, 1}, {{999, {1, 2}}, {1019, {3}}}, {"S1", "S2"}, &span);
  EXPECT_EQ((std::vector<std::string>{"0|1/1000_A_T", "1|0/1000_A_T"}), out);
  EXPECT_EQ(40, span);
}

}  // namespace
