/*
 * Checks how candidate haplotypes are ranked by the reads they explain, and how sequences are
 * aligned and completed against a reference. The ranking is compared once with a hand-worked
 * string and then, on random input, with a slow recount that follows the same picking rules.
 * Alignment goes through a fixture that owns the reference and a result set whose entry 0 is the
 * reference, so whatever follows entry 0 is what the run added. Rankings and results are flattened
 * to strings, which lets one comparison cover the values and their order.
 */
#include "algo/assembler/HaplotypeCandidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "RegionSimulator.h"
#include "algo/assembler/HCLocalAssembler.h"

namespace {

using Info = AssemblerBase::HapCoverInfo;

// An entry reads hapIndex:p_cover,p_distinct,o_distinct,o_cover, so "1:2,2,0,2" is haplotype 1
// with p_cover 2, p_distinct 2, o_distinct 0 and o_cover 2.
std::string describeRanking(const std::vector<Info>& ranking) {
  std::string out;
  for (const Info& i : ranking)
    out += std::to_string(i.hapIndex) + ":" + std::to_string(i.p_cover) + "," + std::to_string(i.p_distinct) + "," +
           std::to_string(i.o_distinct) + "," + std::to_string(i.o_cover) + " ";
  return out;
}

// Fill texts before build() and leave it alone afterwards: the list is given c_str() pointers, and
// growing the vector can move short strings together with their characters.
struct ListFixture {
  std::vector<std::string> texts;
  GRAPH::ReadSequenceList list{1, 0};
  void build() {
    for (const std::string& t : texts) list.push("r", "S", t.c_str(), 0, int32_t(t.size()), 1, false);
  }
};

TEST(EvaluateHapsTest, IdenticalHaplotypesAndUncoveredReads) {
  ListFixture f;
  f.texts = {"ACGTA", "GTACC", "TTTTT", "CCGGA"};
  f.build();
  const std::string h = "GGACGTACCGT";
  const std::string other = "AACCGGAA";
  std::vector<Info> ranking;
  AssemblerBase::evaluateHaps(f.list, {h.c_str(), h.c_str(), other.c_str()}, ranking);
  // 0 and 1 share two reads, so neither explains one alone; 2 alone holds
  // CCGGA. 0 goes first (lowest index among the worst), ranks last.
  EXPECT_EQ(describeRanking(ranking), "1:2,2,0,2 2:3,1,1,1 0:3,0,0,2 ");
}

// The ranking recomputed from scratch at every pick.
std::vector<Info> bruteForceRanking(const std::vector<std::string>& reads, const std::vector<std::string>& haps) {
  const size_t H = haps.size();
  auto covers = [&](size_t h, size_t r) { return haps[h].find(reads[r]) != std::string::npos; };
  std::vector<bool> removed(H, false);
  // Counts the reads that h covers and no other remaining haplotype covers. The answer changes as
  // removed fills up: of two identical haplotypes both score 0, until one is removed and the other
  // gets their shared reads.
  auto aloneCount = [&](size_t h) {
    int n = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
      if (!covers(h, r)) continue;
      bool alone = true;
      for (size_t o = 0; o < H; ++o) alone &= o == h || removed[o] || !covers(o, r);
      n += alone ? 1 : 0;
    }
    return n;
  };
  // These counts are taken while nothing is removed yet, so first keeps the original number of
  // reads explained alone, whatever the later picks do.
  std::vector<int> cov(H, 0), first(H, 0);
  for (size_t h = 0; h < H; ++h) {
    for (size_t r = 0; r < reads.size(); ++r) cov[h] += covers(h, r) ? 1 : 0;
    first[h] = aloneCount(h);
  }
  std::vector<Info> picks;
  for (size_t pass = 0; pass < H; ++pass) {
    int worst = -1, worstAlone = 0;
    for (size_t h = 0; h < H; ++h) {
      if (removed[h]) continue;
      const int a = aloneCount(h);
      // Fewest reads explained alone loses, then the smaller total cover. Both comparisons are
      // strict, so on a full tie the lowest index is picked.
      if (worst < 0 || a < worstAlone || (a == worstAlone && cov[h] < cov[size_t(worst)])) {
        worst = int(h);
        worstAlone = a;
      }
    }
    // The last field, p_cover, can't be known yet, because it sums over the better-ranked
    // haplotypes, which are picked later. It stays 0 until the order is reversed.
    picks.push_back(Info{worst, cov[size_t(worst)], first[size_t(worst)], worstAlone, 0});
    removed[size_t(worst)] = true;
  }
  // The first pick is the worst, so reversing puts the best in front. The running sum then gives
  // the number of reads covered by an entry and those before it: p_distinct values 2, 1, 0 become
  // p_cover 2, 3, 3.
  std::reverse(picks.begin(), picks.end());
  int running = 0;
  for (Info& i : picks) i.p_cover = running += i.p_distinct;
  return picks;
}

