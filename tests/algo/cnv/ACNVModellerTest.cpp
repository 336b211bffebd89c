/*
 * Checks the modeller that fits joint segments for copy ratio and minor allele fraction, merges
 * similar neighbours and writes result files. The merge test sets segments and posterior summaries
 * by hand, so no fit runs there; the others simulate data with Tumour and hand its joint segments
 * and allelic-fraction object to each modeller. fitModel fills samples and summaries and also
 * rewrites the SNP segments in that shared object, so modellers on one Tumour run one after
 * another. After a merge, writeResults throws until fitModel has run again.
 */
#include "algo/cnv/ACNVModeller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/AllelicFraction.h"

namespace {

// A tumour of `blocks` blocks of 1000 bases: one 500-base target per block
// and three sites; segment k covers blocks [cuts[k], cuts[k + 1]) with its
// log2 copy ratio and minor fraction (depth 80).
struct Tumour {
  // Owns the targets that copyRatio was built from through raw pointers; being declared first, it
  // is destroyed after copyRatio.
  std::vector<std::unique_ptr<IntervalList::Entry>> entries;
  std::unique_ptr<Segments> copyRatio;
  AllelicFraction af;
  std::vector<JointSegment> segments;

  Tumour(uint64_t seed, const std::vector<int32_t>& cuts, const std::vector<double>& ratios,
         const std::vector<double>& fractions, bool sitesInLast = true) {
    cnvtest::TestRandom random(seed);
    Segments::TargetList targets;
    std::vector<double> values;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      for (int32_t b = cuts[k]; b < cuts[k + 1]; ++b) {
        entries.push_back(std::unique_ptr<IntervalList::Entry>(
            new IntervalList::Entry{"chr1", uint32_t(1000 * b), uint32_t(1000 * b + 500), 0, ""}));
        targets.push_back(entries.back().get());
        values.push_back(ratios[k] + 0.1 * random.normal());
        // The block keeps its copy-ratio target, which gives a last segment with targets but no
        // sites.
        if (!sitesInLast && k + 2 == cuts.size()) continue;
        for (uint32_t i = 0; i < 3; ++i) {
          // Either allele can be the minor one, so with fraction 0.3 a site's alt reads are drawn
          // at 0.3 or 0.7 with equal chance.
          const double f = random.uniform() < 0.5 ? fractions[k] : 1 - fractions[k];
          int32_t alt = 0;
          for (int d = 0; d < 80; ++d) alt += random.uniform() < f ? 1 : 0;
          // The counts go in as ref, then alt. Block 2 has its sites at 2050, 2150 and 2250,
          // inside its target from 2000 to 2500.
          af.inputSites.push_back({"chr1", uint32_t(1000 * b) + 100 * i + 50, 80 - alt, alt});
        }
      }
    }
    copyRatio.reset(new Segments(targets, values.data()));
    // The order matters: sorting fills the site list from inputSites, preparing builds one target
    // and one fraction per site, and the SNP segmentation is built from both.
    af.sortSitesByContig();
    af.prepareSites();
    Segments::TargetList siteTargets;
    for (const auto& t : af.siteTargets) siteTargets.push_back(t.get());
    af.snpSegmentation.reset(new Segments(siteTargets, af.siteFractionCache.data()));
    int32_t site = 0;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      auto cr = copyRatio->makeSegment("chr1", cuts[k], cuts[k + 1]);
      // makeSegment takes index ranges, counted in targets for copy ratio and in sites for SNPs:
      // blocks 8 to 16 are sites 24 to 48, as each block has three.
      const int32_t sites = (!sitesInLast && k + 2 == cuts.size()) ? 0 : 3 * (cuts[k + 1] - cuts[k]);
      auto snp = af.snpSegmentation->makeSegment("chr1", site, site + sites);
      // A range without sites passes a null SNP segment instead of an empty one.
      segments.emplace_back("chr1", uint32_t(1000 * cuts[k]), uint32_t(1000 * cuts[k + 1]), cr.get(),
                            sites ? snp.get() : nullptr);
      site += sites;
    }
  }
};

// All deciles get one value, which acts as a tag: after a merge it shows whose deciles were kept.
PosteriorSummary summary(double mode, double halfWidth, double firstDecile = 0) {
  PosteriorSummary s;
  s.mode = mode;
  s.lower = mode - halfWidth;
  s.upper = mode + halfWidth;
  s.deciles.fill(firstDecile);
  return s;
}

JointSegment plain(const char* contig, uint32_t start, uint32_t end) {
  JointSegment s;
  s.contig = contig;
  s.start = start;
  s.end = end;
  s.length = int32_t(end - start);
  return s;
}

std::string bounds(const std::vector<JointSegment>& list) {
  std::string out;
  for (const JointSegment& s : list) out += (out.empty() ? "" : " ") + s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end);
  return out;
}

