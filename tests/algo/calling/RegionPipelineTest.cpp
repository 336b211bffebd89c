// The region pipeline on its own, under a scripted strategy: the loci of the
// script are active, every other locus is not, and every region is called
// as it comes. A table of cases runs one contig in shards as the Walker does
// (steps of 1000, then finish) and checks the regions each shard calls:
// which shard owns each active stretch, the pieces a stretch is cut into,
// how far a shard scans past its end, and how many assemblies wait in the
// pool at most.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/calling/RegionPipeline.h"
#include "base/coop.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

// The first contig of data/ref.fa.
const char kContig[] = "NC_016833.1";
constexpr uint32_t kContigLength = 215774;

struct Span {
  uint32_t begin, end;
};

// Activity 1 at the loci of the script, 0 elsewhere; no spread, no depth.
class ScriptedStrategy final : public RegionStrategy {
 public:
  explicit ScriptedStrategy(std::vector<Span> active) : active_(std::move(active)) {}

  LocusScores scoreLoci(const LocusBatch& batch) override {
    const uint32_t n = batch.end - batch.from;
    activity_.assign(n, 0.0);
    spread_.assign(n, 0);
    depth_.assign(n, 0);
    for (const Span& a : active_)
      for (uint32_t p = std::max(a.begin, batch.from); p < std::min(a.end, batch.end); ++p)
        activity_[p - batch.from] = 1.0;
    scanned_ = std::max(scanned_, batch.end);
    return {activity_.data(), spread_.data(), depth_.data()};
  }
  bool admitRead(const Read&) const override { return true; }
  std::unique_ptr<RegionTask> newTask() override { return std::unique_ptr<RegionTask>(new Task(&assembled_)); }
  bool prepareTask(RegionTask&) override { return true; }
  void callRegion(RegionTask& task) override { called.push_back({task.region.begin, task.region.end}); }

  std::vector<Span> called;
  uint32_t scanned() const { return scanned_; }
  int assembled() const { return assembled_; }

 private:
  class Task final : public RegionTask {
   public:
    explicit Task(std::atomic<int>* assembled) : assembled_(assembled) {}

   protected:
    void assemble() override { ++*assembled_; }

   private:
    std::atomic<int>* assembled_;
  };

  std::vector<Span> active_;
  std::vector<double> activity_;
  std::vector<int32_t> spread_;
  std::vector<int32_t> depth_;
  uint32_t scanned_ = 0;
  std::atomic<int> assembled_{0};
};

// "begin-end" per stretch (regions called without a gap), blank-separated.
std::string stretches(const std::vector<Span>& regions) {
  std::string s;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i == 0 || regions[i].begin != regions[i - 1].end)
      s += (s.empty() ? "" : " ") + std::to_string(regions[i].begin) + "-";
    if (i + 1 == regions.size() || regions[i + 1].begin != regions[i].end) s += std::to_string(regions[i].end);
  }
  return s;
}

struct ShardRun {
  std::vector<Span> called;
  uint32_t spanEnd;     // the reads kept past the shard's end at its start
  uint32_t scanned;     // the end of the last locus batch scored
  size_t maxPending;    // the most tasks in flight after a step
  size_t submitted;     // tasks handed to the pool
};

ShardRun runShard(const std::vector<Span>& active, Span shard, int queueLength, uint32_t lookAhead,
                  thread_coop* pool) {
  static FAHandle reference(testutil::dataPath("ref.fa").c_str());
  const Contig contig{kContig, 0, kContigLength};
  AlgoContext ctx;
  ctx.reference = &reference;
  ctx.contig = &contig;
  ctx.pool = pool;
  ctx.shard.contig = kContig;
  ctx.shard.begin = shard.begin;
  ctx.shard.end = shard.end;
  ctx.shard.workInterval = &contig;
  ScriptedStrategy strategy(active);
  RegionPipeline::Settings settings;
  settings.queueLength = queueLength;
  settings.lookAhead = lookAhead;
  uint32_t spanBegin = 0, spanEnd = kContigLength;
  ShardRun out;
  {
    RegionPipeline pipeline(&ctx, &strategy, settings, &spanBegin, &spanEnd);
    pipeline.beginShard();
    out.spanEnd = spanEnd;
    for (uint32_t from = shard.begin; from < shard.end; from += 1000)
      pipeline.process(from, std::min(shard.end, from + 1000));
    pipeline.finish();
    out.maxPending = pipeline.maxPendingTasks();
    out.submitted = pipeline.submittedTasks();
  }
  EXPECT_EQ(static_cast<size_t>(strategy.assembled()), strategy.called.size());
  out.called = strategy.called;
  out.scanned = strategy.scanned();
  return out;
}

