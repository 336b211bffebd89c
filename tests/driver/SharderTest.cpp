#include "driver/Sharder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/DriverOptions.h"

namespace {

const char kChr1[] = "chr1";
const char kChr2[] = "chr2";
const char kNoCoor[] = "NO_COOR";

Shard entry(const char* contig, uint32_t b, uint32_t e, int index) {
  Shard s;
  s.contig = contig;
  s.begin = b;
  s.end = e;
  s.intervalIndex = index;
  return s;
}

class SizedResult : public Algo::Result {
 public:
  explicit SizedResult(uint64_t bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_; }

 private:
  uint64_t bytes_;
};

std::string describe(const Shard& s) {
  return std::string(s.contig) + ":" + std::to_string(s.begin) + "-" + std::to_string(s.end) + "#" +
         std::to_string(s.shardNumber);
}

TEST(Sharder, CutsNoCoorFirstAndMergesItLast) {
  DriverOptions opts;
  opts.threadCount = 1;
  std::vector<Shard> work{entry(kChr1, 0, 2500000, 0), entry(kNoCoor, 0, 0, 1)};
  Sharder sharder(work, opts);
  std::vector<std::string> cut;
  std::vector<Shard> shards;
  Shard s;
  while (sharder.getShard(&s, 0)) {
    cut.push_back(describe(s));
    shards.push_back(s);
  }
  EXPECT_EQ(cut, (std::vector<std::string>{"NO_COOR:0-0#0", "chr1:0-1000000#1", "chr1:1000000-2000000#2",
                                           "chr1:2000000-2500000#3"}));
  // Hand back in cut order; the merge order is the work-list order.
  for (const Shard& sh : shards) sharder.handOff(sh, ShardResults(), 0, 0);
  std::vector<Shard> ready;
  std::vector<ShardResults> results;
  std::vector<std::string> merged;
  while (sharder.collectReady(&ready, &results)) {
    for (const Shard& r : ready) merged.push_back(describe(r));
    ready.clear();
  }
  EXPECT_EQ(merged, (std::vector<std::string>{"chr1:0-1000000#1", "chr1:1000000-2000000#2",
                                              "chr1:2000000-2500000#3", "NO_COOR:0-0#0"}));
}

TEST(Sharder, TraverseGroupsByLengthContigCountAndShardCount) {
  const char* names[] = {"c1", "c2", "c3", "c4", "c5"};
  std::vector<Shard> contigs, intervals;
  for (int i = 0; i < 5; ++i) contigs.push_back(entry(names[i], 0, 300000, i));
  // A thousand intervals of 100 bases in 200 kb: one group by length.
  for (int i = 0; i < 1000; ++i) intervals.push_back(entry(kChr1, 200 * i, 200 * i + 100, i));
  struct Case {
    const std::vector<Shard>& work;
    int chrNum;
    size_t firstGroup;
  } cases[] = {{contigs, 10, 4}, {contigs, 2, 2}, {intervals, 10, ShardScheduler::kGroupShards}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chrNum);
    SCOPED_TRACE(c.work.size());
    DriverOptions opts;
    opts.threadCount = 2;
    opts.traverseGroupChrNum = c.chrNum;
    Sharder sharder(c.work, opts);
    // Thread 0 takes the first group; thread 1 then starts after it.
    Shard s0, s1;
    ASSERT_TRUE(sharder.getShard(&s0, 0));
    ASSERT_TRUE(sharder.getShard(&s1, 1));
    EXPECT_EQ(s0.shardNumber, 0);
    EXPECT_EQ(size_t(s1.shardNumber), c.firstGroup);
  }
}

