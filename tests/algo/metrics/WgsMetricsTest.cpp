// WgsMetricsAlgo: the sensitivity estimate, the step's counts on small data
// sets, the derived values and the options.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/HetSnpSensitivity.h"
#include "algo/metrics/WgsMetricsAlgo.h"
#include "base/Lcg48Random.h"
#include "support/TestUtil.h"

namespace {

using metricstest::MiniRun;

TEST(HetSnpSensitivity, GoldenValueAndEdges) {
  std::vector<double> q40(127, 0.0);
  q40[40] = 1.0;
  std::vector<double> depths(251, 0.0);
  depths[0] = depths[1] = 0.5;
  const double first = hetSnpSensitivity(q40, depths, 10000, 3.0);
  EXPECT_NEAR(first, 0.247675, 5e-7);
  EXPECT_EQ(hetSnpSensitivity(q40, depths, 10000, 3.0), first);  // reseeded on every call

  EXPECT_EQ(hetSnpSensitivity(q40, {}, 10000, 3.0), 0.0);
  EXPECT_EQ(hetSnpSensitivity(q40, depths, 0, 3.0), 0.0);
  EXPECT_EQ(hetSnpSensitivity(q40, {1.0}, 1000, 3.0), 0.0);  // 0 qualities never reach 30
  // Depths past 1000 are not looked at.
  std::vector<double> wide(1500, 0.001), cut(wide.begin(), wide.begin() + 1001);
  EXPECT_EQ(hetSnpSensitivity(q40, wide, 50, 3.0), hetSnpSensitivity(q40, cut, 50, 3.0));
}

TEST(HetSnpSensitivity, WeightedDrawsRejectAndFallBack) {
  // All weight on 5 of 10: every accepted draw is 5; after 600 failed tries
  // the draw is 0.
  std::vector<double> w(10, 0.0);
  w[5] = 1.0;
  Lcg48Random r(51);
  int fives = 0;
  for (int i = 0; i < 1000; ++i) {
    const int32_t d = drawWeightedIndex(w, r);
    ASSERT_TRUE(d == 5 || d == 0);
    fives += d == 5;
  }
  EXPECT_EQ(fives, 1000);  // 0.9^600 is never hit in 1000 draws
  std::vector<double> none(10, 0.0);
  EXPECT_EQ(drawWeightedIndex(none, r), 0);

  // The same draws and generator states as the rule written plainly.
  auto plain = [](const std::vector<double>& weights, Lcg48Random& g) {
    for (int tries = 0; tries < 600; ++tries) {
      const size_t i = size_t(g.nextDouble() * double(weights.size()));
      if (g.nextDouble() < weights[i]) return int32_t(i);
    }
    return int32_t(0);
  };
  std::vector<double> binned(127, 0.0);
  for (int q : {2, 7, 11, 22, 27, 32, 37, 42}) binned[size_t(q)] = q / 42.0;
  std::vector<double> dense(50);
  for (size_t i = 0; i < dense.size(); ++i) dense[i] = double(i % 7) / 6.0;
  for (const auto* weights : {&binned, &dense, &w}) {
    Lcg48Random a(51), b(51);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(drawWeightedIndex(*weights, a), plain(*weights, b)) << i;
    EXPECT_EQ(a.seed, b.seed);
  }
}

// A 400-base contig with N at 300..309; the counts of one run over it.
std::string contig() {
  std::string bases;
  for (int i = 0; i < 400; ++i) bases += i >= 300 && i < 310 ? 'N' : "ACGT"[i % 4];
  return bases;
}

std::string rec(const std::string& name, int flag, int pos, const std::string& cigar, int mapq, int mpos,
                const std::string& qual = "?") {
  size_t len = 0;
  for (size_t i = 0, n = 0; i < cigar.size(); ++i) {
    if (isdigit(static_cast<unsigned char>(cigar[i]))) {
      n = n * 10 + size_t(cigar[i] - '0');
    } else {
      if (strchr("MIS=X", cigar[i])) len += n;
      n = 0;
    }
  }
  return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) + "\t" +
         cigar + "\t" + (mpos ? "=" : "*") + "\t" + std::to_string(mpos) + "\t0\t" + std::string(len, 'A') + "\t" +
         (qual == "*" || qual.size() != 1 ? qual : std::string(len, qual[0])) + "\n";
}

struct Counts {
  WgsMetrics m;
  double operator[](WgsMetrics::Column c) const { return m.values[c]; }
  int64_t depth(size_t d) const { return d < m.depthHistogram.size() ? m.depthHistogram[d] : 0; }
};

