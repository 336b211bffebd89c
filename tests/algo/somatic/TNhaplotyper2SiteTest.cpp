// The per-site decisions of TNhaplotyper2: LODs, allele selection, trimming,
// germline resource look-ups and the germline posterior.

#include "algo/somatic/TNhaplotyper2Site.h"
#include "algo/tn/ClipStatus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

const double kTNhaplotyper2SiteNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of two columns (reference, one alternate): alt reads favour the
// alternate by 3 log10 units, ref reads the reference.
struct Clips {
  std::vector<double> matrix;
  std::vector<int> status;
  std::vector<char> tumor;
  void add(int n, std::vector<double> row, bool isTumor, int st = kClipPassOverlap | kClipAtSite) {
    for (int i = 0; i < n; ++i) {
      matrix.insert(matrix.end(), row.begin(), row.end());
      status.push_back(st);
      tumor.push_back(isTumor);
    }
  }
  size_t size() const { return status.size(); }
};

TEST(TNhaplotyper2Site, TumourLodNeedsCountingClips) {
  Clips c;
  c.add(10, {-3, 0}, true, kClipAtSite);  // fail the overlap test
  c.add(10, {0, -3}, true, kClipAtSite);
  SomaticSiteLods lods;
  computeSomaticLods(c.size(), 1, c.matrix, c.status, c.tumor, false, lods);
  EXPECT_EQ(std::vector<double>{0.0}, lods.tumor);
  EXPECT_TRUE(selectSomaticAlleles(lods, {Allele{"T", 1}}, false, 3.0, 2.2).empty());

  // The same clips counting: a strong tumour LOD; rows that do not take part
  // (NaN) change nothing.
  Clips d;
  d.add(10, {-3, 0}, true);
  d.add(10, {0, -3}, true);
  SomaticSiteLods ref;
  computeSomaticLods(d.size(), 1, d.matrix, d.status, d.tumor, false, ref);
  d.add(3, {kTNhaplotyper2SiteNaN, kTNhaplotyper2SiteNaN}, true);
  computeSomaticLods(d.size(), 1, d.matrix, d.status, d.tumor, false, lods);
  EXPECT_GT(lods.tumor[0], 10);
  EXPECT_DOUBLE_EQ(ref.tumor[0], lods.tumor[0]);
  // Tumour-only: no normal LOD, and selection by the tumour LOD alone.
  EXPECT_EQ(std::vector<double>{0.0}, lods.normal);
  EXPECT_EQ(std::vector<double>{0.0}, lods.normalArtifact);
  EXPECT_EQ(std::vector<int>{0}, selectSomaticAlleles(lods, {Allele{"T", 1}}, false, 3.0, 2.2));
}

TEST(TNhaplotyper2Site, NormalLodsCompareHomozygousReferenceWithHeterozygote) {
  Clips c;
  c.add(10, {-3, 0}, true);
  c.add(10, {0, -3}, true);
  c.add(20, {0, -3}, false);  // a clean normal
  SomaticSiteLods lods;
  computeSomaticLods(c.size(), 1, c.matrix, c.status, c.tumor, true, lods);
  // Each normal reference read: 0 - (log10(10^0 + 10^-3) - log10 2) = 0.3008.
  EXPECT_NEAR(20 * (std::log10(2.0) - std::log10(1.001)), lods.normal[0], 1e-3);
  EXPECT_LT(lods.normalArtifact[0], 1);

  // The normal carries the allele as well: NLOD falls below the threshold.
  c.add(10, {-3, 0}, false);
  computeSomaticLods(c.size(), 1, c.matrix, c.status, c.tumor, true, lods);
  EXPECT_LT(lods.normal[0], 0);
  EXPECT_GT(lods.normalArtifact[0], 5);
  EXPECT_TRUE(selectSomaticAlleles(lods, {Allele{"T", 1}}, true, 3.0, 2.2).empty());
}

TEST(TNhaplotyper2Site, SelectionKeepsAllelesPassingBothThresholds) {
  const std::vector<Allele> alts = {Allele{"T", 1}, Allele{"G", 1}, Allele{"C", 0}};
  SomaticSiteLods lods;
  lods.tumor = {2.9, 7.0, 9.0};
  lods.normal = {5, 5, 5};
  EXPECT_EQ(std::vector<int>{1}, selectSomaticAlleles(lods, alts, true, 3.0, 2.200000047683716));
  lods.tumor = {7.0, 7.0, 7.0};
  lods.normal = {2.19, 2.2000001, kTNhaplotyper2SiteNaN};
  EXPECT_EQ(std::vector<int>{1}, selectSomaticAlleles(lods, alts, true, 3.0, 2.200000047683716));
  lods.tumor = {kTNhaplotyper2SiteNaN, 3.0, 3.0};
  EXPECT_EQ((std::vector<int>{1}), selectSomaticAlleles(lods, alts, false, 3.0, 2.2));
}