TEST(Sharder, StealPolicies) {
  struct Case {
    int inter;
    int intra;
    bool steals;
    int stolen;  // shard number taken
  } cases[] = {{kStealMost, kStealLast, true, 3}, {kStealLeast, kStealFirst, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inter);
    std::vector<Shard> work{entry(kChr1, 0, 400, 0)};
    DriverOptions opts;
    opts.threadCount = 2;
    opts.shardSize = 100;
    opts.traverseGroupRefLen = 1000;
    opts.interGroupStealPolicy = c.inter;
    opts.intraGroupStealPolicy = c.intra;
    Sharder sharder(work, opts);
    Shard s;
    ASSERT_TRUE(sharder.getShard(&s, 0));  // thread 0's queue holds shards 1..3
    EXPECT_EQ(s.shardNumber, 0);
    ASSERT_TRUE(sharder.getShard(&s, 1));  // nothing left to cut: steal
    EXPECT_EQ(s.shardNumber, c.stolen);
  }
  // "most" with every queue empty: nothing to steal.
  std::vector<Shard> none;
  DriverOptions opts;
  opts.threadCount = 2;
  opts.interGroupStealPolicy = kStealMost;
  Sharder empty(none, opts);
  Shard s;
  EXPECT_FALSE(empty.getShard(&s, 0));
}

