// TNhaplotyper's per-site rules: the best two alleles of a read and when it
// is informative, contamination downsampling with its tie rule and its
// selection sequence, the overlapping-mate rule of normal reads, the site
// alleles, status and read rows, the site's genotype likelihoods, and the
// site and region filters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/somatic/TNhaplotyperRegion.h"
#include "algo/tn/ClipStatus.h"
#include "algo/tn/SiteReads.h"
#include "readdata/reads/Read.h"
#include "support/TestUtil.h"

namespace {

using tn::findBestTwo;
using tn::informativeAllele;

const double kTNhaplotyperCallingNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TNhaplotyperCalling, BestTwoAndInformativeReads) {
  struct Case {
    std::vector<double> row;
    int best, second, informative;
  };
  const Case cases[] = {
      {{-3, -2, -1}, 2, 1, 2},
      {{kTNhaplotyperCallingNaN, -2, -1}, 0, 2, -1},  // a NaN in front is best, never replaced
      {{-2, kTNhaplotyperCallingNaN, -1}, 2, 0, 2},   // a NaN fills the empty second place, then moves on
      {{-1, -2, kTNhaplotyperCallingNaN}, 0, 1, 0},
      {{-1, -1 + 5e-7}, 0, 1, -1},  // within 1e-6: the earlier stays
      {{-1, -1 + 2e-6}, 1, 0, -1},
      {{-1, -1.2}, 0, 1, -1},       // a lead of 0.2 is not enough
      {{-1, -1.25}, 0, 1, 0},
      {{-1.0, -1.0000001, -3.0}, 0, 1, -1},
      {{-1}, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.row));
    int best, second;
    findBestTwo(c.row.data(), static_cast<int>(c.row.size()), best, second);
    EXPECT_EQ(c.best, best);
    EXPECT_EQ(c.second, second);
    EXPECT_EQ(c.informative, informativeAllele(c.row.data(), static_cast<int>(c.row.size())));
  }
}

// Reads per allele (reference, alternate) informative with a lead of 1.
std::vector<double> rows(int ref, int alt, int uninformative = 0) {
  std::vector<double> out;
  for (int i = 0; i < ref; ++i) out.insert(out.end(), {-1, -2});
  for (int i = 0; i < alt; ++i) out.insert(out.end(), {-2, -1});
  for (int i = 0; i < uninformative; ++i) out.insert(out.end(), {-1, -1.1});
  return out;
}

TEST(TNhaplotyperCalling, ContaminationDownsamplingOfTheTumour) {
  struct Case {
    int ref, alt;
    int mode;
    int removed;     // reads left without the pass bit
    int removedAlt;  // of them alternate reads
  };
  const Case cases[] = {
      {20, 5, 1, 2, 2},   // 25 reads x 0.1: 2, from the alternate ({20, 3} scores 3)
      {20, 2, 1, 2, 2},   // both alternate reads go, {20, 0} scores 0
      {20, 2, 0, 2, 2},
      {10, 10, 1, 0, 0},  // an even split already scores 0
      {10, 10, 0, 0, 0},
  };
  const int pass = 0x8, mask = 0x7;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ref << "/" << c.alt << " mode " << c.mode);
    const std::vector<double> likelihoods = rows(c.ref, c.alt, 3);
    const size_t n = likelihoods.size() / 2;
    std::vector<int> status(n, mask);
    const std::vector<char> tumor(n, 1);
    tn::DownsampleTrace trace;
    tn::contaminationDownsample(likelihoods, 2, tumor, mask, 0.1, c.mode, {0, 1}, pass, status, &trace,
                                           1e-6);
    EXPECT_EQ(c.ref + c.alt, trace.valid);
    int removed = 0, removedAlt = 0;
    for (size_t r = 0; r < n; ++r) {
      if (status[r] & pass) continue;
      ++removed;
      removedAlt += r >= static_cast<size_t>(c.ref);
    }
    EXPECT_EQ(c.removed, removed);
    EXPECT_EQ(c.removedAlt, removedAlt);
    // Reads informative for no allele are never removed.
    for (size_t r = static_cast<size_t>(c.ref + c.alt); r < n; ++r) EXPECT_TRUE(status[r] & pass);
  }
}

