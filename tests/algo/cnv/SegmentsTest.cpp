/*
 * Tests the segmentation of probe values into runs of equal level, from its numeric parts up to
 * whole runs. The parts (best arcs, tail probabilities, stopping boundaries, smoothing, trimmed
 * SD) are checked against brute-force scans or a Python oracle that exchanges files with the test.
 * Whole runs go through one helper that sets the parameters, prepares the values and then
 * segments, in that order. Segments are half-open ranges of probe indices, and a Segments object
 * points into the probe fixture it was built from, so the fixture has to outlive it. Later tests
 * cover edge cases, repeatability and the stored boundary tables.
 */
#include "algo/cnv/Segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/MTRandom.h"

namespace {

using cnvtest::TestRandom;

// Probes on named contigs, 100-base targets back to back.
struct SegmentsProbes {
  // A deque leaves its elements in place on push_back, so the c_str() pointers given to entries
  // stay valid as contigs are added. In a vector, growth could move short names and leave those
  // pointers dangling.
  std::deque<std::string> names;
  std::vector<IntervalList::Entry> entries;
  Segments::TargetList targets;
  std::vector<double> values;
  std::vector<int32_t> runOf;  // run index per probe

  // Appends one probe. Only the last name is compared, so probes of a contig must be added
  // together: a, b, a would make three runs. Positions restart at 0 with a new contig and
  // otherwise go on from the previous end, 0-100 then 100-200.
  void add(const std::string& contig, double value) {
    if (names.empty() || names.back() != contig) names.push_back(contig);
    const uint32_t begin =
        entries.empty() || entries.back().contig != names.back().c_str() ? 0 : entries.back().end;
    entries.push_back({names.back().c_str(), begin, begin + 100, 0, contig + "_" + std::to_string(begin)});
    values.push_back(value);
    runOf.push_back(int32_t(names.size()) - 1);
  }
  // Rebuilds the pointers on each call because adding a probe can move the entries. For the same
  // reason, add no probe while a Segments made from this list is in use.
  const Segments::TargetList& list() {
    targets.clear();
    for (const auto& e : entries) targets.push_back(&e);
    return targets;
  }
};

// Sets the global debug level for one scope. The destructor puts the old level back even when a
// failed ASSERT leaves the test early, so later tests are not affected.
struct DebugLevel {
  explicit DebugLevel(int level) : saved(cnvDebugLevel) { cnvDebugLevel = level; }
  ~DebugLevel() { cnvDebugLevel = saved; }
  int saved;
};

// Reduces the segments to (start, end) pairs in list order, end exclusive, so that two results can
// be compared in one step.
std::vector<std::pair<int32_t, int32_t>> ranges(const Segments& s) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& seg : s.segments()) out.emplace_back(seg->start, seg->end);
  return out;
}

// Runs the whole pipeline on p: parameters first, since the later steps depend on them, then
// prepare, then segment. The false given to prepare leaves out the log transform, so the values
// are taken as log2 ratios already. The result keeps pointers to p's entries and must not outlive
// p.
std::unique_ptr<Segments> segmentProbes(SegmentsProbes& p, bool smooth = true, double alpha = 0.01) {
  auto s = std::make_unique<Segments>(p.list(), p.values.data());
  s->setParameters(2, 10000, 25, 200, "", alpha, 0.05, 0.025, 0.05, 3);
  s->prepare(smooth, false);
  s->segment();
  return s;
}

// Score of the arc of probes i + 1 to j, from partial sums of centred values. The arc sums to d
// and the rest to -d, so d²/k + d²/(n - k) reduces to the formula below. For values -1, -1, 1, 1
// the sums are -1, -2, -1, 0; i = 1, j = 3 gives d = 2, k = 2 and 4 * 4 / (2 * 2) = 4, the whole
// sum of squares. The length k must lie strictly between 0 and n.
double scoreOf(const std::vector<double>& s, int32_t n, int32_t i, int32_t j) {
  const double d = s[size_t(j)] - s[size_t(i)];
  const int32_t k = j - i;
  return d * d * n / (double(k) * (n - k));
}

}  // namespace