TEST(TNhaplotyper2Site, SharedAppendedReferenceBasesAreTrimmed) {
  // Insertions written against a 5-base reference, each with 3 reference
  // bases appended.
  std::vector<Allele> alts = {Allele{"AGGCTT", 6, 3}, Allele{"AGGGCTT", 7, 3}, Allele{"ACTTT", 5, 2}};
  EXPECT_EQ(2, trimSharedAppendedBases(5, alts, {0, 1}));
  EXPECT_EQ(3, alts[0].length);
  EXPECT_EQ(4, alts[1].length);
  EXPECT_EQ(0u, alts[0].flags);
  EXPECT_EQ(5, alts[2].length);  // not kept: untouched
  // The reference keeps at least one base, and the smallest count wins.
  std::vector<Allele> b = {Allele{"AGGCTT", 6, 3}, Allele{"ACTTT", 5, 2}};
  EXPECT_EQ(3, trimSharedAppendedBases(5, b, {0, 1}));
  EXPECT_EQ(4, b[0].length);
  EXPECT_EQ(3, b[1].length);
  std::vector<Allele> c = {Allele{"AC", 2, 5}};
  EXPECT_EQ(1, trimSharedAppendedBases(2, c, {0}));
  EXPECT_EQ(1, c[0].length);
}

// Parsed VCF lines; the texts live as long as the set.
struct Events {
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<VCFEvent>> owned;
  std::vector<const VCFEvent*> list;
  void add(const std::string& line) {
    texts.emplace_back(new std::string(line));
    owned.emplace_back(new VCFEvent);
    EXPECT_EQ(0, owned.back()->parse(&(*texts.back())[0]));
    list.push_back(owned.back().get());
  }
};

TEST(TNhaplotyper2Site, PopulationFrequencyComesFromMatchingGermlineRecords) {
  Events e;
  e.add("c1\t101\t.\tA\tC,T\t.\t.\tDP=5;AF=0.1,0.2");
  e.add("c1\t101\t.\tAG\tA\t.\t.\tAF=0.3");  // another REF
  std::vector<double> af;
  populationAlleleFrequencies(e.list, 100, Allele{"A", 1}, {Allele{"T", 1}, Allele{"G", 1}}, 0.001, af);
  EXPECT_EQ((std::vector<double>{0.2, 0.001}), af);
  // A dropped alternate never matches; a record elsewhere is not looked at.
  populationAlleleFrequencies(e.list, 100, Allele{"A", 1}, {Allele{"T", 0}}, 0.001, af);
  EXPECT_EQ(std::vector<double>{0.001}, af);
  populationAlleleFrequencies(e.list, 101, Allele{"A", 1}, {Allele{"T", 1}}, 0.001, af);
  EXPECT_EQ(std::vector<double>{0.001}, af);
  // Fewer AF values than ALTs: the walk ends with the values.
  Events f;
  f.add("c1\t101\t.\tA\tC,T\t.\t.\tAF=0.1");
  populationAlleleFrequencies(f.list, 100, Allele{"A", 1}, {Allele{"C", 1}, Allele{"T", 1}}, 0.5, af);
  EXPECT_EQ((std::vector<double>{0.1, 0.5}), af);
}

TEST(TNhaplotyper2Site, GermlinePosteriorWeighsFrequencyAgainstSomaticPrior) {
  // Independent evaluation with exact sums.
  auto exact = [](double f, double t, double n, double s) {
    const double a = std::log10(1 - std::pow(10, s));
    const double g = std::log10(2 * f * (1 - f) + f * f) + a + t - n;
    const double som = std::log10(std::pow(10, t + 2 * std::log10(1 - f) + s) + std::pow(10, 2 * std::log10(1 - f) + a));
    return g - std::log10(std::pow(10, g) + std::pow(10, som));
  };
  for (double f : {0.001, 0.2, 0.5})
    for (double t : {3.0, 10.0})
      for (double n : {0.0, 2.5})
        EXPECT_NEAR(exact(f, t, n, -6), germlineLog10Posterior(f, t, n, -6), 1e-3) << f << " " << t << " " << n;
  // A common allele seen in the tumour only is likelier germline than a rare
  // one.
  EXPECT_GT(germlineLog10Posterior(0.2, 10, 0, -6), germlineLog10Posterior(0.001, 10, 0, -6));
}

TEST(TNhaplotyper2Site, AlleleFractionsPerSampleOverKeptAlleles) {
  // Three columns: reference, a dropped alternate, a kept one.
  std::vector<double> m = {0, -9, -9,  -9, -9, 0,  -9, -9, 0,  -9, -9, 0};
  std::vector<int> st(4, kClipPassOverlap);
  std::vector<char> tumor = {1, 1, 1, 0};
  std::vector<double> af;
  ASSERT_TRUE(keptAlleleFractions(4, 2, m, st, tumor, {1}, af));
  ASSERT_EQ(1u, af.size());
  EXPECT_NEAR(2.0 / 3, af[0], 1e-6);
  std::vector<char> none(4, 0);
  EXPECT_FALSE(keptAlleleFractions(4, 2, m, st, none, {1}, af));
}

}  // namespace

