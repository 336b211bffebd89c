/*
 * Checks mean depth taken from files of 32-bit counts, and the choice of a breakpoint that rests
 * on it. Most tests write small count files named prefix_contig.bpu in a temporary directory and
 * pass the prefix with a CoverageCache to the functions under test. A cache is kept across calls,
 * so some checks depend on an earlier call with the same one.
 */
#include "algo/sv/CoverageFiles.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/sv/RealignCandidate.h"

namespace sv {
namespace {

const std::string kOracle = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/sv/coverage_oracle.py";

// Stores each count as four bytes, lowest first, whatever the host's byte order. There is no
// header, and the first entry belongs to position 1.
void writeCounts(const std::string& path, const std::vector<uint32_t>& counts) {
  std::string bytes;
  for (uint32_t c : counts)
    for (int i = 0; i < 4; ++i) bytes.push_back(char((c >> (8 * i)) & 0xff));
  testutil::writeFile(path, bytes);
}

TEST(CoverageFilesTest, MeansEqualPythonOnSamtoolsDepth) {
  testutil::TempDir dir;
  std::string prefix = dir.file("tumor");
  auto w = testutil::runShell("samtools depth -a " + testutil::dataPath("sample.bam") + " | python3 " + kOracle +
                              " write " + prefix);
  ASSERT_EQ(0, w.status) << w.err;
  auto m = testutil::run({"python3", kOracle, "mean", prefix, "5", "300"});
  ASSERT_EQ(0, m.status) << m.err;
  CoverageCache cache;
  std::istringstream in(m.out);
  int lines = 0;
  for (std::string contig; in >> contig;) {
    uint32_t a, b;
    double want;
    in >> a >> b >> want;
    SCOPED_TRACE(contig + " " + std::to_string(a) + " " + std::to_string(b));
    // The tolerance grows with the mean: 1e-5 when 0 is expected, 0.001 at 99.
    EXPECT_NEAR(want, MeanCoverage(cache, prefix, a, b, contig), 1e-5 * (1 + want));
    ++lines;
  }
  // Without this count, empty or cut-off script output would pass, as the loop would just end
  // early.
  EXPECT_EQ(300, lines);
}

TEST(CoverageFilesTest, WindowEdges) {
  testutil::TempDir dir;
  std::string prefix = dir.file("n");
  writeCounts(prefix + "_c1.bpu", {10, 20, 30, 40});
  CoverageCache cache;
  // Windows are half-open, [a, b), and the sum is divided by the full width b - a even where
  // positions have no count.
  struct Case {
    uint32_t a, b;
    float mean;
  } cases[] = {
      {1, 3, 15.0f},   // positions 1 and 2
      {0, 2, 5.0f},    // position 0 has no count: 10 over two positions
      {3, 7, 17.5f},   // 30 + 40 over four positions
      {4, 5, 40.0f},   // the last position
      {5, 9, 0.0f},    // past the end
      {3, 3, 0.0f},    // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "-" + std::to_string(c.b));
    EXPECT_FLOAT_EQ(c.mean, MeanCoverage(cache, prefix, c.a, c.b, "c1"));
  }
  EXPECT_EQ(0.0f, MeanCoverage(cache, prefix, 1, 10, "missing"));

  std::vector<CoverageCache> caches(2);
  std::vector<std::string> prefixes{prefix, prefix};
  EXPECT_EQ((std::vector<float>{-1.0f, -1.0f}), SampleCoverage(caches, prefixes, 1, 3, "c1", "c2"));
  // The ends may come in either order: 3, 1 is read as [1, 3), giving (10 + 20) / 2 = 15. The name
  // "=" stands for the first contig.
  EXPECT_EQ((std::vector<float>{15.0f, 15.0f}), SampleCoverage(caches, prefixes, 3, 1, "c1", "="));
  EXPECT_EQ(1.0f, CoverageRatio({15.0f, 15.0f}));
  EXPECT_EQ(-1.0f, CoverageRatio({15.0f}));
}

TEST(CoverageFilesTest, LargeCountsSumWithoutOverflow) {
  testutil::TempDir dir;
  std::string prefix = dir.file("big");
  // The sum, 8000000000, does not fit 32 bits; wrapped, it would be 3705032704 and the mean about
  // 1.85e9.
  writeCounts(prefix + "_c.bpu", {4000000000u, 4000000000u});
  CoverageCache cache;
  EXPECT_FLOAT_EQ(4e9f, MeanCoverage(cache, prefix, 1, 3, "c"));
}

TEST(CoverageFilesTest, TruncatedFilesAndSlashNames) {
  testutil::TempDir dir;
  std::string prefix = dir.file("t");
  writeCounts(prefix + "_c.bpu", std::vector<uint32_t>(2000, 7));
  CoverageCache cache;
  EXPECT_FLOAT_EQ(7.0f, MeanCoverage(cache, prefix, 1, 3, "c"));
  // The file shrinks under the open handle: the read comes up short.
  ASSERT_EQ(0, truncate((prefix + "_c.bpu").c_str(), 4));
  try {
    MeanCoverage(cache, prefix, 1500, 1600, "c");
    FAIL();
  } catch (const std::runtime_error& e) {
    // Position 1500 is entry 1499, so its offset is 1499 * 4 = 5996, beyond the 4 bytes left.
    EXPECT_EQ("Error: Failed to read coverage file " + prefix + "_c.bpu, corrupted/truncated file at offset 5996\n",
              std::string(e.what()));
  }

  // The bytes are nonzero, so a mean of 0 below cannot come from these counts.
  testutil::writeFile(dir.file("t_a") + ".bpu", std::string(8, '\1'));
  CoverageCache slash;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0.0f, MeanCoverage(slash, prefix, 1, 2, "../t_a"));
  // Repeated on the same cache: the mean is still 0, but the message must appear only once.
  EXPECT_EQ(0.0f, MeanCoverage(slash, prefix, 1, 2, "../t_a"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_NE(std::string::npos, err.find("../t_a")) << err;
}

TEST(CoverageFilesTest, ChooseHitByCoverageTakesTheNearestAgreeingHit) {
  testutil::TempDir dir;
  // Normal flat at 10; tumour 10 except positions 101-200 at 2 (a deletion).
  std::vector<uint32_t> normal(400, 10), tumour(400, 10);
  for (int p = 101; p <= 200; ++p) tumour[size_t(p - 1)] = 2;
  writeCounts(dir.file("n_c.bpu"), normal);
  writeCounts(dir.file("t_c.bpu"), tumour);
  std::vector<CoverageCache> caches(2);
  std::vector<std::string> prefixes{dir.file("n"), dir.file("t")};

  struct Case {
    std::vector<int> slot1;
    int first, second;
  } cases[] = {
      {{101}, 101, 200},       // f = 101 -> [101, 200): ratio < 1, kept
      {{}, 50, 350},           // nothing listed: unchanged
      {{300, 120}, 120, 200},  // the nearer of two
      {{300}, 50, 350},        // [200, 300) is not depleted: skipped
  };
  // In [200, 300) only position 200 is low, so the tumour mean is (2 + 99 * 10) / 100 = 9.92
  // against 10, and the candidate must stay unchanged.
  for (const Case& c : cases) {
    RealignCandidate cand;
    cand.firstPosition = 50;
    cand.secondPosition = 350;
    HitPositions hits;
    hits["c"][1] = c.slot1;
    // With slot 1 the chosen hit becomes the first position and the fixed end, 200, the second.
    ChooseHitByCoverage(cand, hits, 200, 1, caches, prefixes, "c");
    EXPECT_EQ(c.first, cand.firstPosition);
    EXPECT_EQ(c.second, cand.secondPosition);
  }
  // Slot 0 runs from b to f.
  RealignCandidate cand;
  cand.firstPosition = 0;
  cand.secondPosition = 1000;
  HitPositions hits;
  hits["c"][0] = {150};
  ChooseHitByCoverage(cand, hits, 120, 0, caches, prefixes, "c");
  EXPECT_EQ(120, cand.firstPosition);  // [120, 150) is depleted in the tumour: kept
  EXPECT_EQ(150, cand.secondPosition);
}

}  // namespace
}  // namespace sv
