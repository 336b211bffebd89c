/*
 * Tests logarithm tables, approximate log10 sums, normalisation, inverseErfc and rank sum scores
 * in two ways. Small tables of cases fix edge values such as zero, infinity and NaN, while wide
 * sweeps are written as text and judged by a Python script, numeric_oracle.py, through
 * checkWithOracle. Random inputs come from generators with fixed seeds. The last test grows the
 * shared log10 tables on a pool while reader threads check them, so its order of waiting, stopping
 * and joining matters.
 */
#include "base/NumericUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "TestUtil.h"
#include "base/coop.h"
#include "base/gen/JacobianTableFormula.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the python oracle over the cases written to a scratch file.
void checkWithOracle(const std::string& mode, const std::string& cases) {
  testutil::TempDir dir;
  std::string path = dir.file(mode + ".txt");
  testutil::writeFile(path, cases);
  // The script reports disagreement through its exit status; its output is attached so that a
  // failure names the offending cases.
  auto r = testutil::run({"python3", std::string(DRIVER_SOURCE_DIR) + "/tests/base/numeric_oracle.py", mode, path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

std::string num(double v) {
  char buf[40];
  // 17 significant digits identify any double exactly, so the script reads back the same value
  // that was tested.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Writes each group as "countA,countB;" in rank order: {{1, 0}, {0, 2}} becomes "1,0;0,2;".
std::string groupText(const RankSumTies& g) {
  std::string s;
  for (auto& p : g) s += std::to_string(p.first) + "," + std::to_string(p.second) + ";";
  return s;
}

TEST(NumericUtilsTest, IntegerLogsAndBinomials) {
  // The last argument of log10BinomialProbability is itself a log10. So log10(0.5) with 1 success
  // in 3 gives log10(3 * 0.125), and 0 means certainty: 4 of 4 gives 0, 1 of 4 gives minus
  // infinity. A positive value such as 0.5 is no probability and gives NaN, but a rounding excess
  // like 1e-19 is accepted.
  struct Case {
    const char* what;
    double got;
    double want;  // NaN: expect NaN
  } cases[] = {
      {"log10Int(-1)", log10Int(-1), NAN},
      {"log10Int(0)", log10Int(0), -kInf},
      {"log10Int(1)", log10Int(1), 0},
      {"log10Int(200)", log10Int(200), std::log10(200.0)},
      {"log10Int(12345)", log10Int(12345), std::log10(12345.0)},
      {"log10Factorial(-1)", log10Factorial(-1), NAN},
      {"log10Factorial(0)", log10Factorial(0), 0},
      {"log10Factorial(1)", log10Factorial(1), 0},
      {"log10Factorial(5)", log10Factorial(5), std::log10(120.0)},
      {"log10Factorial(300)", log10Factorial(300), std::lgamma(301.0) / std::log(10.0)},
      {"log10Binomial(5,2)", log10Binomial(5, 2), 1},
      {"log10Binomial(2,5)", log10Binomial(2, 5), NAN},
      {"log10Binomial(-1,0)", log10Binomial(-1, 0), NAN},
      {"log10Binomial(3,-1)", log10Binomial(3, -1), NAN},
      {"log10Binomial(400,200)", log10Binomial(400, 200),
       (std::lgamma(401.0) - 2 * std::lgamma(201.0)) / std::log(10.0)},
      {"log10BinomialProbability(4,1,0.5)", log10BinomialProbability(4, 1, 0.5), NAN},
      {"log10BinomialProbability(4,1,1e-19)", log10BinomialProbability(4, 1, 1e-19), std::log10(4.0) + 1e-19},
      {"log10BinomialProbability(4,1,0)", log10BinomialProbability(4, 1, 0), -kInf},
      {"log10BinomialProbability(4,4,0)", log10BinomialProbability(4, 4, 0), 0},
      {"log10BinomialProbability(3,0,-inf)", log10BinomialProbability(3, 0, -kInf), 0},
      {"log10BinomialProbability(3,1,log10 .5)", log10BinomialProbability(3, 1, std::log10(0.5)),
       std::log10(3 * 0.125)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // NaN equals nothing, itself included, and a difference of two infinities is NaN, so both need
    // their own branch before the tolerance check.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(c.got)) << c.got;
    } else if (std::isinf(c.want)) {
      EXPECT_EQ(c.got, c.want);
    } else {
      // The tolerance is relative for wants above 1 in size and absolute below, so a want of 0
      // still has room for rounding.
      EXPECT_NEAR(c.got, c.want, 1e-12 * std::max(1.0, std::fabs(c.want)));
    }
  }
  // Within the table the factorial is the running sum of the log10 entries.
  Log10Tables t = log10Tables();
  // The loop below reads up to index 200.
  ASSERT_GE(t.size, 201);
  double sum = 0;
  for (int i = 1; i < 201; ++i) {
    sum += t.log10[i];
    EXPECT_EQ(t.log10[i], std::log10(double(i)));
    // Exact equality holds only because the table adds the same terms in the same order; another
    // order of summation could change the last bits.
    EXPECT_EQ(t.log10Factorial[i], sum);
    EXPECT_EQ(log10Factorial(i), sum);
  }
}

TEST(NumericUtilsTest, FloatTables) {
  const float* l = log10TableFloat();
  const float* f = log10FactorialTableFloat();
  EXPECT_EQ(l[0], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], 0.0f);
  float sum = 0;
  for (int i = 1; i < kLog10TableFloatSize; ++i) {
    sum += l[i];  // accumulated in single precision, not rounded from double
    EXPECT_EQ(l[i], float(std::log10(double(i))));
    EXPECT_EQ(f[i], sum);
  }
  // Single precision rounding builds up over 200 additions, hence a far wider tolerance than for
  // the double table.
  EXPECT_NEAR(f[200], log10Factorial(200), 1e-3);
}

TEST(NumericUtilsTest, JacobianTableEnds) {
  EXPECT_EQ(jacobianTable()[0], std::log10(2.0));
  // The last entry stands for a difference of 8 between the two logs: log10(1 + 10^-8).
  EXPECT_NEAR(jacobianTable()[kJacobianTableSize - 1], std::log10(1 + 1e-8), 1e-20);
  EXPECT_EQ(jacobianTableFloat()[0], float(std::log10(2.0)));
  EXPECT_EQ(jacobianTableFloat()[5000], float(jacobianTable()[5000]));
}

// The tables are computed when the program is built: every entry must be
// what this library's pow and log10 give at run time, bit for bit.
TEST(NumericUtilsTest, JacobianTablesHoldTheRunTimeValues) {
  const double* d = jacobianTable();
  const float* f = jacobianTableFloat();
  int differing = 0;
  for (int j = 0; j < kJacobianTableSize; ++j) {
    const double v = jacobianTableEntry(j);
    // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
    if (std::memcmp(&d[j], &v, sizeof v) != 0 || f[j] != float(v)) {
      // Only the first three differences are printed, but all are counted for the check after the
      // loop.
      if (++differing <= 3) ADD_FAILURE() << "entry " << j << ": " << d[j] << " / " << f[j] << ", expected " << v;
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(NumericUtilsTest, ApproxLog10SumLog10Cases) {
  // The answer is the larger value plus a table entry picked by the difference in steps of 0.0001.
  // For -1 and -1.00004 that is 0.4 steps, entry 0; for -1.00005 it is half a step, entry 1. From
  // a difference of 8 on, the larger value comes back unchanged. The two rounding cases depend on
  // double precision and are kept out of the float check.
  struct Case {
    double a, b, want;
    bool inFloat;  // the float form gives the same (rounded) answer
  } cases[] = {
      {0, 0, std::log10(2.0), true},
      {0, -9, 0, true},
      {-9, 0, 0, true},
      {0, -8, 0, true},
      {-kInf, -3, -3, true},
      {-3, -kInf, -3, true},
      {-kInf, -kInf, -kInf, true},
      {-1, -1.00004, -1 + jacobianTable()[0], false},  // 0.4 steps round down
      {-1, -1.00005, -1 + jacobianTable()[1], false},  // half steps round up
      // A value that is not a number gives none, without reading the table.
      {kNaN, -1, kNaN, true},
      {kNaN, kNaN, kNaN, true},
      {-kInf, kNaN, kNaN, true},
      {kInf, kInf, kInf, true},
      {kInf, 3, kInf, true},
  };
  auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (const Case& c : cases) {
    SCOPED_TRACE(num(c.a) + " " + num(c.b));
    EXPECT_TRUE(same(approxLog10SumLog10(c.a, c.b), c.want)) << approxLog10SumLog10(c.a, c.b);
    // Swapped arguments must give the same answer, as the function has to find the larger one
    // itself.
    EXPECT_TRUE(same(approxLog10SumLog10(c.b, c.a), c.want)) << approxLog10SumLog10(c.b, c.a);
    if (c.inFloat) {
      EXPECT_TRUE(same(approxLog10SumLog10(float(c.a), float(c.b)), float(c.want)));
    }
  }
}

TEST(NumericUtilsTest, ApproxLog10SumLog10AgreesWithExactSum) {
  std::ostringstream out;
  for (double base : {0.0, -3.7, 25.25, -310.5}) {
    for (int i = 0; i <= 90000; i += 7) {
      // Differences run from 0 to about 9, past the cutoff at 8. The second term moves b off the
      // table's grid by up to 0.0000492, just under half a step, so rounding to an entry is
      // exercised too.
      double a = base, b = base - i * 0.0001 - 0.0000123 * (i % 5);
      out << "d " << num(a) << ' ' << num(b) << ' ' << num(approxLog10SumLog10(b, a)) << '\n';
      // Every third point is also tried in float. Base -310.5 is left out: floats of that size lie
      // about 0.00003 apart, a large part of one table step.
      if (base > -40 && i % 21 == 0) {
        float fa = float(a), fb = float(b);
        out << "f " << num(fa) << ' ' << num(fb) << ' ' << num(approxLog10SumLog10(fa, fb)) << '\n';
      }
    }
  }
  checkWithOracle("approx", out.str());
}

TEST(NumericUtilsTest, SumAndNormalize) {
  std::vector<double> empty;
  EXPECT_EQ(log10SumLog10(empty), -kInf);
  EXPECT_EQ(log10SumLog10(std::vector<double>{-kInf, -kInf}), -kInf);
  // 0.1 + 0.1 + 0.01 = 0.21; the entry of minus infinity adds nothing.
  EXPECT_NEAR(log10SumLog10(std::vector<double>{-1, -1, -2, -kInf}), std::log10(0.21), 1e-15);
  // 10^-400 underflows to zero in a double, so the sum is right only if the values are scaled, for
  // example by their maximum, before leaving log space.
  EXPECT_NEAR(log10SumLog10(std::vector<double>{-400, -400}), -400 + std::log10(2.0), 1e-12);

  // With subtractMaxOnly the result stays in log space and takeLog10 makes no difference: {-1, -3}
  // becomes {0, -2}. Otherwise the values are scaled to sum to 1 and takeLog10 chooses the form:
  // {-1, -1} gives 0.5 each, or log10(0.5) each.
  struct Case {
    bool takeLog10, subtractMaxOnly;
    std::vector<double> in, want;
  } cases[] = {
      {true, false, {-1, -1}, {-0.3010299956639812, -0.3010299956639812}},
      {false, false, {-1, -1}, {0.5, 0.5}},
      {false, true, {-1, -1}, {0, 0}},
      {true, true, {-1, -3}, {0, -2}},
      {false, false, {0, -1, -kInf}, {10 / 11.0, 1 / 11.0, 0}},
      {true, false, {-500, -501}, {std::log10(10 / 11.0), std::log10(1 / 11.0)}},
      {true, false, {}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.size()) + (c.takeLog10 ? " log" : " linear") + (c.subtractMaxOnly ? " max" : ""));
    // Works in place, so c.in holds the result from here on.
    normalizeLog10(c.in, c.takeLog10, c.subtractMaxOnly);
    ASSERT_EQ(c.in.size(), c.want.size());
    for (size_t i = 0; i < c.in.size(); ++i) {
      if (std::isinf(c.want[i])) EXPECT_EQ(c.in[i], c.want[i]);
      else EXPECT_NEAR(c.in[i], c.want[i], 1e-12);
    }
  }
}

TEST(NumericUtilsTest, InverseErfcCases) {
  EXPECT_EQ(inverseErfc(1.0), 0.0);
  EXPECT_NEAR(inverseErfc(0.5), 0.4769362762044699, 1e-16);
  EXPECT_NEAR(inverseErfc(1.5), -0.4769362762044699, 1e-16);
  // 1e-320 is a subnormal double; the result must stay finite and keep growing as x shrinks, and
  // only 0 itself gives infinity.
  EXPECT_TRUE(std::isfinite(inverseErfc(1e-320)));
  EXPECT_GT(inverseErfc(1e-320), inverseErfc(1e-300));
  EXPECT_EQ(inverseErfc(0.0), kInf);
  EXPECT_EQ(inverseErfc(2.0), -kInf);
}

TEST(NumericUtilsTest, InverseErfcInvertsErfc) {
  std::ostringstream out;
  auto add = [&out](double x) { out << num(x) << ' ' << num(inverseErfc(x)) << '\n'; };
  // The offset keeps the grid off round values; the points run from 0.000623 to 1.999623, inside
  // the open range (0, 2).
  for (int i = 1; i < 4000; ++i) add(i / 2000.0 + 0.000123);
  for (int k = 1; k <= 300; ++k) {
    double t = std::pow(10.0, -k);
    add(t);
    add(3.3 * t);
    // With k = 16, 2 - t would round to exactly 2, whose inverse is infinite.
    if (k <= 15) {
      add(1 - t);
      add(1 + t);
      add(2 - t);
    }
  }
  checkWithOracle("erfc", out.str());
}

TEST(NumericUtilsTest, RankSumCases) {
  int down = -1;
  // A score needs values in both samples; with either one empty the result is NaN.
  EXPECT_TRUE(std::isnan(rankSumZScore(nullptr, 0, 3, {{0, 3}})));
  EXPECT_TRUE(std::isnan(rankSumZScore(nullptr, 3, 0, {{3, 0}})));
  // All 24 values share one tie group, so the ranks have no spread; the score is defined as 0
  // instead of a division by zero.
  EXPECT_EQ(rankSumZScore(&down, 12, 12, {{12, 12}}), 0.0);
  // Small samples take the exact path, which ignores the direction.
  RankSumTies g = {{1, 0}, {0, 2}, {2, 1}, {0, 1}};
  EXPECT_EQ(rankSumZScore(&down, 3, 4, g), exactRankSumZScore(3, 4, g));
  EXPECT_EQ(rankSumZScore(nullptr, 3, 4, g), exactRankSumZScore(3, 4, g));
  // Fully separated samples: the mid-p value is half of 1 / C(n, nA).
  double p = 0.5 / 35;
  // C(7, 3) = 35, so p is 1/70. The expected score is the normal quantile of 1 - p, written
  // through inverseErfc; it is positive because all of the first sample ranks above the second.
  EXPECT_NEAR(exactRankSumZScore(3, 4, {{0, 4}, {3, 0}}), std::sqrt(2.0) * -inverseErfc(2 - 2 * p), 1e-14);
  // A symmetric observation sits at the median.
  EXPECT_NEAR(exactRankSumZScore(2, 2, {{1, 0}, {0, 2}, {1, 0}}), 0.0, 1e-15);
  // Larger samples: the sign follows which sample ranks higher, and the
  // direction decides the continuity step.
  RankSumTies high = {{0, 10}, {10, 0}};
  // Groups are listed from the lowest value to the highest, so here the first sample holds the top
  // ten ranks.
  EXPECT_GT(rankSumZScore(nullptr, 10, 10, high), 0);
  int up = 1;
  EXPECT_LT(rankSumZScore(&up, 10, 10, high), rankSumZScore(&down, 10, 10, high));
}

// Random tie groups for nA and nB values drawn from `distinct` levels.
RankSumTies randomGroups(std::mt19937& rng, int nA, int nB, int distinct) {
  // One slot per level, in ascending order. Empty levels are dropped at the end without
  // reordering, so the groups stay ranked and their counts still add up to nA and nB.
  RankSumTies g(distinct, {0, 0});
  std::uniform_int_distribution<int> level(0, distinct - 1);
  for (int i = 0; i < nA; ++i) g[level(rng)].first++;
  for (int i = 0; i < nB; ++i) g[level(rng)].second++;
  RankSumTies out;
  for (auto& p : g)
    if (p.first + p.second > 0) out.push_back(p);
  return out;
}

TEST(NumericUtilsTest, ExactRankSumMatchesEnumeration) {
  std::mt19937 rng(7);
  std::ostringstream out;
  for (int nA = 1; nA < 10; ++nA) {
    // Both sizes stay below 10, which keeps every pair on the exact path.
    for (int nB = 1; nB < 10; ++nB) {
      // Heavy ties, light ties and (almost surely) none.
      for (int distinct : {3, 8, 1000}) {
        RankSumTies g = randomGroups(rng, nA, nB, distinct);
        out << nA << ' ' << nB << ' ' << num(rankSumZScore(nullptr, nA, nB, g)) << ' ' << groupText(g) << '\n';
      }
    }
  }
  checkWithOracle("exact", out.str());
}

TEST(NumericUtilsTest, NormalRankSumMatchesTieCorrectedFormula) {
  std::mt19937 rng(11);
  std::ostringstream out;
  int dirs[] = {-1, 0, 1};
  for (int nA : {1, 4, 10, 25, 200}) {
    for (int nB : {3, 10, 57}) {
      // With both sizes below 10 the exact path would answer; one sample of 10 or more is enough
      // for the normal formula, as with 4 and 10.
      if (nA < 10 && nB < 10) continue;
      // One level ties everything, while 100000 levels leave few ties or none.
      for (int distinct : {1, 2, 5, 40, 100000}) {
        for (int dir : dirs) {
          RankSumTies g = randomGroups(rng, nA, nB, distinct);
          out << dir << ' ' << nA << ' ' << nB << ' ' << num(rankSumZScore(&dir, nA, nB, g)) << ' ' << groupText(g)
              << '\n';
        }
      }
    }
  }
  checkWithOracle("normal", out.str());
}

// Initialisation tasks on the pool grow the tables while other threads read
// them; a reader must never see moved or half-written entries. Also worth
// running in a -fsanitize=thread build.
TEST(NumericUtilsTest, TablesGrowWhileOthersRead) {
  const int kTarget = 40000;
  thread_coop pool;
  pool.start(4);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!stop.load()) {
        // One snapshot supplies both the size and the pointers, so the index drawn below, from 1
        // to size - 1, fits the arrays even if the tables grow meanwhile.
        Log10Tables t = log10Tables();
        int i = 1 + int(rng() % unsigned(t.size - 1));
        if (t.log10[i] != std::log10(double(i))) bad++;
        int sign = 0;
        // lgamma_r returns the sign through its argument; plain lgamma may store it in a global,
        // which would be a data race between the readers.
        if (std::fabs(t.log10Factorial[i] - lgamma_r(i + 1.0, &sign) / std::log(10.0)) > 1e-9 * (1 + i)) bad++;
        // Goes up to 99 past the target, so values beyond the table are checked as well as those
        // inside it.
        int j = int(rng() % unsigned(kTarget + 100));
        if (log10Int(j) != (j == 0 ? -kInf : std::log10(double(j)))) bad++;
      }
    });
  }
  std::vector<std::future<void>> tasks;
  // The requested sizes rise from 822 to 40000, but four workers may run them out of order, so a
  // smaller request can follow a larger one and must not shrink the table.
  for (int k = 1; k <= 64; ++k) tasks.push_back(pool.submit([k] { precomputeLog10Tables(201 + k * (kTarget - 201) / 64); }));
  pool.waitAll(tasks.begin(), tasks.end());
  // Set only after all growth tasks are done, so the readers run throughout. They hold references
  // to stop and bad and must be joined before this function returns.
  stop = true;
  for (auto& t : readers) t.join();
  pool.leave();
  pool.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(log10Tables().size, kTarget);
  // The running sum carries on across growth steps.
  double sum = 0;
  for (int i = 1; i < kTarget; ++i) sum += std::log10(double(i));
  EXPECT_NEAR(log10Factorial(kTarget - 1), sum, 1e-9 * sum);
}

}  // namespace
