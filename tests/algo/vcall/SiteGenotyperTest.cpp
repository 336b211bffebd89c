// Site genotyping: calling alleles at one position, the read-by-allele
// table, pruning and genotype likelihoods.

#include "algo/vcall/SiteGenotyper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const char kSiteGenotyperRef[] = "ACGTTGCA";  // the reference at the position and after

VarEntry entry(int index, const char* ref, int refLength, const char* alt, bool indel) {
  return {index, Allele{ref, refLength, 0}, Allele{alt, static_cast<int>(std::string(alt).size()), indel ? kIndelAlleleFlag : 0u}};
}

std::vector<std::string> texts(const std::vector<Allele>& alleles) {
  std::vector<std::string> out;
  for (const Allele& a : alleles) out.push_back(a.toString());
  return out;
}

struct AlleleCase {
  const char* name;
  std::vector<VarEntry> entries;
  bool given;
  int haplotypes;
  int r;
  std::vector<std::string> alleles;                  // after building
  std::vector<std::vector<int>> groups;              // reference group first
  std::string ref;                                   // REF after the common-tail trim
  std::vector<std::string> trimmed;                  // alleles after the trim
};

TEST(SiteGenotyper, CallingAllelesShareOneReferenceSpan) {
  const AlleleCase kCases[] = {
      {"two deletions", {entry(1, kSiteGenotyperRef, 3, "A", true), entry(2, kSiteGenotyperRef, 2, "A", true)}, false, 3, 3,
       {"A", "AG"}, {{0}, {1}, {2}}, "ACG", {"A", "AG"}},
      {"insertion and SNP", {entry(1, kSiteGenotyperRef, 1, "AT", true), entry(2, kSiteGenotyperRef, 1, "G", false)}, false, 3, 1,
       {"AT", "G"}, {{0}, {1}, {2}}, "A", {"AT", "G"}},
      // An indel whose first base is not the reference's is written with it.
      {"indel first base", {entry(1, kSiteGenotyperRef, 1, "CTT", true)}, false, 2, 1, {"ATT"}, {{0}, {1}}, "A", {"ATT"}},
      {"one allele, two haplotypes", {entry(1, kSiteGenotyperRef, 1, "G", false), entry(3, kSiteGenotyperRef, 1, "G", false)}, false, 4, 1,
       {"G"}, {{0, 2}, {1, 3}}, "A", {"G"}},
      {"SNP beside a deletion gets the tail", {entry(1, kSiteGenotyperRef, 1, "T", false), entry(2, kSiteGenotyperRef, 4, "A", true)}, false, 3,
       4, {"TCGT", "A"}, {{0}, {1}, {2}}, "ACGT", {"TCGT", "A"}},
      {"common tail trimmed", {entry(1, kSiteGenotyperRef, 1, "T", false), entry(2, kSiteGenotyperRef, 1, "G", false)}, false, 3, 1,
       {"T", "G"}, {{0}, {1}, {2}}, "A", {"T", "G"}},
      // Given mode: an assembled allele equal to a given one joins its group;
      // one not given is dropped.
      {"given", {entry(-1, "A", 1, "G", false), entry(1, kSiteGenotyperRef, 1, "G", false), entry(2, kSiteGenotyperRef, 1, "C", false)}, true, 3,
       1, {"G"}, {{0}, {1}}, "A", {"G"}},
  };
  for (const AlleleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SiteGenotyper g;
    g.reserveText(64);
    SiteGenotyper::Input in;
    in.pos = 100;
    in.entries = &c.entries;
    in.given = c.given;
    in.reference = kSiteGenotyperRef;
    in.haplotypeCount = c.haplotypes;
    EXPECT_EQ(g.buildAlleles(in), c.r);
    EXPECT_EQ(texts(g.alleles()), c.alleles);
    EXPECT_EQ(g.groups(), c.groups);
    const int refLength = g.trimCommonTail(c.r, false);
    EXPECT_EQ(std::string(kSiteGenotyperRef, static_cast<size_t>(refLength)), c.ref);
    EXPECT_EQ(texts(g.alleles()), c.trimmed);
  }
}

TEST(SiteGenotyper, GvcfAddsNonRefAndTheTailTrimSkipsIt) {
  std::vector<VarEntry> entries = {entry(1, kSiteGenotyperRef, 1, "G", false)};
  SiteGenotyper g;
  g.reserveText(16);
  SiteGenotyper::Input in;
  in.entries = &entries;
  in.gvcf = true;
  in.reference = kSiteGenotyperRef;
  in.haplotypeCount = 2;
  EXPECT_EQ(g.buildAlleles(in), 1);
  EXPECT_EQ(texts(g.alleles()), (std::vector<std::string>{"G", "<NON_REF>"}));
  EXPECT_EQ(g.groups().size(), 2u);  // "<NON_REF>" has no group
}

