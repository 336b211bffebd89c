// The active-region tracker and the depth and activity windows.

#include "algo/calling/ActiveRegionTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "algo/calling/ActivityWindows.h"

namespace {

using Region = std::pair<uint32_t, uint32_t>;

// Adds values at from, from + 1, ... (width 0) and then an empty batch that
// makes everything before `readyAt` final.
void addRun(ActiveRegionTracker& t, uint32_t from, const std::vector<double>& values, uint32_t batchEnd) {
  std::vector<double> v(batchEnd - from, 0.0);
  std::vector<int32_t> w(batchEnd - from, 0);
  for (size_t i = 0; i < values.size(); ++i) v[i] = values[i];
  t.addActivity(from, batchEnd, v.data(), w.data());
}

std::vector<Region> popAll(ActiveRegionTracker& t, int minSize, int maxSize) {
  std::vector<Region> out;
  uint32_t s, e;
  while (t.popRegion(s, e, minSize, maxSize)) out.emplace_back(s, e);
  return out;
}

TEST(ActiveRegionTracker, KernelSpreadsAnImpulseOver101Positions) {
  ActiveRegionTracker t(50, 17.0, 1e-5);
  ASSERT_EQ(t.kernel().size(), 51u);
  EXPECT_EQ(t.maxPropagation(), 100);
  double sum = t.kernel()[0];
  for (size_t i = 1; i < 51; ++i) sum += 2 * t.kernel()[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(t.kernel()[50], 3.114e-4, 1e-6);

  t.reset(0);
  std::vector<double> v(1, 1.0);
  std::vector<int32_t> w(1, 0);
  t.addActivity(1000, 1001, v.data(), w.data());
  ASSERT_EQ(t.activity().size(), 101u);
  EXPECT_EQ(t.activity().begin()->first, 950u);
  for (const auto& e : t.activity()) {
    const int d = std::abs(static_cast<int>(e.first) - 1000);
    EXPECT_DOUBLE_EQ(e.second, t.kernel()[static_cast<size_t>(d)]);
  }
  // Nothing is cut while the impulse can still change.
  uint32_t s, e;
  EXPECT_FALSE(t.popRegion(s, e, 50, 300));
  addRun(t, 1001, {}, 1400);
  uint32_t first = 1000, last = 1000;
  while (t.kernel()[1000 - first + 1] > ActiveRegionTracker::kActivityThreshold) --first;
  while (t.kernel()[last + 1 - 1000] > ActiveRegionTracker::kActivityThreshold) ++last;
  EXPECT_EQ(popAll(t, 50, 300), (std::vector<Region>{{first, last + 1}}));
  EXPECT_TRUE(t.activity().empty() || t.activity().begin()->first > last);
}

TEST(ActiveRegionTracker, RegionsCutAtTheDeepestDip) {
  // Without a kernel every value stays where it was added.
  struct Case {
    const char* name;
    std::vector<double> values;  // from position 100
    int minSize, maxSize;
    std::vector<Region> regions;
  };
  const std::vector<double> flat(700, 0.5);
  std::vector<double> twoDips(20, 0.5);
  twoDips[6] = 0.1;   // dip at 106
  twoDips[12] = 0.1;  // the same depth at 112: the later one wins
  std::vector<double> deep(20, 0.5);
  deep[6] = 0.05;
  deep[12] = 0.1;
  std::vector<double> tooEarly(20, 0.5);
  tooEarly[2] = 0.1;  // a region [100, 103) would be shorter than minSize
  const Case kCases[] = {
      {"constant run", flat, 50, 300, {{100, 400}, {400, 700}, {700, 800}}},
      {"two equal dips", twoDips, 3, 16, {{100, 113}, {113, 120}}},
      {"deepest dip", deep, 3, 16, {{100, 107}, {107, 120}}},
      {"dip before minSize", tooEarly, 5, 16, {{100, 116}, {116, 120}}},
      {"gap ends a run", {0.5, 0.5, 0.001, 0.5}, 1, 16, {{100, 102}, {103, 104}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ActiveRegionTracker t(0, 17.0, 1e-5);
    t.reset(0);
    addRun(t, 100, c.values, 100 + static_cast<uint32_t>(c.values.size()));
    t.finish(100 + static_cast<uint32_t>(c.values.size()));
    EXPECT_EQ(popAll(t, c.minSize, c.maxSize), c.regions);
  }
}

TEST(ActiveRegionTracker, NothingPopsWhileReadyIsAtMostMaxSize) {
  ActiveRegionTracker t(0, 17.0, 1e-5);
  t.reset(0);
  addRun(t, 0, std::vector<double>(350, 1.0), 350);  // ready = 300
  uint32_t s, e;
  EXPECT_FALSE(t.popRegion(s, e, 50, 300));
  addRun(t, 350, {}, 351);  // ready = 301: [0, 300) is final
  EXPECT_TRUE(t.popRegion(s, e, 50, 300));
  EXPECT_EQ(Region(s, e), Region(0, 300));
  EXPECT_FALSE(t.popRegion(s, e, 50, 300));
  EXPECT_EQ(s, 300u);  // the next run starts here but is not final yet
}

TEST(ActiveRegionTracker, ClampAndWidths) {
  ActiveRegionTracker t(50, 17.0, 1e-5);
  t.reset(1000);
  t.add(1010, 1.0);
  EXPECT_EQ(t.activity().begin()->first, 1000u);
  EXPECT_EQ(t.activity().rbegin()->first, 1060u);
  EXPECT_EQ(t.activity().size(), 61u);
  t.add(990, 1.0);  // below the clamp: only 1000 .. 1040
  EXPECT_EQ(t.activity().begin()->first, 1000u);

  struct Case {
    bool weighting;
    uint32_t pos;
    int32_t width;
    std::vector<std::pair<uint32_t, double>> values;
  };
  const Case kCases[] = {
      {true, 2, 5, {{2, 8.0}}},                  // 5 + min(5, 2) + 1 times at 2
      {true, 200, 500, {{200, 101.0}}},          // width capped at maxPropagation(), 50 here
      {false, 2, 3, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
  };
  for (const Case& c : kCases) {
    ActiveRegionTracker u(0, 17.0, 1e-5);
    u.weighting = c.weighting;
    u.reset(0);
    double v = 1.0;
    u.addActivity(c.pos, c.pos + 1, &v, &c.width);
    EXPECT_EQ(u.activity(), c.values);
  }
}

TEST(ActiveRegionTracker, FinishDropsActivityPastTheEndAndPopsTheRest) {
  ActiveRegionTracker t(0, 17.0, 1e-5);
  t.reset(0);
  addRun(t, 0, std::vector<double>(500, 1.0), 500);
  t.finish(420);
  EXPECT_EQ(popAll(t, 50, 300), (std::vector<Region>{{0, 300}, {300, 420}}));
  // reset keeps the kernel but forgets everything else.
  t.reset(0);
  EXPECT_TRUE(t.activity().empty());
  EXPECT_EQ(t.ready(), 0u);
}

TEST(ActiveRegionTracker, HandOverPointsEndLongStretches) {
  // Even activity (no dips): regions of 300, cut short where a stretch that
  // has run 500 meets a multiple of 1000.
  struct Case {
    uint32_t grid;
    uint32_t from;
    std::vector<Region> regions;
    std::vector<uint32_t> stretches;  // stretchBegin() after each pop
  };
  const Case kCases[] = {
      {1000, 1200, {{1200, 1500}, {1500, 1800}, {1800, 2000}, {2000, 2300}, {2300, 2600}, {2600, 2900}, {2900, 3000},
                    {3000, 3300}, {3300, 3500}},
       {1200, 1200, 1200, 2000, 2000, 2000, 2000, 3000, 3000}},
      // Only 300 run by 2000: the stretch goes on to 3000.
      {1000, 1700, {{1700, 2000}, {2000, 2300}, {2300, 2600}, {2600, 2900}, {2900, 3000}, {3000, 3300}, {3300, 3500}},
       {1700, 1700, 1700, 1700, 1700, 3000, 3000}},
      // Without hand-over points one stretch.
      {0, 1700, {{1700, 2000}, {2000, 2300}, {2300, 2600}, {2600, 2900}, {2900, 3200}, {3200, 3500}},
       {1700, 1700, 1700, 1700, 1700, 1700}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "grid " << c.grid << " from " << c.from);
    ActiveRegionTracker t(0, 17.0, 1e-5);
    t.setHandOver(c.grid, 500);
    t.reset(0);
    addRun(t, c.from, std::vector<double>(3500 - c.from, 1.0), 4000);
    t.finish(3500);
    std::vector<Region> regions;
    std::vector<uint32_t> stretches;
    uint32_t s, e;
    while (t.popRegion(s, e, 50, 300)) {
      regions.emplace_back(s, e);
      stretches.push_back(t.stretchBegin());
    }
    EXPECT_EQ(regions, c.regions);
    EXPECT_EQ(stretches, c.stretches);
  }
  // A gap starts a new stretch; inactiveIn finds it among the final positions.
  ActiveRegionTracker t(0, 17.0, 1e-5);
  t.setHandOver(1000, 500);
  t.reset(0);
  std::vector<double> v(1000, 1.0);
  v[400] = 0;
  addRun(t, 0, v, 1200);
  EXPECT_TRUE(t.inactiveIn(300, 500));
  EXPECT_FALSE(t.inactiveIn(401, 1000));
  EXPECT_TRUE(t.inactiveIn(990, 1010));
  EXPECT_EQ(t.handOverPointAtOrAfter(1), 1000u);
  EXPECT_EQ(t.handOverPointAtOrAfter(1000), 1000u);
  t.finish(1000);
  EXPECT_EQ(popAll(t, 50, 300), (std::vector<Region>{{0, 300}, {300, 400}, {401, 701}, {701, 1000}}));
  EXPECT_EQ(t.stretchBegin(), 401u);
  EXPECT_EQ(t.poppedEnd(), 1000u);
}

TEST(ActiveRegionTracker, RegionsDoNotDependOnTheBatchSize) {
  // Sparse activity over 20,000 positions, spread by the kernel: batches of
  // any size, each followed by the pops it allows, give the regions of one
  // batch.
  std::mt19937 rng(5);
  std::vector<double> values(20000, 0.0);
  std::vector<int32_t> widths(values.size(), 0);
  for (size_t p = 0; p < values.size(); ++p) {
    if (rng() % 40 == 0) values[p] = 0.001 + (rng() % 1000) / 1000.0;
    if (rng() % 200 == 0) widths[p] = static_cast<int32_t>(rng() % 30);
  }
  std::vector<Region> whole;
  for (uint32_t batch : {20000u, 1u, 37u, 500u, 4096u}) {
    SCOPED_TRACE(testing::Message() << "batch " << batch);
    ActiveRegionTracker t(50, 17.0, 1e-5);
    t.reset(0);
    std::vector<Region> regions;
    for (uint32_t from = 0; from < values.size(); from += batch) {
      const uint32_t to = std::min<uint32_t>(from + batch, static_cast<uint32_t>(values.size()));
      t.addActivity(from, to, values.data() + from, widths.data() + from);
      for (const Region& r : popAll(t, 50, 300)) regions.push_back(r);
    }
    t.finish(static_cast<uint32_t>(values.size()));
    for (const Region& r : popAll(t, 50, 300)) regions.push_back(r);
    if (whole.empty()) {
      whole = regions;
      ASSERT_GT(whole.size(), 10u);
    }
    EXPECT_EQ(regions, whole);
  }
  // Activity added again below the positions already forgotten starts from
  // nothing there.
  ActiveRegionTracker t(0, 17.0, 1e-5);
  t.reset(0);
  addRun(t, 100, std::vector<double>(10, 1.0), 400);
  t.finish(400);
  EXPECT_EQ(popAll(t, 1, 300), (std::vector<Region>{{100, 110}}));
  t.add(50, 0.5);
  t.add(105, 0.25);
  EXPECT_EQ(t.activity(), (std::vector<std::pair<uint32_t, double>>{{50, 0.5}, {105, 0.25}}));
  EXPECT_EQ(t.activityAt(105), 0.25);
  EXPECT_EQ(t.activityAt(104), 0.0);
}

TEST(DepthWindow, ResetTrimAndWindowedMeans) {
  DepthWindow w;
  w.reset(30, 100);
  EXPECT_EQ(w.start(), 0u);
  w.reset(130, 100);
  EXPECT_EQ(w.start(), 80u);

  std::vector<int32_t> tens(400, 10);
  w.assign(80, 480, tens.data());
  EXPECT_EQ(w.minWindowMean(130, 400), 10u);
  std::vector<int32_t> one(1, 11);
  w.assign(200, 201, one.data());  // the window now ends at 201
  EXPECT_EQ(w.size(), 121u);
  std::vector<int32_t> rest(299, 9);
  w.assign(201, 500, rest.data());
  // Windows of 100: centre 180 covers 130..229 = 70 x 10 + 11 + 29 x 9.
  EXPECT_EQ(w.minWindowMean(180, 180), 0u);  // one centre only: no window
  EXPECT_EQ(w.minWindowMean(130, 181), 10u);
  EXPECT_EQ(w.minWindowMean(250, 300), 9u);

  std::vector<int32_t> d(200, 9);
  d[50] = 10;  // every window over it sums to 901: 9.01 rounds up
  DepthWindow f;
  f.reset(50, 100);
  f.assign(0, 101, d.data());
  EXPECT_EQ(f.minWindowMean(50, 51), 10u);
  EXPECT_EQ(f.minWindowMean(50, 50), 0u);  // c1 == c0
  f.assign(101, 100, d.data());             // end moves back to 100
  EXPECT_EQ(f.minWindowMean(0, 100), 0u);   // width >= values
  f.trim(130);
  EXPECT_EQ(f.start(), 80u);
  EXPECT_EQ(f.size(), 20u);
  f.trim(600);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.start(), 550u);
}

TEST(ActivityWindow, StoresNegatedActivity) {
  ActivityWindow w;
  w.reset(100);
  const double a[] = {0.75, -0.0, -3.5, 1.0};
  w.assign(100, 104, a);
  std::vector<double> out;
  w.copy(98, 103, out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[2], -0.75);
  EXPECT_EQ(out[3], 0.0);
  EXPECT_FALSE(std::signbit(out[3]));  // -0.0 comes out as 0.0
  EXPECT_EQ(out[4], 3.5);
  w.trim(102);
  w.copy(100, 106, out);
  EXPECT_EQ(out, (std::vector<double>{0, 0, 3.5, -1.0, 0, 0}));
  w.copy(5, 5, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