TEST(SegmentsTest, MaximalArcsEqualBruteForceScans) {
  TestRandom rnd(7);
  for (int trial = 0; trial < 1000; ++trial) {
    const int32_t m = std::vector<int32_t>{1, 2, 3, 5}[size_t(rnd.below(4))];
    // At least 2 * m probes, so that an arc and the rest of the circle can both hold m of them.
    const int32_t n = std::max(2 * m, 4 + rnd.below(397));
    std::vector<double> x(static_cast<size_t>(n));
    const bool ties = trial % 3 == 0;
    // Every third trial draws from 0, 1, 2 only, which makes many arcs score the same; the others
    // are normal with about one value in ten raised by 3.
    for (auto& v : x) v = ties ? double(rnd.below(3)) : rnd.normal() + (rnd.below(10) == 0 ? 3 : 0);
    if (trial % 5 == 0) {  // a step somewhere
      for (int32_t i = rnd.below(n); i < n; ++i) x[size_t(i)] += 2;
    }
    double mean = 0;
    for (double v : x) mean += v;
    mean /= n;
    double tss = 0;
    for (auto& v : x) {
      v -= mean;
      tss += v * v;
    }
    std::vector<double> s(static_cast<size_t>(n));
    double acc = 0;
    for (int32_t j = 0; j < n; ++j) s[size_t(j)] = (acc += x[size_t(j)]);
    // Centred values sum to zero; setting the last sum to exactly 0 removes the rounding left over
    // from the additions.
    s[size_t(n - 1)] = 0;

    // The extremes' arc, then every arc of an allowed length.
    double smin = 0, smax = 0;
    // Both extremes start at the last position, where the sum is 0. If no sum falls below 0, the
    // minimum stays there and the arc runs from the maximum to the end.
    int32_t pmin = n - 1, pmax = n - 1;
    for (int32_t j = 0; j < n; ++j) {
      if (s[size_t(j)] < smin) smin = s[size_t(j)], pmin = j;
      if (s[size_t(j)] > smax) smax = s[size_t(j)], pmax = j;
    }
    // The arc between the extremes counts even when shorter than m. With equal extremes there is
    // no arc, and scoring one would divide by zero, so best stays 0.
    double best = smax - smin > 0 ? scoreOf(s, n, std::min(pmin, pmax), std::max(pmin, pmax)) : 0;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = i + m; j < n && j - i <= n - m; ++j) best = std::max(best, scoreOf(s, n, i, j));
    const cbs::Arc arc = cbs::maximalArc(x.data(), n, m, tss);
    ASSERT_NEAR(arc.z, best, 1e-12 * std::max(1.0, best)) << "trial " << trial << " n " << n;
    // Several arcs can share the best score, so the returned ends are not compared with the
    // scan's; they only have to reproduce the returned score.
    if (best > 0) {
      ASSERT_NEAR(scoreOf(s, n, arc.i, arc.j), arc.z, 1e-12 * best);
    }
    ASSERT_EQ(arc.t, cbs::tStatistic(arc.z, tss, n, false));

    const int32_t kmax = std::max(m, std::min(n, 3 + rnd.below(30)));
    double shortBest = 0;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = i + 1; j < n; ++j) {
        const int32_t k = j - i;
        // The probes form a circle, so an arc is also short when its complement is: with n = 100,
        // m = 2 and kmax = 10, lengths 2 to 10 and 90 to 98 count.
        if ((k >= m && k <= kmax) || (n - k >= m && n - k <= kmax)) shortBest = std::max(shortBest, scoreOf(s, n, i, j));
      }
    }
    // This function returns the statistic and not the score, so the scan's best score is converted
    // before the two are compared.
    const double t = cbs::maximalShortArc(x.data(), n, m, kmax, tss);
    const double expected = cbs::tStatistic(shortBest, tss, n, true);
    ASSERT_NEAR(t, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << "trial " << trial << " n " << n;
  }
}

