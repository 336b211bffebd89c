/*
 * Checks feature-based local assembly step by step and then end to end, on windows cut from a
 * fixed pseudo-random reference. The step tests follow the data: aligned reads become per-position
 * sites and piles of soft clips, clip extension adds alleles to those sites, selection splits them
 * into multi-allele features and singles, and scaffolds join into colorings that choose one allele
 * per feature. The end-to-end tests run the assembler on whole read sets. Results are mostly
 * flattened to strings, so one comparison covers positions, alleles, counts and order. Positions
 * in the code are 0-based and windows half-open, while SAM lines carry 1-based positions.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/FeatureColoring.h"
#include "algo/assembler/FeatureSites.h"
#include "algo/assembler/SoftClipExtension.h"
#include "SamFixture.h"
#include "support/TestUtil.h"

namespace {

using samfixture::SamReads;
using samfixture::samLine;

// 400 bases without short repeats to speak of, the same on every platform.
const std::string& featureGraphReference() {
  // Built on the first call and kept until the program ends, so pointers into it stay valid. The
  // C++ standard fixes the mt19937 sequence, which a library's distribution classes would not
  // guarantee, hence the plain modulo.
  static const std::string ref = [] {
    std::mt19937 rng(12345);
    std::string s;
    for (int i = 0; i < 400; ++i) s += "ACGT"[rng() % 4];
    return s;
  }();
  return ref;
}

// A range that runs past base 400 comes back shortened instead of failing; a pos above 400 makes
// substr throw std::out_of_range.
std::string refAt(int pos, int length) { return featureGraphReference().substr(static_cast<size_t>(pos), static_cast<size_t>(length)); }

// A base other than the reference base at pos.
char altAt(int pos, int shift = 1) {
  // The index wraps: for a reference T (index 3) shift 1 gives (3 + 1) % 4 = 0, an A. Shifts 1 to
  // 3 give three different bases, none of them the reference; a shift of 4 would return the
  // reference base again.
  const std::string bases = "ACGT";
  return bases[(bases.find(featureGraphReference()[static_cast<size_t>(pos)]) + static_cast<size_t>(shift)) % 4];
}

// The read of `length` reference bases from pos (0-based) with the base at
// each listed position changed.
std::string readWith(int pos, int length, const std::vector<int>& snps, int shift = 1) {
  std::string s = refAt(pos, length);
  // The listed positions are reference coordinates and must lie in [pos, pos + length), because
  // the index is not checked. With pos 100, position 110 changes s[10].
  for (int p : snps) s[static_cast<size_t>(p - pos)] = altAt(p, shift);
  return s;
}

// "pos:allele(count)" for every allele of the sites in [from, to), "-" for
// the empty allele.
std::string describeSites(const std::vector<Feature>& sites, int from, int to) {
  std::string out;
  // A site without alleles prints nothing, so an empty result means that no read was counted
  // anywhere in the range. Alleles appear in stored order, which the expected strings therefore
  // fix as well.
  for (const Feature& f : sites) {
    if (f.position < from || f.position >= to) continue;
    for (const FeatureAllele& a : f.alleles)
      out += std::to_string(f.position) + ":" + (a.bases.empty() ? "-" : a.bases) + "(" + std::to_string(a.count) +
             ") ";
  }
  return out;
}

std::string describeFeatures(const std::vector<Feature>& features) {
  std::string out;
  // Unlike in describeSites, a feature without alleles still prints its position and empty
  // brackets, so a surplus entry cannot go unnoticed.
  for (const Feature& f : features) {
    out += std::to_string(f.position) + "[";
    for (const FeatureAllele& a : f.alleles) out += (a.bases.empty() ? "-" : a.bases) + "x" + std::to_string(a.count) + " ";
    out += "] ";
  }
  return out;
}

// A half-open range [start, end) of the reference. bases() points at the base of start inside the
// shared string, so it is not terminated at end and the length has to come from end - start.
struct Window {
  int start;
  int end;
  const char* bases() const { return featureGraphReference().data() + start; }
};

TEST(FeatureSitesTest, CollectSitesCases) {
  const Window w{90, 140};
  const std::string ins = "TT";
  struct Case {
    const char* label;
    std::vector<std::string> sam;
    int from, to;  // sites described
    std::string expected;
    int minBaseQual;
  };
  // Quality characters are Phred + 33, so 'I' is 40 and char(15 + 33) is '0'. Index 10 of a read
  // starting at 100 is reference position 110, the changed base.
  std::string q15(20, 'I');
  q15[10] = char(15 + 33);
  std::string q16 = q15;
  q16[10] = char(16 + 33);
  const std::string alt110(1, altAt(110));
  // The expected strings show how indels are keyed: inserted bases are joined to the aligned base
  // that follows them and counted at its position, and a deleted position gets the empty allele.
  // When a deletion follows the insertion, there is no aligned base to join, so the inserted bases
  // stand alone at the first deleted position.
  const Case cases[] = {
      {"substitution of quality 15 ignored at minimum 15",
       {"r1 0 c1 101 60 20M * 0 0 " + readWith(100, 20, {110}) + " " + q15},
       109, 112, "109:" + refAt(109, 1) + "(1) 111:" + refAt(111, 1) + "(1) ", 15},
      {"quality 16 counts", {"r1 0 c1 101 60 20M * 0 0 " + readWith(100, 20, {110}) + " " + q16}, 110, 111,
       "110:" + alt110 + "(1) ", 15},
      {"10M2I10M: inserted bases then the base at 110",
       {samLine("r1", 101, "10M2I10M", refAt(100, 10) + ins + refAt(110, 10))}, 109, 112,
       "109:" + refAt(109, 1) + "(1) 110:" + ins + refAt(110, 1) + "(1) 111:" + refAt(111, 1) + "(1) ", 15},
      {"10M3D10M: the empty allele at 110 to 112",
       {samLine("r1", 101, "10M3D10M", refAt(100, 10) + refAt(113, 10))}, 109, 114,
       "109:" + refAt(109, 1) + "(1) 110:-(1) 111:-(1) 112:-(1) 113:" + refAt(113, 1) + "(1) ", 15},
      {"insertion then deletion: the inserted bases alone",
       {samLine("r1", 101, "10M2I2D10M", refAt(100, 10) + ins + refAt(112, 10))}, 110, 113,
       "110:" + ins + "(1) 111:-(1) 112:" + refAt(112, 1) + "(1) ", 15},
      {"insertion at the window end stops the walk",
       {samLine("r1", 121, "20M2I10M", refAt(120, 20) + ins + refAt(140, 10))}, 138, 141,
       "138:" + refAt(138, 1) + "(1) 139:" + refAt(139, 1) + "(1) ", 15},
      {"mate on another contig adds nothing",
       {"r1 1 c1 101 60 20M c2 300 0 " + readWith(100, 20, {110}) + " *"}, 90, 140, "", 15},
      {"mapping quality below 20 adds nothing", {samLine("r1", 101, "20M", readWith(100, 20, {110}), 0, 19)}, 90,
       140, "", 15},
      {"clip shorter than 10 bases adds nothing", {samLine("r1", 132, "9M", refAt(131, 9))}, 90, 140, "", 15},
  };
  FeatureGraphAssemblerParam param;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SamReads reads;
    for (const std::string& line : c.sam) reads.add(line);
    param.fg_min_base_qual = c.minBaseQual;
    std::vector<Feature> sites;
    std::vector<SoftClipPile> piles;
    // The base pointer must belong to w.start, since sites are indexed from the window start:
    // sites[5] is position 90 + 5 = 95.
    collectSites(w.start, w.end, reads.clips(w.start, w.end), w.bases(), param, sites, piles);
    ASSERT_EQ(sites.size(), size_t(w.end - w.start));
    EXPECT_EQ(sites[5].position, 95);
    EXPECT_EQ(sites[5].refBase, featureGraphReference()[95]);
    EXPECT_EQ(describeSites(sites, c.from, c.to), c.expected);
  }
}

TEST(FeatureSitesTest, SoftClipCapture) {
  const Window w{90, 140};
  SamReads reads;
  // Leading clip of 4 bases before 101 (its last base of quality 5 stops the
  // run), a trailing clip of 3 after 120, and a read starting at the window
  // end with a leading clip.
  reads.add("r1 0 c1 101 60 4S20M3S * 0 0 ACGT" + refAt(100, 20) + "GGA " + std::string("+III") +
            std::string(20, 'I') + "III");
  // Starts at 140, which is already outside [90, 140), so its clip must not be piled up anywhere.
  reads.add(samLine("r2", 141, "5S10M", "CCCCC" + refAt(140, 10)));
  FeatureGraphAssemblerParam param;
  std::vector<Feature> sites;
  std::vector<SoftClipPile> piles;
  collectSites(w.start, w.end, reads.clips(w.start, w.end), w.bases(), param, sites, piles);
  ASSERT_EQ(piles.size(), size_t(50));
  // Leading keys read outward from the alignment: reversed.
  ASSERT_EQ(piles[10].leading.size(), 1u);
  // Pile 10 is position 100, the first aligned base. Read outward, the clip ACGT gives T, G, C and
  // then A, whose quality character '+' is 43 - 33 = 10, under the default minimum of 15, so the
  // key ends at TGC.
  EXPECT_EQ(piles[10].leading.begin()->first, "TGC");
  ASSERT_EQ(piles[30].trailing.size(), 1u);
  // Pile 30 is position 120, the one just after the 20 aligned bases, and a trailing key keeps the
  // read's own order.
  EXPECT_EQ(piles[30].trailing.begin()->first, "GGA");
  // Counts distinct keys over the whole window; a total of 2 shows that r2 left nothing behind.
  size_t total = 0;
  for (const SoftClipPile& p : piles) total += p.leading.size() + p.trailing.size();
  EXPECT_EQ(total, 2u);

  param.fg_extend_softclip = false;
  // Reuses the filled vectors on purpose: the total drops to 0 only if the call discards the
  // earlier piles.
  collectSites(w.start, w.end, reads.clips(w.start, w.end), w.bases(), param, sites, piles);
  total = 0;
  for (const SoftClipPile& p : piles) total += p.leading.size() + p.trailing.size();
  EXPECT_EQ(total, 0u);
}

TEST(FeatureSitesTest, SelectFeatures) {
  const Window w{90, 140};
  SamReads reads;
  // 98 reads show the reference at 110, 2 the alternative (the first read
  // seen is an alternative one); every read shows the same change at 120.
  for (int i = 0; i < 100; ++i) {
    // Reads 0 and 50 carry both changes, the other 98 just the one at 120. Position 110 therefore
    // has two alleles and position 120 a single one that differs from the reference.
    std::vector<int> snps = {120};
    if (i == 0 || i == 50) snps.push_back(110);
    reads.add(samLine("r" + std::to_string(i), 101, "30M", readWith(100, 30, snps)));
  }
  FeatureGraphAssemblerParam param;
  std::vector<Feature> sites, features, singles;
  std::vector<SoftClipPile> piles;
  collectSites(w.start, w.end, reads.clips(w.start, w.end), w.bases(), param, sites, piles);
  // A site with two supported alleles goes to features; a site whose single allele is not the
  // reference goes to singles. Positions where the reads agree with the reference appear in
  // neither list.
  selectFeatures(sites, param, features, singles);
  EXPECT_EQ(describeFeatures(features), "110[" + std::string(1, altAt(110)) + "x2 " + refAt(110, 1) + "x98 ] ");
  EXPECT_EQ(describeFeatures(singles), "120[" + std::string(1, altAt(120)) + "x100 ] ");
  // 100 reads plus one for each of the two alleles, not plus their read counts.
  EXPECT_EQ(features[0].depth, 102);  // the site's depth plus the accepted alleles

  param.fg_min_snp_support = 3;
  // With two reads the alternative at 110 falls below the minimum of 3. The reference allele is
  // then alone and the site stops being a feature; the old entry must also vanish from the reused
  // vector.
  selectFeatures(sites, param, features, singles);
  EXPECT_TRUE(features.empty());
  // One more than the 100 reads covering 120, so the depth test alone removes that single.
  param.fg_min_depth = 101;
  selectFeatures(sites, param, features, singles);
  EXPECT_TRUE(singles.empty());
}

// The pile of one position with the given keys and read counts.
SoftClipMap pileOf(const std::vector<std::pair<std::string, int>>& keys, std::vector<Read>& readPool) {
  // Each call hands out reads from the start of the pool, so the counts of one call must not add
  // up to more than the pool size; nothing checks this. The map holds pointers into the pool,
  // which has to outlive it and must not be resized meanwhile.
  SoftClipMap map;
  size_t next = 0;
  for (const auto& k : keys)
    for (int i = 0; i < k.second; ++i) map[k.first].push_back(&readPool[next++]);
  return map;
}

TEST(SoftClipExtensionTest, MergeAndAlleles) {
  const Window w{100, 160};
  std::vector<Read> pool(20);
  struct Case {
    const char* label;
    bool leading;
    int index;  // window index of the pile
    std::vector<std::pair<std::string, int>> keys;
    std::vector<std::string> clips;  // merged keys in order
    std::vector<size_t> readCounts;
    std::string alleles;  // of the first extension
  };
  // Leading clips are stored reversed: the reference before 120 read
  // outward.
  std::string before120 = refAt(116, 4);
  std::string rev(before120.rbegin(), before120.rend());
  std::string after130 = refAt(130, 6);
  // Ten clip bases cover the twelve reference positions 130 to 141, so the expected alleles at 132
  // and 133 are empty.
  std::string withDeletion = refAt(130, 2) + refAt(134, 8);  // 2 bases deleted at 132
  // An empty alleles string means that the alleles of that case are not compared. In the first
  // case the two-base key is a prefix of the three-base one, so its 3 reads join the other 2 and
  // one extension with 5 reads remains.
  const Case cases[] = {
      {"prefix joins the longer key", true, 20, {{rev.substr(0, 3), 2}, {rev.substr(0, 2), 3}},
       {rev.substr(0, 3)}, {5},
       "117:" + refAt(117, 1) + " 118:" + refAt(118, 1) + " 119:" + refAt(119, 1) + " "},
      {"a prefix joins the first longer key in map order", true, 20,
       {{"ACGA", 1}, {"ACGT", 1}, {"ACG", 1}}, {"ACGA", "ACGT"}, {2, 1}, ""},
      {"clip equal to the reference after the alignment", false, 30, {{after130, 2}}, {after130}, {2},
       "130:" + refAt(130, 1) + " 131:" + refAt(131, 1) + " 132:" + refAt(132, 1) + " 133:" + refAt(133, 1) +
           " 134:" + refAt(134, 1) + " 135:" + refAt(135, 1) + " "},
      {"clip spanning a deletion", false, 30, {{withDeletion, 1}}, {withDeletion}, {1},
       "130:" + refAt(130, 1) + " 131:" + refAt(131, 1) + " 132: 133: 134:" + refAt(134, 1) + " 135:" +
           refAt(135, 1) + " 136:" + refAt(136, 1) + " 137:" + refAt(137, 1) + " 138:" + refAt(138, 1) + " 139:" +
           refAt(139, 1) + " 140:" + refAt(140, 1) + " 141:" + refAt(141, 1) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SoftClipPile> piles(60);
    // The pile index is the position minus 100. A leading clip at index 20 lies before 120 and
    // covers 119, 118 and 117; a trailing clip at index 30 begins at 130 itself.
    SoftClipPile& pile = piles[size_t(c.index)];
    (c.leading ? pile.leading : pile.trailing) = pileOf(c.keys, pool);
    std::vector<Feature> sites;
    // These sites start without any reads, so the alleles and depth checked below come from the
    // extension alone.
    for (int i = 0; i < 60; ++i) sites.emplace_back(w.start + i, w.bases()[i]);
    std::vector<SoftClipExtensions> table;
    extendSoftClips(w.start, w.end, w.bases(), piles, sites, -10, table);
    ASSERT_EQ(table.size(), 60u);
    const auto& list = c.leading ? table[size_t(c.index)].leading : table[size_t(c.index)].trailing;
    ASSERT_EQ(list.size(), c.clips.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].clip, c.clips[i]);
      EXPECT_EQ(list[i].reads.size(), c.readCounts[i]);
      // Joining keys combines several read lists, and the result must still be ordered by address.
      // The reads belong to one vector, which makes their addresses comparable.
      EXPECT_TRUE(std::is_sorted(list[i].reads.begin(), list[i].reads.end()));
    }
    std::string alleles;
    for (const auto& a : list[0].alleles) alleles += std::to_string(a.first) + ":" + a.second + " ";
    if (!c.alleles.empty()) {
      EXPECT_EQ(alleles, c.alleles);
      // Each allele counted once per read of the merged entry.
      const auto& first = list[0].alleles.front();
      const Feature& site = sites[size_t(first.first - w.start)];
      EXPECT_EQ(site.alleles[size_t(site.findAllele(first.second))].count, int(c.readCounts[0]));
      // The allele count rises by the number of reads, 5 in the first case, but the depth by just
      // one per added allele.
      EXPECT_EQ(site.depth, 1);
    }
  }
}

TEST(SoftClipExtensionTest, ScoreThresholdPerClipBase) {
  const Window w{100, 160};
  std::vector<Read> pool(1);
  // A 20-base trailing clip equal to the reference scores 20 x 25 = 500: it
  // is kept up to a threshold of 25 per base and refused at 26.
  const std::string clip = refAt(130, 20);
  // The limit grows with the clip: 25 x 20 = 500 equals the score and still passes, whereas 26 x
  // 20 = 520 exceeds it.
  for (int threshold : {-10, 25, 26}) {
    SCOPED_TRACE(threshold);
    std::vector<SoftClipPile> piles(60);
    piles[30].trailing = pileOf({{clip, 1}}, pool);
    std::vector<Feature> sites;
    for (int i = 0; i < 60; ++i) sites.emplace_back(w.start + i, w.bases()[i]);
    std::vector<SoftClipExtensions> table;
    extendSoftClips(w.start, w.end, w.bases(), piles, sites, threshold, table);
    ASSERT_EQ(table[30].trailing.size(), 1u);  // a refused alignment still leaves its extension
    // One allele per clip base, for positions 130 to 149, all inside the window.
    EXPECT_EQ(table[30].trailing[0].alleles.size(), threshold <= 25 ? 20u : 0u);
    EXPECT_EQ(sites[30].depth, threshold <= 25 ? 1 : 0);
  }
}

std::string describeColorings(const std::vector<FeatureColoring>& colorings) {
  std::string out;
  // Choices are allele indexes in feature order. The score loses its fraction in the cast, so the
  // expected strings can show whole numbers only.
  for (const FeatureColoring& c : colorings) {
    out += "(";
    for (size_t i = 0; i < c.choice.size(); ++i) out += (i ? "," : "") + std::to_string(c.choice[i]);
    out += "):" + std::to_string(int(c.score)) + " ";
  }
  return out;
}

// n features with two alleles each; counts[k] gives the allele counts.
std::vector<Feature> twoAlleleFeatures(int n, std::vector<std::vector<int>> counts = {}) {
  std::vector<Feature> features;
  for (int k = 0; k < n; ++k) {
    Feature f(100 + 10 * k, 'A');
    // Features beyond the given counts get two alleles with one read each. A count list may have
    // at most three entries, because names holds three strings.
    const std::vector<int> c = k < int(counts.size()) ? counts[size_t(k)] : std::vector<int>{1, 1};
    const char* names[] = {"A", "C", "G"};
    for (size_t j = 0; j < c.size(); ++j) f.addAllele(names[j], c[j]);
    features.push_back(f);
  }
  return features;
}

TEST(FeatureColoringTest, ColorScaffoldsCases) {
  struct Case {
    const char* label;
    int features;
    std::vector<std::pair<ChoiceVector, int>> scaffolds;
    int maxHaplotypes;
    std::string expected;
  };
  // In a scaffold -1 means that the feature is not covered. {0, 1, -1} and {-1, 1, 0} agree on
  // feature 1 and fill each other's gaps, so they join as (0,1,0) with score 1 + 1 = 2. A feature
  // left open in the end takes a default allele, which is why {0, -1} comes out as (0,1).
  const Case cases[] = {
      {"compatible scaffold joins the coloring", 3, {{{0, 1, -1}, 1}, {{-1, 1, 0}, 1}}, 128, "(0,1,0):2 "},
      {"conflicting scaffolds make two colorings", 2, {{{0, 1}, 3}, {{1, 1}, 2}}, 128, "(0,1):3 (1,1):2 "},
      {"disjoint scaffolds join", 2, {{{0, -1}, 1}, {{-1, 0}, 1}}, 128, "(0,0):2 "},
      {"equal scores: the greater choice first", 2, {{{0, -1}, 1}, {{1, -1}, 1}}, 128, "(1,1):1 (0,1):1 "},
      {"cap", 2, {{{0, 1}, 3}, {{1, 1}, 2}}, 1, "(0,1):3 "},
      {"cap 0", 2, {{{0, 1}, 3}, {{1, 1}, 2}}, 0, ""},
      {"negative cap caps nothing", 2, {{{0, 1}, 3}, {{1, 1}, 2}}, -1, "(0,1):3 (1,1):2 "},
      {"no scaffold, no coloring", 2, {}, 128, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScaffoldMap map;
    // Assigns the support instead of adding it, so a choice vector listed twice in a case would
    // keep just the last value.
    for (const auto& s : c.scaffolds) map[s.first] = s.second;
    const auto features = twoAlleleFeatures(c.features);
    EXPECT_EQ(describeColorings(colorScaffolds(map, features, c.maxHaplotypes, 0, "c1", nullptr)), c.expected);
  }
}

TEST(FeatureColoringTest, DefaultAlleleIsTheLastWithReads) {
  // Feature 1 is never set by a scaffold: allele 1 has no reads, so the
  // default is allele 0; feature 2's default is its allele 2.
  ScaffoldMap map;
  map[{0, -1, -1}] = 1;
  const auto features = twoAlleleFeatures(3, {{1, 1}, {4, 0}, {1, 1, 1}});
  EXPECT_EQ(describeColorings(colorScaffolds(map, features, 128, 0, "c1", nullptr)), "(0,0,2):1 ");
}

TEST(FeatureColoringTest, LessByChoice) {
  using C = ChoiceVector;
  EXPECT_TRUE(FeatureColoring::lessByChoice(C{0, 1}, C{1, 0}));
  EXPECT_TRUE(FeatureColoring::lessByChoice(C{0, 1}, C{-1, 0}));  // unset sorts last
  EXPECT_FALSE(FeatureColoring::lessByChoice(C{-1, 0}, C{0, 1}));
  // Equal choices must compare false both ways, as standard sorting needs a strict order.
  EXPECT_FALSE(FeatureColoring::lessByChoice(C{0, 1}, C{0, 1}));
}

// Reads of two haplotypes over [100, 160): `alt` reads carry changes at 110
// and 140, `ref` reads none; some reads cover only one of the sites.
void addPhasedReads(SamReads& reads, int alt, int ref) {
  // Each read spans 100 to 149 and so covers both 110 and 140, which is what links the two changes
  // on one haplotype.
  for (int i = 0; i < alt; ++i) reads.add(samLine("a" + std::to_string(i), 101, "50M", readWith(100, 50, {110, 140})));
  for (int i = 0; i < ref; ++i) reads.add(samLine("b" + std::to_string(i), 101, "50M", refAt(100, 50)));
}

TEST(FeatureColoringTest, BuildScaffolds) {
  const Window w{90, 170};
  SamReads reads;
  addPhasedReads(reads, 3, 2);
  // One read of two clips (split by a long deletion): one scaffold.
  reads.add(samLine("split", 101, "15M30D15M", readWith(100, 15, {110}) + refAt(145, 15)));
  FeatureGraphAssemblerParam param;
  const auto clips = reads.clips(w.start, w.end);
  std::vector<Feature> sites, features, singles;
  std::vector<SoftClipPile> piles;
  collectSites(w.start, w.end, clips, w.bases(), param, sites, piles);
  selectFeatures(sites, param, features, singles);
  ASSERT_GE(features.size(), 2u);
  ScaffoldMap map = buildScaffolds(w.start, w.end, clips, features, {}, param);
  int total = 0;
  // Sums the support instead of counting entries, since reads with the same choices share one. 3 +
  // 2 + 1 reads give 6; counting the split read once per clip would give 7.
  for (const auto& s : map) total += s.second;
  EXPECT_EQ(total, 6);
  // The largest group of identical reads has three members, so a minimum of 4 leaves no scaffold.
  param.fg_min_scaffold_support = 4;
  map = buildScaffolds(w.start, w.end, clips, features, {}, param);
  EXPECT_TRUE(map.empty());
}

// "ref? score=S CIGAR {type:begin:allele;...} | " per haplotype in order.
std::string describeResult(const AssemblyResultSet& set) {
  std::string out;
  // The first haplotype serves as the reference for the events of the others, so the set must not
  // be empty. The reference compared with itself gives the empty braces.
  const Haplotype* ref = set.haplotypes().front();
  for (const Haplotype* h : set.haplotypes()) {
    std::vector<Event> events;
    h->getEvents(*ref, events);
    out += (h->isRef ? "ref " : "") + std::string("score=") + std::to_string(int(h->score)) + " " +
           cigarToString(h->cigar) + " {";
    for (const Event& e : events) out += std::to_string(e.type) + ":" + std::to_string(e.loc.start) + ":" + e.alleleText() + ";";
    out += "} | ";
  }
  return out;
}

// The event text describeResult prints for a substitution, whose type number is 0.
std::string snp(int pos, int shift = 1) { return "0:" + std::to_string(pos) + ":" + std::string(1, altAt(pos, shift)) + ";"; }

struct AssembleCase {
  const char* label;
  std::vector<std::string> sam;
  int maxHaplotypes;
  std::string expected;
};

TEST(FeatureGraphAssemblerTest, AssembleCases) {
  const Window w{100, 160};
  const std::string ins = "GG";
  const std::string refLine = "ref score=0 60M {} | ";
  // The cases left with empty read lists are filled below by index, so reordering or inserting a
  // case means changing those indexes too.
  std::vector<AssembleCase> cases = {
      {"no usable clip: the reference alone", {samLine("r1", 101, "50M", readWith(100, 50, {110}), 0, 5)}, 128,
       refLine},
      {"single features only", {}, 128, refLine + "score=0 60M {" + snp(110) + snp(130) + "} | "},
      {"one feature with three alleles", {}, 0,
       refLine + "score=0 60M {" + snp(120, 1) + "} | score=0 60M {" + snp(120, 2) + "} | "},
      {"two features, fg_max_haplotype 0", {}, 0, refLine},
      {"two features phased", {}, 128, refLine + "score=3 60M {" + snp(110) + snp(140) + "} | "},
      {"insertion allele", {}, 128,
       refLine + "score=0 10M2I50M {1:109:" + refAt(109, 1) + ins + ";} | "},
  };
  for (int i = 0; i < 3; ++i) cases[1].sam.push_back(samLine("s" + std::to_string(i), 101, "50M", readWith(100, 50, {110, 130})));
  // Three reads for each of the three alleles at 120. The limit of 0 does not suppress the two
  // alternatives here, whereas with two features the same limit leaves the reference alone.
  for (int i = 0; i < 3; ++i) {
    cases[2].sam.push_back(samLine("x" + std::to_string(i), 101, "50M", refAt(100, 50)));
    cases[2].sam.push_back(samLine("y" + std::to_string(i), 101, "50M", readWith(100, 50, {120}, 1)));
    cases[2].sam.push_back(samLine("z" + std::to_string(i), 101, "50M", readWith(100, 50, {120}, 2)));
  }
  for (int i = 0; i < 3; ++i) {
    cases[3].sam.push_back(samLine("a" + std::to_string(i), 101, "50M", readWith(100, 50, {110, 140})));
    cases[3].sam.push_back(samLine("b" + std::to_string(i), 101, "50M", refAt(100, 50)));
    // Copies the pair just added, so cases 3 and 4 have identical reads and differ only in the
    // haplotype limit.
    cases[4].sam.push_back(cases[3].sam[cases[3].sam.size() - 2]);
    cases[4].sam.push_back(cases[3].sam.back());
  }
  for (int i = 0; i < 3; ++i) {
    // Each read has 10 + 2 + 40 = 52 bases. The expected event sits at 109, the base before the
    // insertion, and its text begins with that base.
    cases[5].sam.push_back(samLine("i" + std::to_string(i), 101, "10M2I40M", refAt(100, 10) + ins + refAt(110, 40)));
    cases[5].sam.push_back(samLine("j" + std::to_string(i), 101, "50M", refAt(100, 50)));
  }
  for (const AssembleCase& c : cases) {
    SCOPED_TRACE(c.label);
    SamReads reads;
    for (const std::string& line : c.sam) reads.add(line);
    FeatureGraphAssembler::Param param;
    param.fg_max_haplotype = c.maxHaplotypes;
    const std::string refBases(w.bases(), size_t(w.end - w.start));
    Haplotype ref(refBases.c_str(), refBases.size(), GenomeLoc{w.start, w.end, "c1"}, true);
    ref.cigar = {makeCigarElement(60, kCigarMatch)};
    AssemblyResultSet result;
    FeatureGraphAssembler assembler(&param, 0);
    // The clips reach 10 bases beyond the window on both sides, yet the haplotypes must end
    // exactly at its borders.
    assembler.assemble(ref, reads.clips(90, 170), result);
    EXPECT_EQ(describeResult(result), c.expected);
    for (const Haplotype* h : result.haplotypes()) {
      EXPECT_EQ(h->loc.start, w.start);
      EXPECT_EQ(h->loc.end, w.end);
      // The CIGAR has to account for each haplotype base and for the whole window: 10M2I50M gives
      // 62 read bases over 60 reference positions.
      EXPECT_EQ(cigarQueryLength(h->cigar), int64_t(h->len));
      EXPECT_EQ(cigarReferenceLength(h->cigar), int64_t(w.end - w.start));
    }
  }
}

}  // namespace

namespace {

// Members are destroyed in reverse order, so result goes before the reference haplotype and the
// bases it was assembled from. Keep this order.
struct Assembled {
  std::string refBases;
  std::unique_ptr<Haplotype> ref;
  AssemblyResultSet result;
};

void assembleWindow(const Window& w, const SamReads& reads, const FeatureGraphAssembler::Param& param,
                    Assembled& out, int debugLevel = 0, FILE* debugOut = nullptr) {
  out.refBases.assign(w.bases(), size_t(w.end - w.start));
  out.ref = std::make_unique<Haplotype>(out.refBases.c_str(), out.refBases.size(), GenomeLoc{w.start, w.end, "c1"},
                                        true);
  out.ref->cigar = {makeCigarElement(uint32_t(w.end - w.start), kCigarMatch)};
  FeatureGraphAssembler assembler(&param, debugLevel, debugOut);
  assembler.assemble(*out.ref, reads.clips(uint32_t(w.start), uint32_t(w.end)), out.result);
}

TEST(FeatureGraphAssemblerTest, SoftClippedReadsRevealAnInsertion) {
  // 15 bases inserted after 129: reads from the left show them as a
  // trailing soft clip, reads from the right as a leading one.
  const Window w{100, 170};
  const std::string ins = "TTTTTGGGGGCCCCC";
  SamReads reads;
  // The left clip holds the 15 inserted bases plus 130 to 134, 20 in total; the right one holds
  // 127 to 129 plus the insertion, 18 in total. The third read of each round matches the reference
  // across the junction.
  for (int i = 0; i < 4; ++i) {
    reads.add(samLine("l" + std::to_string(i), 107, "24M20S", refAt(106, 24) + ins + refAt(130, 5)));
    reads.add(samLine("r" + std::to_string(i), 131, "18S30M", refAt(127, 3) + ins + refAt(130, 30)));
    reads.add(samLine("f" + std::to_string(i), 104 + i, "50M", refAt(103 + i, 50)));
  }
  Assembled a;
  FeatureGraphAssembler::Param param;
  assembleWindow(w, reads, param, a);
  const std::string withInsertion = refAt(100, 30) + ins + refAt(130, 40);
  bool found = false;
  // Compares the full sequence, so the test does not depend on where the CIGAR places the
  // insertion.
  for (const Haplotype* h : a.result.haplotypes()) found |= std::string(h->bases, h->len) == withInsertion;
  EXPECT_TRUE(found) << describeResult(a.result);

  // The aligned parts match the reference throughout. Without clip extension nothing points to the
  // insertion, and one haplotype remains.
  param.fg_extend_softclip = false;
  Assembled plain;
  assembleWindow(w, reads, param, plain);
  EXPECT_EQ(plain.result.haplotypes().size(), 1u) << describeResult(plain.result);
}

TEST(FeatureGraphAssemblerTest, TraceLines) {
  const Window w{100, 160};
  SamReads reads;
  addPhasedReads(reads, 3, 2);
  FILE* f = std::tmpfile();
  Assembled a;
  FeatureGraphAssembler::Param param;
  assembleWindow(w, reads, param, a, 4, f);
  const std::string text = testutil::readAndClose(f);
  const std::string r110(1, featureGraphReference()[110]), a110(1, altAt(110));
  // The 7 after the reference base is the depth: 5 reads plus one for each of the two alleles. The
  // lines are searched independently, so their order in the trace is not checked.
  for (const std::string& line :
       {"Features at c1:110(" + r110 + ",7) " + a110 + "(3) " + r110 + "(2) \n",
        "0:110_" + a110 + "+1:140_" + std::string(1, altAt(140)) + "+(3)\n", std::string("Features covered by color:\n"),
        std::string("total haplotype: 2 \n"), std::string("select 2 haplotypes\n"),
        "haplotype 0 : " + describeHaplotype(*a.result.haplotypes()[0]) + " \n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

TEST(FeatureGraphAssemblerTest, BuildHaplotype) {
  const Window w{100, 120};
  std::vector<Feature> features(1, Feature(105, featureGraphReference()[105]));
  features[0].addAllele(refAt(105, 1), 3);
  features[0].addAllele("", 2);
  std::vector<Feature> singles(1, Feature(110, featureGraphReference()[110]));
  singles[0].addAllele("AC", 4);
  // Choice 1 is the empty allele, which deletes 105, and the single replaces the base at 110 by
  // AC. In the CIGAR the extra base comes first: 1I, then 10M for 110 to 119. Both the sequence
  // and the reference span are 20 long.
  auto h = buildHaplotype(features, {1}, singles, w.start, w.end, w.bases(), false);
  EXPECT_EQ(std::string(h->bases, h->len), refAt(100, 5) + refAt(106, 4) + "AC" + refAt(111, 9));
  EXPECT_EQ(cigarToString(h->cigar), "5M1D4M1I10M");
  EXPECT_FALSE(h->isRef);
  h = buildHaplotype(features, {0}, {}, w.start, w.end, w.bases(), true);
  EXPECT_TRUE(h->isRef);
  EXPECT_EQ(cigarToString(h->cigar), "20M");
  // An unset choice of -1 leaves the reference base in place.
  h = buildHaplotype(features, {-1}, {}, w.start, w.end, w.bases(), true);
  EXPECT_EQ(std::string(h->bases, h->len), refAt(100, 20));

  // Moves the single onto the feature's position. Two alleles for the same base cannot both be
  // applied, so the call has to throw.
  singles[0].position = 105;
  try {
    buildHaplotype(features, {0}, singles, w.start, w.end, w.bases(), false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "p_scaffold == p_singleFeature");
  }
}

TEST(FeatureGraphAssemblerTest, CompareHaplotypesOrder) {
  const GenomeLoc l{0, 4, "c1"};
  Haplotype ref("ACGT", 4, l, true, 0.0);
  Haplotype high("ACGA", 4, l, false, 5.0);
  Haplotype lowShort("ACG", 3, l, false, 1.0);
  Haplotype lowLong("ACGAA", 5, l, false, 1.0);
  // Its raw score is slightly above 1.0, which would put it ahead of the shorter ACG. Compared in
  // millionths the scores tie, so length decides first and then the bases, AAGAA before ACGAA.
  Haplotype lowLongSmaller("AAGAA", 5, l, false, 1.0000001);  // same score in millionths
  std::vector<Haplotype*> v = {&lowLong, &lowShort, &high, &lowLongSmaller, &ref};
  std::stable_sort(v.begin(), v.end(), compareHaplotypes);
  std::string order;
  for (const Haplotype* h : v) order += std::string(h->bases, h->len) + " ";
  // The reference leads although its score of 0 is the lowest; the others follow by falling score.
  EXPECT_EQ(order, "ACGT ACGA ACG AAGAA ACGAA ");
}

}  // namespace