// A clip of a read at ref 90..110 (read offsets 0..20), read length 20.
ReadClip clipAt(Read& read, uint32_t sloc, uint32_t eloc) {
  read.len = static_cast<int32_t>(eloc - sloc);
  ReadClip c{};
  c.read = &read;
  c.soff = 0;
  c.eoff = read.len;
  c.sloc = sloc;
  c.eloc = eloc;
  return c;
}

TEST(SiteGenotyper, ReadTableAndGenotypeLikelihoods) {
  // Haplotype 0 the reference, 1 carries G at 100.
  std::vector<VarEntry> entries = {entry(1, kSiteGenotyperRef, 1, "G", false)};
  SiteGenotyper g;
  g.reserveText(16);
  SiteGenotyper::Input in;
  in.pos = 100;
  in.entries = &entries;
  in.reference = kSiteGenotyperRef;
  in.haplotypeCount = 2;
  ASSERT_EQ(g.buildAlleles(in), 1);
  Read reads[5];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ReadClip> clips = {clipAt(reads[0], 90, 110), clipAt(reads[1], 90, 110), clipAt(reads[2], 200, 220),
                                 clipAt(reads[3], 90, 110), clipAt(reads[4], 50, 97)};
  const double matrix[] = {
      -1.0, -5.0,       // supports the reference
      -6.0, -2.0,       // supports G
      -1.0, -9.0,       // does not overlap 100
      -nan, 0.0,        // excluded before the pair-HMM
      -3.0, -1.0,       // ends 3 before 100: beyond the 2 bases of slack
  };
  g.fillTable(100, 1, clips, matrix, 2);
  ASSERT_EQ(g.columns(), 2u);
  const std::vector<double>& t = g.table();
  EXPECT_EQ(t[0], -1.0);
  EXPECT_EQ(t[1], -5.0);
  EXPECT_EQ(t[3], -2.0);
  EXPECT_TRUE(std::isnan(t[4]) && !std::signbit(t[4]));
  EXPECT_TRUE(std::isnan(t[6]) && std::signbit(t[6]));
  EXPECT_TRUE(std::isnan(t[8]));
  EXPECT_EQ(g.scores()[0], 0.0);
  EXPECT_EQ(g.scores()[1], -7.0);

  std::vector<GenotypeLikelihoods> samples(1);
  const std::vector<int> clipSample(5, 0);
  g.genotypeLikelihoods(clipSample, 2, samples);
  // 0/0: -1 - 6, 0/1: log10((10^a + 10^b) / 2) summed, 1/1: -5 - 2.
  const double het = std::log10((std::pow(10, -1.0) + std::pow(10, -5.0)) / 2) +
                     std::log10((std::pow(10, -6.0) + std::pow(10, -2.0)) / 2);
  ASSERT_EQ(samples[0].gl.size(), 3u);
  EXPECT_EQ(samples[0].ploidy, 2);
  EXPECT_DOUBLE_EQ(samples[0].gl[1], 0.0);
  EXPECT_DOUBLE_EQ(samples[0].gl[0], -0.1 * std::round(-10 * (-7.0 - het)));
  EXPECT_DOUBLE_EQ(samples[0].gl[2], samples[0].gl[0]);
  for (int ploidy : {1, 3}) {
    g.genotypeLikelihoods(clipSample, ploidy, samples);
    EXPECT_EQ(samples[0].gl.size(), static_cast<size_t>(ploidy + 1));
    EXPECT_EQ(samples[0].ploidy, ploidy);
  }
  // Annotation drops the reads that do not span the site (no slack).
  g.maskForAnnotation(100, 1, clips);
  EXPECT_EQ(g.table()[0], -1.0);
}