TEST(SegmentsTest, NumericPiecesEqualScipyTranscriptions) {
  testutil::TempDir dir;
  // Tail probabilities.
  const std::vector<std::array<double, 3>> cases = {
      {3.0, 250, 26.0 / 250}, {4.5, 1000, 26.0 / 1000}, {2.2, 201, 26.0 / 201}, {6.0, 5000, 0.0052}, {0.05, 300, 0.1}};
  std::string text;
  // std::to_string keeps six decimals, so 26 / 201 is written as 0.129353. The loop below parses
  // the same text again to give both sides the same rounded input.
  for (const auto& c : cases) text += std::to_string(c[0]) + " " + std::to_string(int(c[1])) + " " + std::to_string(c[2]) + "\n";
  testutil::writeFile(dir.file("tail.txt"), text);
  ASSERT_TRUE(cnvtest::runOracle("cbs_oracle.py", {"tail", dir.file("tail.txt"), dir.file("tail.out")}));
  std::ifstream in(dir.file("tail.out"), std::ios::binary);
  for (const auto& c : cases) {
    double expected;
    in.read(reinterpret_cast<char*>(&expected), sizeof expected);
    const double b = std::stod(std::to_string(c[0]));
    const double delta = std::stod(std::to_string(c[2]));
    // The tiny absolute term keeps the tolerance above zero should the expected probability
    // underflow to 0.
    EXPECT_NEAR(cbs::tailProbability(b, int32_t(c[1]), delta, 100, 1e-6), expected, 1e-12 * std::fabs(expected) + 1e-300)
        << c[0];
  }

  // Stopping boundaries.
  for (const auto& [nperm, alpha] : std::vector<std::pair<int32_t, double>>{{10000, 0.01}, {1000, 0.05}}) {
    const std::string out = dir.file("bdry" + std::to_string(nperm));
    ASSERT_TRUE(cnvtest::runOracle("cbs_oracle.py", {"boundary", std::to_string(nperm), std::to_string(alpha), "0.05", out}));
    std::ifstream b(out, std::ios::binary);
    std::vector<int32_t> expected;
    int32_t v;
    while (b.read(reinterpret_cast<char*>(&v), sizeof v)) expected.push_back(v);
    const auto table = cbs::stoppingBoundary(nperm, alpha, 0.05);
    // The table is a triangle whose rows hold 1, 2, 3 and so on entries: 10000 * 0.01 gives 101
    // rows and 101 * 102 / 2 = 5151 entries.
    const int32_t rows = int32_t(std::floor(nperm * alpha)) + 1;
    ASSERT_EQ(table->size(), size_t(rows) * size_t(rows + 1) / 2);
    ASSERT_EQ(table->size(), expected.size());
    // The target error of each row converges onto a jump of the
    // hypergeometric distribution function, so the last bits of the two
    // computations decide a few entries; those may differ by one.
    int differ = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_LE(std::abs((*table)[i] - expected[i]), 1) << nperm << " entry " << i;
      differ += (*table)[i] != expected[i];
    }
    // At most one entry in a hundred, rounded down: 51 of 5151 and 13 of 1326.
    EXPECT_LE(differ, int(expected.size() / 100)) << nperm;
    std::printf("boundary (%d, %g, 0.05): %d of %zu entries differ by one\n", nperm, alpha, differ, expected.size());
  }
}

