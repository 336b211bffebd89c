#ifndef DRIVER_DRIVER_SHARDER_H
#define DRIVER_DRIVER_SHARDER_H

// The shard scheduler: cuts the work list into shards, hands them to Walker
// threads in traverse groups (consecutive shards stay on one Walker, idle
// Walkers steal by policy; a group ends at its length in bases, its count
// of contigs or kGroupShards shards), keeps finished results until the
// Merger can take them in work-list order, and slows Walkers down while too
// many results wait.
//
// Trailing "NO_COOR" entries are cut first (so the long unmapped-read shard
// starts early) but merged last, where they belong in the outputs.
//
// Back-pressure: results waiting to be merged are counted (results not yet
// merged) and sized (Algo::Result::size). While either figure is above its
// cap, a Walker that has handed off waits, woken only by the Merger
// (resultsMerged) once both figures are back at 80% of their caps, or once
// the Merger has nothing left to merge. A Walker always hands its results off
// first, so a shard at the merge front is never held back; it then waits
// only while the Merger has work in hand or another Walker is running. When
// neither holds, one waiting Walker goes on alone and, since getShard then
// hands out the earliest pending shard, takes the merge front. So the run
// never stalls, and the waiting results stay within the count cap plus one
// per Walker, however slow the Merger is.
//
// Thread-safety: one mutex covers all state. Walkers call getShard and
// handOff, the Merger collectReady and resultsMerged; no algorithm code runs
// under the mutex.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/Algo.h"

struct DriverOptions;

using ShardResults = std::vector<std::unique_ptr<Algo::Result>>;

class ShardScheduler {
 public:
  // The most shards a traverse group holds, whatever its length. The Merger
  // takes results in work-list order: a Walker whose group lies ahead of
  // the front waits once too many results wait, and a megabase of short
  // intervals (thousands of shards in one group) had the Walkers ahead
  // wait, and be woken, at every shard of theirs.
  static constexpr size_t kGroupShards = 128;

  ShardScheduler(int threadCount, int groupRefLen, int groupChrNum, int interPolicy, int intraPolicy);
  virtual ~ShardScheduler();
  ShardScheduler(const ShardScheduler&) = delete;
  ShardScheduler& operator=(const ShardScheduler&) = delete;

  // The caller's next shard; false when the Walker is done. Locks.
  virtual bool getShard(Shard* shard, int thread);

 protected:
  // Cuts the next shard; false once the work list is used up. Mutex held.
  virtual bool nextShard(Shard* shard) = 0;
  // Refills q with the next traverse group. Mutex held.
  bool fillBatch(std::deque<Shard>& q);
  bool getShardLocked(Shard* shard, int thread);

  std::mutex mutex_;
  // Per Walker, its traverse group's shards not yet handed out: taken from
  // the front, stolen from anywhere.
  std::vector<std::deque<Shard>> queues_;
  unsigned short stealState_[3] = {7919, 0, 0};
  int threadCount_;
  int groupRefLen_;
  int groupChrNum_;
  int interPolicy_;
  int intraPolicy_;
};

class Sharder final : public ShardScheduler {
 public:
  // Called inside handOff's locked section, after the results are counted:
  // (shard, processed bases before, processed bases after, results waiting).
  using ProgressHook = std::function<void(const Shard&, uint64_t, uint64_t, size_t)>;

  Sharder(const std::vector<Shard>& workList, const DriverOptions& opts);

  bool getShard(Shard* shard, int thread) override;

  // A Walker's finished shard with one result per algorithm (null allowed);
  // userUs and sysUs are the shard's CPU time. May wait for back-pressure.
  void handOff(const Shard& shard, ShardResults results, uint64_t userUs, uint64_t sysUs);

  // Blocks until results are ready at the merge front; false when all is
  // merged. The Merger calls resultsMerged once for every shard it takes.
  bool collectReady(std::vector<Shard>* shards, std::vector<ShardResults>* results);
  // One collected shard is merged; bytes is the sum of its results' sizes.
  void resultsMerged(uint64_t bytes);

  void setProgressHook(ProgressHook hook) { progress_ = std::move(hook); }

  uint64_t totalBases() const { return totalBases_; }
  double startTime() const { return startTime_; }
  // The traversal starts now (the progress lines' elapsed time counts from
  // here): the Sharder is made before the algorithms' init.
  void startClock();
  uint64_t userMicros() const { return userUs_; }
  uint64_t sysMicros() const { return sysUs_; }
  size_t waitingResults() const { return results_.size(); }
  // Walkers waiting in handOff for back-pressure. Locks.
  int waitingWalkers();

 protected:
  bool nextShard(Shard* shard) override;

 private:
  void advanceFront();
  bool ready(const std::pair<int, int>& key) const;
  // Mutex held for all three.
  bool overCaps() const;
  bool mergerHasWork() const;
  bool mayWait() const;

  std::vector<Shard> work_;
  uint32_t shardLength_;
  uint32_t countCap_;
  uint32_t countWake_;
  uint64_t window_;      // results left waiting for a busy Merger
  uint64_t windowWake_;
  uint64_t totalBases_ = 0;
  uint64_t processedBases_ = 0;
  int64_t resultBytes_ = 0;
  int64_t memoryCap_;
  int64_t memoryWake_;
  int cursor_ = -1;
  int deferred_ = 0;
  int limit_ = 0;
  int openRange_ = -1;
  int counter_ = 0;
  uint32_t cut_ = 0;
  int frontPos_ = -1;
  int frontNum_ = -1;
  std::vector<std::pair<int, int>> ranges_;
  std::vector<int> positions_;
  // (interval index, shard number) -> the shard and its results
  std::map<std::pair<int, int>, std::pair<Shard, ShardResults>> results_;
  std::condition_variable mergerWake_;
  std::condition_variable backPressure_;
  int running_;        // Walkers not inside handOff
  int waitingWalkers_ = 0;
  uint32_t merging_ = 0;  // collected by the Merger, not yet merged
  uint64_t userUs_ = 0;
  uint64_t sysUs_ = 0;
  double startTime_;
  ProgressHook progress_;
};

#endif
