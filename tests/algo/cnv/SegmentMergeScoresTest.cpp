/*
 * Checks the numbers that decide which neighbour a middle segment joins: distances between value
 * lists, the score pairs made from distances or gaps, and the final choice. The distances are
 * compared in bulk with a Python oracle through text files, the scores with hand-worked cases. A
 * pair holds left then right, and the higher score wins; comparing generator seeds shows when a
 * choice takes a random draw.
 */
#include "algo/cnv/SegmentMergeScores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "base/Lcg48Random.h"

namespace {

TEST(SegmentMergeScoresTest, StatisticsEqualScipyAndNumpy) {
  cnvtest::TestRandom random(112);
  std::string input;
  std::vector<double> ours;
  char buf[32];
  for (int t = 0; t < 1000; ++t) {
    std::vector<double> lists[2];
    for (int k = 0; k < 2; ++k) {
      const int n = 1 + random.below(40);
      const double shift = k * random.uniform();
      for (int i = 0; i < n; ++i) {
        // Continuous values: no ties within or across the lists.
        lists[k].push_back(shift + random.normal());
        // Seventeen significant digits bring a double back unchanged, so the oracle works on
        // exactly these values.
        std::snprintf(buf, sizeof buf, "%.17g ", lists[k].back());
        input += buf;
      }
      input += "\n";
    }
    // Two results per trial, in the order the oracle must write them: in a failure message, index
    // i belongs to trial i / 2.
    ours.push_back(kolmogorovSmirnovStatistic(lists[0], lists[1]));
    ours.push_back(hodgesLehmannDistance(lists[0], lists[1]));
  }
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.txt"), input);
  ASSERT_TRUE(cnvtest::runOracle("merge_oracle.py", {dir.file("in.txt"), dir.file("out.txt")}));
  const std::vector<double> expected = cnvtest::readNumbers(dir.file("out.txt"));
  ASSERT_EQ(ours.size(), expected.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(expected[i], ours[i], 1e-12) << i;
}

TEST(SegmentMergeScoresTest, ScoreCases) {
  struct Case {
    const char* name;
    std::vector<double> left, middle, right;
    ScorePair expected;
  };
  const Case cases[] = {
      {"all equal", {1, 1}, {1, 1}, {1, 1}, {0.5, 0.5}},
      {"between, nearer the left", {0}, {1}, {4}, {0.75, 0.25}},
      {"between, descending", {4}, {3}, {0}, {0.75, 0.25}},
      {"above both, nearer the right", {0}, {5}, {4}, {0, 1}},
      {"below both, nearer the left", {1}, {0}, {3}, {1, 0}},
      {"equal distances on both sides, not between", {1}, {0}, {1}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a middle between its neighbours, each side scores the other side's share of the
    // distance: 0, 1, 4 gives distances 1 and 3, so left gets 3/4.
    const ScorePair s = hodgesLehmannScores(c.left, c.middle, c.right);
    EXPECT_DOUBLE_EQ(c.expected.first, s.first);
    EXPECT_DOUBLE_EQ(c.expected.second, s.second);
  }
  EXPECT_EQ(2.0, hodgesLehmannDistance({1, 2}, {-1, 0}));  // differences 1, 2, 2, 3
  EXPECT_EQ(2.0, hodgesLehmannDistance({1, 2, 4}, {0}));    // differences 1, 2, 4
}

TEST(SegmentMergeScoresTest, GapsAndCoinFlips) {
  EXPECT_EQ(ScorePair(0.5, 0.5), lengthScores(100, 100, 200, 200));  // touching both sides
  // A gap is the difference plus one, so touching counts as 1, not 0.
  const ScorePair near = lengthScores(100, 109, 200, 299);             // gaps 10 and 100
  EXPECT_DOUBLE_EQ(100.0 / 110, near.first);
  // Overlapping neighbours would wrap in 32 bits: refused.
  EXPECT_THROW(lengthScores(150, 100, 200, 300), std::logic_error);
  EXPECT_THROW(lengthScores(100, 100, 300, 200), std::logic_error);

  Lcg48Random random(42);
  Lcg48Random copy = random;
  EXPECT_TRUE(chooseLeft({0.7, 0.3}, random));
  EXPECT_FALSE(chooseLeft({-1, 0.2}, random));
  EXPECT_EQ(copy.seed, random.seed);  // decided by the scores: no draw
  const bool flip = copy.nextBoolean();
  EXPECT_EQ(flip, chooseLeft({0.5, 0.5}, random));
  EXPECT_EQ(copy.seed, random.seed);
  // NaN is neither larger nor smaller, so a draw decides, as in a tie.
  EXPECT_EQ(copy.nextBoolean(), chooseLeft({std::nan(""), 0.5}, random));

  EXPECT_EQ("chr1:100:2500", segmentKey("chr1", 100, 2500));
}

}  // namespace