TEST(ACNVModellerTest, MergesSimilarNeighbours) {
  AllelicFraction af;
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<JointSegment> segments;
    std::vector<PosteriorSummary> copyRatio;
    std::vector<PosteriorSummary> minorFraction;
    const char* merged;
  };
  // Both merge thresholds are 2.0 in every case. Copy-ratio modes 1.0 and 1.05 with half-width 0.1
  // join, while 1.0 and 1.5 with the same half-width stay apart although their minor fractions
  // agree, so one differing quantity is enough to block a merge.
  const std::vector<Case> cases = {
      {"A, B, C similar: one segment",
       {plain("chr1", 0, 100), plain("chr1", 100, 200), plain("chr1", 200, 300)},
       {summary(1.0, 0.1, 7), summary(1.05, 0.1, 8), summary(1.1, 0.2, 9)},
       {summary(0.3, 0.05), summary(0.31, 0.05), summary(0.32, 0.05)},
       "chr1:0-300"},
      {"contigs never merge",
       {plain("chr1", 0, 100), plain("chr2", 0, 100)},
       {summary(1.0, 0.1), summary(1.0, 0.1)},
       {summary(0.3, 0.05), summary(0.3, 0.05)},
       "chr1:0-100 chr2:0-100"},
      {"one segment", {plain("chr1", 0, 100)}, {summary(1.0, 0.1)}, {summary(0.3, 0.05)}, "chr1:0-100"},
      {"far apart in copy ratio",
       {plain("chr1", 0, 100), plain("chr1", 100, 200)},
       {summary(1.0, 0.1), summary(1.5, 0.1)},
       {summary(0.3, 0.05), summary(0.3, 0.05)},
       "chr1:0-100 chr1:100-200"},
      {"no SNPs: similar in allele fraction",
       {plain("chr1", 0, 100), plain("chr1", 100, 200)},
       {summary(1.0, 0.1), summary(1.0, 0.1)},
       {summary(0.3, 0.05), summary(nan, nan)},
       "chr1:0-200"},
      {"empty", {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    ACNVModeller m(c.segments, &af, 10, 5, 10, 5);
    m.copyRatioSummaries = c.copyRatio;
    m.minorFractionSummaries = c.minorFraction;
    m.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(c.merged, bounds(m.segments)) << c.name;
    // Merging has to shrink both summary lists along with the segments, since they are matched by
    // index.
    EXPECT_EQ(m.segmentCount(), m.copyRatioSummaries.size()) << c.name;
    EXPECT_EQ(m.segmentCount(), m.minorFractionSummaries.size()) << c.name;
  }

  // A, B, C: the mode weighs all three intervals, the deciles are A's.
  ACNVModeller m(cases[0].segments, &af, 10, 5, 10, 5);
  m.copyRatioSummaries = cases[0].copyRatio;
  m.minorFractionSummaries = cases[0].minorFraction;
  m.mergeSimilarSegments(2.0, 2.0);
  const PosteriorSummary ab = combinePosteriorSummaries(cases[0].copyRatio[0], cases[0].copyRatio[1]);
  const PosteriorSummary abc = combinePosteriorSummaries(ab, cases[0].copyRatio[2]);
  // Exact equality fixes the merge order: A joins B first, and their result joins C. Another
  // grouping could give a different mode.
  EXPECT_EQ(abc.mode, m.copyRatioSummaries[0].mode);
  EXPECT_EQ(7, m.copyRatioSummaries[0].deciles[0]);
  // A segment without SNPs leaves its neighbour's allele-fraction summary.
  ACNVModeller n(cases[4].segments, &af, 10, 5, 10, 5);
  n.copyRatioSummaries = cases[4].copyRatio;
  n.minorFractionSummaries = cases[4].minorFraction;
  n.mergeSimilarSegments(2.0, 2.0);
  EXPECT_EQ(0.3, n.minorFractionSummaries[0].mode);
  EXPECT_DOUBLE_EQ(0.3 - 0.05, n.minorFractionSummaries[0].lower);
}

TEST(ACNVModellerTest, FitsEachSegmentAndWritesTheFiles) {
  Tumour t(3, {0, 8, 16, 24}, {0.0, 0.7, -0.5}, {0.5, 0.3, 0.15}, false);
  ACNVModeller m(t.segments, &t.af, 40, 20, 40, 20);
  m.fitModel();
  // One SNP segment per record; the last record has no site.
  ASSERT_EQ(3u, t.af.snpSegments.size());
  // Eight blocks of three sites make 24 per segment, so the second one covers sites 24 to 48.
  EXPECT_EQ(24, t.af.snpSegments[1].firstSite);
  EXPECT_EQ(48, t.af.snpSegments[1].endSite);
  EXPECT_EQ(t.af.snpSegments[2].firstSite, t.af.snpSegments[2].endSite);
  ASSERT_EQ(3u, m.copyRatioSummaries.size());
  // 40 iterations less 20 of burn-in leave 20 samples.
  EXPECT_EQ(20u, m.copyRatioModeller.varianceSamples.size());
  EXPECT_EQ(20u, m.alleleFractionModeller.meanBiasSamples.size());
  EXPECT_NEAR(0.7, m.copyRatioSummaries[1].mode, 0.1);
  EXPECT_NEAR(0.3, m.minorFractionSummaries[1].mode, 0.05);
  EXPECT_TRUE(std::isnan(m.minorFractionSummaries[2].mode));

  // Every fit starts both chains from seed 42: identical samples.
  const std::vector<std::vector<double>> means = m.copyRatioModeller.segmentMeanSamples;
  const std::vector<double> biases = m.alleleFractionModeller.meanBiasSamples;
  m.fitModel();
  EXPECT_EQ(0, std::memcmp(biases.data(), m.alleleFractionModeller.meanBiasSamples.data(),
                           biases.size() * sizeof(double)));
  EXPECT_EQ(means.size(), m.copyRatioModeller.segmentMeanSamples.size());
  for (size_t i = 0; i < means.size(); ++i) {
    EXPECT_EQ(0, std::memcmp(means[i].data(), m.copyRatioModeller.segmentMeanSamples[i].data(),
                             means[i].size() * sizeof(double)));
  }

  testutil::TempDir dir;
  m.writeResults(dir.file("out"), "TUMOUR");
  const std::string seg = testutil::readFile(dir.file("out.seg"));
  // Start is 0-based; the segment without SNPs has no allele fraction.
  EXPECT_NE(std::string::npos, seg.find("\nTUMOUR\tchr1\t0\t8000\t8\t24\t"));
  EXPECT_NE(std::string::npos, seg.find("\nTUMOUR\tchr1\t16000\t24000\t8\t0\t"));
  // Twelve nan columns end the row of the segment without sites.
  EXPECT_NE(std::string::npos, seg.find("\tnan\tnan\tnan\tnan\tnan\tnan\tnan\tnan\tnan\tnan\tnan\tnan\n"));
  EXPECT_EQ(0u, testutil::readFile(dir.file("out.af.param")).find("Parameter\tPost_Mode\t"));
  EXPECT_NE(std::string::npos, testutil::readFile(dir.file("out.cr.param")).find("\nVARIANCE\t"));

  // The same segments in a second modeller, here and on another thread,
  // write the same bytes.
  const auto writeAgain = [&t](const std::string& out) {
    // Fits through the same t.af, which earlier fits have already changed, so equal files also
    // show that a fit does not depend on what the last one left there.
    ACNVModeller again(t.segments, &t.af, 40, 20, 40, 20);
    again.fitModel();
    again.writeResults(out, "TUMOUR");
  };
  writeAgain(dir.file("again"));
  std::thread thread([&] { writeAgain(dir.file("thread")); });
  // Joining at once keeps a single user of t.af at a time.
  thread.join();
  for (const char* ext : {".seg", ".af.param", ".cr.param"}) {
    EXPECT_EQ(testutil::readFile(dir.file("out") + ext), testutil::readFile(dir.file("again") + ext)) << ext;
    EXPECT_EQ(testutil::readFile(dir.file("out") + ext), testutil::readFile(dir.file("thread") + ext)) << ext;
  }

  // Merged segments need a fit before their files.
  m.copyRatioSummaries.assign(3, summary(0, 1));
  m.minorFractionSummaries.assign(3, summary(0.3, 0.1));
  m.mergeSimilarSegments(2.0, 2.0);
  EXPECT_EQ(1u, m.segmentCount());
  EXPECT_THROW(m.writeResults(dir.file("stale"), "TUMOUR"), std::logic_error);
  m.fitModel();
  m.writeResults(dir.file("stale"), "TUMOUR");
  // The refitted segment covers all parts: 24 targets and 24 + 24 + 0 = 48 sites.
  EXPECT_NE(std::string::npos, testutil::readFile(dir.file("stale.seg")).find("\nTUMOUR\tchr1\t0\t24000\t24\t48\t"));
}

TEST(ACNVModellerTest, ChainsWithoutSamplesFailAtTheSummaries) {
  Tumour t(4, {0, 6, 12}, {0.0, 0.7}, {0.5, 0.3});
  // Each row holds iterations and burn-in for the two chains. The first row leaves its first chain
  // 1 - 1 = 0 samples, the second burns all 40 iterations of its second chain, and the third gives
  // both chains no iterations.
  for (const auto& counts : std::vector<std::vector<int32_t>>{{1, 0, 40, 20}, {40, 20, 40, 40}, {0, 0, 0, 0}}) {
    ACNVModeller m(t.segments, &t.af, counts[0], counts[1], counts[2], counts[3]);
    try {
      m.fitModel();
      FAIL() << counts[0];
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("Cannot get posterior for zero-length dataset.", e.what());
    }
  }
  // Burn-in 0 keeps N - 1 samples.
  ACNVModeller m(t.segments, &t.af, 5, 0, 5, 0);
  m.fitModel();
  EXPECT_EQ(4u, m.copyRatioModeller.segmentMeanSamples.size());
  EXPECT_EQ(4u, m.alleleFractionModeller.minorFractionSamples.size());
}

}  // namespace