TEST(TNhaplotyperCalling, OverlappingMatesByStrandOfEvidence) {
  // Two mates over the site at 100 with different best alleles: tumour
  // mates both stop counting, of normal mates the one showing the alternate
  // allele keeps counting.
  Read a, b;
  a.len = b.len = 50;
  std::vector<ReadClip> clips(2);
  for (ReadClip& c : clips) {
    c.sloc = 80;
    c.eloc = 130;
    c.soff = 0;
    c.eoff = 50;
  }
  clips[0].read = &a;
  clips[1].read = &b;
  struct Case {
    std::vector<double> likelihoods;
    char tumor;
    int keep0, keep1;
  };
  const Case cases[] = {
      {{-1, -3, -3, -1}, 1, 0, 0},
      {{-1, -3, -3, -1}, 0, 0, 1},  // the later mate shows the alternate
      {{-3, -1, -1, -3}, 0, 1, 0},  // the earlier one does
      {{-1, -3, -1, -3}, 0, 0, 1},  // one allele, equal: the later mate counts
      {{-1, -3, -2, -3}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.likelihoods));
    std::vector<int> status(2, 0x8), mates = {1, 0};
    const std::vector<char> tumor(2, c.tumor);
    tn::MateOverlapRules rules;
    rules.tieTolerance = 2e-6;
    rules.isTumor = &tumor;
    tn::removeOverlappingMates(100, clips, c.likelihoods, 2, 0x8, 0x40, mates, status, rules);
    EXPECT_EQ(c.keep0, (status[0] & 0x40) != 0);
    EXPECT_EQ(c.keep1, (status[1] & 0x40) != 0);
    EXPECT_EQ(1, mates[0]);
    EXPECT_EQ(0, mates[1]);
  }
}

// The selection of the reads to remove against a python3 transcription
// (tnhaplotyper_downsample.py) that keeps its state in explicit 32-bit
// arithmetic; counts of 3 or more give a first state that wraps negative.
TEST(TNhaplotyperCalling, DownsamplingSelectionMatchesTheTranscription) {
  struct Case {
    std::vector<int> best;  // per read its allele, -1 for none
    int alleles;
    std::vector<int> order;
    double fraction;
  };
  auto pattern = [](int n, std::vector<int> cycle) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(cycle[static_cast<size_t>(i) % cycle.size()]);
    return out;
  };
  const Case cases[] = {
      {pattern(45, {0, 0, 0, 0, 0, 0, 0, 0, 1}), 2, {0, 1}, 0.1},  // 40/5: four of five alternates
      {pattern(60, {0, 1, 0, 0, -1}), 2, {0, 1}, 0.2},
      {pattern(90, {0, 0, 2, 1, 0, 0, 0, 0, 0, 2}), 3, {0, 2, 1}, 0.15},
      {pattern(300, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), 2, {0, 1}, 0.05},
      {pattern(22, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 2, {0, 1}, 0.1},
  };
  int negative = 0;
  for (const Case& c : cases) {
    for (int mode : {1, 0}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(c.best) << " mode " << mode);
      std::vector<double> likelihoods;
      for (int b : c.best)
        for (int a = 0; a < c.alleles; ++a) likelihoods.push_back(b < 0 ? -1.0 : a == b ? -1.0 : -4.0);
      std::vector<int> status(c.best.size(), 0x7);
      const std::vector<char> side(c.best.size(), 1);
      tn::contaminationDownsample(likelihoods, static_cast<size_t>(c.alleles), side, 0x7, c.fraction,
                                             mode, c.order, 0x8, status, nullptr, 1e-6);
      std::string removed;
      for (size_t r = 0; r < status.size(); ++r)
        if (!(status[r] & 0x8)) removed += (removed.empty() ? "" : " ") + std::to_string(r);
      std::string args = std::to_string(mode) + " " + std::to_string(c.fraction) + " ";
      for (size_t i = 0; i < c.order.size(); ++i) args += (i ? "," : "") + std::to_string(c.order[i]);
      args += " ";
      for (size_t i = 0; i < c.best.size(); ++i) args += (i ? "," : "") + std::to_string(c.best[i]);
      const testutil::CommandResult py = testutil::runShell(
          "/usr/bin/python3 " + std::string(DRIVER_SOURCE_DIR) + "/tests/algo/somatic/tnhaplotyper_downsample.py " + args);
      ASSERT_EQ(0, py.status) << py.err;
      const size_t eol = py.out.find('\n');
      EXPECT_EQ(py.out.substr(0, eol), removed);
      negative += std::atoi(py.out.c_str() + eol + 1);
    }
  }
  EXPECT_GT(negative, 0) << "no case reached a wrapped negative state";
}