Counts run(const std::string& records, std::vector<std::string> options = {}, uint32_t step = 50) {
  MiniRun mini(contig(), records);
  std::vector<std::string> words = {"WgsMetricsAlgo"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(mini.file("wgs.txt"));
  testutil::Argv argv(words);
  WgsMetricsAlgo algo(&mini.ctx, argv.argc(), argv.argv());
  Counts c;
  for (auto& r : mini.run(algo, step)) c.m.add(dynamic_cast<WgsMetricsAlgo::Result&>(*r).metrics);
  return c;
}

TEST(WgsMetricsStep, ExclusionsOverlapsAndDepth) {
  // Mates p/1 at 100..150 and p/2 at 120..170.
  const std::string mates = rec("p", 99, 101, "50M", 60, 121) + rec("p", 147, 121, "50M", 60, 101);
  Counts c = run(mates);
  EXPECT_EQ(c.m.territory, 390);
  EXPECT_EQ(c.depth(1), 70);
  EXPECT_EQ(c[WgsMetrics::kExcOverlap], 30);
  EXPECT_EQ(c[WgsMetrics::kExcBaseq], 0);

  // One base of p/2 in the overlap fails the quality test: depth 1 there,
  // one base-quality exclusion, no overlap.
  std::string q(50, '?');
  q[5] = '(';  // quality 7
  c = run(rec("p", 99, 101, "50M", 60, 121) + rec("p", 147, 121, "50M", 60, 101, q));
  EXPECT_EQ(c.depth(1), 70);
  EXPECT_EQ(c[WgsMetrics::kExcOverlap], 29);
  EXPECT_EQ(c[WgsMetrics::kExcBaseq], 1);

  // A supplementary alignment joins its mates' group: 10 positions of 2
  // and 20 of 3 reads.
  c = run(mates + rec("p", 2048 + 65, 131, "20M", 60, 121));
  EXPECT_EQ(c[WgsMetrics::kExcOverlap], 10 + 40);
  EXPECT_EQ(c.depth(1), 70);
}

TEST(WgsMetricsStep, ReadExclusionsInOrderAndOnce) {
  struct Case {
    std::string records;
    std::vector<std::string> options;
    double mapq, dupe, unpaired;
    int64_t covered;
  } cases[] = {
      // Low mapping quality and duplicate: mapping quality only, once over
      // the two steps it spans.
      {rec("a", 1024 + 97, 41, "50M", 5, 301), {}, 50, 0, 0, 0},
      // Duplicate and unpaired: duplicate only.
      {rec("a", 1024, 41, "50M", 60, 0), {}, 0, 50, 0, 0},
      // Unpaired, and paired with an unmapped mate.
      {rec("a", 0, 41, "50M", 60, 0) + rec("b", 0x1 | 0x8, 101, "50M", 60, 101), {}, 0, 0, 100, 0},
      {rec("a", 0, 41, "50M", 60, 0), {"--include_unpaired", "true"}, 0, 0, 0, 50},
      // Secondary and QC-failed reads count nowhere.
      {rec("a", 256 + 97, 41, "50M", 60, 301) + rec("b", 512 + 97, 41, "50M", 60, 301), {}, 0, 0, 0, 0},
      // Only match blocks: a 10-base deletion adds no depth.
      {rec("a", 97, 41, "20M10D20M", 60, 391), {}, 0, 0, 0, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.records);
    Counts c = run(k.records, k.options);
    EXPECT_EQ(c[WgsMetrics::kExcMapq], k.mapq);
    EXPECT_EQ(c[WgsMetrics::kExcDupe], k.dupe);
    EXPECT_EQ(c[WgsMetrics::kExcUnpaired], k.unpaired);
    EXPECT_EQ(c.depth(1), k.covered);
  }
}

TEST(WgsMetricsStep, NPositionsCapAndMissingQualities) {
  // A read across the N stretch 300..309: ten countable positions, no
  // base exclusion for the N positions.
  Counts c = run(rec("a", 97, 296, "20M", 60, 11));
  EXPECT_EQ(c.depth(1), 10);
  EXPECT_EQ(c[WgsMetrics::kExcBaseq], 0);

  // 300 reads on one position: capped at 250.
  std::string stack;
  for (int i = 0; i < 300; ++i) stack += rec("r" + std::to_string(i), 97, 11, "1M", 60, 391);
  c = run(stack);
  EXPECT_EQ(c[WgsMetrics::kExcCapped], 50);
  EXPECT_EQ(c.depth(250), 1);
  EXPECT_EQ(c.m.depthHistogram.size(), 251u);
  for (int t = 0; t < 14; ++t) EXPECT_EQ(c.m.values[WgsMetrics::kPct1 + t], 1) << t;
  EXPECT_EQ(c.m.unfilteredDepthHistogram[250], 1);
  EXPECT_EQ(c.m.baseQualityHistogram[30], 250);  // the unfiltered count stops at the cap

  // A read stored without qualities adds no depth and no quality.
  c = run(rec("a", 97, 41, "20M", 60, 391, "*"));
  EXPECT_EQ(c.depth(1), 0);
  EXPECT_EQ(c[WgsMetrics::kExcBaseq], 20);
  for (int64_t x : c.m.baseQualityHistogram) EXPECT_EQ(x, 0);
}

TEST(WgsMetricsFinalize, MedianMadAndEmptyTerritory) {
  WgsMetricsAlgo::Param param;
  WgsMetrics m;
  m.territory = 2;
  m.depthHistogram.assign(251, 0);
  m.depthHistogram[10] = 1;
  m.depthHistogram[11] = 1;
  m.values[WgsMetrics::kExcMapq] = 21;
  m.values[WgsMetrics::kPct1] = 2;
  WgsMetricsAlgo::finalize(m, param);
  EXPECT_EQ(m.values[WgsMetrics::kMean], 10.5);
  EXPECT_EQ(m.values[WgsMetrics::kMedian], 10.5);
  EXPECT_EQ(m.values[WgsMetrics::kMad], 0.5);  // half deviations kept
  EXPECT_NEAR(m.values[WgsMetrics::kSd], std::sqrt(0.5), 1e-12);
  EXPECT_EQ(m.values[WgsMetrics::kExcMapq], 0.5);  // 21 of 21 + 21
  EXPECT_EQ(m.values[WgsMetrics::kPct1], 1.0);

  WgsMetrics empty;
  empty.values[WgsMetrics::kExcDupe] = 7;
  empty.depthHistogram.assign(3, 0);
  WgsMetricsAlgo::finalize(empty, param);
  const std::string text = WgsMetricsAlgo::format(empty, param);
  EXPECT_NE(text.find("\n0\t0\t0\t0\t0\t0\t7\t0\t"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\ncoverage\thigh_quality_coverage_count\t\n0\t0\n1\t0\n2\t0\n"), std::string::npos);
  param.baseQualHistogram = true;
  empty.baseQualityHistogram = {0, 0, 4};
  EXPECT_NE(WgsMetricsAlgo::format(empty, param).find("unfiltered_baseq_count\t\n0\t0\t0\n1\t0\t0\n2\t0\t4\n"),
            std::string::npos);
}

TEST(WgsMetricsOptions, Errors) {
  MiniRun mini(contig(), rec("a", 97, 41, "20M", 60, 391));
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"--coverage_cap", "0"}, "WgsMetricsAlgo: coverage_cap should be a positive number (--coverage_cap 0)"},
      {{"--coverage_cap", "-1"}, "WgsMetricsAlgo: coverage_cap should be a positive number (--coverage_cap -1)"},
      {{"--coverage_cap", "abc"}, "WgsMetricsAlgo: coverage_cap should be a positive number (--coverage_cap abc)"},
      // The sensitivity's sums past the memory budget: 4 bytes a sample and
      // depth (up to 1001 depths).
      {{"--coverage_cap", "1000", "--sample_size", "1070000"},
       "WgsMetricsAlgo: --sample_size 1070000 makes sums of 1070000 samples over 1001 depths for the het SNP "
       "sensitivity that needs 4102 MB of memory, more than the 4096 MB it may take; lower --sample_size."},
      {{"--include_unpaired", "yes"},
       "WgsMetricsAlgo: set true or false for argument include_unpaired (--include_unpaired yes)"},
      {{"--min_base_qual", "2x"}, "Error: WgsMetricsAlgo: Invalid min_base_qual value 2x"},
      {{"--bogus", "1"}, "WgsMetricsAlgo: invalid option?"},
      {{}, "WgsMetricsAlgo: missing output file"},
      {{"a", "b"}, "WgsMetricsAlgo: extra argument after output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> words = {"WgsMetricsAlgo"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    if (c.words.empty() || c.words[0].rfind("--", 0) == 0) {
      if (std::string(c.message).find("missing") == std::string::npos) words.push_back(mini.file("o.txt"));
    }
    testutil::Argv argv(words);
    try {
      WgsMetricsAlgo algo(&mini.ctx, argv.argc(), argv.argv());
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
