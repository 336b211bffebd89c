// TNhaplotyper's locus cascade on hand-made reads: which observations count,
// the flags each pass sets, and the tumour and normal likelihoods.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/tn/LocusCascade.h"
#include "support/SamReads.h"

namespace {

using namespace tn;

// Loci 100..119 (SAM POS 101..120); locus 110 holds an N.
const uint32_t kFrom = 100;
const std::string kRef = "ACGTACGTACNTACGTACGT";

struct Result {
  std::vector<LocusStats> stats;
  std::vector<int> flags;
};

Result run(const std::vector<std::string>& tumor, const std::vector<std::string>& normal,
           const LocusThresholds& t = LocusThresholds()) {
  testutil::SamReads reads;
  std::vector<const Read*> tr, nr;
  for (const std::string& s : tumor) tr.push_back(reads.add(s));
  for (const std::string& s : normal) nr.push_back(reads.add(s));
  LocusCascade cascade(t);
  cascade.run(kFrom, kFrom + uint32_t(kRef.size()), kRef.c_str(), tr, nr);
  return {cascade.stats(), cascade.flags()};
}

// A SAM line at pos (1-based) whose bases follow the reference through its
// CIGAR (N read as A; inserted and soft-clipped bases G), with base alt at
// reference position altPos (0 for none), all qualities q.
std::string read(const std::string& name, int pos, const std::string& cigar, int altPos = 0, char alt = 'T',
                 char q = 'I', int mapq = 60, const std::string& flagAndMate = "0\tchrT\t%d\t%d\t%s\t*\t0\t0") {
  std::string bases;
  int refPos = pos, n = 0;
  for (char c : cigar) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      continue;
    }
    for (int k = 0; k < n; ++k) {
      if (c == 'M') {
        const char b = kRef[size_t(refPos - 101)];
        bases += refPos == altPos ? alt : (b == 'N' ? 'A' : b);
        ++refPos;
      } else if (c == 'D') {
        ++refPos;
      } else {
        bases += 'G';
      }
    }
    n = 0;
  }
  char head[200];
  std::snprintf(head, sizeof head, flagAndMate.c_str(), pos, mapq, cigar.c_str());
  return name + "\t" + head + "\t" + bases + "\t" + std::string(bases.size(), q);
}

std::vector<std::string> copies(int n, const std::string& name, int pos, int len, int altPos = 0) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(read(name + std::to_string(i), pos, std::to_string(len) + "M", altPos));
  return v;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LocusCascade, QualityTableRowOfThirty) {
  const QualityRow& r = qualityRow(30);
  const double e = 0.001;
  EXPECT_DOUBLE_EQ(std::log10(1 - e), r.log10Right);
  EXPECT_NEAR(std::log10(0.5 * (1 - e) + 0.5 * e / 3), r.log10HetRef, 1e-6);
  EXPECT_NEAR(std::log10(e / 3), r.log10WrongBase, 1e-12);
  EXPECT_DOUBLE_EQ((1 - e) / 3, r.rightThird);
  EXPECT_NEAR(std::log10(2 * (1 - e) / 3), r.log10HetAlt, 1e-12);
  EXPECT_DOUBLE_EQ(1.0, qualityRow(0).wrongThird * 3);
}

// Tumour and normal likelihoods follow the terms of the model: one
// alternate observation is worth about 3 LOD units at f = 0.01, not enough
// alone among 99 reference ones.
TEST(LocusCascade, TumorAndNormalLikelihoods) {
  const int alt = 105;  // reference 'A' at locus 104
  Result r = run(join(copies(1, "a", 101, 20, alt), copies(99, "r", 101, 20)), copies(6, "n", 101, 20));
  const LocusStats& s = r.stats[alt - 101];
  ASSERT_EQ(1, s.tumorAlt);
  ASSERT_EQ(99, s.tumorRef);
  const double e = 0.001, f = 0.01;
  const double lf = std::log10((1 - f) * (1 - e) / 3 + f * (1 - e)) + 99 * std::log10((1 - f) * (1 - e) + f * e / 3);
  const double l0 = std::log10(e / 3) + 99 * std::log10(1 - e);
  EXPECT_NEAR(lf, s.tumorLf, 1e-9);
  EXPECT_NEAR(l0, s.tumorL0, 1e-9);
  // The alternate observation's share of the LOD.
  EXPECT_NEAR(3.0, s.tumorLod - 99 * (std::log10((1 - f) * (1 - e) + f * e / 3) - std::log10(1 - e)), 0.01);
  EXPECT_EQ(tn::kLocusLowTumorLod, r.flags[alt - 101]);

  // Two alternates of 100 pass (LOD about 5.2); six normal reference reads
  // give LR - LH = 6 (log10(1 - e) - log10(0.5 (1 - e) + 0.5 e / 3)).
  r = run(join(copies(2, "a", 101, 20, alt), copies(98, "r", 101, 20)), copies(6, "n", 101, 20));
  const LocusStats& p = r.stats[alt - 101];
  EXPECT_EQ(0, r.flags[alt - 101]) << p.tumorLod;
  EXPECT_EQ(6, p.normalRef);
  EXPECT_TRUE(p.normalCovered);
  EXPECT_NEAR(6 * (std::log10(1 - e) - qualityRow(30).log10HetRef), p.normalLod, 1e-9);
  EXPECT_EQ(106, p.depth);
  // Loci without alternates have f = 0 < min_tumor_allele_frac.
  EXPECT_EQ(kLocusLowFraction, r.flags[0]);
}