// The bytes alleleBufferSize reserves are the bytes the site alleles write,
// over random variant maps.
TEST(TNhaplotyperCalling, AlleleBufferSizeIsTheBytesWritten) {
  const std::string reference = "ACGTTGCAACGGTACCATGGACTTAGCAGTCAGGATCCATGACGATTACGGCATTGCAAGTCCGTA";
  const std::string bases = "TTGCAGGCTA";
  std::mt19937 random(17);
  for (int round = 0; round < 300; ++round) {
    VarMap map;
    for (int k = 0; k < 12; ++k) {
      const uint32_t pos = random() % 50;
      const int refLength = 1 + static_cast<int>(random() % 4);
      const int altLength = static_cast<int>(random() % 4);
      const uint32_t flags = random() % 3 == 0 ? kIndelAlleleFlag : 0;
      varMapAt(map, pos).push_back(VarEntry{static_cast<int32_t>(random() % 5),
                                            Allele{reference.c_str() + pos, refLength, 0},
                                            Allele{bases.c_str() + random() % 6, altLength, flags}});
    }
    const uint32_t begin = random() % 20, end = begin + random() % 40;
    const size_t size = tn::alleleBufferSize(map, begin, end);
    std::vector<char> buffer(size + 1);
    size_t written = 0;
    for (auto it = map.lower_bound(begin); it != map.end() && it->first < end; ++it) {
      tn::SiteAlleles site;
      written += tn::buildSiteAlleles(it->second, 5, buffer.data() + written, buffer.size() - written, site);
    }
    ASSERT_EQ(size, written) << "round " << round;
  }
}

