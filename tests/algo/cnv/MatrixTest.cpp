/*
 * Checks matrix storage, arithmetic and text output on small inputs worked by hand, then the
 * singular value decomposition. The decomposition is tested first for its rank choice and options,
 * then against numpy: random matrices of known rank go out as text files, one oracle call
 * decomposes them together, and a second loop reads the answers back. Our factors are column-major
 * and numpy's row-major, so the two sides of each comparison use different index formulas.
 */
#include "algo/cnv/Matrix.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <iterator>
#include <stdexcept>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/SvdMatrix.h"

namespace {

TEST(CnvMatrixTest, StorageOrdersOperationsAndChecks) {
  RowMajorMatrix a(2, 3, {1, 2, 3, 4, 5, 6});
  ColumnMajorMatrix b(a);
  EXPECT_EQ(b.toColumnMajorArray(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(b.toRowMajorArray(), a.toRowMajorArray());
  // One step past each end of both axes: row 2 of 2, column 3 of 3, and -1 for each.
  for (auto [r, c] : {std::pair{2, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
    try {
      a.get(r, c);
      FAIL() << r << "," << c;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Row/Column index exceeds the matrix dimension.");
    }
    EXPECT_THROW(b.set(r, c, 0), std::invalid_argument);
  }
  auto t = a.transpose();
  ASSERT_EQ(t->rows(), 3);
  ASSERT_EQ(t->cols(), 2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(t->get(c, r), a.get(r, c));

  // Times its own transpose: 1+4+9 = 14, 4+10+18 = 32, 16+25+36 = 77. The column-major operand has
  // to give the same numbers.
  RowMajorMatrix product(2, 2);
  a.multiply(*t, product);
  EXPECT_EQ(product.toRowMajorArray(), (std::vector<double>{14, 32, 32, 77}));
  RowMajorMatrix product2(2, 2);
  b.multiplyToRowMajor(*t, product2);
  EXPECT_EQ(product2.toRowMajorArray(), product.toRowMajorArray());
  try {
    a.multiply(a, product);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid matrix dimension.");
  }
  EXPECT_THROW(a.add(*t, product), std::invalid_argument);

  RowMajorMatrix sum(2, 3);
  a.add(b, sum);
  EXPECT_EQ(sum.toRowMajorArray(), (std::vector<double>{2, 4, 6, 8, 10, 12}));
  // The result may be an operand.
  sum.subtract(a, sum);
  EXPECT_EQ(sum.toRowMajorArray(), a.toRowMajorArray());

  // The divisor is n - 1: row 2 4 4 4 has mean 3.5 and squared differences summing to 3, and 3 / 3
  // = 1. With false the square root is left out: 1 2 6 has mean 3 and gives (4 + 1 + 9) / 2 = 7.
  const std::vector<double> sd = RowMajorMatrix(2, 4, {2, 4, 4, 4, 1, 1, 1, 1}).rowDeviations(true);
  EXPECT_DOUBLE_EQ(sd[0], 1);
  EXPECT_EQ(sd[1], 0);
  EXPECT_DOUBLE_EQ(RowMajorMatrix(1, 3, {1, 2, 6}).rowDeviations(false)[0], 7);
}

TEST(CnvMatrixTest, WriteDump) {
  testutil::TempDir dir;
  RowMajorMatrix a(2, 2, {1, 0.5, -2, 1e-20});
  a.write(dir.file("plain.txt"), "", {});
  EXPECT_EQ(testutil::readFile(dir.file("plain.txt")), "1\t0.5\n-2\t1e-20\n");
  // An empty row label drops its tab as well, so the second row begins with its first number.
  a.write(dir.file("labelled.txt"), "h1\th2", {"r1", ""});
  EXPECT_EQ(testutil::readFile(dir.file("labelled.txt")), "h1\th2\nr1\t1\t0.5\n-2\t1e-20\n");
  try {
    a.write(dir.file("no/such/dir.txt"), "", {});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error: CNV: Failed to open file " + dir.file("no/such/dir.txt") + ": No such", 0), 0u)
        << e.what();
  }
}

TEST(CnvSvdTest, LowRankChoiceAndOptions) {
  struct Case {
    std::vector<double> s;
    int32_t requested;
    int32_t expected;
  };
  // A request of 0 lets the values decide: 10 1 1 keeps one component, 5 4 3 keeps all three. A
  // request above k, 30 of 20, is cut to k.
  const Case cases[] = {
      {{10, 1, 1}, 0, 1},
      {{5, 4, 3}, 0, 3},
      {std::vector<double>(20, 1.0), 30, 20},
      {{5, 4, 3}, 2, 2},
  };
  for (const Case& c : cases) {
    const int32_t k = int32_t(c.s.size());
    svdMatrix svd(k, k);
    svd.S = c.s;
    // With U all ones, the first entry of U times S is S[0], which the last check of the loop
    // expects.
    svd.U.assign(size_t(k) * k, 1.0);
    ASSERT_TRUE(svd.lowRank(c.requested));
    EXPECT_EQ(svd.l, c.expected);
    EXPECT_EQ(svd.lowRankProduct.size(), size_t(k) * c.expected);
    EXPECT_EQ(svd.lowRankProduct[0], c.s[0]);
  }
  std::vector<double> a = {1, 2, 3, 4};
  svdMatrix svd(2, 2);
  EXPECT_FALSE(svd.compute(a.data(), 'A', 'S', true));
  EXPECT_FALSE(svd.compute(a.data(), 'S', 'X', true));
  ASSERT_TRUE(svd.compute(a.data(), 'S', 'N', true));
  EXPECT_EQ(a, (std::vector<double>{1, 2, 3, 4}));  // copied, not overwritten
  // The 'N' above left out Vt, and the pseudo-inverse needs both factors.
  EXPECT_FALSE(svd.pseudoInverse());
}

// Singular values, factors (up to column signs) and the pseudo-inverse
// against numpy, on full-rank and rank-deficient matrices.
TEST(CnvSvdTest, AgreesWithNumpy) {
  struct Case {
    int32_t m, n, rank;
  };
  // Tall, wide and square shapes; a rank below min(m, n) leaves singular values that are zero up
  // to rounding.
  const Case cases[] = {{200, 40, 40}, {40, 200, 40}, {200, 40, 7}, {40, 200, 5}, {30, 30, 29}};
  cnvtest::TestRandom rng(11);
  testutil::TempDir dir;
  std::vector<std::vector<double>> inputs;
  std::vector<std::string> args;
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    // A = B (m x rank) * C (rank x n).
    std::vector<double> b(size_t(c.m) * c.rank), cc(size_t(c.rank) * c.n), a(size_t(c.m) * c.n, 0.0);
    for (double& x : b) x = rng.normal();
    for (double& x : cc) x = rng.normal();
    for (int i = 0; i < c.m; ++i)
      for (int j = 0; j < c.n; ++j)
        for (int r = 0; r < c.rank; ++r) a[size_t(i) * c.n + j] += b[size_t(i) * c.rank + r] * cc[size_t(r) * c.n + j];
    const std::string sub = dir.file(std::to_string(ci));
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    cnvtest::writeMatrix(sub + "/a.txt", c.m, c.n, a);
    args.push_back(sub + "/a.txt");
    args.push_back(sub);
    inputs.push_back(std::move(a));
  }
  ASSERT_TRUE(cnvtest::runOracle("svd_oracle.py", args));
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    const std::vector<double>& a = inputs[ci];
    const std::string sub = dir.file(std::to_string(ci));
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + " rank " + std::to_string(c.rank));
    const std::vector<double> s = cnvtest::readNumbers(sub + "/s.txt");
    const std::vector<double> u = cnvtest::readNumbers(sub + "/u.txt");        // m x k row-major
    const std::vector<double> vt = cnvtest::readNumbers(sub + "/vt.txt");      // k x n row-major
    const std::vector<double> pinv = cnvtest::readNumbers(sub + "/pinv.txt");  // n x m row-major

    RowMajorMatrix am(c.m, c.n, a);
    // An array of its own for compute, which is called with false here and so without the copying
    // that protects the input.
    std::vector<double> colMajor = am.toColumnMajorArray();
    svdMatrix svd(c.m, c.n);
    ASSERT_TRUE(svd.compute(colMajor.data(), 'S', 'S', false));
    const int32_t k = svd.k;
    ASSERT_EQ(s.size(), size_t(k));
    for (int j = 0; j < k; ++j) EXPECT_NEAR(svd.S[j], s[j], 1e-10 * s[0]) << j;
    // Factors of the non-zero singular values, each column up to its sign.
    for (int j = 0; j < c.rank; ++j) {
      // Nearly equal neighbours fix only the plane their vectors span, not each vector, so there
      // is nothing to compare.
      if (j + 1 < k && std::fabs(s[j] - s[j + 1]) < 1e-8 * s[0]) continue;
      double dot = 0;
      for (int r = 0; r < c.m; ++r) dot += svd.U[r + size_t(j) * c.m] * u[size_t(r) * k + j];
      // A pair of left and right vectors can only flip together, so the sign found on U has to fit
      // Vt too.
      const double sign = dot < 0 ? -1 : 1;
      double worst = 0;
      for (int r = 0; r < c.m; ++r) worst = std::max(worst, std::fabs(svd.U[r + size_t(j) * c.m] - sign * u[size_t(r) * k + j]));
      for (int i = 0; i < c.n; ++i) worst = std::max(worst, std::fabs(svd.Vt[j + size_t(i) * k] - sign * vt[size_t(j) * c.n + i]));
      EXPECT_LT(worst, 1e-8) << "component " << j;
    }
    // In the rank-deficient cases the rounding-level singular values must not be inverted: their
    // huge reciprocals would swamp the result.
    ASSERT_TRUE(svd.pseudoInverse());
    double scale = 0, worst = 0;
    for (double x : pinv) scale = std::max(scale, std::fabs(x));
    for (int i = 0; i < c.n; ++i)
      for (int r = 0; r < c.m; ++r)
        worst = std::max(worst, std::fabs(svd.pinv[i + size_t(r) * c.n] - pinv[size_t(i) * c.m + r]));
    EXPECT_LT(worst, 1e-10 * scale);
  }
}

}  // namespace
