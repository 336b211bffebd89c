// The read-level rules of tumour-normal region calling: the evidence window
// of a read, the well-modelled test, contamination downsampling, the
// mate-overlap rule, the site alleles, realignment and the linking of clips
// by name.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/tn/CigarRead.h"
#include "algo/tn/SiteReads.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

using namespace tn;
using tntest::TestRead;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SiteReads, EvidenceWindowOfFacingPairs) {
  struct Case {
    uint16_t flag;
    int32_t isize;
    uint32_t mateStart;
    uint32_t begin, end;
  } cases[] = {
      // Reverse read, mate inside it: the window starts at the mate, even
      // with a large negative insert size (a signed comparison).
      {0x1 | 0x10, -5000, 120, 120, 150},
      {0x1 | 0x10, -40, 120, 120, 150},
      // Forward read with a short insert: ends at start + |insert size|.
      {0x1 | 0x20, 30, 100, 100, 130},
      // Same strand, an insert above 100 or unpaired: the whole read.
      {0x1, 30, 100, 100, 150},
      {0x1 | 0x20, 101, 100, 100, 150},
      {0x20, 30, 100, 100, 150},
  };
  for (const Case& c : cases) {
    TestRead r(100, "50M");
    r.read.flag = c.flag;
    r.read.isize = c.isize;
    r.read.mateStart = c.mateStart;
    uint32_t b, e;
    evidenceWindow(r.read, b, e);
    EXPECT_EQ(b, c.begin) << c.flag << " " << c.isize;
    EXPECT_EQ(e, c.end) << c.flag << " " << c.isize;
  }
}

TEST(SiteReads, WellModeled) {
  struct Case {
    double best;
    int len;
    bool well;
  } cases[] = {
      {-8.5, 150, false}, {-8.0, 150, true}, {-4.0, 40, true}, {-4.5, 40, false},
  };
  for (const Case& c : cases) {
    const double row[2] = {-100, c.best};
    EXPECT_EQ(wellModeled(row, 2, c.len, 2.0), c.well) << c.best << " " << c.len;
  }
}

TEST(SiteReads, ScoreAlleleCounts) {
  EXPECT_EQ(scoreAlleleCounts({90, 0}, 90), 0);
  EXPECT_EQ(scoreAlleleCounts({50, 50}, 100), 0);
  EXPECT_EQ(scoreAlleleCounts({90, 10}, 100), 10);
  EXPECT_EQ(scoreAlleleCounts({60, 30, 10}, 100), 40);
}

// 100 tumour reads, 90 on the reference and 10 on the alternate: with
// fraction 0.1 the 10 alternate reads go, in both modes.
TEST(SiteReads, ContaminationDownsampleRemovesTheMinorAllele) {
  const int mask = 7, pass = 8;
  for (int mode : {0, 1}) {
    std::vector<double> lik;
    std::vector<int> status(102, mask);
    std::vector<char> side(102, 1);
    for (int r = 0; r < 100; ++r) {
      const bool alt = r % 10 == 3;
      lik.push_back(alt ? -5 : -1);
      lik.push_back(alt ? -1 : -5);
    }
    // An ambiguous read (0.2 apart) and a read of the other side.
    lik.insert(lik.end(), {-1.0, -1.2, -1.0, -5.0});
    side[101] = 0;
    DownsampleTrace trace;
    contaminationDownsample(lik, 2, side, mask, 0.1, mode, {0, 1}, pass, status, &trace);
    EXPECT_EQ(trace.valid, 100);
    EXPECT_EQ(trace.toRemove, 10);
    EXPECT_EQ(trace.target, (std::vector<int>{90, 0}));
    EXPECT_EQ(trace.best[100], -1);
    int keptAlt = 0, keptRef = 0;
    for (int r = 0; r < 100; ++r) {
      if (!(status[size_t(r)] & pass)) continue;
      (r % 10 == 3 ? keptAlt : keptRef)++;
    }
    EXPECT_EQ(keptAlt, 0) << mode;
    EXPECT_EQ(keptRef, 90) << mode;
    EXPECT_TRUE(status[100] & pass) << "an ambiguous read is never removed";
    EXPECT_FALSE(status[101] & pass) << "the other side is left alone";
  }
}

TEST(SiteReads, ContaminationDownsampleIsDeterministic) {
  const int mask = 7, pass = 8;
  std::vector<double> lik;
  for (int r = 0; r < 200; ++r) {
    const int a = r % 7 == 0 ? 1 : r % 11 == 0 ? 2 : 0;
    for (int k = 0; k < 3; ++k) lik.push_back(k == a ? -1 : -6);
  }
  std::vector<char> side(200, 1);
  std::vector<int> first(200, mask), second(200, mask);
  contaminationDownsample(lik, 3, side, mask, 0.05, 1, {0, 2, 1}, pass, first);
  contaminationDownsample(lik, 3, side, mask, 0.05, 1, {0, 2, 1}, pass, second);
  EXPECT_EQ(first, second);
  int removed = 0;
  for (int s : first) removed += !(s & pass);
  EXPECT_EQ(removed, 10);
}