TEST(RegionPipeline, RegionsAndTheShardsThatCallThem) {
  struct Case {
    const char* what;
    std::vector<Span> active;  // loci of activity 1
    std::vector<Span> shards;
    // Per shard, the stretches it calls ("begin-end ..."; "" for none).
    std::vector<std::string> called;
  };
  const Case cases[] = {
      // A locus's activity spreads 37 positions either way above the
      // tracker's threshold, a run of ten loci or more 46.
      {"one locus", {{5000, 5001}}, {{0, 20000}}, {"4963-5038"}},
      {"two loci far apart", {{5000, 5001}, {9000, 9001}}, {{0, 20000}}, {"4963-5038 8963-9038"}},
      {"two loci close by make one stretch", {{5000, 5001}, {5060, 5061}}, {{0, 20000}}, {"4963-5098"}},
      {"a long stretch", {{5000, 6000}}, {{0, 20000}}, {"4954-6046"}},
      // A stretch beginning before a shard's end is called by that shard,
      // all of it; the next shard sees it begin before its own begin.
      {"a stretch over a shard border", {{990, 1010}}, {{0, 1000}, {1000, 2000}}, {"944-1056", ""}},
      {"a stretch beginning after the border", {{1060, 1070}}, {{0, 1000}, {1000, 2000}}, {"", "1014-1116"}},
      {"every shard its own", {{500, 501}, {1500, 1501}, {2500, 2501}}, {{0, 1000}, {1000, 2000}, {2000, 3000}},
       {"463-538", "1463-1538", "2463-2538"}},
      // Past its look-ahead the owning shard scans on while its stretch goes
      // on.
      {"a stretch going on past the look-ahead", {{900, 4000}}, {{0, 1000}, {1000, 5000}}, {"854-4046", ""}},
      // A long stretch ends at the hand-over point of the shard it reaches:
      // the later shard calls the rest.
      {"a stretch handed over", {{95000, 105000}}, {{0, 100000}, {100000, 200000}}, {"94954-100000", "100000-105046"}},
      // Near the contig's end.
      {"a stretch at the contig's end", {{kContigLength - 10, kContigLength}}, {{200000, kContigLength}},
       {"215718-215774"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.shards.size(), c.called.size());
    std::vector<Span> all;
    for (size_t k = 0; k < c.shards.size(); ++k) {
      const ShardRun run = runShard(c.active, c.shards[k], -1, 600, nullptr);
      EXPECT_EQ(c.called[k], stretches(run.called)) << "shard " << k;
      for (const Span& r : run.called) EXPECT_LE(r.end - r.begin, 300u) << r.begin;
      all.insert(all.end(), run.called.begin(), run.called.end());
    }
    // The shards together call what one run over the whole contig calls,
    // each region once.
    const ShardRun whole = runShard(c.active, {0, kContigLength}, -1, 600, nullptr);
    ASSERT_EQ(whole.called.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(whole.called[i].begin, all[i].begin) << i;
      EXPECT_EQ(whole.called[i].end, all[i].end) << i;
    }
  }
}

TEST(RegionPipeline, LookAheadAndScanPastTheShard) {
  // The tracker reaches maxPropagation() positions back: the reads are kept
  // that far and the look-ahead past the shard's end, never past the contig.
  const uint32_t reach = static_cast<uint32_t>(ActiveRegionTracker(50, 17.0, 1e-5).maxPropagation());
  struct Case {
    const char* what;
    std::vector<Span> active;
    Span shard;
    uint32_t lookAhead;
    uint32_t spanEnd;
    uint32_t scanned;  // at least
  } cases[] = {
      {"nothing active", {}, {0, 10000}, 600, 10000 + 600 + reach, 10000 + 600 + reach},
      {"a longer look-ahead", {}, {0, 10000}, 2000, 10000 + 2000 + reach, 10000 + 2000 + reach},
      {"the contig's end", {}, {215000, kContigLength}, 600, kContigLength, kContigLength},
      {"an owned stretch scanned to its end", {{9900, 15000}}, {0, 10000}, 600, 10000 + 600 + reach, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ShardRun run = runShard(c.active, c.shard, -1, c.lookAhead, nullptr);
    EXPECT_EQ(c.spanEnd, run.spanEnd);
    EXPECT_LE(c.scanned, run.scanned);
  }
}

TEST(RegionPipeline, QueueLengthBoundsTheAssembliesInFlight) {
  // Loci every 200 positions over 20 kb: about 100 regions.
  std::vector<Span> active;
  for (uint32_t p = 1000; p < 21000; p += 200) active.push_back({p, p + 1});
  thread_coop pool;
  pool.start(4);
  struct Case {
    int queueLength;
    size_t maxPending;  // at most
    bool pooled;
  } cases[] = {
      {0, 0, false},  // no pool: every task assembled when it is called
      {1, 1, true},
      {3, 3, true},
      {-1, 8, true},  // twice the pool's threads
  };
  const ShardRun alone = runShard(active, {0, 25000}, 0, 600, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queueLength);
    const ShardRun run = runShard(active, {0, 25000}, c.queueLength, 600, &pool);
    EXPECT_LE(run.maxPending, c.maxPending);
    EXPECT_EQ(c.pooled, run.submitted > 0);
    if (c.pooled) {
      EXPECT_EQ(run.called.size(), run.submitted);
    }
    EXPECT_EQ(stretches(alone.called), stretches(run.called));
  }
  pool.leave();
  pool.join();
}

}  // namespace
