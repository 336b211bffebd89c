// TNhaplotyper2's locus stage: the tumour LOD of a locus, the activity
// cascade, the evidence of a read and the pileup trace entries.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/somatic/TNhaplotyper2Loci.h"
#include "algo/tn/CigarRead.h"

namespace {

using namespace tnhaplotyper2;
using tntest::TestRead;

TEST(TNhaplotyper2Loci, TumorLocusLod) {
  struct Case {
    int depth, alt, qsum;
    double lod;
  } cases[] = {
      {20, 2, 60, 6 + std::log10(2.0) + std::lgamma(19.0) / std::log(10.0) - std::lgamma(22.0) / std::log(10.0)},
      {10, 1, 30, 3 + std::lgamma(10.0) / std::log(10.0) - std::lgamma(12.0) / std::log(10.0)},
  };
  for (const Case& c : cases) EXPECT_NEAR(tumorLocusLod({c.depth, c.alt, c.qsum}), c.lod, 1e-9) << c.depth;
  EXPECT_NEAR(tumorLocusLod({20, 2, 60}), 2.399, 5e-4);
  EXPECT_NEAR(tumorLocusLod({10, 1, 30}), 0.959, 5e-4);
  // The normal veto needs both more than 30% alternate reads and a quality
  // sum above 100.
  EXPECT_TRUE(normalShowsEvidence({10, 4, 120}));
  EXPECT_FALSE(normalShowsEvidence({10, 3, 120}));
  EXPECT_FALSE(normalShowsEvidence({10, 4, 100}));
}

TEST(TNhaplotyper2Loci, LocusActivityCascade) {
  // 20 reads, 4 alternates of quality sum 120: LOD about 8.1.
  const LocusEvidence tumor{20, 4, 120}, none{0, 0, 0};
  const double lod = tumorLocusLod(tumor);
  const double kNone = std::numeric_limits<double>::quiet_NaN();
  const double kNoResource = -1;
  struct Case {
    const char* what;
    bool inInterval;
    LocusEvidence tumor;
    bool hasNormal;
    LocusEvidence normal;
    double minLod;
    double germlineAf;  // the AF above the maximum; kNone, or kNoResource
    int pon;            // 1 a record, 0 none, -1 no panel
    bool callPonSites;
    int status;
  } cases[] = {
      {"active", true, tumor, true, {20, 0, 0}, 2.0, kNoResource, -1, false, 0},
      {"no tumour coverage", true, none, false, none, 2.0, 0.5, 1, false, kLocusNoTumorCoverage},
      {"LOD equal to the minimum passes", true, tumor, false, none, lod, kNoResource, -1, false, 0},
      {"LOD below the minimum", true, tumor, false, none, std::nextafter(lod, 100.0), kNoResource, -1, false,
       kLocusLowTumorLod},
      {"normal veto", true, tumor, true, {10, 4, 120}, 2.0, kNoResource, -1, false, kLocusNormalEvidence},
      {"normal under 30% alternate", true, tumor, true, {10, 3, 120}, 2.0, kNoResource, -1, false, 0},
      {"germline resource without a normal", true, tumor, false, none, 2.0, 0.5, -1, false, kLocusGermline},
      {"germline resource ignored with a normal", true, tumor, true, {20, 0, 0}, 2.0, 0.5, -1, false, 0},
      {"germline AF not above the maximum", true, tumor, false, none, 2.0, kNone, -1, false, 0},
      {"panel of normals", true, tumor, true, {20, 0, 0}, 2.0, kNoResource, 1, false, kLocusInPon},
      {"panel of normals, call_pon_sites", true, tumor, true, {20, 0, 0}, 2.0, kNoResource, 1, true, 0},
      {"panel without a record", true, tumor, false, none, 2.0, kNone, 0, false, 0},
      {"outside the intervals", false, tumor, true, {20, 0, 0}, 2.0, kNoResource, -1, false, kLocusOutsideInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int germlineLookups = 0;
    LocusActivityRules rules;
    rules.minInitTumorLod = c.minLod;
    rules.hasNormal = c.hasNormal;
    rules.callPonSites = c.callPonSites;
    if (c.germlineAf != kNoResource)
      rules.germlineAfAbove = [&]() {
        ++germlineLookups;
        return c.germlineAf;
      };
    if (c.pon >= 0) rules.inPon = [&]() { return c.pon == 1; };
    EXPECT_EQ(c.status, locusActivity(c.inInterval, c.tumor, c.normal, rules));
    if (c.hasNormal) {
      EXPECT_EQ(0, germlineLookups);
    }
  }
}

TEST(TNhaplotyper2Loci, ReadEvidence) {
  // Reference all 'A' over [100, 140).
  const std::string ref(40, 'A');
  struct Case {
    const char* cigar;
    std::string bases;
    // locus offset from 100 -> {depth, alt, qsum} at the listed loci
    std::vector<std::vector<int>> expect;  // {offset, depth, alt, qsum}
  } cases[] = {
      // A deletion of 3 after a match: 50 for the base before and each
      // deleted locus; deleted loci count in the depth.
      {"5M3D5M", "", {{4, 1, 1, 50}, {5, 1, 1, 50}, {7, 1, 1, 50}, {8, 1, 0, 0}, {3, 1, 0, 0}}},
      // An insertion of 2: 40 for the base before it, no depth of its own.
      {"5M2I5M", "", {{4, 1, 1, 40}, {5, 1, 0, 0}}},
      // A mismatch of quality 30.
      {"10M", "AACAAAAAAA", {{2, 1, 1, 30}, {3, 1, 0, 0}}},
      // Bases next to soft clips count 30 when both qualities exceed 6.
      {"2S6M2S", "", {{0, 1, 1, 30}, {5, 1, 1, 30}, {1, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    TestRead r(100, c.cigar, c.bases);
    std::vector<LocusEvidence> loci(40);
    addReadEvidence(r.read, 100, 140, ref.data(), loci.data());
    for (const auto& e : c.expect) {
      const LocusEvidence& l = loci[size_t(e[0])];
      EXPECT_EQ(l.depth, e[1]) << c.cigar << " at " << e[0];
      EXPECT_EQ(l.altCount, e[2]) << c.cigar << " at " << e[0];
      EXPECT_EQ(l.altQualSum, e[3]) << c.cigar << " at " << e[0];
    }
  }
}

TEST(TNhaplotyper2Loci, PileupEntries) {
  struct Case {
    const char* cigar;
    std::string bases;
    uint32_t locus;
    bool shown;
    char base, code;
    int quality;
  } cases[] = {
      {"10M", "AACAAAAAAA", 101, true, 'A', 'R', 30},
      {"10M", "AACAAAAAAA", 102, true, 'C', 'N', 30},
      {"5M3D5M", "", 104, true, 'A', 'N', 30},   // the base before a deletion
      {"5M3D5M", "", 106, true, 'D', 'N', 16},   // a deleted locus
      {"2S6M2S", "", 100, true, 'A', 'N', 30},   // next to a soft clip
      {"2S6M2S", "", 102, true, 'A', 'R', 30},
      {"10M", "", 110, false, 0, 0, 0},          // past the read
  };
  for (const Case& c : cases) {
    TestRead r(100, c.cigar, c.bases);
    char base = 0, code = 0;
    int quality = 0;
    ASSERT_EQ(pileupEntry(r.read, c.locus, 'A', base, quality, code), c.shown) << c.cigar << " " << c.locus;
    if (!c.shown) continue;
    EXPECT_EQ(base, c.base) << c.cigar << " " << c.locus;
    EXPECT_EQ(code, c.code) << c.cigar << " " << c.locus;
    EXPECT_EQ(quality, c.quality) << c.cigar << " " << c.locus;
  }
}

}  // namespace
