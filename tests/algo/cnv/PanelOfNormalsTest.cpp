/*
 * Builds a panel from a synthetic matrix of normals, tangent-normalises three samples against it
 * and compares the numbers with those a Python oracle computes from the same matrices. The fixture
 * leaves the third sample at zero; a test fills that column before using it, in one case from the
 * finished panel's own components. A separate table-driven test feeds hand-made tangent values to
 * the suspicious-sample search and reads its reports back from stderr.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "CnvOracle.h"
#include "TestUtil.h"

namespace {

using Entry = IntervalList::Entry;

// The list points into entries, which is a deque because its push_back leaves earlier elements
// where they are; a vector would move them as it grew. A copy of this struct would still point
// into the source's entries.
struct Targets {
  std::deque<Entry> entries;
  TargetWeightMatrix::TargetList list;
  void add(const char* contig, uint32_t begin, uint32_t end, const std::string& name) {
    entries.push_back(Entry{contig, begin, end, 0, name});
    list.push_back(&entries.back());
  }
};

// Row r takes the cols values from r * cols on, so v must hold at least rows * cols of them. The
// matrix receives t's pointers, so keep t alive while the matrix is in use.
std::unique_ptr<TargetWeightMatrix> fromRowMajor(int32_t rows, int32_t cols, const std::vector<double>& v,
                                                 const Targets& t, const std::string& prefix) {
  std::vector<std::vector<double>> data(rows);
  for (int32_t r = 0; r < rows; ++r) data[r].assign(v.begin() + r * cols, v.begin() + (r + 1) * cols);
  auto m = std::make_unique<TargetWeightMatrix>(rows, cols, std::move(data));
  std::vector<std::string> names;
  for (int32_t c = 0; c < cols; ++c) names.push_back(prefix + std::to_string(c));
  m->setSampleNames(names);
  m->setTargets(t.list);
  return m;
}

double maxAbs(const std::vector<double>& v) {
  double x = 0;
  for (double d : v) x = std::max(x, std::fabs(d));
  return x;
}

// A log-normal panel of 500 targets x 30 normals from three latent factors
// plus noise, and three samples to normalise against it.
class PanelTest : public ::testing::Test {
 protected:
  // The fixed seed makes the data repeatable, but there is one stream of draws: adding or
  // reordering one changes those after it.
  void SetUp() override {
    cnvtest::TestRandom rng(23);
    for (int32_t r = 0; r < kM; ++r) targets_.add(r < 300 ? "chr1" : "chr2", 1000 * r, 1000 * r + 200, "t" + std::to_string(r));
    std::vector<double> f(kM * 3), w(3 * kN);
    for (double& x : f) x = rng.normal();
    for (double& x : w) x = rng.normal() * 0.5;
    logNormal_.resize(kM * kN);
    // Noise apart, each value is a sum of three factor products, so the matrix has rank 3. The
    // noise of 0.05 is small beside weights scaled by 0.5, which lets the panel tell three
    // components from the rest.
    for (int32_t r = 0; r < kM; ++r)
      for (int32_t c = 0; c < kN; ++c)
        logNormal_[r * kN + c] = f[r * 3] * w[c] + f[r * 3 + 1] * w[kN + c] + f[r * 3 + 2] * w[2 * kN + c] + 0.05 * rng.normal();
    // Samples: one noisy, one with a gain over 40 targets and a few
    // uncovered targets, one exactly in the span of the factors.
    coverage_.resize(kM * 3);
    for (int32_t r = 0; r < kM; ++r) {
      const double eff = std::exp(0.3 * rng.normal()) * 100;
      coverage_[r * 3] = eff * std::exp(0.1 * rng.normal());
      // Zero wins over the gain: r % 97 == 5 holds for 5, 102, 199, 296, 393 and 490, and 102 lies
      // inside the gained range, so 39 of its 40 targets carry the factor 1.5.
      coverage_[r * 3 + 1] = (r % 97 == 5) ? 0.0 : eff * (r >= 100 && r < 140 ? 1.5 : 1.0);
      coverage_[r * 3 + 2] = 0;
    }
  }

  static constexpr int32_t kM = 500;
  static constexpr int32_t kN = 30;
  Targets targets_;
  std::vector<double> logNormal_;
  std::vector<double> coverage_;
};

TEST_F(PanelTest, BuildAndTangentAgreeWithNumpy) {
  auto log = fromRowMajor(kM, kN, logNormal_, targets_, "N");
  auto panel = log->buildPanel(-1);
  ASSERT_EQ(panel->m, kM);
  ASSERT_EQ(panel->n, kN);
  ASSERT_EQ(panel->k, kN);
  // Third sample: 2^v for v = R0 + a R1, two reduced components, with a
  // chosen so that the median of v is 0: mean scaling and median centring
  // then leave v as it is, inside the panel's span.
  ASSERT_GE(panel->l, 2);
  auto combination = [&](double a) {
    std::vector<double> v(kM);
    for (int32_t r = 0; r < kM; ++r) v[r] = panel->reducedPanel->get(r, 0) + a * panel->reducedPanel->get(r, 1);
    return v;
  };
  // Works on a copy because nth_element reorders it. The median of 500 values is the mean of the
  // middle two: nth_element puts the upper one at index 250 with nothing larger before it, so the
  // maximum of the first 250 is the lower one.
  auto medianAt = [&](double a) {
    std::vector<double> v = combination(a);
    std::nth_element(v.begin(), v.begin() + kM / 2, v.end());
    const double upper = v[kM / 2];
    return (upper + *std::max_element(v.begin(), v.begin() + kM / 2)) / 2;
  };
  // Bisection for the a with median 0. The midpoint replaces lo if its median has the sign of
  // lo's, otherwise hi, so the root stays between them; this needs opposite signs at the start.
  // 200 halvings of a width of 2000 exhaust the precision of a double.
  double lo = -1000, hi = 1000;
  ASSERT_LT(medianAt(lo) * medianAt(hi), 0);
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (medianAt(mid) * medianAt(lo) > 0 ? lo : hi) = mid;
  }
  const std::vector<double> inSpan = combination(lo);
  for (int32_t r = 0; r < kM; ++r) coverage_[r * 3 + 2] = 100 * std::pow(2.0, inSpan[r]);
  auto cov = fromRowMajor(kM, 3, coverage_, targets_, "S");
  auto result = tangentNormalize(*cov, *panel);

  testutil::TempDir dir;
  cnvtest::writeMatrix(dir.file("log.txt"), kM, kN, logNormal_);
  cnvtest::writeMatrix(dir.file("cov.txt"), kM, 3, coverage_);
  ASSERT_TRUE(cnvtest::runOracle("panel_oracle.py", {dir.file("log.txt"), dir.file("cov.txt"), dir.path()}));
  EXPECT_EQ(panel->l, int32_t(cnvtest::readNumbers(dir.file("l.txt"))[0]));
  EXPECT_EQ(panel->l, 3);

  const std::vector<double> pinv = cnvtest::readNumbers(dir.file("pinv.txt"));  // n x m
  // The size of the pseudo-inverse's entries depends on the data, so the tolerance is relative to
  // the largest one.
  const double scale = maxAbs(pinv);
  for (int32_t i = 0; i < kN; ++i)
    for (int32_t r = 0; r < kM; ++r) ASSERT_NEAR(panel->logNormalPinv->get(i, r), pinv[i * kM + r], 1e-10 * scale);

  // Reduced panel x its pseudo-inverse is the projection U_l U_l^T.
  const std::vector<double> proj = cnvtest::readNumbers(dir.file("proj.txt"));
  // Singular vectors are defined only up to sign, so the reduced panel cannot be compared entry by
  // entry; in the product the signs cancel.
  RowMajorMatrix product(kM, kM);
  panel->reducedPanel->multiply(*panel->reducedPanelPinv, product);
  for (size_t i = 0; i < proj.size(); ++i) ASSERT_NEAR(product.data()[i], proj[i], 1e-10);

  const std::vector<double> tangent = cnvtest::readNumbers(dir.file("tangent.txt"));
  const std::vector<double> ul = cnvtest::readNumbers(dir.file("ul.txt"));  // m x l
  for (int32_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    bool floored = false;
    for (int32_t r = 0; r < kM; ++r) {
      ASSERT_NEAR(result->tangent->get(r, s), tangent[r * 3 + s], 1e-9) << r;
      // log2(1e-9) is about -29.9, so a value of -28.9 or less counts as floored. Only the second
      // sample has targets with zero coverage, which is what the check after the loop expects.
      floored = floored || result->preTangent->get(r, s) <= std::log2(1e-9) + 1;
    }
    EXPECT_EQ(floored, s == 1);
    if (!floored) {
      // Orthogonal to the reduced panel.
      for (int32_t e = 0; e < panel->l; ++e) {
        double dot = 0;
        for (int32_t r = 0; r < kM; ++r) dot += ul[r * panel->l + e] * result->tangent->get(r, s);
        EXPECT_LT(std::fabs(dot), 1e-9);
      }
    }
  }
  // The third sample was built inside the span, so taking away its projection leaves only rounding
  // error.
  for (int32_t r = 0; r < kM; ++r) ASSERT_LT(std::fabs(result->tangent->get(r, 2)), 1e-9);
  EXPECT_EQ(result->betaHats->rows(), panel->l);
  EXPECT_EQ(result->betaHats->cols(), 3);

  // Requests beyond min(rows, cols) keep them all; an all-zero matrix fails.
  EXPECT_EQ(log->buildPanel(100)->l, kN);
  auto zeros = fromRowMajor(10, 4, std::vector<double>(40, 0.0), targets_, "Z");
  try {
    zeros->buildPanel(-1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to perform SVD on the target coverage matrix.");
  }
}

TEST_F(PanelTest, TangentOutputsNameEverySample) {
  auto log = fromRowMajor(kM, kN, logNormal_, targets_, "N");
  auto panel = log->buildPanel(-1);
  // S2 gets reads: a sample without any has no copy ratios (nan), and the
  // reader refuses a table that holds them.
  std::vector<double> coverage = coverage_;
  for (int32_t r = 0; r < kM; ++r) coverage[r * 3 + 2] = 2 * coverage[r * 3];
  auto cov = fromRowMajor(kM, 3, coverage, targets_, "S");
  auto result = tangentNormalize(*cov, *panel);
  testutil::TempDir dir;
  result->writeOutputs(dir.file("out"));
  const std::string text = testutil::readFile(dir.file("out.tn.tsv"));
  EXPECT_EQ(text.substr(0, text.find('\n')), "contig\tstart\tstop\tname\tS0\tS1\tS2");
  // The 14 characters are the first four fields with their tabs, 5 + 2 + 4 + 3. The begin 0 is
  // written as 1 while the end 200 stays.
  EXPECT_EQ(text.substr(text.find('\n') + 1, 14), "chr1\t1\t200\tt0\t");
  // It reads back as a table with one-based begins.
  auto back = readTargetCoverage(dir.file("out.tn.tsv"), true);
  ASSERT_EQ(back->rows(), kM);
  // Target 1 was added at 1000, so the reader has to take off the one that the writer added.
  EXPECT_EQ(back->targets()[1]->begin, 1000u);
  EXPECT_EQ(back->cols(), 3);
  EXPECT_FALSE(testutil::runShell("test -e " + dir.file("out.betaHats.txt")).status == 0);
}

TEST(SuspiciousSamplesTest, RunsQuartersAndSingleReports) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> contigs;  // contig, targets
    // Values per sample (targets in order); 0 means log2 value 0.
    std::vector<std::vector<double>> samples;
    std::string expected;  // the report lines, "contig:sample" joined by ' '
  };
  // In the first case A's last quarter is {0.3, 0.3} and is reported, while B's is {0, 0.3}, whose
  // median lies between the two, and is not.
  const double up = 0.3;  // log2 of 1.23: a quarter median 0.23 above
  const Case cases[] = {
      {"8 targets: quarters of 2; a single outlier does not move a quarter median of 2 values fully",
       {{"c1", 8}},
       {{0, 0, 0, 0, 0, 0, up, up}, {0, 0, 0, 0, 0, 0, 0, up}, std::vector<double>(8, 0)},
       "c1:A"},
      {"5 targets: quarters of 1 at the first four targets",
       {{"c1", 5}},
       {{0, 0, 0, 0, up}, {0, 0, 0, up, 0}, std::vector<double>(5, 0)},
       "c1:B"},
      {"3 then 5 targets: a run of 4 under the first contig, then 4",
       {{"c1", 3}, {"c2", 5}},
       {{0, 0, 0, up, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, up}, std::vector<double>(8, 0)},
       "c1:A c2:B"},
      {"flagged once only, the first sample included",
       {{"c1", 4}, {"c2", 4}},
       {{up, 0, 0, 0, up, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
       "c1:A"},
      {"a last run of 3 targets is never examined",
       {{"c1", 4}, {"c2", 3}},
       {{0, 0, 0, 0, up, up, up}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
       ""},
  };
  const char* names[] = {"A", "B", "C"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Targets t;
    // The targets are given c_str() pointers, so the strings must stay put: a deque does not move
    // them on push_back, and static keeps them beyond the single case.
    static std::deque<std::string> contigNames;
    for (const auto& [contig, count] : c.contigs) {
      contigNames.push_back(contig);
      for (int i = 0; i < count; ++i) t.add(contigNames.back().c_str(), 100 * i, 100 * i + 50, contig + std::to_string(i));
    }
    const int32_t rows = int32_t(t.list.size());
    TangentResult result;
    result.tangent = std::make_unique<RowMajorMatrix>(rows, 3);
    for (int32_t s = 0; s < 3; ++s)
      for (int32_t r = 0; r < rows; ++r) result.tangent->set(r, s, c.samples[s][r]);
    result.input = std::make_unique<TargetWeightMatrix>(rows, 3);
    result.input->setSampleNames({names[0], names[1], names[2]});
    result.input->setTargets(t.list);
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> flagged = findSuspiciousSamples(result);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Turns each report into contig:sample. The sample is the word before the marker and the
    // contig the word after it, so "A is suspicious at contig c1 " gives c1:A. This works only for
    // names without spaces.
    std::string got;
    size_t at = 0;
    while ((at = err.find(" is suspicious at contig ", at)) != std::string::npos) {
      const size_t nameStart = err.rfind(' ', at - 1) + 1;
      const size_t contigStart = at + std::strlen(" is suspicious at contig ");
      if (!got.empty()) got += " ";
      got += err.substr(contigStart, err.find(' ', contigStart) - contigStart) + ":" + err.substr(nameStart, at - nameStart);
      at = contigStart;
    }
    EXPECT_EQ(got, c.expected) << err;
    EXPECT_EQ(flagged.size(), size_t(std::count(c.expected.begin(), c.expected.end(), ':')));
  }
}

}  // namespace