TEST(LocusCascade, LocusCases) {
  const int alt = 105;
  const std::vector<std::string> tumor4 = copies(4, "t", 101, 20, alt);
  LocusThresholds q30;
  q30.minBaseQual = 30;
  LocusThresholds noNormal;
  noNormal.hasNormal = false;
  LocusThresholds ignore;
  ignore.ignoreNormalLodLoc = true;
  // 60 reference and 4 alternate normal reads pass the normal LOD; the
  // one-sided p-value of (0, 60, 4, 4) is about 8.6e-5.
  LocusThresholds fisher, fisherTight;
  fisher.maxFisherPvActive = 0.5;
  fisherTight.maxFisherPvActive = 1e-6;
  const std::vector<std::string> normal64 = join(copies(4, "na", 101, 20, alt), copies(60, "nr", 101, 20));
  struct Case {
    const char* name;
    std::vector<std::string> tumor, normal;
    LocusThresholds t;
    int locus;  // SAM POS of the checked locus
    int flag;
    int tumorAlt, tumorRef, normalAlt;
  } cases[] = {
      {"N reference", join(tumor4, {read("x", 101, "20M", 111, 'T')}), {}, {}, 111, kLocusNotAcgt, 5, 0, 0},
      {"low-quality bases", {read("q", 101, "20M", alt, 'T', '+')}, {}, {}, alt, kLocusNoTumorObservation, 0, 0, 0},
      {"low mapping quality", {read("m", 101, "20M", alt, 'T', 'I', 19)}, {}, {}, alt,
       kLocusNoTumorObservation, 0, 0, 0},
      {"one alternate read", {read("o", 101, "20M", alt)}, {}, {}, alt, tn::kLocusLowTumorLod, 1, 0, 0},
      {"four alternate reads, no normal read", tumor4, {}, {}, alt, 0, 4, 0, 0},
      // Block edges next to an insertion, a deletion and a soft clip count
      // as alternates although the bases match.
      {"before an insertion", {read("i", 101, "5M1I10M")}, {}, {}, 105, tn::kLocusLowTumorLod, 1, 0, 0},
      {"after an insertion", {read("i", 101, "5M1I10M")}, {}, {}, 106, tn::kLocusLowTumorLod, 1, 0, 0},
      {"after a soft clip", {read("s", 103, "2S10M")}, {}, {}, 103, tn::kLocusLowTumorLod, 1, 0, 0},
      {"deleted locus", join(copies(3, "d", 101, 18), {read("d", 101, "5M2D13M")}), {}, {}, 106,
       tn::kLocusLowTumorLod, 1, 3, 0},
      {"deleted locus, min_base_qual 30", join(copies(3, "d", 101, 18), {read("d", 101, "5M2D13M")}), {}, q30,
       106, kLocusLowFraction, 0, 3, 0},
      // Normal reads count whatever their mapping quality.
      {"normal alternates at mapping quality 0", tumor4,
       {read("n1", 101, "20M", alt, 'T', 'I', 0), read("n2", 101, "20M", alt, 'T', 'I', 0)}, {}, alt,
       kLocusNormalFails, 4, 0, 2},
      {"no normal sample: the check never fails", tumor4, copies(2, "n", 101, 20, alt), noNormal, alt, 0, 4, 0, 2},
      {"ignore_normal_lod_loc: no normal pass", tumor4, copies(2, "n", 101, 20, alt), ignore, alt, 0, 4, 0, 0},
      {"overlapping mates both counted", {}, {}, {}, alt, 0, 4, 0, 0},
      {"four normal alternates, no Fisher limit", tumor4, normal64, {}, alt, kLocusNormalFails, 4, 0, 4},
      {"four normal alternates, tumour apart by Fisher", tumor4, normal64, fisher, alt, 0, 4, 0, 4},
      {"four normal alternates, Fisher p-value at the limit or above", tumor4, normal64, fisherTight, alt,
       kLocusNormalFails, 4, 0, 4},
  };
  // Two mate pairs over the locus, each pair's reads facing each other.
  for (const char* name : {"p1", "p2"}) {
    cases[13].tumor.push_back(read(name, 101, "20M", alt, 'T', 'I', 60, "99\tchrT\t%d\t%d\t%s\t=\t101\t20"));
    cases[13].tumor.push_back(read(name, 101, "20M", alt, 'T', 'I', 60, "147\tchrT\t%d\t%d\t%s\t=\t101\t-20"));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.tumor, c.normal, c.t);
    const size_t i = size_t(c.locus - 101);
    EXPECT_EQ(c.flag, r.flags[i]);
    EXPECT_EQ(c.tumorAlt, r.stats[i].tumorAlt);
    EXPECT_EQ(c.tumorRef, r.stats[i].tumorRef);
    EXPECT_EQ(c.normalAlt, r.stats[i].normalAlt);
  }
}

// A fragment shorter than its reads: the forward read stops counting at
// start + |insert size|, the reverse one starts at its mate's start.
TEST(LocusCascade, ShortFragmentsCountTheirInsertOnly) {
  std::vector<std::string> tumor = {read("f", 105, "16M", 0, 'T', 'I', 60, "99\tchrT\t%d\t%d\t%s\t=\t103\t12"),
                                    read("f", 103, "16M", 0, 'T', 'I', 60, "147\tchrT\t%d\t%d\t%s\t=\t105\t-12")};
  Result r = run(tumor, {});
  // Forward read at locus 104, insert 12: counts loci 104..115; reverse read
  // at 102 counts from its mate's start 104 to its end 118.
  EXPECT_EQ(0, r.stats[103 - 100].depth);
  EXPECT_EQ(2, r.stats[104 - 100].depth);
  EXPECT_EQ(2, r.stats[115 - 100].depth);
  EXPECT_EQ(1, r.stats[116 - 100].depth);
}

}  // namespace
