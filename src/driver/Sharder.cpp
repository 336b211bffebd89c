/*
 * Cuts a job's work list into numbered shards, hands them to Walkers in groups, and releases their
 * results to the Merger in work-list order. A shard leaves through getShard and returns with its
 * results through handOff, which may block the Walker while too much is waiting. The Merger takes
 * finished results from collectReady and must answer each one with a resultsMerged call, since a
 * collected result counts against the limits until then. One mutex guards the queues, the cutting
 * cursor, the stored results and the front, which is the first shard in work order not yet handed
 * in.
 */
#include "driver/Sharder.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "base/Profile.h"
#include "driver/DriverOptions.h"

namespace {

bool isNoCoor(const char* name) { return name && strcmp(name, "NO_COOR") == 0; }

uint64_t resultBytes(const ShardResults& results) {
  uint64_t sum = 0;
  for (const auto& r : results)
    if (r) sum += r->size();
  return sum;
}

}  // namespace

// At least one queue exists even for a thread count of zero, so the modulo that picks a queue
// never divides by zero.
ShardScheduler::ShardScheduler(int threadCount, int groupRefLen, int groupChrNum, int interPolicy,
                               int intraPolicy)
    : queues_(threadCount > 0 ? threadCount : 1),
      threadCount_(threadCount),
      groupRefLen_(groupRefLen < 1 ? 1 : groupRefLen),
      groupChrNum_(groupChrNum),
      interPolicy_(interPolicy),
      intraPolicy_(intraPolicy) {}

ShardScheduler::~ShardScheduler() = default;

bool ShardScheduler::getShard(Shard* shard, int thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  return getShardLocked(shard, thread);
}

// Refills an empty queue with consecutive shards, so its numbers ascend. The group closes at the
// first limit reached: with a length of 1000000, three contigs of 400000 bases each go together,
// as the spans reach 400000, 800000 and then 1200000. An unmapped-reads shard also closes its
// group.
bool ShardScheduler::fillBatch(std::deque<Shard>& q) {
  q.clear();
  uint64_t sum = 0, span = 0;
  int contigs = 0;
  uint32_t contigBegin = 0;
  const char* last = nullptr;
  Shard s;
  while (nextShard(&s)) {
    q.push_back(s);
    if (s.contig != last) {
      sum += span;
      ++contigs;
      last = s.contig;
      contigBegin = s.begin;
      span = uint64_t(s.end) - s.begin;
    } else {
      // Measured from the contig's first shard in this group, so gaps between intervals count
      // towards the group length.
      span = uint64_t(s.end) - contigBegin;
    }
    if (sum + span >= uint64_t(groupRefLen_) || contigs >= groupChrNum_ || q.size() >= kGroupShards ||
        isNoCoor(s.contig))
      break;
  }
  return !q.empty();
}

// The caller holds the mutex. A Walker drains its own queue, then refills it, and steals only once
// nextShard has nothing left. A negative thread means no queue of its own: it takes the
// lowest-numbered shard queued anywhere.
bool ShardScheduler::getShardLocked(Shard* shard, int thread) {
  size_t qi = 0;
  if (thread < 0) {
    int best = -1;
    for (size_t i = 0; i < queues_.size(); ++i) {
      if (queues_[i].empty()) continue;
      // Removals keep a queue's numbers ascending, so its front is its lowest.
      if (best < 0 || queues_[i].front().shardNumber < queues_[best].front().shardNumber) best = int(i);
    }
    qi = best < 0 ? 0 : size_t(best);
  } else {
    qi = size_t(thread) % queues_.size();
  }
  std::deque<Shard>& q = queues_[qi];
  if (q.empty()) fillBatch(q);
  if (!q.empty()) {
    *shard = q.front();
    q.pop_front();
    return true;
  }
  // Steal from another queue.
  int victim = -1;
  if (interPolicy_ == kStealLeast) {
    for (size_t i = 0; i < queues_.size(); ++i)
      if (!queues_[i].empty() && (victim < 0 || queues_[i].size() < queues_[victim].size())) victim = int(i);
  } else if (interPolicy_ == kStealMost) {
    for (size_t i = 0; i < queues_.size(); ++i)
      if (!queues_[i].empty() && (victim < 0 || queues_[i].size() > queues_[victim].size())) victim = int(i);
  } else {
    std::vector<int> nonEmpty;
    for (size_t i = 0; i < queues_.size(); ++i)
      if (!queues_[i].empty()) nonEmpty.push_back(int(i));
    if (!nonEmpty.empty()) victim = nonEmpty[size_t(nrand48(stealState_)) % nonEmpty.size()];
  }
  // Every queue is empty and the work list is used up, so no later call can succeed either.
  if (victim < 0) return false;
  std::deque<Shard>& v = queues_[victim];
  size_t at = 0;
  if (intraPolicy_ == kStealLast)
    at = v.size() - 1;
  else if (intraPolicy_ == kStealRandom)
    at = size_t(nrand48(stealState_)) % v.size();
  *shard = v[at];
  v.erase(v.begin() + at);
  return true;
}