namespace {

std::string line(const VCFRecord& r, const std::vector<std::string>& samples) {
  std::string out;
  r.appendText(out, samples);
  return out;
}

// A site at c1:100 (reference A) of a tumour T and a normal N.
SomaticSiteFields pairSite(const std::vector<Allele>& alts, const std::vector<int>& kept, const SomaticSiteLods& lods) {
  SomaticSiteFields f;
  f.contig = "c1";
  f.pos = 99;
  f.refBases = "AGG";
  f.refLength = 1;
  f.alts = &alts;
  f.kept = &kept;
  f.lods = &lods;
  f.hasNormal = true;
  f.tumorName = "T";
  f.normalName = "N";
  return f;
}

TEST(TNhaplotyper2Site, RecordsCarryTheKeptAllelesOnly) {
  const std::vector<Allele> alts = {Allele{"C", 1}, Allele{"T", 1}};
  SomaticSiteLods lods;
  lods.tumor = {2.9, 7.0};
  lods.normal = {4.0, 5.0};
  lods.normalArtifact = {-0.5, -1.25};
  const std::vector<int> kept = {1};
  SomaticSiteFields f = pairSite(alts, kept, lods);
  f.tumorHasAf = true;
  f.tumorAf = {0.25};
  f.normalHasAf = true;
  f.normalAf = {0.0};
  f.inPon = true;
  f.popAf = {0.001, 0.2};
  VCFRecord r;
  fillSomaticRecord(f, r);
  const double pg = germlineLog10Posterior(0.2, 7.0, 5.0, -6.0);
  // Keys are written in the record's own order; compare as a set of fields.
  const std::string got = line(r, {"N", "T"});
  for (const char* part : {"c1\t100\t.\tA\tT\t.\t.\t", "IN_PON", "NLOD=5.00", "N_ART_LOD=-1.2500", "POP_AF=0.200",
                           "TLOD=7.00"})
    EXPECT_NE(std::string::npos, got.find(part)) << part << "\n" << got;
  char pgText[64];
  snprintf(pgText, sizeof pgText, "P_GERMLINE=%.3f", pg);
  EXPECT_NE(std::string::npos, got.find(pgText)) << got;
  EXPECT_EQ(std::vector<std::string>{"0/1"}, r.format["T"]["GT"]);
  EXPECT_EQ(std::vector<std::string>{"0/0"}, r.format["N"]["GT"]);
  EXPECT_EQ(std::vector<std::string>{"0.250"}, r.format["T"]["AF"]);
  EXPECT_EQ(100, r.end);

  // Tumour-only, two kept alleles: no normal keys, GT 0/1/2.
  const std::vector<int> both = {0, 1};
  lods.tumor = {3.0, 7.0};
  f.kept = &both;
  f.hasNormal = false;
  f.inPon = false;
  f.normalName.clear();
  VCFRecord t;
  fillSomaticRecord(f, t);
  EXPECT_EQ(std::vector<std::string>{"0/1/2"}, t.format["T"]["GT"]);
  EXPECT_EQ(0u, t.info.count("NLOD"));
  EXPECT_EQ(0u, t.info.count("N_ART_LOD"));
  EXPECT_EQ(0u, t.info.count("IN_PON"));
  EXPECT_EQ((std::vector<std::string>{"3.00", "7.00"}), t.info["TLOD"]);
  EXPECT_EQ(0u, t.format["NORMAL"].count("AF"));
}

TEST(TNhaplotyper2Site, PopulationFrequencyOutsideZeroToOne) {
  // POP_AF is written as the resource has it; the posterior takes it clamped
  // to [0, 1], and the default frequency for one that is not a number.
  struct Case {
    double popAf;
    const char* written;
    double used;
  } cases[] = {
      {1.5, "1.500", 1.0},
      {-0.1, "-0.100", 0.0},
      {std::numeric_limits<double>::quiet_NaN(), "nan", 0.001},
      {0.2, "0.200", 0.2},
  };
  const std::vector<Allele> alts = {Allele{"T", 1}};
  const std::vector<int> kept = {0};
  SomaticSiteLods lods;
  lods.tumor = {7.0};
  lods.normal = {5.0};
  lods.normalArtifact = {-1.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    SomaticSiteFields f = pairSite(alts, kept, lods);
    f.popAf = {c.popAf};
    f.defaultAf = 0.001;
    VCFRecord r;
    fillSomaticRecord(f, r);
    EXPECT_EQ(std::vector<std::string>{c.written}, r.info["POP_AF"]);
    const double pg = germlineLog10Posterior(c.used, 7.0, 5.0, -6.0);
    EXPECT_FALSE(std::isnan(pg));
    char text[64];
    snprintf(text, sizeof text, "%.3f", pg);
    EXPECT_EQ(std::vector<std::string>{text}, r.info["P_GERMLINE"]);
  }
}

}  // namespace
