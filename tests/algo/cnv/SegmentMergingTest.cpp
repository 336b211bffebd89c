#include "algo/cnv/SegmentMerging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CnvOracle.h"
#include "algo/cnv/AllelicFraction.h"

namespace {

// Copy-ratio targets with values, cut into segments by target index.
struct CopyRatioData {
  std::vector<std::unique_ptr<IntervalList::Entry>> entries;
  std::unique_ptr<Segments> segments;

  // Each span: contig (a literal), begin, end, value.
  struct Span {
    const char* contig;
    uint32_t begin;
    uint32_t end;
    double value;
  };
  CopyRatioData(const std::vector<Span>& spans, const std::vector<std::pair<int32_t, int32_t>>& cuts) {
    Segments::TargetList targets;
    std::vector<double> values;
    for (const Span& s : spans) {
      entries.push_back(std::unique_ptr<IntervalList::Entry>(new IntervalList::Entry{s.contig, s.begin, s.end, 0, ""}));
      targets.push_back(entries.back().get());
      values.push_back(s.value);
    }
    segments.reset(new Segments(targets, values.data()));
    for (const auto& c : cuts) {
      segments->segments().push_back(segments->makeSegment(targets[size_t(c.first)]->contig, c.first, c.second));
    }
  }
};

// Sites (contig, position, ref, alt) prepared in af, cut into SNP segments
// by site index.
void setSnpSegments(AllelicFraction& af, const std::vector<HetPileupRecord>& sites,
                    const std::vector<std::pair<int32_t, int32_t>>& cuts) {
  af.inputSites = sites;
  af.sortSitesByContig();
  af.prepareSites();
  Segments::TargetList targets;
  for (const auto& t : af.siteTargets) targets.push_back(t.get());
  af.snpSegmentation.reset(new Segments(targets, af.siteFractionCache.data()));
  af.snpSegments.clear();
  for (const auto& c : cuts) {
    af.snpSegmentation->segments().push_back(af.snpSegmentation->makeSegment(af.sites[size_t(c.first)].contig,
                                                                               c.first, c.second));
    af.snpSegments.push_back(AllelicFraction::SnpSegment{c.first, c.second});
  }
}

std::string describe(const std::vector<JointSegment>& list) {
  std::string out;
  for (const JointSegment& s : list) {
    out += (out.empty() ? "" : " ") + s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "/t" +
           std::to_string(s.numTargets) + "/s" + std::to_string(s.numSnps);
  }
  return out;
}

HetPileupRecord site(uint32_t position, int32_t ref = 50, int32_t alt = 50) { return {"chr1", position, ref, alt}; }

TEST(SegmentMergingTest, UnionOfTheTwoSegmentations) {
  struct Case {
    const char* name;
    std::vector<CopyRatioData::Span> targets;
    std::vector<std::pair<int32_t, int32_t>> copyRatioCuts;
    std::vector<HetPileupRecord> sites;
    std::vector<std::pair<int32_t, int32_t>> snpCuts;
    const char* merged;
  };
  const std::vector<Case> cases = {
      // Breakpoints 100, 200, 300, 500: the leading sliver [100, 200) joins
      // the SNP piece, the trailing sliver [300, 500) joins the result.
      {"slivers",
       {{"chr1", 100, 150, 1}, {"chr1", 150, 200, 1}, {"chr1", 200, 250, 1}, {"chr1", 250, 300, 1},
        {"chr1", 300, 400, 1}, {"chr1", 400, 500, 1}},
       {{0, 6}},
       {site(200), site(299)},
       {{0, 2}},
       "chr1:100-500/t6/s2"},
      // The SNP segment spans two copy-ratio segments with nothing between
      // them: that piece is dropped and a gap stays.
      {"gap piece",
       {{"chr1", 100, 200, 1}, {"chr1", 300, 400, 1}},
       {{0, 1}, {1, 2}},
       {site(150), site(350)},
       {{0, 2}},
       "chr1:100-200/t1/s1 chr1:300-400/t1/s1"},
      // [191, 200) lies between a SNP segment's end and the next copy-ratio
      // segment: a spurious middle, it joins its left neighbour (same
      // target, Hodges-Lehmann distance 0). [200, 300) holds no site but is
      // a whole copy-ratio segment: it stays.
      {"spurious middle and whole copy-ratio segment",
       {{"chr1", 100, 200, 1}, {"chr1", 200, 300, 2}, {"chr1", 300, 400, 1}},
       {{0, 1}, {1, 2}, {2, 3}},
       {site(110), site(190), site(310), site(390)},
       {{0, 2}, {2, 4}},
       "chr1:100-200/t1/s2 chr1:200-300/t1/s0 chr1:300-400/t1/s2"},
      // Each contig is cut on its own.
      {"contigs",
       {{"chr1", 100, 200, 1}, {"chr2", 100, 200, 1}, {"chr2", 200, 300, 1}},
       {{0, 1}, {1, 3}},
       {site(150), {"chr2", 110, 50, 50}, {"chr2", 120, 50, 50}},
       {{0, 1}, {1, 3}},
       "chr1:100-200/t1/s1 chr2:100-300/t2/s2"},
      // No boundary at all.
      {"nothing", {{"chr1", 100, 200, 1}}, {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    CopyRatioData cr(c.targets, c.copyRatioCuts);
    AllelicFraction af;
    setSnpSegments(af, c.sites, c.snpCuts);
    const Lcg48Random before = af.mergeRandom;
    EXPECT_EQ(c.merged, describe(mergeSnpAndCnvSegments(*cr.segments, af))) << c.name;
    EXPECT_EQ(before.seed, af.mergeRandom.seed) << c.name << ": no tie to break";
  }
}

TEST(SegmentMergingTest, BreakpointOrderIsTotal) {
  const SegmentBreakpoint a{"chr1", 100, 0, false, nullptr, 3};
  const SegmentBreakpoint b{"chr1", 100, 1, true, nullptr, 0};
  const SegmentBreakpoint c{"chr1", 100, 1, false, nullptr, 0};
  const SegmentBreakpoint d{"chr1", 100, 1, false, nullptr, 1};
  const SegmentBreakpoint e{"chr10", 5, 0, true, nullptr, 0};
  const SegmentBreakpoint f{"chr1", 99, 1, false, nullptr, 9};
  const std::vector<const SegmentBreakpoint*> sorted = {&f, &a, &b, &c, &d, &e};
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(i < j, breakpointLess(*sorted[i], *sorted[j])) << i << " " << j;
    }
  }
}

JointSegment record(const char* contig, uint32_t start, uint32_t end, const Segments* source, int32_t first,
                    int32_t endTarget) {
  JointSegment s;
  s.contig = contig;
  s.start = start;
  s.end = end;
  s.length = int32_t(end - start);
  s.targetSource = source;
  s.firstTarget = first;
  s.endTarget = endTarget;
  s.numTargets = endTarget - first;
  return s;
}

std::string counts(const std::vector<JointSegment>& list) {
  std::string out;
  for (const JointSegment& s : list) out += (out.empty() ? "" : ",") + std::to_string(s.numTargets);
  return out;
}

TEST(SegmentMergingTest, SmallSegments) {
  // Twelve one-base targets, touching, with values that put the middle of
  // "5,1,5" next to its right neighbour.
  std::vector<CopyRatioData::Span> spans;
  for (uint32_t i = 0; i < 12; ++i) spans.push_back({"chr1", 100 * i, 100 * i + 100, i < 5 ? 0.0 : 1.0});
  CopyRatioData cr(spans, {});
  const Segments* src = cr.segments.get();
  const auto run = [&](std::vector<JointSegment> list) {
    AllelicFraction af;
    af.mergeRandom.setSeed(42);
    const int64_t before = af.mergeRandom.seed;
    const std::string out = counts(mergeSmallSegments(af, std::move(list), 3));
    return out + (af.mergeRandom.seed == before ? "" : " flip");
  };
  // 1, 1, 5: the first two merge (still the first of the contig), then
  // with the third.
  EXPECT_EQ("7", run({record("chr1", 0, 100, src, 0, 1), record("chr1", 100, 200, src, 1, 2),
                      record("chr1", 200, 700, src, 2, 7)}));
  // A contig's only record stays, however small.
  EXPECT_EQ("1,5", run({record("chr1", 0, 100, src, 0, 1), record("chr2", 0, 500, src, 1, 6)}));
  // The last small record of a contig goes left, without scores or flips.
  EXPECT_EQ("5,6", run({record("chr1", 0, 500, src, 0, 5), record("chr1", 500, 1000, src, 5, 10),
                        record("chr1", 1000, 1100, src, 10, 11)}));
  // A small middle goes where the copy ratios say: right.
  EXPECT_EQ("5,6", run({record("chr1", 0, 500, src, 0, 5), record("chr1", 500, 600, src, 5, 6),
                        record("chr1", 600, 1100, src, 6, 11)}));
}

TEST(SegmentMergingTest, NeighbourScores) {
  // Alternative fractions 0.10 .. 0.19, 0.12 .. 0.21 and 0.18 .. 0.27 at
  // depth 100: Kolmogorov-Smirnov distances 0.2 and 0.6 over ten sites each.
  AllelicFraction af;
  std::vector<HetPileupRecord> sites;
  for (int k = 0; k < 3; ++k) {
    const int offset = k == 0 ? 10 : k == 1 ? 12 : 18;
    for (int i = 0; i < 10; ++i) {
      sites.push_back(site(uint32_t(1000 * k + 10 * i), 100 - (offset + i), offset + i));
    }
  }
  setSnpSegments(af, sites, {{0, 10}, {10, 20}, {20, 30}});
  JointSegment rec[3];
  for (int k = 0; k < 3; ++k) {
    rec[k].contig = "chr1";
    rec[k].start = uint32_t(1000 * k);
    rec[k].end = uint32_t(1000 * k + 100);
    rec[k].firstSnp = 10 * k;
    rec[k].endSnp = 10 * k + 10;
    rec[k].numSnps = 10;
  }
  const ScorePair scores = af.neighbourScores(rec[0], rec[1], rec[2]);
  EXPECT_NEAR(0.75, scores.first, 1e-12);
  EXPECT_NEAR(0.25, scores.second, 1e-12);

  // No usable evidence and touching neighbours: a tie, settled by one flip.
  JointSegment bare[3];
  for (int k = 0; k < 3; ++k) {
    bare[k].contig = "chr1";
    bare[k].start = uint32_t(100 * k);
    bare[k].end = uint32_t(100 * k + 100);
  }
  const ScorePair tie = af.neighbourScores(bare[0], bare[1], bare[2]);
  EXPECT_EQ(ScorePair(-1, -1), af.alleleFractionScores(bare[0], bare[1], bare[2]));
  EXPECT_EQ(ScorePair(-1, -1), af.copyRatioScores(bare[0], bare[1], bare[2]));
  EXPECT_EQ(ScorePair(0.5, 0.5), tie);
  Lcg48Random expected = af.mergeRandom;
  EXPECT_EQ(expected.nextBoolean(), chooseLeft(tie, af.mergeRandom));
  EXPECT_EQ(expected.seed, af.mergeRandom.seed);

  // A site without reads has no fraction.
  af.sites[12].altCount = af.sites[12].refCount = 0;
  try {
    af.alleleFractionScores(rec[0], rec[1], rec[2]);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Failed to estimate Alt allele fraction.", e.what());
  }
}

// Simulated tumour: two allele-fraction levels over a copy-ratio change.
std::string mergeSimulated() {
  cnvtest::TestRandom random(5);
  std::vector<CopyRatioData::Span> spans;
  for (uint32_t i = 0; i < 40; ++i) spans.push_back({"chr1", 1000 * i, 1000 * i + 500, i < 25 ? 0.0 : 0.8});
  CopyRatioData cr(spans, {{0, 25}, {25, 40}});
  AllelicFraction af;
  for (uint32_t i = 0; i < 120; ++i) {
    const double p = (i < 60 ? 0.5 : 0.2);
    const double f = random.uniform() < 0.5 ? p : 1 - p;
    int32_t alt = 0;
    for (int k = 0; k < 100; ++k) alt += random.uniform() < f ? 1 : 0;
    af.inputSites.push_back({"chr1", 1000 * (i / 3) + 100 * (i % 3) + 50, 100 - alt, alt});
  }
  af.sortSitesByContig();
  af.prepareSites();
  af.segmentSnps(25);
  std::vector<JointSegment> merged = mergeSnpAndCnvSegments(*cr.segments, af);
  for (JointSegment& s : merged) s.fitToData();
  merged = mergeSmallSegments(af, std::move(merged), 3);
  return describe(merged);
}

TEST(SegmentMergingTest, SameRecordsTwiceAndOnAnotherThread) {
  const std::string here = mergeSimulated();
  EXPECT_EQ(here, mergeSimulated());
  std::string there;
  std::thread thread([&] { there = mergeSimulated(); });
  thread.join();
  EXPECT_EQ(here, there);
  EXPECT_FALSE(here.empty());
}

}  // namespace