// Site status and read-by-allele rows: one site at 100 of reference length
// 1, haplotype 0 the reference, 1 and 2 the alternate.
TEST(TNhaplotyperCalling, SiteStatusAndReadAlleleRows) {
  tn::SiteAlleles site;
  site.refLength = 1;
  site.alts.push_back(Allele{"T", 1, 0});
  site.haplotypes = {{0}, {1, 2}};
  const double kSelectedOut = -std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    uint32_t sloc, eloc;
    int32_t soff, eoff, len;
    std::vector<double> haplotypes;  // the clip's row
    int status;
    bool atSite;
    std::vector<double> row;  // NaN: all NaN
  };
  const Case cases[] = {
      {"ends 2 before", 50, 98, 0, 48, 48, {-1, -5, -6}, 0x3, false, {kTNhaplotyperCallingNaN}},
      {"ends 1 before", 50, 99, 0, 49, 49, {-1, -5, -6}, 0x3, true, {-1, -5}},
      {"starts 2 after", 103, 150, 0, 47, 47, {-1, -5, -6}, 0x3, false, {kTNhaplotyperCallingNaN}},
      {"starts 1 after", 102, 150, 0, 48, 48, {-1, -5, -6}, 0x3, true, {-1, -5}},
      {"soft clips past the site", 104, 150, 5, 51, 51, {-1, -5, -6}, 0x3, true, {-1, -5}},
      {"not well modelled", 80, 130, 0, 50, 50, {-1, -5, -6}, 0x1, true, {kTNhaplotyperCallingNaN}},
      {"selected out", 80, 130, 0, 50, 50, {kSelectedOut, -5, -6}, 0x2 | 0x1, true, {kTNhaplotyperCallingNaN}},
      {"alternate haplotypes all NaN", 80, 130, 0, 50, 50, {-1, kTNhaplotyperCallingNaN, kTNhaplotyperCallingNaN}, 0x3, true, {-1, -kInf}},
      {"per-site bits cleared", 50, 60, 0, 10, 10, {-1, -5, -6}, 0xff, false, {kTNhaplotyperCallingNaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read read;
    read.len = c.len;
    std::vector<ReadClip> clips(1);
    clips[0] = ReadClip{&read, c.soff, c.eoff, c.sloc, c.eloc, nullptr, 0, 0, c.sloc, c.eloc};
    std::vector<int> status{c.status};
    std::vector<double> out;
    EXPECT_EQ(c.atSite, tn::siteReadLikelihoods(100, site, clips, c.haplotypes.data(), 3, status, out));
    EXPECT_EQ(c.atSite, (status[0] & kClipAtSite) != 0);
    EXPECT_EQ(c.status & 0x3, status[0] & ~kClipAtSite);
    ASSERT_EQ(2u, out.size());
    if (std::isnan(c.row[0])) {
      EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    } else {
      EXPECT_EQ(c.row, out);
    }
  }
  // A read near the contig start with more leading soft-clipped bases than
  // its start keeps its evidence at a site there.
  Read read;
  read.len = 60;
  std::vector<ReadClip> clips{ReadClip{&read, 10, 60, 3, 53, nullptr, 0, 0, 3, 53}};
  std::vector<int> status{0x3};
  std::vector<double> out;
  const std::vector<double> row{-1, -5, -6};
  tn::siteReadLikelihoods(5, site, clips, row.data(), 3, status, out);
  EXPECT_TRUE(status[0] & kClipAtSite);
  EXPECT_EQ((std::vector<double>{-1, -5}), out);
}

// The genotype likelihoods of a site with two alternates: the second has no
// informative tumour read, so its tumour LOD is exactly 0.
TEST(TNhaplotyperCalling, TumourGenotypeLikelihoods) {
  struct Clip {
    int mapq;
    std::vector<double> row;
    int status;
  };
  const Clip tumour[] = {
      {60, {-1, -9, -9}, kClipPassOverlap},    // reference
      {60, {-9, -1, -9}, kClipPassOverlap},    // first alternate
      {0, {-9, -1, -9}, kClipPassOverlap},     // mapping quality 0: likelihoods only
      {60, {-1, -1.1, -9}, kClipPassOverlap},  // not informative
      {60, {-9, -9, -1}, kClipPassDownsample},  // does not count at the site
  };
  std::vector<Read> reads(std::size(tumour));
  std::vector<ReadClip> clips(reads.size());
  std::vector<double> rows;
  std::vector<int> status;
  for (size_t i = 0; i < reads.size(); ++i) {
    reads[i].mapq = tumour[i].mapq;
    clips[i].read = &reads[i];
    rows.insert(rows.end(), tumour[i].row.begin(), tumour[i].row.end());
    status.push_back(tumour[i].status);
  }
  const std::vector<char> isTumor(reads.size(), 1);
  const std::vector<int> mates(reads.size(), -1);
  tnhaplotyper::SiteGenotype gt;
  tnhaplotyper::siteGenotypeLikelihoods(rows.data(), 3, clips, isTumor, status, mates, gt);
  EXPECT_EQ((std::vector<int>{1, 1, 0}), gt.counts);
  EXPECT_EQ((std::vector<double>{0, 0.5, 0}), gt.f);
  EXPECT_DOUBLE_EQ(-20, gt.tGL[0]);
  auto mix = [](double alt, double ref, double f) {
    return std::log10(f * std::pow(10, alt) + (1 - f) * std::pow(10, ref));
  };
  EXPECT_NEAR(mix(-9, -1, 0.5) + 2 * mix(-1, -9, 0.5) + mix(-1.1, -1, 0.5), gt.tGL[1], 1e-3);
  EXPECT_EQ(0, gt.tGL[2] - gt.tGL[0]);
  EXPECT_EQ((std::vector<double>{0, 0, 0}), gt.nGL);
}

// A normal read takes part in the normal likelihoods unless its tested
// mapping quality is 0: its own, or that of a later mate that passed the
// read selection. It counts for the normal's allele fraction either way.
TEST(TNhaplotyperCalling, NormalMappingQualityZeroOnlyLeavesTheLikelihoods) {
  struct Case {
    const char* what;
    int mapq;
    int mateMapq;  // -1: no mate
    bool mateLater, mateSelected;
    bool inLikelihoods;
  };
  const Case cases[] = {
      {"mapped, no mate", 60, -1, false, false, true},
      {"mapping quality 0, no mate", 0, -1, false, false, false},
      {"0, later selected mate mapped", 0, 60, true, true, true},
      {"mapped, later selected mate at 0", 60, 0, true, true, false},
      {"0, later mate not selected", 0, 60, true, false, false},
      {"0, earlier mate mapped", 0, 60, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t self = c.mateMapq >= 0 && !c.mateLater ? 1 : 0, mate = 1 - self;
    std::vector<Read> reads(2);
    reads[self].mapq = c.mapq;
    reads[mate].mapq = std::max(c.mateMapq, 0);
    std::vector<ReadClip> clips(2);
    clips[0].read = &reads[0];
    clips[1].read = &reads[1];
    std::vector<int> status(2, 0), mates(2, -1);
    status[self] = kClipPassBaseFilter | kClipPassOverlap;
    if (c.mateSelected) status[mate] = kClipPassBaseFilter;  // counts not at this site
    if (c.mateMapq >= 0) {
      mates[self] = static_cast<int>(mate);
      mates[mate] = static_cast<int>(self);
    }
    const std::vector<double> rows{-1, -6, -1, -6};
    const std::vector<char> isTumor(2, 0);
    tnhaplotyper::SiteGenotype gt;
    tnhaplotyper::siteGenotypeLikelihoods(rows.data(), 2, clips, isTumor, status, mates, gt);
    EXPECT_EQ(c.inLikelihoods ? -1.0 : 0.0, gt.nGL[0]);
    EXPECT_EQ((std::vector<int>{1, 0}), gt.normalCounts);
    EXPECT_EQ((std::vector<double>{0, 0}), gt.tGL);
  }
}

TEST(TNhaplotyperCalling, SharedInsertionAndSortedAlleleTexts) {
  // Reference AC at the site: haplotypes 1 and 2 insert T after the A,
  // haplotype 3 deletes the C, haplotype 0 is the reference.
  const char* ref = "ACG";
  std::vector<VarEntry> entries{{1, Allele{ref, 1, 0}, Allele{"AT", 2, kIndelAlleleFlag}},
                                {3, Allele{ref, 2, 0}, Allele{"A", 1, kIndelAlleleFlag}},
                                {2, Allele{ref, 1, 0}, Allele{"AT", 2, kIndelAlleleFlag}}};
  std::vector<char> buffer(16);
  tn::SiteAlleles site;
  tn::buildSiteAlleles(entries, 4, buffer.data(), buffer.size(), site);
  EXPECT_EQ(site.refLength, 2);
  EXPECT_EQ(site.haplotypes, (std::vector<std::vector<int>>{{0}, {1, 2}, {3}}));
  EXPECT_EQ(site.names, (std::vector<std::pair<std::string, int>>{{"AC", 0}, {"A", 2}, {"ATC", 1}}));
}

// ECNT, MIN_ED and MAX_ED of a region's records and its region filters.
TEST(TNhaplotyperCalling, EventDistancesAndRegionFilters) {
  struct Case {
    std::vector<int32_t> positions;
    int normalAlt;
    const char* given;  // a filter the record already has, or ""
    int minEd, maxEd;
    const char* filters;
  };
  const Case cases[] = {
      {{100}, 0, "", 0, 0, ""},
      {{100, 103}, 0, "", 3, 3, "clustered_events"},
      {{100, 102}, 0, "", 2, 2, ""},
      {{100, 103, 110}, 0, "", 3, 10, "clustered_events homologous_mapping_event"},
      {{100, 103}, 1, "", 3, 3, "clustered_events multi_event_alt_allele_in_normal"},
      {{100, 101, 102}, 2, "alt_allele_in_normal", 1, 2, "alt_allele_in_normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.positions));
    const tnhaplotyper::EventDistances d = tnhaplotyper::eventDistances(c.positions);
    EXPECT_EQ(static_cast<int>(c.positions.size()), d.count);
    EXPECT_EQ(c.minEd, d.minEd);
    EXPECT_EQ(c.maxEd, d.maxEd);
    std::set<std::string> filters;
    if (*c.given) filters.insert(c.given);
    tnhaplotyper::addRegionFilters(d, c.normalAlt, filters);
    std::string names;
    for (const std::string& f : filters) names += (names.empty() ? "" : " ") + f;
    EXPECT_EQ(c.filters, names);
  }
}

}  // namespace