TEST(SiteReads, MateOverlap) {
  const int ds = 8, ov = 0x40;
  TestRead a(100, "50M", "", "p"), b(120, "50M", "", "p"), c(160, "50M", "", "p");
  auto clip = [](TestRead& t) { return ReadClip{&t.read, 0, t.read.len, t.read.start, t.read.end, nullptr, 0, 0, 0, 0}; };
  struct Case {
    std::vector<double> lik;  // two rows of two alleles
    bool farMate;             // the second read does not reach the site
    bool keepFirst, keepSecond;
  } cases[] = {
      {{-5, -1, -5, -2}, false, true, false},   // same allele: the higher likelihood stays
      {{-5, -2, -5, -1}, false, false, true},
      {{-5, -1, -5, -1}, false, false, true},   // a tie drops the earlier mate
      {{-5, -1, -1, -5}, false, false, false},  // they disagree: both go
      {{-5, -1, -5, -1}, true, true, true},     // only one covers the site
  };
  for (const Case& k : cases) {
    std::vector<ReadClip> clips{clip(a), k.farMate ? clip(c) : clip(b)};
    std::vector<int> mates{1, 0}, status{7 | ds, 7 | ds};
    removeOverlappingMates(130, clips, k.lik, 2, ds, ov, mates, status);
    EXPECT_EQ((status[0] & ov) != 0, k.keepFirst) << k.lik[1] << k.lik[3] << k.farMate;
    EXPECT_EQ((status[1] & ov) != 0, k.keepSecond) << k.lik[1] << k.lik[3] << k.farMate;
    EXPECT_EQ(mates, (std::vector<int>{1, 0})) << "the links point both ways again";
  }
  // A read without a mate links to itself for the next site.
  std::vector<ReadClip> one{clip(a)};
  std::vector<int> mates{-1}, status{7 | ds};
  removeOverlappingMates(130, one, {-5, -1}, 2, ds, ov, mates, status);
  EXPECT_EQ(mates[0], 0);
  EXPECT_TRUE(status[0] & ov);
}

TEST(SiteReads, SiteAllelesShareTheLongestReference) {
  // Reference ACTG at the site; haplotype 1 has A>G, haplotype 2 deletes CT
  // (ACT>A), haplotype 3 has the same A>G; haplotype 0 is the reference.
  const char* ref = "ACTG";
  const char* snp = "G";
  const char* del = "A";
  std::vector<VarEntry> entries{{1, Allele{ref, 1, 0}, Allele{snp, 1, 0}},
                                {2, Allele{ref, 3, 0}, Allele{del, 1, kIndelAlleleFlag}},
                                {3, Allele{ref, 1, 0}, Allele{snp, 1, 0}}};
  std::vector<char> buffer(16);
  SiteAlleles site;
  const size_t used = buildSiteAlleles(entries, 4, buffer.data(), buffer.size(), site);
  EXPECT_EQ(site.refLength, 3);
  ASSERT_EQ(site.alts.size(), 2u);
  EXPECT_EQ(std::string(site.alts[0].bases, size_t(site.alts[0].length)), "GCT");
  EXPECT_EQ(site.alts[0].flags, 2u);
  EXPECT_EQ(std::string(site.alts[1].bases, size_t(site.alts[1].length)), "A");
  EXPECT_EQ(site.alts[1].flags, 0u);
  EXPECT_EQ(used, 3u + 3u + 1u);
  EXPECT_EQ(site.haplotypes, (std::vector<std::vector<int>>{{0}, {1, 3}, {2}}));
  EXPECT_EQ(site.names, (std::vector<std::pair<std::string, int>>{{"ACT", 0}, {"A", 2}, {"GCT", 1}}));
  // The entries now carry the rewritten alternates.
  EXPECT_EQ(std::string(entries[0].alt.bases, size_t(entries[0].alt.length)), "GCT");
}

// With given alleles only they make alleles: a haplotype's event that
// matches one joins it, any other makes none and its haplotype supports
// neither the reference nor an allele.
TEST(SiteReads, SiteAllelesOfGivenAllelesOnly) {
  const char* ref = "ACTG";
  std::vector<VarEntry> entries{{-1, Allele{ref, 3, 0}, Allele{"A", 1, kIndelAlleleFlag}},
                                {1, Allele{ref, 1, 0}, Allele{"G", 1, 0}},
                                {2, Allele{ref, 3, 0}, Allele{"A", 1, kIndelAlleleFlag}}};
  std::vector<char> buffer(16);
  SiteAlleles site;
  buildSiteAlleles(entries, 4, buffer.data(), buffer.size(), site, true);
  ASSERT_EQ(site.alts.size(), 1u);
  EXPECT_EQ(std::string(site.alts[0].bases, size_t(site.alts[0].length)), "A");
  EXPECT_EQ(site.haplotypes, (std::vector<std::vector<int>>{{0, 3}, {2}}));
  EXPECT_EQ(site.names, (std::vector<std::pair<std::string, int>>{{"ACT", 0}, {"A", 1}}));
  // Without the rule the substitution is an allele of its own, and a given
  // allele alone lists no haplotype.
  std::vector<VarEntry> open{{-1, Allele{ref, 1, 0}, Allele{"T", 1, 0}}, {1, Allele{ref, 1, 0}, Allele{"G", 1, 0}}};
  buildSiteAlleles(open, 2, buffer.data(), buffer.size(), site);
  EXPECT_EQ(site.haplotypes, (std::vector<std::vector<int>>{{0}, {}, {1}}));
  EXPECT_EQ(site.names, (std::vector<std::pair<std::string, int>>{{"A", 0}, {"G", 2}, {"T", 1}}));
}