// A Walker's hand-off on its own thread, so a test can see it wait.
class HandOff {
 public:
  HandOff(Sharder& sharder, const Shard& shard, uint64_t bytes) {
    thread_ = std::thread([&sharder, shard, bytes, this] {
      ShardResults r;
      r.emplace_back(new SizedResult(bytes));
      sharder.handOff(shard, std::move(r), 0, 0);
      done_ = true;
    });
  }
  ~HandOff() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Polls until cond holds; a deadline only turns a hang into a failure.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Takes what is ready and merges it, as the Merger does; returns the shard
// numbers in merge order.
std::vector<int> mergeReady(Sharder& sharder) {
  std::vector<Shard> ready;
  std::vector<ShardResults> results;
  std::vector<int> numbers;
  if (!sharder.collectReady(&ready, &results)) return numbers;
  for (size_t i = 0; i < ready.size(); ++i) {
    numbers.push_back(ready[i].shardNumber);
    sharder.resultsMerged(results[i][0]->size());
  }
  return numbers;
}

DriverOptions tightOptions() {
  DriverOptions opts;
  opts.threadCount = 2;
  opts.shardSize = 100;
  opts.traverseGroupRefLen = 200;  // two shards per traverse group
  opts.schedulerCapacity = 0;      // any waiting result is over the count cap
  return opts;
}

// The back-pressure rules, one step at a time with two Walkers: a Walker
// ahead of the merge front waits while the other runs; the front's Walker
// hands off at once and waits only for the Merger, which wakes both.
TEST(Sharder, BackPressureWaitsForTheMergerNotForTheFront) {
  std::vector<Shard> work{entry(kChr1, 0, 400, 0)};
  Sharder sharder(work, tightOptions());
  Shard s0, s2;
  ASSERT_TRUE(sharder.getShard(&s0, 0));  // 0, with 1 queued behind it
  ASSERT_TRUE(sharder.getShard(&s2, 1));  // 2, with 3 queued behind it
  ASSERT_EQ(s0.shardNumber, 0);
  ASSERT_EQ(s2.shardNumber, 2);
  {
    HandOff ahead(sharder, s2, 100);
    ASSERT_TRUE(eventually([&] { return sharder.waitingWalkers() == 1; }));
    EXPECT_FALSE(ahead.done());
    HandOff front(sharder, s0, 100);
    // Shard 0 is merged as soon as it is handed off.
    EXPECT_EQ(mergeReady(sharder), std::vector<int>{0});
    // Shard 2 waits for shard 1, which no Walker holds: exactly one Walker
    // goes on, alone, and is given shard 1.
    ASSERT_TRUE(eventually([&] { return ahead.done() || front.done(); }));
    EXPECT_EQ(sharder.waitingWalkers(), 1);
    Shard s1;
    ASSERT_TRUE(sharder.getShard(&s1, ahead.done() ? 1 : 0));
    EXPECT_EQ(s1.shardNumber, 1);
    HandOff last(sharder, s1, 100);
    EXPECT_EQ(mergeReady(sharder), (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(sharder.waitingWalkers(), 0);
}

// The memory cap: results stay over it until merged, so Walkers are only
// woken by resultsMerged, once the bytes are at 80% of the cap.
TEST(Sharder, BackPressureWakesAtTheMemoryWakeLevel) {
  std::vector<Shard> work{entry(kChr1, 0, 400, 0)};
  DriverOptions opts = tightOptions();
  opts.schedulerCapacity = 100;
  opts.schedulerMemoryCapacity = 250;  // wakes at 200 bytes
  Sharder sharder(work, opts);
  Shard s0, s2;
  ASSERT_TRUE(sharder.getShard(&s0, 0));
  ASSERT_TRUE(sharder.getShard(&s2, 1));
  HandOff ahead(sharder, s2, 200);
  ASSERT_TRUE(eventually([&] { return ahead.done(); }));  // 200 bytes: within the cap
  HandOff front(sharder, s0, 100);
  ASSERT_TRUE(eventually([&] { return sharder.waitingWalkers() == 1; }));  // 300 bytes
  std::vector<Shard> ready;
  std::vector<ShardResults> results;
  ASSERT_TRUE(sharder.collectReady(&ready, &results));
  ASSERT_EQ(ready.size(), 1u);
  // Taken but not merged: the bytes still count, the Walker still waits.
  EXPECT_EQ(sharder.waitingWalkers(), 1);
  sharder.resultsMerged(results[0][0]->size());
  ASSERT_TRUE(eventually([&] { return front.done(); }));
  EXPECT_EQ(sharder.waitingWalkers(), 0);
}

// Many Walkers with a slow Merger and tiny caps: every shard merged once, in
// order, and the number of waiting results never passes the count cap plus
// one per Walker, whatever the threads' timing.
TEST(Sharder, ConcurrentWalkersMergeInOrderUnderBackPressure) {
  for (int threads : {6, 2}) {
    SCOPED_TRACE(threads);
    std::vector<Shard> work{entry(kChr1, 0, 100000, 0), entry(kChr2, 0, 50000, 1), entry(kNoCoor, 0, 0, 2)};
    DriverOptions opts;
    opts.threadCount = threads;
    opts.shardSize = 1000;
    opts.traverseGroupRefLen = 3000;
    opts.schedulerCapacity = 4;
    opts.schedulerMemoryCapacity = 1 << 20;
    Sharder sharder(work, opts);
    std::atomic<size_t> maxWaiting{0};
    sharder.setProgressHook([&](const Shard&, uint64_t, uint64_t, size_t waiting) {
      size_t m = maxWaiting.load();
      while (waiting > m && !maxWaiting.compare_exchange_weak(m, waiting)) {
      }
    });
    std::vector<std::string> merged;
    std::thread merger([&] {
      std::vector<Shard> ready;
      std::vector<ShardResults> results;
      while (sharder.collectReady(&ready, &results)) {
        for (size_t i = 0; i < ready.size(); ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          merged.push_back(describe(ready[i]));
          sharder.resultsMerged(results[i][0]->size());
        }
        ready.clear();
        results.clear();
      }
    });
    std::vector<std::thread> walkers;
    for (int t = 0; t < opts.threadCount; ++t) {
      walkers.emplace_back([&, t] {
        Shard s;
        while (sharder.getShard(&s, t)) {
          ShardResults r;
          r.emplace_back(new SizedResult(100));
          sharder.handOff(s, std::move(r), 0, 0);
        }
      });
    }
    for (auto& w : walkers) w.join();
    merger.join();
    ASSERT_EQ(merged.size(), 151u);
    EXPECT_EQ(merged.front(), "chr1:0-1000#1");
    EXPECT_EQ(merged[99], "chr1:99000-100000#100");
    EXPECT_EQ(merged[100], "chr2:0-1000#101");
    EXPECT_EQ(merged.back(), "NO_COOR:0-0#0");
    EXPECT_LE(maxWaiting.load(), size_t(opts.threadCount + opts.schedulerCapacity));
  }
}

}  // namespace
