#include "algo/cnv/SliceSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "base/Lcg48Random.h"

namespace {

// Lcg48Random that counts its draws.
struct SliceSamplerCountingRandom {
  explicit SliceSamplerCountingRandom(int64_t seed) : random(seed) {}
  double nextDouble() {
    ++doubles;
    return random.nextDouble();
  }
  bool nextBoolean() {
    ++booleans;
    return random.nextBoolean();
  }
  Lcg48Random random;
  int doubles = 0;
  int booleans = 0;
};

// Draws values in order, then fails the test if asked for more.
struct ScriptedRandom {
  std::vector<double> doubles;
  std::vector<bool> booleans;
  size_t d = 0, b = 0;
  double nextDouble() {
    EXPECT_LT(d, doubles.size());
    return d < doubles.size() ? doubles[d++] : 0.5;
  }
  bool nextBoolean() {
    EXPECT_LT(b, booleans.size());
    return b < booleans.size() ? bool(booleans[b++]) : false;
  }
};

double normalLog(double x) { return -0.5 * std::pow((x - 0.3) / 0.2, 2); }

TEST(SliceSamplerTest, ExponentialTableAndDraws) {
  const std::vector<double>& q = exponentialQuantileTable();
  ASSERT_EQ(16u, q.size());
  EXPECT_EQ(1.0, q.back());
  EXPECT_EQ(0.6931471805599453, q[0]);

  // u at or below ln 2 after the doubling: one draw.
  ScriptedRandom one{{0.8}, {}};
  EXPECT_DOUBLE_EQ(0.6, sampleExponential(1.0, one));
  EXPECT_EQ(1u, one.d);
  // u = 0.3 doubles once (a = ln 2), then 0.6 -> 0.2: one draw, mean applied.
  ScriptedRandom doubled{{0.3}, {}};
  EXPECT_DOUBLE_EQ(2 * (q[0] + 0.2), sampleExponential(2.0, doubled));
  // u = 0.95 -> 0.9 > ln 2: umin over draws until 0.9 <= q[k] (k = 1: 0.933).
  ScriptedRandom longer{{0.95, 0.4, 0.7}, {}};
  EXPECT_DOUBLE_EQ(0.4 * q[0], sampleExponential(1.0, longer));
  EXPECT_EQ(3u, longer.d);
}

TEST(SliceSamplerTest, EdgeCasesAndDrawCounts) {
  // Width 0: 16 doublings that do not widen, then the clamped start.
  SliceSamplerCountingRandom zero(3);
  int calls = 0;
  const LogDensity counted = [&](double x) {
    ++calls;
    return normalLog(x);
  };
  EXPECT_EQ(1e-10, sliceSample(zero, counted, 0, 0.5, -1, 0));
  EXPECT_EQ(16, zero.booleans);
  EXPECT_LE(calls, 119);

  // The draws of one call: the slice level, one to place the interval, one
  // boolean per doubling, one per candidate; here scripted to the last one.
  ScriptedRandom scripted{{0.8, 0.5, 0.5}, {}};
  // x0 = 0.3, z = f(0.3) - 0.6 = -0.6; [0.25, 0.35] lies inside the slice at
  // both ends (f = -0.03125), so it doubles; booleans come next.
  scripted.booleans = {true, false, true, false, true, false, true, false,
                       true, false, true, false, true, false, true, false};
  const double x = sliceSample(scripted, normalLog, -10, 10, 0.3, 0.1);
  EXPECT_EQ(3u, scripted.d);
  EXPECT_GE(scripted.b, 1u);
  EXPECT_GT(normalLog(x), -0.6);

  // An end beyond its bound is not evaluated.
  std::vector<double> asked;
  SliceSamplerCountingRandom edge(11);
  sliceSample(
      edge,
      [&](double v) {
        asked.push_back(v);
        return normalLog(v);
      },
      0.25, 0.5, 0.2, 1.0);
  for (double v : asked) EXPECT_TRUE(v > 0.25 && v < 0.5) << v;

  // A NaN density: no doubling, 100 rejected candidates and a 101st.
  SliceSamplerCountingRandom nan(5);
  calls = 0;
  const double r = sliceSample(
      nan,
      [&](double) {
        ++calls;
        return std::nan("");
      },
      0, 1, 0.5, 0.2);
  EXPECT_EQ(0, nan.booleans);
  SliceSamplerCountingRandom level(5);
  sampleExponential(1.0, level);
  EXPECT_EQ(level.doubles + 1 + 101, nan.doubles);
  EXPECT_LE(calls, 103);
  EXPECT_TRUE(r >= 1e-10 && r <= 1 - 1e-10);

  // Slice width from curvature.
  EXPECT_NEAR(0.2, estimateSliceWidth(normalLog, 0.3), 1e-4);
  EXPECT_EQ(0.0, estimateSliceWidth(normalLog, 0.0));
  EXPECT_DOUBLE_EQ(0.05, estimateSliceWidth([](double v) { return v * v; }, 0.5));
  EXPECT_DOUBLE_EQ(0.05, estimateSliceWidth([](double) { return 1.0; }, -0.5));
}

TEST(SliceSamplerTest, SequencesEqualPythonAndDistributionsPassKsTests) {
  testutil::TempDir dir;
  const int n = 2000;
  ASSERT_TRUE(cnvtest::runOracle("slice_oracle.py", {"seq", "77", std::to_string(n), dir.file("seq.txt")}));
  const std::vector<double> expected = cnvtest::readNumbers(dir.file("seq.txt"));
  ASSERT_EQ(size_t(2 * n), expected.size());
  Lcg48Random random(77);
  for (int i = 0; i < n; ++i) ASSERT_EQ(expected[size_t(i)], sampleExponential(1.0, random)) << i;
  random.setSeed(77);
  double x = 0.45;
  for (int i = 0; i < n; ++i) {
    x = sliceSample(random, normalLog, 0, 0.5, x, 0.1);
    ASSERT_EQ(expected[size_t(n + i)], x) << i;
  }

  // 10^5 exponential draws; a slice chain thinned to every 20th step.
  std::string exp, slices;
  char buf[32];
  random.setSeed(2024);
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(buf, sizeof buf, "%.17g\n", sampleExponential(1.0, random));
    exp += buf;
  }
  x = 0.3;
  for (int i = 0; i < 40000; ++i) {
    x = sliceSample(random, normalLog, 0, 0.5, x, 0.1);
    if (i % 10 == 9) {
      std::snprintf(buf, sizeof buf, "%.17g\n", x);
      slices += buf;
    }
  }
  testutil::writeFile(dir.file("exp.txt"), exp);
  testutil::writeFile(dir.file("slice.txt"), slices);
  ASSERT_TRUE(
      cnvtest::runOracle("slice_oracle.py", {"ks", dir.file("exp.txt"), dir.file("slice.txt"), dir.file("ks.txt")}));
  const std::vector<double> p = cnvtest::readNumbers(dir.file("ks.txt"));
  ASSERT_EQ(2u, p.size());
  std::printf("kstest p-values: exponential %.4g, truncated normal %.4g\n", p[0], p[1]);
  EXPECT_GT(p[0], 0.001);
  EXPECT_GT(p[1], 0.001);
}

}  // namespace