// Realignment of one clip as the tumour-normal callers ask for it: the best
// haplotype (a later one only by more than 1e-4), rows that choose none,
// and the read placed through the haplotype's CIGAR.
TEST(SiteReads, RealignClipToItsBestHaplotype) {
  // A window at 1000; haplotype 1 has G>T at 1030, haplotype 2 deletes the
  // two bases at 1020 and 1021.
  const std::string window = "ACGTTGCAAGCTTAGCCATGGACCTAGGTCGATCGGACTTAGGCATACGGATCCAT";
  std::string snp = window;
  snp[30] = snp[30] == 'T' ? 'G' : 'T';
  const std::string del = window.substr(0, 20) + window.substr(22);
  const char* texts[3] = {window.c_str(), snp.c_str(), del.c_str()};
  const char* cigars[3] = {"56M", "56M", "20M2D34M"};
  GenomeLoc loc;
  loc.start = 1000;
  loc.end = 1056;
  loc.contig = "c1";
  std::vector<std::unique_ptr<Haplotype>> haps;
  for (int h = 0; h < 3; ++h) {
    haps.emplace_back(new Haplotype(texts[h], std::strlen(texts[h]), loc, h == 0));
    haps.back()->cigar = parseCigarString(cigars[h]);
  }
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> row;
    const char* bases;  // of the read, aligned at 1005 (0-based) before
    int hap;            // -1: the clip is left as it was
    uint32_t start;
    const char* cigar;
  };
  const std::string refRead = window.substr(5, 40), snpRead = snp.substr(5, 40), delRead = del.substr(5, 40);
  const Case cases[] = {
      {"best", {-3, -1, -5}, snpRead.c_str(), 1, 1005, "40M"},
      {"near tie: the lower index", {-1.0, -0.99995, -5}, refRead.c_str(), 0, 1005, "40M"},
      {"a lead of more than 1e-4", {-1.0, -0.9998, -5}, snpRead.c_str(), 1, 1005, "40M"},
      {"through the deletion", {-9, -9, -1}, delRead.c_str(), 2, 1005, "15M2D25M"},
      {"starting at the deletion", {-9, -9, -1}, del.c_str() + 20, 2, 1022, "34M"},
      {"every cell -infinity", {-inf, -inf, -inf}, refRead.c_str(), -1, 1005, ""},
      {"first cell NaN", {kNaN, -1, -1}, refRead.c_str(), -1, 1005, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t len = static_cast<int32_t>(std::strlen(c.bases));
    TestRead t(1005, std::to_string(len) + "M", c.bases);
    ReadClip clip{&t.read, 0, len, 1005, 1005u + len, nullptr, 0, 0, 0, 0};
    RealignRules rules;
    rules.leftAlignAlways = rules.skipImpossible = true;
    std::unique_ptr<RealignedRead> r = realignClip(clip, c.row.data(), haps, *haps[0], rules);
    if (c.hap < 0) {
      EXPECT_EQ(nullptr, r);
      EXPECT_EQ(&t.read, clip.read);
      continue;
    }
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.hap, r->hapIndex);
    EXPECT_EQ(c.start, r->start);
    EXPECT_EQ(c.cigar, cigarToString(r.get()));
    EXPECT_EQ(r.get(), clip.read);
    EXPECT_EQ(0, clip.soff);
    EXPECT_EQ(len, clip.eoff);
  }
  // No haplotypes: nothing changes.
  TestRead t(1005, "40M", refRead);
  ReadClip clip{&t.read, 0, 40, 1005, 1045, nullptr, 0, 0, 0, 0};
  const double row[1] = {-1};
  EXPECT_EQ(nullptr, realignClip(clip, row, {}, *haps[0]));
  EXPECT_EQ(&t.read, clip.read);
}

TEST(SiteReads, LinkClipsByName) {
  TestRead a(100, "50M", "", "x"), b(110, "50M", "", "x"), c(120, "50M", "", "x"), d(130, "50M", "", "y");
  std::vector<ReadClip> clips;
  for (TestRead* t : {&a, &b, &c, &d})
    clips.push_back(ReadClip{&t->read, 0, t->read.len, t->read.start, t->read.end, nullptr, 0, 0, 0, 0});
  std::vector<int> mates;
  linkClipsByName(clips, mates);
  // The first clip ends up linked with the last of its name.
  EXPECT_EQ(mates, (std::vector<int>{2, 0, 0, -1}));
}

}  // namespace
