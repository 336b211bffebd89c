/*
 * Checks the ramps of QualScore one by one, then the candidate and pair scores built on them.
 * Reference lines from a Python script cover many inputs, while hand-worked inputs pin down the
 * floor at 0 and the difference between the two distance terms.
 */
#include "algo/sv/QualScore.h"

#include <sstream>

#include <gtest/gtest.h>

#include "SvOracle.h"

namespace sv {
namespace {

TEST(QualScoreTest, RampsReachTheirValueAtHigh) {
  QualScore s;
  // Entry i belongs to ramp i, so the table needs kRamps entries.
  const double atHigh[] = {11, 2, 14, -30, 32, 10, 10, 1, -30, 10};
  for (int i = 0; i < QualScore::kRamps; ++i) {
    SCOPED_TRACE(i);
    const Ramp& r = s.ramp(i);
    EXPECT_EQ(0.0, r(r.low));
    EXPECT_NEAR(atHigh[i], r(r.high), 1e-12);
    // Past its high end a ramp stays flat, and this holds for the negative ones too.
    EXPECT_NEAR(atHigh[i], r(r.high + 1000), 1e-12);
  }
}

TEST(QualScoreTest, ScoresEqualThePythonReference) {
  QualScore s;
  for (const std::string& line : svtest::oracleLines("score", 3, 500)) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string kind;
    int flag;
    double x[9];
    uint64_t p[2], q[2];
    int64_t r[2];
    double a, b, c, d, e, cand, signedForm, literal;
    in >> kind >> flag;
    for (double& v : x) in >> v;
    in >> p[0] >> p[1] >> q[0] >> q[1] >> r[0] >> r[1] >> a >> b >> c >> d >> e >> cand >> signedForm >> literal;
    // A short line fails here, before values that were never read are compared.
    ASSERT_TRUE(in);
    EXPECT_NEAR(cand, s.candidateScore(flag, x), 1e-9);
    EXPECT_NEAR(signedForm, s.pairScore(p, q, r, a, b, c, d, e, PairDistanceTerm::kSigned), 1e-9);
    EXPECT_NEAR(literal, s.pairScore(p, q, r, a, b, c, d, e, PairDistanceTerm::kUnsignedNegation), 1e-9);
    EXPECT_GE(s.pairScore(p, q, r, a, b, c, d, e), 0.0);
  }
}

TEST(QualScoreTest, FloorsAndTheWeakerSide) {
  QualScore s;
  const double low[9] = {0, 0, 0, 0, 0, 600, 1000, 0, 0};
  EXPECT_EQ(0.0, s.candidateScore(1, low));
  double x[9] = {0, 0, 0, 0, 0, 600, 1000, 0, 20};  // r8 = -30: floored at 0
  EXPECT_EQ(0.0, s.candidateScore(0, x));
  double y[9] = {40, 0, 0, 0, 0, 600, 1000, 0, 20};  // 11 - 30 / 10
  EXPECT_NEAR(8.0, s.candidateScore(0, y), 1e-12);
  // Only the flag differs from the call above, yet the score drops from 8 to 0.
  EXPECT_EQ(0.0, s.candidateScore(1, y));

  uint64_t p[2] = {0, 0}, q[2] = {100, 0};
  int64_t r[2] = {2147483647, 2147483647};
  // Signed: side 0 has r4(10) = 32, side 1 has nothing; the weaker side counts.
  EXPECT_NEAR(0.0, s.pairScore(p, q, r, 0, 0, 0, 0, 0, PairDistanceTerm::kSigned), 1e-12);
  // The same inputs score 0 with the signed term, so the two forms are not interchangeable.
  EXPECT_NEAR(10.0, s.pairScore(p, q, r, 0, 0, 0, 0, 0, PairDistanceTerm::kUnsignedNegation), 1e-12);
}

}  // namespace
}  // namespace sv
