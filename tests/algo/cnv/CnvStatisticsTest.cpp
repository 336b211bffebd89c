/*
 * Checks the median, percentile, standard deviation, partition and selection routines, first on
 * small arrays with known answers and then on 10000 random arrays against a numpy script. The
 * random arrays go to the script in one packed binary file, and three doubles per array come back:
 * median, percentile and standard deviation. Inputs are copied wherever a call may reorder them
 * and the original order is still needed.
 */
#include "algo/cnv/CnvStatistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"

namespace {

TEST(CnvStatisticsTest, SmallCases) {
  struct Case {
    std::vector<double> values;
    double p;  // percentile asked, or -1 for the median
    double expected;
  };
  const double nan = std::nan("");
  // The percentile cases follow rank p / 100 * (n + 1), held within 1..n, with linear
  // interpolation between neighbours. For {1, 2, 3, 4}, p = 30 gives rank 1.5 and so 1.5, while p
  // = 10 gives rank 0.5, raised to 1. NaN counts towards n: {nan, 2, 1, 4} at 25 has rank 1.25,
  // hence 1.25.
  const Case cases[] = {
      {{3, 1, 2}, -1, 2},
      {{4, 1, 3, 2}, -1, 2.5},
      {{7}, -1, 7},
      {{1, 2, 3, 4}, 50, 2.5},
      {{1, 2, 3, 4}, 10, 1},
      {{1, 2, 3, 4}, 90, 4},
      {{1, 2, 3, 4}, 0, 1},
      {{1, 2, 3, 4}, 100, 4},
      {{1, 2, 3, 4}, 30, 1.5},
      {{5}, 0, 5},
      {{5}, 37, 5},
      {{5}, 100, 5},
      {{2, 2, 2, 1, 2}, -1, 2},
      // NaN sorts after every number, wherever it stands.
      {{1, nan, 3}, -1, 3},
      {{nan, 3, 1}, -1, 3},
      {{3, 1, nan}, -1, 3},
      {{nan, nan, 1}, -1, nan},
      {{nan, 2, 1, 4}, 25, 1.25},
      {{1, 2, nan, nan}, 100, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values) + " p=" + std::to_string(c.p));
    std::vector<double> v = c.values;
    const double got = c.p < 0 ? median(v.data(), int32_t(v.size()), StatMode::kCopy)
                               : percentile(v.data(), int32_t(v.size()), StatMode::kCopy, c.p);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_DOUBLE_EQ(got, c.expected);
    }
    // The copy mode leaves the caller's order; NaN compared by bits.
    EXPECT_EQ(0, std::memcmp(v.data(), c.values.data(), v.size() * sizeof(double)));
    // The in-place calls may reorder their input, so they get a copy of their own and must still
    // agree exactly with the copying calls.
    std::vector<double> inPlace = c.values;
    const double again = c.p < 0 ? medianInPlace(inPlace.data(), int32_t(inPlace.size()))
                                 : percentile(inPlace.data(), int32_t(inPlace.size()), StatMode::kInPlace, c.p);
    EXPECT_EQ(std::isnan(got), std::isnan(again));
    if (!std::isnan(got)) {
      EXPECT_EQ(got, again);
    }
  }
  // The mean is 5 and the squared deviations sum to 32; dividing by n - 1 = 7 makes this the
  // sample deviation.
  const double sd[] = {2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_DOUBLE_EQ(standardDeviation(sd, 8), std::sqrt(32.0 / 7));
}