TEST(SiteGenotyper, PruningKeepsTheBestAndTheFirstOnTies) {
  const char* alts[] = {"C", "G", "T"};
  struct Case {
    std::vector<double> supports;  // per alternate: the likelihood its reads give it
    int maxAlt;
    std::vector<std::string> kept;
  };
  const Case kCases[] = {
      {{-1, -1, -1}, 2, {"C", "G"}},   // equal scores: the first ones
      {{-5, -1, -2}, 2, {"G", "T"}},
      {{-5, -1, -2}, 1, {"G"}},
      {{-5, -1, -2}, 3, {"C", "G", "T"}},  // not below the count: nothing pruned
      {{-5, -1, -2}, 0, {"C", "G", "T"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.maxAlt);
    std::vector<VarEntry> entries;
    for (int k = 0; k < 3; ++k) entries.push_back(entry(k + 1, kSiteGenotyperRef, 1, alts[k], false));
    SiteGenotyper g;
    g.reserveText(8);
    SiteGenotyper::Input in;
    in.entries = &entries;
    in.reference = kSiteGenotyperRef;
    in.haplotypeCount = 4;
    g.buildAlleles(in);
    Read read;
    std::vector<ReadClip> clips = {clipAt(read, 0, 20)};
    std::vector<double> matrix = {-0.5, c.supports[0], c.supports[1], c.supports[2]};
    g.fillTable(10, 1, clips, matrix.data(), 4);
    g.prune(c.maxAlt, false);
    EXPECT_EQ(texts(g.alleles()), c.kept);
    EXPECT_EQ(g.columns(), c.kept.size() + 1);
    EXPECT_EQ(g.table()[0], -0.5);
    for (size_t k = 0; k < c.kept.size(); ++k) {
      const size_t original = static_cast<size_t>(c.kept[k] == "C" ? 0 : c.kept[k] == "G" ? 1 : 2);
      EXPECT_EQ(g.table()[k + 1], c.supports[original]);
    }
  }
}

TEST(SiteGenotyper, PruningInGvcfModeKeepsNonRef) {
  std::vector<VarEntry> entries = {entry(1, kSiteGenotyperRef, 1, "C", false), entry(2, kSiteGenotyperRef, 1, "G", false)};
  SiteGenotyper g;
  g.reserveText(8);
  SiteGenotyper::Input in;
  in.entries = &entries;
  in.reference = kSiteGenotyperRef;
  in.haplotypeCount = 3;
  in.gvcf = true;
  g.buildAlleles(in);
  Read read;
  std::vector<ReadClip> clips = {clipAt(read, 0, 20)};
  const double matrix[] = {-0.5, -3.0, -1.0};
  g.fillTable(10, 1, clips, matrix, 3);
  // "<NON_REF>" scores 0, above both real alternates, but one real
  // alternate stays and "<NON_REF>" is kept as well.
  g.prune(1, true);
  EXPECT_EQ(texts(g.alleles()), (std::vector<std::string>{"G", "<NON_REF>"}));
  EXPECT_EQ(g.columns(), 3u);
}

}  // namespace

namespace {

TEST(SiteGenotyper, BreakendAllelesAndTheirBestHaplotype) {
  // Haplotype 1 has its start clipped ("TT" before the anchor A), 2 its end
  // ("GG" after it), 3 a deletion of the next two bases.
  const std::vector<VarEntry> entries = {
      {3, Allele{kSiteGenotyperRef, 3, 0}, Allele{"A", 1, kIndelAlleleFlag}},
      {1, Allele{kSiteGenotyperRef, 1, 0}, Allele{"TTA", 3, kBreakendBeforeFlag}},
      {2, Allele{kSiteGenotyperRef, 1, 0}, Allele{"AGG", 3, kBreakendAfterFlag}},
  };
  SiteGenotyper g;
  g.reserveText(64);
  SiteGenotyper::Input in;
  in.pos = 100;
  in.entries = &entries;
  in.reference = kSiteGenotyperRef;
  in.haplotypeCount = 4;
  ASSERT_EQ(g.buildAlleles(in), 3);
  EXPECT_EQ(texts(g.alleles()), (std::vector<std::string>{"A", ".TTA", "AGG."}));
  EXPECT_FALSE(isBreakendAllele(g.alleles()[0]));
  EXPECT_TRUE(isBreakendAllele(g.alleles()[1]));
  EXPECT_TRUE(isBreakendAllele(g.alleles()[2]));
  EXPECT_FALSE(g.allSubstitutions());
  // Breakends are never shortened by the common-tail trim.
  EXPECT_EQ(g.trimCommonTail(3, false), 3);
  EXPECT_EQ(texts(g.alleles()), (std::vector<std::string>{"A", ".TTA", "AGG."}));

  // Two haplotypes carry the clipped start: the one the reads that favour
  // it support most wins; a read as good for another column adds nothing.
  const std::vector<VarEntry> twice = {
      {1, Allele{kSiteGenotyperRef, 1, 0}, Allele{"TTA", 3, kBreakendBeforeFlag}},
      {2, Allele{kSiteGenotyperRef, 1, 0}, Allele{"TTA", 3, kBreakendBeforeFlag}},
  };
  in.entries = &twice;
  in.haplotypeCount = 3;
  ASSERT_EQ(g.buildAlleles(in), 1);
  ASSERT_EQ(g.groups().size(), 2u);
  Read reads[3];
  std::vector<ReadClip> clips = {clipAt(reads[0], 90, 110), clipAt(reads[1], 90, 110), clipAt(reads[2], 90, 110)};
  const double matrix[] = {
      -9.0, -1.0, -3.0,  // favours the breakend; haplotype 1 the better
      -9.0, -4.0, -1.0,  // favours it; haplotype 2 the better
      -1.1, -1.0, -1.0,  // within 0.2 of the reference: counts for neither
  };
  g.fillTable(100, 1, clips, matrix, 3);
  EXPECT_EQ(g.bestHaplotypeForAllele(1, matrix, 3), 2);  // haplotype 1 sums -5, haplotype 2 -4
  EXPECT_EQ(g.bestHaplotypeForAllele(0, matrix, 3), 0);
}

}  // namespace
