/*
 * Checks the numeric building blocks of recalibration against fixed expected values, with no reads
 * or files involved. The quality estimator and the quantizers run on small hand-made inputs. The
 * prior table is compared with values a python3 child process computes, so that test needs python3
 * on the path. The tests share no state and can run in any order.
 */
#include "algo/qcal/EmpiricalQuality.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "TestUtil.h"

namespace {

TEST(EmpiricalQuality, EstimateTable) {
  struct Case {
    int64_t observations;
    double errors;
    double prior;
    int maxQual;
    double expected;
  };
  // A rate of 10 in 1000 is quality 20 on its own, yet prior 30 holds the estimate at 29; the same
  // 1% over 1000000000 observations gives 20, because depth outweighs the prior.
  const Case cases[] = {
      {0, 0, 30, 93, 30},                    // only the pseudo-counts: the prior decides
      {1000, 10, 30, 93, 29},
      {1000, 10, 20, 93, 20},
      {100000, 100, 30, 93, 30},
      {4000000000LL, 40000000, 30, 93, 20},  // scaled to 2^31 - 2 first
      {1000000000LL, 10000000, 30, 93, 20},  // the same rate unscaled
      {100000000, 0, 60, 93, 60},            // never above 60
      {100000000, 0, 60, 40, 40},            // nor above the maximum quality
      {1000, 0, 80, 93, 60},                 // a far prior is kept, capped at 60, not turned into 0
      {1000, 0, 150, 50, 50},
      {1000, 500, 3, 93, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.observations << "/" << c.errors << " prior " << c.prior);
    // The maximum quality and the prior come before the errors here, unlike in Case; int and
    // double convert silently, so a swap would still compile.
    EXPECT_EQ(estimateEmpiricalQuality(c.observations, c.maxQual, c.prior, c.errors), c.expected);
  }
}

TEST(EmpiricalQuality, TablesMatchAnIndependentComputation) {
  // The prior table, computed by python3 from its definition.
  testutil::CommandResult r = testutil::runShell(
      "python3 -c 'import math\n"
      "for d in range(41):\n"
      "  v = 0.9*math.exp(-2*d*d)\n"
      "  print(repr(math.log10(v)) if v > 0 else \"-inf\")'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  const double* prior = qempPriorTable();
  // The script prints 41 lines, for distances 0 to 40; a larger kMaxPriorDistance would run out of
  // lines and stop at the assertion.
  for (int d = 0; d <= kMaxPriorDistance; ++d) {
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(d);
    // Python's repr round-trips a double, so finite entries are compared exactly. Where the
    // exponential underflows to zero the table holds -DBL_MAX: exp(-722) at distance 19 is still a
    // subnormal, exp(-800) at 20 is not.
    if (line == "-inf")
      EXPECT_EQ(prior[d], -DBL_MAX);
    else
      EXPECT_EQ(prior[d], std::strtod(line.c_str(), nullptr));
  }
  EXPECT_EQ(prior[0], -0.045757490560675115);
  EXPECT_GT(prior[19], -DBL_MAX);
  EXPECT_EQ(prior[20], -DBL_MAX);

  EXPECT_EQ(log10ErrorTable()[0], 0.0);
  EXPECT_EQ(log10ErrorTable()[37], -3.7);
  // Quality 0 is an error probability of 1, leaving log10(0) for a correct base.
  EXPECT_EQ(log10CorrectTable()[0], -INFINITY);
  EXPECT_NEAR(log10CorrectTable()[10], std::log10(0.9), 1e-15);
  EXPECT_EQ(baseIndexTable()[uint8_t('a')], 0);
  EXPECT_EQ(baseIndexTable()[uint8_t('T')], 3);
  EXPECT_EQ(baseIndexTable()[uint8_t('*')], 0);
  EXPECT_EQ(baseIndexTable()[uint8_t('N')], 4);
  EXPECT_EQ(complementTable()[uint8_t('g')], 'C');
  EXPECT_EQ(complementTable()[uint8_t('N')], 'N');
  EXPECT_STREQ(baseLetters(), "ACGT");
  EXPECT_STREQ(eventLetters(), "MID");
}

TEST(EmpiricalQuality, Quantize) {
  uint8_t map[94];
  // Offsetting entries by 100 makes the result reveal the index used: 130 means index 30.
  for (int i = 0; i < 94; ++i) map[i] = uint8_t(100 + i);
  EXPECT_EQ(quantize(0.4, map, 93), 101);   // rounds to 0, clamped to 1
  EXPECT_EQ(quantize(200, map, 93), 193);   // clamped to the maximum quality
  EXPECT_EQ(quantize(29.5, map, 93), 130);  // halves away from zero
  EXPECT_EQ(quantize(29.49, map, 93), 129);
  EXPECT_EQ(quantize(NAN, map, 93), 101);
}

// Writes each interval as first-last:quantized, or first:quantized when it covers one quality.
std::string describe(const std::vector<QualInterval>& intervals) {
  std::string out;
  for (const QualInterval& iv : intervals) {
    if (!out.empty()) out += " ";
    out += std::to_string(iv.first);
    if (iv.last != iv.first) out += "-" + std::to_string(iv.last);
    out += ":" + std::to_string(iv.quantized);
  }
  return out;
}

TEST(EmpiricalQuality, QuantizeHistogram) {
  std::vector<int64_t> zero(94, 0);
  EXPECT_EQ(describe(quantizeHistogram(zero, 16, 6)),
            "0-78:93 79:79 80:80 81:81 82:82 83:83 84:84 85:85 86:86 87:87 88:88 89:89 90:90 91:91 92:92 93:93");

  std::vector<int64_t> h(94, 0);
  h[2] = 1000;
  h[10] = 5000;
  h[20] = 100000;
  h[30] = 1000000;
  h[37] = 500000;
  // The call asks for 16 intervals and the string lists 16: empty stretches are joined, while each
  // populated quality keeps its own value.
  EXPECT_EQ(describe(quantizeHistogram(h, 16, 6)),
            "0-9:2 10:10 11-19:93 20:20 21-29:93 30:30 31-36:93 37:37 38-86:93 87:87 88:88 89:89 90:90 91:91 92:92 "
            "93:93");

  // Expected errors past 2^31 in one quality must not wrap.
  std::vector<int64_t> deep(94, 0);
  deep[3] = 8000000000LL;  // 4e9 expected errors at quality 3
  deep[4] = 8000000000LL;
  // Asking for one interval forces both qualities to be pooled.
  const std::vector<QualInterval> merged = quantizeHistogram(deep, 1, 0);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].quantized, 3);  // the pooled rate 0.4497 (3.47)
}

}  // namespace