TEST(SegmentsTest, SmoothingAndTrimmedSdEqualNumpy) {
  TestRandom rnd(11);
  for (int trial = 0; trial < 4; ++trial) {
    SegmentsProbes p;
    const int contigs = 1 + rnd.below(6);
    for (int c = 0; c < contigs; ++c) {
      const int count = c == 0 && trial == 1 ? 1 : 1 + rnd.below(120);  // a run of one probe too
      double level = rnd.normal();
      for (int i = 0; i < count; ++i) {
        if (rnd.below(30) == 0) level += rnd.normal();
        double v = level + 0.2 * rnd.normal();
        if (rnd.below(25) == 0) v += (rnd.below(2) ? 1 : -1) * (2 + 3 * rnd.uniform());  // outlier
        p.add("c" + std::to_string(c), v);
      }
    }
    testutil::TempDir dir;
    std::string text;
    char buf[64];
    for (size_t i = 0; i < p.values.size(); ++i) {
      // The run index goes with each value so that the oracle can keep the contigs apart.
      std::snprintf(buf, sizeof buf, "%d %.17g\n", p.runOf[i], p.values[i]);
      text += buf;
    }
    testutil::writeFile(dir.file("in.txt"), text);
    ASSERT_TRUE(cnvtest::runOracle("cbs_oracle.py", {"smooth", dir.file("in.txt"), dir.file("out")}));
    const size_t n = p.values.size();
    // The oracle writes the trimmed SD of the raw values, then the n smoothed values, then the
    // trimmed SD after smoothing, hence n + 2 numbers.
    std::vector<double> expected(n + 2);
    std::ifstream in(dir.file("out"), std::ios::binary);
    in.read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * sizeof(double)));

    Segments s(p.list(), p.values.data());
    // Has to come before prepare, which replaces the raw values that expected[0] refers to.
    EXPECT_NEAR(s.trimmedStandardDeviation(0.025), expected[0], 1e-12);
    s.prepare(true, false);
    int changed = 0;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(s.values()[i], expected[i + 1], 1e-12) << "probe " << i;
      changed += s.values()[i] != p.values[i];
    }
    // Guards against an empty check: without any smoothed probe the comparisons above would prove
    // little.
    EXPECT_GT(changed, 0);
    EXPECT_NEAR(s.trimmedSD(), expected[n + 1], 1e-12);
  }
}

TEST(SegmentsTest, DecisiveStepsAreFoundExactly) {
  TestRandom rnd(3);
  for (int trial = 0; trial < 30; ++trial) {
    const int contigs = 1 + rnd.below(20);
    // Sizes are spread evenly on a log scale; a draw of 0.5 gives 200 * 10 = 2000 probes.
    const int total = int(200 * std::pow(100.0, rnd.uniform()));  // 200 .. 20000
    SegmentsProbes p;
    std::vector<int32_t> changes;  // probe index of every segment start
    int placed = 0;
    for (int c = 0; c < contigs; ++c) {
      // The last contig takes what the others left, so 1000 probes on 3 contigs become 333, 333
      // and 334.
      const int count = std::max(10, c + 1 == contigs ? total - placed : total / contigs);
      double level = 3 * rnd.normal();
      int left = count;
      while (left > 0) {
        int len = std::max(10, std::min(left, 10 + rnd.below(std::max(1, count / 2))));
        // A remainder under 10 probes joins this piece: with 25 left and len 18, the 7 over make
        // it 25. So left is either 0 or at least 10, and no piece overruns its contig.
        if (left - len < 10) len = left;
        // Taken before the piece is added, so it is the index of its first probe. The first probe
        // of each contig is recorded too, since segments do not cross contigs.
        changes.push_back(int32_t(p.values.size()));
        for (int i = 0; i < len; ++i) p.add("chr" + std::to_string(c + 1), level + 0.1 * rnd.normal());
        left -= len;
        // Up and down in turn: on a staircase the best single cut can fall
        // inside the middle step, which the recursion then keeps.
        level += (changes.size() % 2 ? 1 : -1) * (1.0 + rnd.uniform());
      }
      placed += count;
    }
    // At alpha 0.01 one flat segment in a hundred splits by chance; these
    // signals hold hundreds of them.
    auto s = segmentProbes(p, true, 1e-4);
    std::vector<int32_t> starts;
    for (const auto& seg : s->segments()) starts.push_back(seg->start);
    // The recorded changes ascend by probe index, so the starts need the same order to be compared
    // one by one.
    std::sort(starts.begin(), starts.end());
    // Compares the common part before the counts, so a failure names the first wrong boundary and
    // not just a different total.
    for (size_t i = 0; i < std::min(starts.size(), changes.size()); ++i)
      ASSERT_EQ(starts[i], changes[i]) << "trial " << trial << " probes " << p.values.size() << " at " << i;
    ASSERT_EQ(starts.size(), changes.size());
    for (const auto& seg : s->segments()) {
      double sum = 0;
      for (int32_t i = seg->start; i < seg->end; ++i) sum += s->values()[size_t(i)];
      // The values are log2, so the mean is 2 to the power of their average: logs 0 and 2 give 2,
      // not the 2.5 of averaging 1 and 4.
      EXPECT_DOUBLE_EQ(seg->mean, std::pow(2.0, sum / seg->n));
      ASSERT_EQ(seg->values.size(), size_t(seg->n));
      // valueAt takes the probe index within the whole data, not an offset into the segment.
      EXPECT_EQ(seg->valueAt(seg->start), s->values()[size_t(seg->start)]);
    }
  }
}

