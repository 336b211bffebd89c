#include "algo/cnv/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"

namespace {

// Runs a search and records every point the objective was asked for.
struct Recorded {
  BrentOptimizer::Point result;
  std::vector<double> calls;
};

Recorded search(const std::function<double(double)>& fn, bool minimize, double b1, double b2, double start,
                int32_t maxIterations = 1000) {
  Recorded out;
  BrentOptimizer optimizer(maxIterations, 0.001, 0.001);
  out.result = optimizer.optimize(
      [&](double u) {
        out.calls.push_back(u);
        return fn(u);
      },
      minimize, b1, b2, start);
  return out;
}

TEST(BrentOptimizerTest, EdgeCases) {
  const auto quadratic = [](double u) { return -(u - 0.3) * (u - 0.3); };

  // A parabolic step lands on a quadratic's vertex; the value is the
  // objective's own, not its negation.
  Recorded q = search(quadratic, false, 0.5, 0, 0.1);
  EXPECT_DOUBLE_EQ(0.3, q.result.first);
  EXPECT_EQ(0.0, q.result.second);
  EXPECT_EQ(6u, q.calls.size());
  // Swapped bounds: the same search.
  EXPECT_EQ(q.calls, search(quadratic, false, 0, 0.5, 0.1).calls);
  // Minimising the negation finds the same point.
  EXPECT_EQ(q.calls, search([&](double u) { return -quadratic(u); }, true, 0, 0.5, 0.1).calls);

  // A constant keeps its start (ties keep the first best point).
  Recorded c = search([](double) { return 2.5; }, false, 0, 5, 1.25);
  EXPECT_EQ(1.25, c.result.first);
  EXPECT_EQ(2.5, c.result.second);

  // One iteration: two calls, the better of the two points; on a tie the start.
  Recorded one = search(quadratic, false, 0, 0.5, 0.1, 1);
  ASSERT_EQ(2u, one.calls.size());
  EXPECT_EQ(one.calls[1], one.result.first);
  Recorded tie = search([](double) { return 1.0; }, false, 0, 0.5, 0.1, 1);
  EXPECT_EQ(2u, tie.calls.size());
  EXPECT_EQ(0.1, tie.result.first);
  // No limit: runs until the tolerance stops it.
  EXPECT_EQ(q.calls, search(quadratic, false, 0, 0.5, 0.1, 0).calls);

  // Equal bounds with the start on them: one call.
  Recorded equal = search(quadratic, false, 0.2, 0.2, 0.2);
  EXPECT_EQ(std::vector<double>{0.2}, equal.calls);
  EXPECT_EQ(quadratic(0.2), equal.result.second);

  // A start outside the bracket is evaluated as given; the next point comes
  // from the bracket's golden-section rule: e = b - x, d = c e.
  Recorded outside = search(quadratic, false, 0, 0.5, -1);
  ASSERT_GE(outside.calls.size(), 2u);
  EXPECT_EQ(-1, outside.calls[0]);
  EXPECT_EQ(-1 + BrentOptimizer::kGoldenSection * 1.5, outside.calls[1]);

  EXPECT_THROW(BrentOptimizer(10, 0.001, 0.001).optimize(BrentOptimizer::Objective(), true, 0, 1, 0.5),
               std::bad_function_call);
}

TEST(BrentOptimizerTest, OneUlpEquality) {
  const double one = 1.0;
  EXPECT_TRUE(BrentOptimizer::equalWithinOneUlp(one, std::nextafter(one, 2.0)));
  EXPECT_FALSE(BrentOptimizer::equalWithinOneUlp(one, std::nextafter(std::nextafter(one, 2.0), 2.0)));
  EXPECT_TRUE(BrentOptimizer::equalWithinOneUlp(0.0, -0.0));
  EXPECT_TRUE(BrentOptimizer::equalWithinOneUlp(-0.0, std::nextafter(0.0, 1.0)));
  EXPECT_FALSE(BrentOptimizer::equalWithinOneUlp(std::nextafter(-0.0, -1.0), std::nextafter(0.0, 1.0)));
  EXPECT_FALSE(BrentOptimizer::equalWithinOneUlp(-1.0, 1.0));
  EXPECT_TRUE(BrentOptimizer::equalWithinOneUlp(-2.5, -2.5));
}

// The evaluation sequences of a step-by-step python transcription, and
// scipy's bounded search, on five smooth functions (all maximised).
TEST(BrentOptimizerTest, AgreesWithPythonTranscriptionAndScipy) {
  testutil::TempDir dir;
  const std::string out = dir.file("brent.txt");
  ASSERT_TRUE(cnvtest::runOracle("brent_oracle.py", {out}));
  struct Fn {
    std::function<double(double)> f;
    double lo, hi, start;
  };
  const std::map<std::string, Fn> functions = {
      {"quadratic", {[](double u) { return -std::pow(u - 0.3, 2); }, 0.0, 0.5, 0.1}},
      {"cosine", {[](double u) { return std::cos(u - 1.2); }, 0.0, 3.0, 0.5}},
      {"gammaish", {[](double u) { return 3 * std::log(u) - 2 * u; }, 0.1, 5.0, 4.0}},
      {"binomial", {[](double u) { return 13 * std::log(u) + 37 * std::log(1 - u); }, 0.0, 0.5, 0.25}},
      {"quartic", {[](double u) { return -std::pow(u - 0.71, 4) - 0.1 * u; }, -1.0, 2.0, -0.5}},
  };
  std::istringstream lines(testutil::readFile(out));
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    SCOPED_TRACE(line);
    const Fn& fn = functions.at(name);
    Recorded r = search(fn.f, false, fn.lo, fn.hi, fn.start);
    std::vector<double> expected;
    for (std::string w; words >> w;) expected.push_back(std::strtod(w.c_str(), nullptr));
    if (kind == "seq") {
      EXPECT_EQ(expected, r.calls);
      ++seen;
    } else {
      ASSERT_EQ(1u, expected.size());
      EXPECT_NEAR(expected[0], r.result.first, 0.001 * std::fabs(expected[0]) + 0.001);
    }
  }
  EXPECT_EQ(5, seen);
}

}  // namespace