// Results a Walker may leave waiting for a busy Merger, per thread. On a
// reference of many small contigs (or a list of many small intervals) the
// Walkers outrun the one Merger, and without a bound every shard's result,
// with its output parts and tables, would wait at once: memory would grow
// with the number of contigs, not with the reads. A Merger that has nothing
// ready (it waits for an earlier shard still being walked) holds no one
// back, so Walkers on later traverse groups go on.
constexpr uint64_t kWindowPerThread = 256;
// With groups of half the window, every Walker's group and the next fit.
static_assert(ShardScheduler::kGroupShards * 2 <= kWindowPerThread, "a traverse group fits in half the window");

// A shard length of zero becomes 1, as cutting would otherwise never advance. Each wake level is
// 80% of its cap: four threads give a window of 1024 results and a wake level of 819.
Sharder::Sharder(const std::vector<Shard>& workList, const DriverOptions& opts)
    : ShardScheduler(opts.threadCount, opts.traverseGroupRefLen, opts.traverseGroupChrNum,
                     opts.interGroupStealPolicy, opts.intraGroupStealPolicy),
      work_(workList),
      shardLength_(opts.shardSize > 0 ? opts.shardSize : 1),
      countCap_(uint32_t(opts.schedulerCapacity)),
      countWake_(uint32_t(opts.schedulerCapacity * 0.8)),
      window_(kWindowPerThread * uint64_t(std::max(1, opts.threadCount))),
      windowWake_(uint64_t(double(window_) * 0.8)),
      memoryCap_(opts.schedulerMemoryCapacity),
      memoryWake_(int64_t(opts.schedulerMemoryCapacity * 0.8)),
      ranges_(workList.size(), {0, -1}),
      running_(opts.threadCount),
      startTime_(nowSeconds()) {
  for (const Shard& e : work_)
    if (e.begin < e.end) totalBases_ += e.end - e.begin;
  limit_ = int(work_.size());
  if (work_.empty()) return;
  // Unmapped entries at the end of the list are walked first, and the rest is deferred until they
  // are cut. Their results still merge last, because the front starts at entry 0, with number -1
  // until that entry is opened.
  int k = int(work_.size());
  while (k > 0 && isNoCoor(work_[k - 1].contig)) --k;
  if (k == int(work_.size()) || k == 0) {
    cursor_ = 0;
    deferred_ = 0;
    frontNum_ = 0;
  } else {
    cursor_ = k;
    deferred_ = k;
    frontNum_ = -1;
  }
  openRange_ = cursor_;
  // A range holds an entry's shard numbers as first and past-the-last; -1 as second means the
  // entry is still being cut.
  ranges_[cursor_].first = 0;
  cut_ = work_[cursor_].begin;
  frontPos_ = 0;
}

void Sharder::startClock() { startTime_ = nowSeconds(); }

bool Sharder::getShard(Shard* shard, int thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  // When no other Walker is running, this one goes for the lowest queued number, towards the shard
  // that holds up the front, rather than its own queue.
  return getShardLocked(shard, running_ <= 1 ? -1 : thread);
}

// An entry of 0 to 2500000 with shard length 1000000 gives shards ending at 1000000, 2000000 and
// 2500000. The end is computed in 64 bits and capped, so it cannot wrap past the 32-bit range.
bool Sharder::nextShard(Shard* shard) {
  if (cursor_ < 0) return false;
  const Shard& entry = work_[cursor_];
  *shard = entry;
  shard->begin = cut_;
  uint64_t end = uint64_t(cut_) + shardLength_;
  shard->end = end > 0xffffffffULL ? 0xffffffffU : uint32_t(end);
  cut_ = shard->end;
  shard->shardNumber = counter_++;
  positions_.push_back(cursor_);
  if (shard->end < entry.end) return true;

  shard->end = entry.end;
  ++cursor_;
  if (cursor_ < limit_) {
    cut_ = work_[cursor_].begin;
    if (cursor_ != openRange_) {
      ranges_[openRange_].second = counter_;
      openRange_ = cursor_;
      ranges_[cursor_].first = counter_;
    }
    return true;
  }
  // The unmapped tail is cut; go back to entry 0 and stop before the tail. With two contigs and
  // one unmapped entry, the tail was shard 0 and entry 0 starts at shard 1.
  if (deferred_ > 0) {
    limit_ = deferred_;
    deferred_ = 0;
    cursor_ = 0;
    cut_ = work_[0].begin;
    if (openRange_ != 0) {
      ranges_[openRange_].second = counter_;
      openRange_ = 0;
      ranges_[0].first = counter_;
    }
    frontPos_ = 0;
    frontNum_ = ranges_[0].first;
    return true;
  }
  ranges_[openRange_].second = counter_;
  cursor_ = -1;
  mergerWake_.notify_one();
  return true;
}