TEST(EvaluateHapsTest, EqualsBruteForceOnRandomInput) {
  std::mt19937 rng(4);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::string base;
    for (int i = 0; i < 60; ++i) base += "ACGT"[rng() % 4];
    std::vector<std::string> haps;
    const int H = 1 + int(rng() % 6);
    for (int h = 0; h < H; ++h) {
      std::string s = base;
      // With zero to two substitutions, which may also redraw the same base, identical haplotypes
      // turn up and exercise the tie rules.
      for (int m = int(rng() % 3); m > 0; --m) s[rng() % s.size()] = "ACGT"[rng() % 4];
      haps.push_back(s);
    }
    ListFixture f;
    for (int r = 0; r < 20; ++r) {
      const std::string& src = haps[rng() % haps.size()];
      // The start is at most 39 and the length at most 19, so a read ends by 58 and fits in the 60
      // bases without being cut.
      const size_t from = rng() % 40;
      f.texts.push_back(rng() % 5 == 0 ? std::string("GATTACA") : src.substr(from, 8 + rng() % 12));
    }
    f.build();
    std::vector<const char*> texts;
    for (const auto& h : haps) texts.push_back(h.c_str());
    std::vector<Info> ranking;
    AssemblerBase::evaluateHaps(f.list, texts, ranking);
    EXPECT_EQ(describeRanking(ranking), describeRanking(bruteForceRanking(f.texts, haps)));
  }
}

// One instance serves one scenario, since results pile up in the set. The reference gets a
// full-length M CIGAR and goes in first, which is what lets run() skip index 0.
struct CigarCase {
  std::unique_ptr<Haplotype> ref;
  AssemblyResultSet result;
  HCLocalAssembler assembler;
  explicit CigarCase(const std::string& bases) {
    ref = std::make_unique<Haplotype>(bases.c_str(), bases.size(), GenomeLoc{1000, 1000 + int32_t(bases.size()), "c1"},
                                      true);
    ref->cigar = {makeCigarElement(uint32_t(bases.size()), kCigarMatch)};
    result.add(ref.get());
  }
  // Lists what was added as CIGAR@start-end. An empty string means that no candidate led to a new
  // haplotype.
  std::string run(std::vector<GRAPH::HaplotypeInfo> candidates, bool realign) {
    computeCigar(candidates, result, *ref, assembler, 10, realign);
    std::string out;
    for (size_t i = 1; i < result.haplotypes().size(); ++i) {
      const Haplotype* h = result.haplotypes()[i];
      out += cigarToString(h->cigar) + "@" + std::to_string(h->loc.start) + "-" + std::to_string(h->loc.end) + " ";
    }
    return out;
  }
};

GRAPH::HaplotypeInfo dangling(const std::string& seq) {
  GRAPH::HaplotypeInfo h;
  h.seq = seq;
  h.atRefStart = true;  // one end only: dangling
  return h;
}

// The replacement is C for an A and A for anything else, so the base is certain to change.
std::string withSnp(std::string s, size_t at) {
  s[at] = s[at] == 'A' ? 'C' : 'A';
  return s;
}

