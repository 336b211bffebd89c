// The plain computations of Ondrisk's genotyping: high-confidence counts,
// QUAL, the haplotype selection, event distances, the mate overlap rule and
// the known-site lookups.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "algo/onco/OndriskGenotyping.h"
#include "algo/tn/KnownSiteLookups.h"
#include "algo/tn/SiteReads.h"
#include "readdata/reads/Read.h"
#include "support/TestUtil.h"

namespace {

const double kGtNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OndriskGenotyping, AltRefCounts) {
  // Rows of (REF, ALT0, ALT1); counts of ALT0 unless k says otherwise.
  struct Case {
    const char* name;
    std::vector<double> rows;
    std::vector<char> tumor;
    std::vector<int> status;
    size_t k;
    bool hasNormal;
    novo::AltRefCounts expected;  // tumorHcAlt, tumorHcRef, normalAlt, normalRef, normalHcAlt, normalHcRef
  };
  const Case kCases[] = {
      // Tumour d = 2, 0.4, -1.5, 0.05: mean of the d >= 0.1 is 1.2, bound 0.6.
      {"tumour bound half the mean", {0, 2, 0, 0, 0.4, 0, 0, -1.5, 0, 0, 0.05, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, 0,
       true, {1, 1, 0, 0, 0, 0}},
      // No tumour d >= 0.1: bound 0.1.
      {"tumour bound at least 0.1", {0, -0.2, 0, 0, 0.05, 0}, {1, 1}, {0, 0}, 0, true, {0, 1, 0, 0, 0, 0}},
      // Normal clips need the mask; |d| < 0.1 counts nowhere; the bound
      // (0.6 from the tumour) makes the high-confidence counts.
      {"normal by mask and bounds",
       {0, 2, 0, 0, 0.4, 0, 0, 0.3, 0, 0, -1.0, 0, 0, 0.05, 0, 0, 3.0, 0},
       {1, 1, 0, 0, 0, 0},
       {0, 0, 0x40, 0x40, 0x40, 0x10},
       0,
       true,
       {1, 0, 1, 1, 0, 1}},
      {"second alternate", {0, 0, 1, 0, 1, 0}, {1, 0}, {0, 0x40}, 1, true, {1, 0, 0, 0, 0, 0}},
      {"tumour only", {0, 1, 0, 0, 1, 0}, {1, 0}, {0, 0x40}, 0, false, {1, 0, 0, 0, 0, 0}},
      // Both cells -infinity (no haplotype for either allele): no evidence.
      {"NaN difference", {-INFINITY, -INFINITY, 0, 0, 1, 0}, {0, 1}, {0x40, 0}, 0, true, {1, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    novo::AltRefInput in;
    in.rows = c.rows.data();
    in.width = 3;
    in.isTumor = &c.tumor;
    in.status = &c.status;
    in.hasNormal = c.hasNormal;
    const novo::AltRefCounts n = novo::calcAltRefCnt(in, 0x40, c.k);
    EXPECT_EQ(c.expected.tumorHcAlt, n.tumorHcAlt);
    EXPECT_EQ(c.expected.tumorHcRef, n.tumorHcRef);
    EXPECT_EQ(c.expected.normalAlt, n.normalAlt);
    EXPECT_EQ(c.expected.normalRef, n.normalRef);
    EXPECT_EQ(c.expected.normalHcAlt, n.normalHcAlt);
    EXPECT_EQ(c.expected.normalHcRef, n.normalHcRef);
  }
}

TEST(OndriskGenotyping, Qual) {
  struct Case {
    double tlodMargin, nlodMargin;
    bool hasNormal;
    double expected;
  };
  const double a = std::pow(10.0, -2.0), b = std::pow(10.0, -1.0);
  const Case kCases[] = {
      {2.0, 0, false, -10 * std::log10(a / (1 + a))},
      // Tumour only: the normal margin plays no part.
      {2.0, -50, false, -10 * std::log10(a / (1 + a))},
      {2.0, 1.0, true, -10 * std::log10((a + b) / (1 + a + b))},
      // Both powers underflow: 10 x the tumour margin.
      {400.0, 500.0, true, 4000.0},
      {400.0, 0, false, 4000.0},
      // A power that overflows: q is 1.
      {-400.0, 3.0, true, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.tlodMargin << " " << c.nlodMargin << " " << c.hasNormal);
    EXPECT_NEAR(c.expected, novo::somaticQual(c.tlodMargin, c.nlodMargin, c.hasNormal), 1e-9);
  }
  EXPECT_TRUE(std::isnan(novo::somaticQual(kGtNaN, 1.0, true)));
  EXPECT_TRUE(std::isnan(novo::somaticQual(1.0, kGtNaN, true)));
}

TEST(OndriskGenotyping, HaplotypeSelection) {
  struct Case {
    const char* name;
    size_t haplotypes;
    std::vector<double> matrix;  // clips x haplotypes
    int minReads;
    std::vector<int> expected;
  };
  const Case kCases[] = {
      // Two clips each for 0 and 2 alone; 1 only ever near-best with 0.
      {"unique support seeds", 3, {0, -5, -5, 0, -5, -5, -5, -5, 0, -5, -5, 0, 0, 0, -5}, 2, {1, 0, 1}},
      // No unique support: the greedy step takes 1 (three clips), then 2
      // has one uncovered clip left (below 2).
      {"greedy by uncovered support",
       3,
       {0, 0, -5, 0, 0, -5, -5, 0, 0, -5, 0, 0, -5, -5, 0},
       2,
       {0, 1, 0}},
      // Ties within 1e-6 are near-best; NaN rows take no part.
      {"ties and NaN rows", 2, {0, -5e-7, 0, -5e-7, kGtNaN, 0}, 2, {1, 0}},
      // Two SNVs A and B: 0 the reference, 1 B alone, 2 A alone, 3 both.
      // Two clips end just before B and lean to 1 by 8e-6 (pair-HMM
      // alignments running onto B), two lean to 2 by a length ratio of
      // 0.01: leads above 1e-6 are support however small, so 1 and 2 are
      // selected beside 0 and 3 (and the phaser cannot group A and B).
      {"small leads are support",
       4,
       {0, -3, -3, -6, 0, -3, -3, -6, -6, -3, -3, 0, -6, -3, -3, 0, -8e-6, 0, -3.9, -3.9, -8e-6, 0, -3.9, -3.9,
        -4, -4, 0, -0.01, -4, -4, 0, -0.01},
       2,
       {1, 1, 1, 1}},
      {"nothing reaches the floor", 2, {0, -5, -5, 0}, 2, {0, 0}},
      {"no clip", 2, {}, 2, {0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected,
              novo::selectHaplotypes(c.matrix.size() / c.haplotypes, c.haplotypes, c.matrix.data(), c.minReads));
  }
}

TEST(OndriskGenotyping, EventDistances) {
  novo::NeighbourDistances d = novo::neighbourDistances({100});
  EXPECT_EQ(1, d.count);
  EXPECT_EQ(std::vector<int>({0}), d.minEd);
  EXPECT_EQ(0, d.maxEd);
  d = novo::neighbourDistances({100, 105, 130});
  EXPECT_EQ(3, d.count);
  EXPECT_EQ(std::vector<int>({5, 5, 25}), d.minEd);
  EXPECT_EQ(30, d.maxEd);
  d = novo::neighbourDistances({100, 100, 140});
  EXPECT_EQ(std::vector<int>({0, 0, 40}), d.minEd);
  EXPECT_EQ(40, d.maxEd);
}

TEST(OndriskGenotyping, MatePairWithOneMateOverThePosition) {
  // Mates that disagree would both stop counting, but only one covers 100:
  // the pair is not resolved.
  Read a, b;
  std::vector<ReadClip> clips(2);
  clips[0].sloc = 80;
  clips[0].eloc = 130;
  clips[1].sloc = 101;
  clips[1].eloc = 150;
  clips[0].read = &a;
  clips[1].read = &b;
  std::vector<int> status(2, 0x8), mates = {1, 0};
  const std::vector<char> tumor(2, 1);
  const std::vector<double> rows = {-1, -3, -3, -1};
  tn::MateOverlapRules rules;
  rules.tieTolerance = 2e-6;
  rules.isTumor = &tumor;
  tn::removeOverlappingMates(100, clips, rows, 2, 0x8, 0x40, mates, status, rules);
  EXPECT_EQ(0x48, status[0]);
  EXPECT_EQ(0x48, status[1]);
  EXPECT_EQ(std::vector<int>({1, 0}), mates);
}

TEST(OndriskGenotyping, KnownSiteLookups) {
  testutil::TempDir dir;
  VCFCache dbsnp(testutil::indexedVcfOnC1(dir, "dbsnp.vcf",
                               "c1\t100\trs100\tA\tC,G\t.\t.\t.\n"
                               "c1\t200\trs200\tAT\tA\t.\t.\t.\n"
                               "c1\t300\trs300\tC\t<DEL>\t.\t.\t.\n")
                     .c_str());
  VCFCache cosmic(testutil::indexedVcfOnC1(dir, "cosmic.vcf", "c1\t200\tcos200\tA\tT\t.\t.\t.\n").c_str());
  VCFCache pon(testutil::indexedVcfOnC1(dir, "pon.vcf", "c1\t399\t.\tGA\tG\t.\t.\t.\n").c_str());
  for (VCFCache* c : {&dbsnp, &cosmic, &pon}) {
    c->setContig("c1");
    c->setWindow(0, 5000);
  }
  std::vector<const VCFCache::Event*> events;
  // Positions are 0-based here.
  EXPECT_TRUE(tn::germlineRiskSite(&dbsnp, {&cosmic}, 99, events, nullptr));
  EXPECT_FALSE(tn::germlineRiskSite(&dbsnp, {&cosmic}, 199, events, nullptr));  // COSMIC too
  EXPECT_TRUE(tn::germlineRiskSite(&dbsnp, {}, 199, events, nullptr));
  EXPECT_FALSE(tn::germlineRiskSite(nullptr, {&cosmic}, 99, events, nullptr));
  EXPECT_FALSE(tn::germlineRiskSite(&dbsnp, {&cosmic}, 100, events, nullptr));
  testutil::TempDir traceDir;
  FILE* trace = std::fopen(traceDir.file("t").c_str(), "w+");
  ASSERT_NE(nullptr, trace);
  tn::germlineRiskSite(&dbsnp, {&cosmic}, 199, events, trace);
  std::rewind(trace);
  char line[128] = {0};
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, trace));
  std::fclose(trace);
  EXPECT_STREQ("dbsnp t cosmic t germlineAtRisk f\n", line);

  // The panel: a record that starts one base earlier does not count, even
  // where it covers the position.
  EXPECT_TRUE(tn::recordStartsAt(&pon, 398, events));
  EXPECT_FALSE(tn::recordStartsAt(&pon, 399, events));

  struct Case {
    uint32_t pos;
    const char* ref;
    const char* alt;
    const char* id;  // "" when none
  };
  const Case kCases[] = {
      {99, "A", "G", "rs100"},  // the second ALT item
      {99, "A", "C", "rs100"},
      {99, "A", "T", ""},
      {199, "AT", "A", "rs200"},
      {199, "A", "T", ""},  // another REF
      {100, "A", "G", ""},  // the record starts one base earlier
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.pos << " " << c.ref << ">" << c.alt);
    VCFRecord record;
    const Allele ref{c.ref, static_cast<int>(std::strlen(c.ref)), 0};
    const Allele alt{c.alt, static_cast<int>(std::strlen(c.alt)), 0};
    const bool found = tn::markDbsnp(&dbsnp, c.pos, record, ref, alt, events);
    EXPECT_EQ(std::string(c.id), record.id);
    EXPECT_EQ(*c.id != 0, found);
  }
  // A symbolic ALT matches by its code.
  const char* del = lookupSymbolicAllele("<DEL>", 5);
  ASSERT_NE(nullptr, del);
  VCFRecord record;
  EXPECT_TRUE(tn::markDbsnp(&dbsnp, 299, record, Allele{"C", 1, 0}, Allele{del, 1, 0}, events));
  EXPECT_EQ("rs300", record.id);
}

}  // namespace