TEST(CnvStatisticsTest, PartitionChecksItsPivotAndPlacesIt) {
  std::vector<double> v = {5, 3, 8, 3, 1, 9, 3};
  try {
    partitionAround(v.data(), 0, 6, 7);
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Failed to perform array partition.");
  }
  // Index 1 lies inside the array but below the left bound 2, so the pivot is checked against the
  // range, not the array.
  EXPECT_THROW(partitionAround(v.data(), 2, 6, 1), std::invalid_argument);
  // The pivot value 3 occurs three times, so its final index may vary; only the order around it is
  // checked.
  const int32_t q = partitionAround(v.data(), 0, 6, 1);
  EXPECT_EQ(v[q], 3);
  for (int32_t i = 0; i < q; ++i) EXPECT_LE(v[i], 3);
  for (int32_t i = q + 1; i < 7; ++i) EXPECT_GE(v[i], 3);
  // With NaN as the pivot, the call must return the pivot's own index and move nothing. The bytes
  // are compared because NaN never equals itself.
  v[2] = std::nan("");
  const std::vector<double> before = v;
  EXPECT_EQ(partitionAround(v.data(), 0, 6, 2), 2);
  EXPECT_EQ(0, std::memcmp(v.data(), before.data(), v.size() * sizeof(double)));
}

// numpy's median, 'weibull' percentile and std(ddof=1) over random arrays
// with many ties.
TEST(CnvStatisticsTest, AgreesWithNumpy) {
  testutil::TempDir dir;
  cnvtest::TestRandom rng(7);
  std::vector<std::vector<double>> arrays;
  std::vector<double> ps;
  std::string bytes;
  auto put = [&bytes](const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); };
  for (int i = 0; i < 10000; ++i) {
    const int32_t n = 1 + rng.below(1000);
    const int32_t distinct = 1 + rng.below(n);
    // Every tenth array asks for an end of the range, alternating between 0 and 100, which uniform
    // draws would hardly ever hit.
    const double p = i % 10 == 0 ? (i % 20 == 0 ? 0 : 100) : rng.uniform() * 100;
    put(&n, 4);
    put(&p, 8);
    std::vector<double> a(n);
    for (double& x : a) {
      // Only the two-byte code is written, so the script must apply the same scaling to get the
      // same values. Codes stay below 1000 and fit int16_t.
      const int16_t code = int16_t(rng.below(distinct));
      put(&code, 2);
      x = code * 0.37 - 5;
    }
    arrays.push_back(std::move(a));
    ps.push_back(p);
  }
  testutil::writeFile(dir.file("in.bin"), bytes);
  ASSERT_TRUE(cnvtest::runOracle("stats_oracle.py", {dir.file("in.bin"), dir.file("out.bin")}));
  const std::string outBytes = testutil::readFile(dir.file("out.bin"));
  ASSERT_EQ(outBytes.size(), arrays.size() * 3 * sizeof(double));
  std::vector<double> expected(arrays.size() * 3);
  std::memcpy(expected.data(), outBytes.data(), outBytes.size());
  int failures = 0;
  for (size_t i = 0; i < arrays.size() && failures < 10; ++i) {
    std::vector<double>& a = arrays[i];
    const int32_t n = int32_t(a.size());
    const double m = median(a.data(), n, StatMode::kCopy);
    const double p = percentile(a.data(), n, StatMode::kCopy, ps[i]);
    // A single value would make the divisor n - 1 zero, so 0 is compared instead.
    const double sd = n > 1 ? standardDeviation(a.data(), n) : 0.0;
    const double tol = 1e-12 * 10;
    if (std::fabs(m - expected[3 * i]) > tol || std::fabs(p - expected[3 * i + 1]) > tol ||
        std::fabs(sd - expected[3 * i + 2]) > 1e-12 * std::max(1.0, sd)) {
      ADD_FAILURE() << "array " << i << " (n=" << n << ", p=" << ps[i] << "): " << m << " " << p << " " << sd
                    << " vs " << expected[3 * i] << " " << expected[3 * i + 1] << " " << expected[3 * i + 2];
      ++failures;
    }
    // selectKth puts the k-th value where a sort would.
    std::vector<double> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    const int32_t k = rng.below(n);
    // Exact equality is right here, since selection returns an element of the array and computes
    // nothing.
    if (selectKth(a.data(), 0, n, k) != sorted[k]) {
      ADD_FAILURE() << "selectKth array " << i;
      ++failures;
    }
  }
}

}  // namespace