TEST(SegmentsTest, EdgeCases) {
  // A segment too short to split is returned whole; so is a constant one.
  {
    SegmentsProbes p;
    for (double v : {0.0, 5.0, 0.0}) p.add("a", v);
    for (int i = 0; i < 50; ++i) p.add("b", 1.0);
    // Smoothing is off, otherwise the lone 5 could be pulled down before the short segment is
    // tested.
    auto s = segmentProbes(p, false);
    EXPECT_EQ(ranges(*s), (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {3, 53}}));
  }
  // A maximal arc that ends at the last probe splits the segment in two.
  {
    SegmentsProbes p;
    // The small alternation keeps some variance within both levels. The best arc covers probes 40
    // to 59 and nothing follows it, so two pieces come out and not three.
    for (int i = 0; i < 60; ++i) p.add("a", i < 40 ? 0.01 * (i % 3) : 3.0 + 0.01 * (i % 2));
    auto s = segmentProbes(p, false);
    EXPECT_EQ(ranges(*s), (std::vector<std::pair<int32_t, int32_t>>{{0, 40}, {40, 60}}));
  }
  // Contigs go in byte order of their names; debug lines only with the level.
  {
    SegmentsProbes p;
    for (int i = 0; i < 30; ++i) p.add("chr2", i < 15 ? 0.0 : 4.0);
    for (int i = 0; i < 30; ++i) p.add("chr10", 0.01 * (i % 2));
    std::string quiet, level1, level2;
    {
      DebugLevel d(0);
      testing::internal::CaptureStderr();
      segmentProbes(p);
      quiet = testing::internal::GetCapturedStderr();
    }
    {
      DebugLevel d(1);
      testing::internal::CaptureStderr();
      auto s = segmentProbes(p);
      level1 = testing::internal::GetCapturedStderr();
      // chr10 is processed first because '1' sorts before '2', yet the list comes out in probe
      // order, with the two halves of chr2 ahead of it.
      EXPECT_EQ(ranges(*s), (std::vector<std::pair<int32_t, int32_t>>{{0, 15}, {15, 30}, {30, 60}}));
    }
    {
      DebugLevel d(2);
      testing::internal::CaptureStderr();
      segmentProbes(p);
      level2 = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(quiet, "");
    const size_t ten = level1.find("Perform segmentation on contig chr10.\n");
    const size_t two = level1.find("Perform segmentation on contig chr2.\n");
    ASSERT_NE(ten, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(ten, two);
    EXPECT_NE(level1.find("Contig chr2: number of segments: 2.\n"), std::string::npos);
    EXPECT_NE(level1.find("Performing segmentation on segment from 0 to 30 (30 probes).\n"), std::string::npos);
    EXPECT_NE(level1.find("Total number of segments: 3.\n"), std::string::npos);
    // Level 1 reports contigs and segments; the lines with "reached" need level 2.
    EXPECT_EQ(level1.find(" reached "), std::string::npos);
    EXPECT_NE(level2.find("reached"), std::string::npos);
  }
  // The log transform drops probes that are not positive; none left fails.
  {
    SegmentsProbes p;
    // NaN fails the test for a positive value like 0 and -1 do, which leaves 1, 4 and 2 with logs
    // 0, 2 and 1.
    for (double v : {1.0, 0.0, 4.0, -1.0, double(NAN), 2.0}) p.add("a", v);
    Segments s(p.list(), p.values.data());
    s.logTransform();
    ASSERT_EQ(s.probeCount(), 3);
    EXPECT_EQ(s.values(), (std::vector<double>{0.0, 2.0, 1.0}));
    // Targets are dropped together with their values, so the second one left is the third probe,
    // the one holding 4.
    EXPECT_EQ(s.targets()[1], &p.entries[2]);
    SegmentsProbes z;
    for (int i = 0; i < 3; ++i) z.add("a", 0.0);
    Segments none(z.list(), z.values.data());
    try {
      none.prepare(true, true);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no probe left to segment");
    }
  }
  // One outlier is smoothed to the window median plus 2 SDs; smoothing stops
  // at the contig's end (the next contig's level is near the outlier).
  {
    SegmentsProbes p;
    TestRandom rnd(5);
    for (int i = 0; i < 40; ++i) p.add("a", 0.1 * rnd.normal());
    for (int i = 0; i < 40; ++i) p.add("b", 5 + 0.1 * rnd.normal());
    p.values[20] = 5;   // lone outlier inside "a"
    p.values[39] = 5;   // last probe of "a", next to the level of "b"
    Segments s(p.list(), p.values.data());
    const double sd = s.trimmedStandardDeviation(0.025);
    s.prepare(true, false);
    // Ten probes on either side of probe 20 and the probe itself, 21 raw values, so after sorting
    // the median is at index 10.
    std::vector<double> window(p.values.begin() + 10, p.values.begin() + 31);
    std::sort(window.begin(), window.end());
    EXPECT_DOUBLE_EQ(s.values()[20], window[10] + 2 * sd);
    // Had the window reached into "b", a value of 5 would look normal there and stay.
    EXPECT_NE(s.values()[39], 5.0);
    for (int i = 41; i < 80; ++i) EXPECT_EQ(s.values()[size_t(i)], p.values[size_t(i)]);
  }
  // The trimmed SD keeps round((1 - 2 trim) (n - 1)) of the smallest
  // differences: with 41 probes, 38 of the 40. Differences 1 .. 40: making
  // the two largest huge changes nothing, making the three largest does.
  {
    SegmentsProbes p, q, r;
    double xp = 0, xq = 0, xr = 0;
    for (int i = 0; i < 41; ++i) {
      // Alternating signs turn the steps into differences of size 1 to 40. In q the two largest
      // become 539 and 540, outside the 38 kept; in r 38 becomes 538 and is among them.
      const double d = i;
      xp += (i % 2 ? d : -d);
      xq += (i % 2 ? 1 : -1) * (i >= 39 ? 500 + d : d);
      xr += (i % 2 ? 1 : -1) * (i >= 38 ? 500 + d : d);
      p.add("a", xp);
      q.add("a", xq);
      r.add("a", xr);
    }
    Segments sp(p.list(), p.values.data()), sq(q.list(), q.values.data()), sr(r.list(), r.values.data());
    const double a = sp.trimmedStandardDeviation(0.025);
    EXPECT_GT(a, 0);
    // The positions are whole numbers, so the kept differences are exact and the results can be
    // compared without a tolerance.
    EXPECT_EQ(sq.trimmedStandardDeviation(0.025), a);
    EXPECT_GT(sr.trimmedStandardDeviation(0.025), a * 1.5);
    EXPECT_THROW(sp.trimmedStandardDeviation(1.5), std::domain_error);
  }
  // Without trimming every difference counts, and the inflation is that of
  // a whole normal (1): differences all 1 give sqrt(1 / 2).
  {
    SegmentsProbes p;
    for (int i = 0; i < 11; ++i) p.add("a", i % 2);
    Segments s(p.list(), p.values.data());
    // A difference carries the noise of two probes, so the mean square of 1 is halved before the
    // root is taken.
    EXPECT_DOUBLE_EQ(s.trimmedStandardDeviation(0), std::sqrt(0.5));
  }
}

TEST(SegmentsTest, SameSegmentsTwiceAndOnTwoThreads) {
  TestRandom rnd(9);
  SegmentsProbes p;
  // Weak steps keep the permutation tests busy.
  for (int c = 0; c < 3; ++c) {
    double level = 0;
    for (int i = 0; i < 400; ++i) {
      if (i % 100 == 0) level = 0.3 * rnd.normal();
      p.add("chr" + std::to_string(c), level + 0.3 * rnd.normal());
    }
  }
  // Serves as the reference for the later runs. Each call builds a new Segments, so equal ranges
  // mean that the permutation draws do not depend on what ran before.
  auto first = ranges(*segmentProbes(p));
  EXPECT_EQ(ranges(*segmentProbes(p)), first);
  std::vector<std::pair<int32_t, int32_t>> a, b;
  std::thread t1([&] { a = ranges(*segmentProbes(p)); });
  std::thread t2([&] {
    SegmentsProbes copy = p;
    b = ranges(*segmentProbes(copy));
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, first);
  // Three contigs give three segments without any split, so more than three shows that at least
  // one step was found.
  EXPECT_GT(first.size(), 3u);
}

TEST(SegmentsTest, BoundaryTablesAreKeptPerParameters) {
  // A later object with more permutations and a larger alpha gets a table of
  // its own instead of reading past the first one.
  const auto small = cbs::stoppingBoundary(100, 0.01, 0.05);
  const auto large = cbs::stoppingBoundary(1000, 0.05, 0.05);
  // 100 * 0.01 gives 2 rows and 1 + 2 = 3 entries; 1000 * 0.05 gives 51 rows.
  EXPECT_EQ(small->size(), 3u);
  EXPECT_EQ(large->size(), 51u * 52u / 2u);
  // Compares the pointers, not the contents: the same parameters must return the stored table,
  // even after another one was made.
  EXPECT_EQ(cbs::stoppingBoundary(100, 0.01, 0.05), small);
  // What a table holds, with the log tables of its permutations.
  EXPECT_EQ(cbs::stoppingBoundaryBytes(1000, 0.05), 4.0 * double(large->size()) + 16.0 * 1001);
  TestRandom rnd(2);
  SegmentsProbes p;
  for (int i = 0; i < 300; ++i) p.add("a", (i > 150 ? 0.4 : 0) + 0.3 * rnd.normal());
  // A coarse level (201 rows) and no trim run too.
  struct Run {
    int32_t nperm;
    double alpha, trim;
  } runs[] = {{100, 0.01, 0.025}, {1000, 0.05, 0.025}, {1000, 0.2, 0}};
  for (const Run& run : runs) {
    Segments s(p.list(), p.values.data());
    s.setParameters(2, run.nperm, 25, 200, "", run.alpha, 0.05, run.trim, 0.05, 3);
    s.prepare(true, false);
    EXPECT_TRUE(std::isfinite(s.trimmedSD()));
    s.segment();
    // How many segments come out depends on the parameters, so only a completed run with at least
    // one is required.
    EXPECT_GE(s.segments().size(), 1u);
  }
}