// An entry's range is closed in the same call that issues its last shard, so the front cannot run
// past an entry before its end is known.
void Sharder::advanceFront() {
  ++frontNum_;
  if (frontNum_ >= ranges_[frontPos_].second && ranges_[frontPos_].second >= 0) {
    ++frontPos_;
    if (frontPos_ >= int(work_.size())) {
      frontPos_ = -1;
      frontNum_ = -1;
    } else {
      frontNum_ = ranges_[frontPos_].first;
    }
  }
}

// Compares work positions before numbers, since the unmapped tail has the lowest numbers but the
// last positions.
bool Sharder::ready(const std::pair<int, int>& key) const {
  if (frontPos_ < 0) return true;
  int pos = positions_[key.second];
  return pos < frontPos_ || (pos == frontPos_ && key.second < frontNum_);
}

bool Sharder::overCaps() const {
  return results_.size() + merging_ > countCap_ || resultBytes_ > memoryCap_;
}

bool Sharder::mergerHasWork() const {
  return merging_ > 0 || (!results_.empty() && ready(results_.begin()->first));
}

// Waiting is safe while something else moves the run on: the Merger merging
// (it wakes us when done) or another Walker (it comes back through handOff).
bool Sharder::mayWait() const {
  return (overCaps() && (mergerHasWork() || running_ > 0)) || (results_.size() + merging_ > window_ && mergerHasWork());
}

int Sharder::waitingWalkers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingWalkers_;
}

// The result is stored before any wait, so a blocked Walker never withholds what the Merger needs.
// The progress hook runs under the mutex and must not call back into a method that locks it.
void Sharder::handOff(const Shard& shard, ShardResults results, uint64_t userUs, uint64_t sysUs) {
  std::unique_lock<std::mutex> lock(mutex_);
  --running_;
  resultBytes_ += int64_t(resultBytes(results));
  userUs_ += userUs;
  sysUs_ += sysUs;
  uint64_t before = processedBases_;
  if (shard.begin < shard.end) processedBases_ += shard.end - shard.begin;
  if (progress_) progress_(shard, before, processedBases_, results_.size());

  const int n = shard.shardNumber;
  auto key = std::make_pair(shard.intervalIndex, n);
  auto inserted = results_.emplace(key, std::make_pair(shard, std::move(results))).first;
  // Only the front shard can release others. If shards 1 and 2 came in early, the arrival of 0
  // moves the front to 1, and the loop carries it on to 3.
  if (positions_[n] == frontPos_ && n == frontNum_) {
    advanceFront();
    for (auto it = std::next(inserted); it != results_.end() && frontPos_ >= 0; ++it) {
      int pos = positions_[it->first.second];
      if (pos < frontPos_ || (pos == frontPos_ && it->first.second < frontNum_)) continue;
      if (pos == frontPos_ && it->first.second == frontNum_)
        advanceFront();
      else
        break;
    }
    mergerWake_.notify_one();
  }

  ++waitingWalkers_;
  // This Walker has already left running_, so it cannot count itself as the one that will move the
  // run on.
  if (mayWait()) {
    static ProfileCounter* waited = getProfileCounter("handoff_wait");
    ProfileTimer timer(waited);
    while (mayWait()) backPressure_.wait(lock);
  }
  --waitingWalkers_;
  running_ = running_ < 0 ? 1 : running_ + 1;
}

// Takes everything ready at once, as two parallel lists in merge order. Returns false only when
// all shards are cut and the front has passed the last entry, by which time the loop above has
// emptied the results.
bool Sharder::collectReady(std::vector<Shard>* shards, std::vector<ShardResults>* results) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    bool got = false;
    while (!results_.empty() && ready(results_.begin()->first)) {
      auto node = results_.extract(results_.begin());
      shards->push_back(node.mapped().first);
      results->push_back(std::move(node.mapped().second));
      ++merging_;
      got = true;
    }
    if (got) return true;
    if (cursor_ < 0 && frontPos_ < 0) return false;
    mergerWake_.wait(lock);
  }
}

// Call once per collected result, with the byte count handOff added for it; otherwise the running
// total drifts and the memory cap misfires.
void Sharder::resultsMerged(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  resultBytes_ -= int64_t(bytes);
  if (merging_ > 0) --merging_;
  if (waitingWalkers_ == 0) return;
  // The 80% wake levels keep Walkers from waking for every single merge; a
  // Merger out of work wakes them too, as one of them may have to go on.
  const size_t waiting = results_.size() + merging_;
  if ((waiting <= countWake_ && waiting <= windowWake_ && resultBytes_ <= memoryWake_) || !mergerHasWork())
    backPressure_.notify_all();
}