TEST(ComputeCigarTest, DanglingCandidates) {
  const std::string ref = regionsim::randomReference(100, 31);
  {
    SCOPED_TRACE("clip at reference position 0: completed without the clipped bases");
    CigarCase c(ref);
    EXPECT_EQ(c.run({dangling("TTTT" + withSnp(ref.substr(0, 50), 20))}, true), "100M@1000-1100 ");
    // The four leading T are gone, reference bases 50 to 99 are appended, and the SNP is back at
    // position 20.
    EXPECT_EQ(std::string(c.result.haplotypes()[1]->bases, 100), withSnp(ref, 20));
  }
  // Covers reference positions 20 to 69 with a SNP at 20 + 25 = 45, followed by ten bases meant to
  // end up clipped.
  const std::string innerClip = withSnp(ref.substr(20, 50), 25) + "GGGGGGGGGG";
  {
    SCOPED_TRACE("clip inside the reference, not re-aligned: completed with reference flanks");
    CigarCase c(ref);
    EXPECT_EQ(c.run({dangling(innerClip)}, false), "100M@1000-1100 ");
  }
  {
    SCOPED_TRACE("clip inside the reference, re-aligned: kept as S, the location cut at the clip");
    CigarCase c(ref);
    // 20 flank bases and 50 aligned ones make 70M. The ten clipped bases remain in the sequence,
    // 80 in total, but do not count towards the location, which ends at 1070.
    EXPECT_EQ(c.run({dangling(innerClip)}, true), "70M10S@1000-1070 ");
    EXPECT_EQ(std::string(c.result.haplotypes()[1]->bases, 80), ref.substr(0, 20) + innerClip);
  }
  {
    SCOPED_TRACE("a tail that stops right after a SNP keeps it");
    CigarCase c(ref);
    EXPECT_EQ(c.run({dangling(withSnp(ref.substr(0, 61), 60))}, false), "100M@1000-1100 ");
    EXPECT_EQ(std::string(c.result.haplotypes()[1]->bases, 100), withSnp(ref, 60));
  }
  {
    SCOPED_TRACE("a head that starts three bases before a SNP keeps it");
    CigarCase c(ref);
    GRAPH::HaplotypeInfo head;
    // The head begins at reference position 37, so offset 3 puts the SNP at position 40.
    head.seq = withSnp(ref.substr(37), 3);
    head.atRefEnd = true;
    EXPECT_EQ(c.run({head}, false), "100M@1000-1100 ");
    EXPECT_EQ(std::string(c.result.haplotypes()[1]->bases, 100), withSnp(ref, 40));
  }
  {
    SCOPED_TRACE("a tail four matching bases past a difference: completed as the reference, as before");
    CigarCase c(ref);
    // Nothing new comes out here, whereas a SNP on the very last base of the tail, two cases
    // above, survives.
    EXPECT_EQ(c.run({dangling(withSnp(ref.substr(0, 65), 60))}, false), "");
  }
  {
    SCOPED_TRACE("complete, reference and dangling candidates on a 29-base reference");
    const std::string shortRef = ref.substr(0, 29);
    CigarCase c(shortRef);
    GRAPH::HaplotypeInfo complete;
    complete.seq = withSnp(shortRef, 10);
    complete.atRefStart = complete.atRefEnd = true;
    GRAPH::HaplotypeInfo refPath = complete;
    // This path differs from the reference at position 5, so its absence from the result is due to
    // the isRef flag and not to equal bases.
    refPath.seq = withSnp(shortRef, 5);
    refPath.isRef = true;
    std::string clip;  // differs from the reference after the aligned part
    // The conditional binds last: T where the reference has a G at that position, otherwise G,
    // also past the 29th base. No clip base therefore equals the reference base opposite it.
    for (size_t i = 0; i < 10; ++i) clip += 25 + i < shortRef.size() && shortRef[25 + i] == 'G' ? 'T' : 'G';
    // The aligned part spans positions 5 to 24. With five flank bases in front it gives 25M, and
    // the ten bases of clip give 10S.
    const std::string clipped = withSnp(shortRef.substr(5, 20), 10) + clip;
    EXPECT_EQ(c.run({complete, refPath, dangling(clipped)}, true), "29M@1000-1029 25M10S@1000-1025 ");
  }
}

}  // namespace
