#ifndef DRIVER_ALGO_CALLING_REGIONPIPELINE_H
#define DRIVER_ALGO_CALLING_REGIONPIPELINE_H

// RegionPipeline: the shard flow every assembly caller shares.
//
// Per shard the pipeline
//   1. scans the loci 100 bases behind the Walker's step: it fetches each
//      batch's reference and reads and asks the caller how active every
//      locus is (RegionStrategy::scoreLoci), then feeds the activity to the
//      ActiveRegionTracker and the depths (and activities) to its windows;
//   2. pops the finished active regions, cuts them at the run's intervals
//      into pieces of at most Settings::maxRegionSize, and makes one
//      RegionTask per piece: the window's reference and the reads the caller
//      admits, which the caller completes (clips, given alleles);
//   3. hands each task's assembly to the task pool, at most queueLength in
//      flight after a step, and calls the tasks strictly in region order on
//      the engine's thread (RegionStrategy::callRegion).
//
// Shard borders: each active stretch (regions popped without a gap, ended
// at the tracker's hand-over points when long) is called by the shard it
// begins in, all of it, also past the shard's end; the neighbour scans the
// border with the same reads, sees the same stretch begin before its own
// begin and leaves it. For that the shard is widened: reads are kept from
// the tracker's reach (at least 100 bases) before the shard, or from far
// enough before a hand-over point near its begin to decide it, to that reach
// plus Settings::lookAhead past its end (never past the contig). A stretch
// the shard owns that is still going on there is scanned on, the read cache
// filled further, until it ends; the hand-over points bound that.
// With coverInactive the inactive piece an inner border cuts is computed
// whole on both sides, each handing on its own part (ownPart): its window,
// and so its reference confidence, is the one a run without the border
// gives. The later shard's scan starts before the grid multiple the piece
// may begin at.
//
// The span the Walker keeps reads for is the engine's (spanBegin, spanEnd,
// borrowed); its begin grows as tasks are called, so that the Walker drops
// reads no task or scan needs any more.
//
// Thread-safety: used by its engine's thread only. Tasks handed to the pool
// run RegionTask::run, reading their task and what the caller keeps
// constant while tasks run; the engine touches a task again only after its
// completion and waits for them all before it is destroyed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <vector>

#include "algo/calling/ActiveRegionTracker.h"
#include "algo/calling/ActivityWindows.h"
#include "algo/calling/RegionTask.h"
#include "algo/calling/SpareBuffers.h"
#include "base/coop.h"
#include "readdata/reference/Interval.h"

class Read;
struct AlgoContext;

// One scanned batch of loci [from, end) of the shard's contig.
struct LocusBatch {
  const char* contig;
  uint32_t from;
  uint32_t end;
  const char* ref;            // the reference of [from, end)
  std::vector<Read*>* reads;  // overlapping reads passing the read mask, in start order; the caller may filter
};

// What a caller found in a batch, per locus (index locus - from): the
// activity given to the tracker (> 0 active), a spread width, the depth.
// The arrays stay the caller's and live until its next scoreLoci.
struct LocusScores {
  const double* activity;
  const int32_t* spread;
  const int32_t* depth;
};

// What sets one caller apart.
class RegionStrategy {
 public:
  virtual ~RegionStrategy() = default;
  // How active the loci of a scanned batch are.
  virtual LocusScores scoreLoci(const LocusBatch& batch) = 0;
  // Scoring on the pool, for a caller that can: prepareLociAhead, on the
  // engine's thread, does what touches the reads' shared state (their lazy
  // bases) and says whether the batch may be scored ahead; scoreLociAhead
  // then runs on a pool thread while the engine calls earlier regions and
  // the Walker loads the next step's reads, and scoredLociAhead hands the
  // scores over on the engine's thread before the next batch, region pop
  // past the batch or the shard's end. The batch's reads and reference stay
  // valid until then. Without it (false) scoreLoci scores the batch.
  virtual bool prepareLociAhead(const LocusBatch& batch);
  virtual void scoreLociAhead();
  virtual LocusScores scoredLociAhead(const LocusBatch& batch);
  // Which reads of a region fetch (of those passing the read mask) the
  // caller takes.
  virtual bool admitRead(const Read& read) const = 0;
  // A task of the caller's kind, inputs empty.
  virtual std::unique_ptr<RegionTask> newTask() = 0;
  // Completes a task whose window, reference and reads the pipeline filled:
  // its clips, given alleles. False drops the piece.
  virtual bool prepareTask(RegionTask& task) = 0;
  // How to call one assembled task that is not empty: in region order, on
  // the engine's thread.
  virtual void callRegion(RegionTask& task) = 0;
  // With Settings::coverInactive, for a task about to go to the pool: on the
  // engine's thread, fetches what the task's run needs to work on its
  // inactive pieces (RegionTask::inactivePieces) ahead of their calling.
  // True when the run has such work; a task of an inactive stretch alone then
  // goes to the pool too.
  virtual bool prepareInactive(RegionTask& task);
  // A piece of a stretch no region covers (task.inactivePieces[piece]), in
  // region order; only with Settings::coverInactive (gVCF reference
  // confidence).
  virtual void callInactive(RegionTask& task, size_t piece);
};

class RegionPipeline {
 public:
  struct Settings {
    uint32_t readMask = 0;         // filter mask of every read fetch (reads without bases never come)
    uint32_t lookAhead = 600;      // reads kept past the shard end, beyond the tracker's reach
    int minRegionSize = 50;
    int maxRegionSize = 300;
    int32_t depthWidth = 100;      // the depth window's width (resample_read_len)
    int queueLength = -1;          // tasks in flight after a step; -1 twice the pool's threads, 0 no pool
    bool keepActivity = false;     // RegionTask::activity filled (the multi-k-mer assembler reads it)
    bool cleanBases = false;       // region references with N for every base but A, C, G, T
    bool coverInactive = false;    // the stretches between regions reach callInactive
    bool spreadWeighting = true;   // the tracker's weighting of spread widths (ActiveRegionTracker::weighting)
  };

  // ctx, strategy and the span fields must outlive the pipeline.
  RegionPipeline(AlgoContext* ctx, RegionStrategy* strategy, const Settings& settings, uint32_t* spanBegin,
                 uint32_t* spanEnd);
  // Waits for the tasks still on the pool (only a shard left by an exception
  // has any).
  ~RegionPipeline();
  RegionPipeline(const RegionPipeline&) = delete;
  RegionPipeline& operator=(const RegionPipeline&) = delete;

  // The engine's beginShard, process and finish.
  void beginShard();
  void process(uint32_t from, uint32_t to);
  void finish();

  // The activity of loci [from, to) of the current contig. Batches come in
  // increasing, contiguous order within a shard.
  void scanActivity(uint32_t from, uint32_t to);
  // The reference of span (with cleanBases, 'N' for every base but A, C, G,
  // T) and its admitted reads, appended in start order. False (nothing
  // fetched) when the reference has no base there.
  bool fetchRegion(const Interval& span, std::vector<char>& bases, std::vector<Read*>& reads);
  bool fetchRegion(const Interval& span, std::vector<char>& bases, std::list<Read*>& reads);
  // The part of an inactive piece (RegionTask::inactivePieces) the shard
  // hands on: a piece cut by an inner shard border reaches past the border,
  // so that its window is the one a run without that border gives it.
  Interval ownPart(const Interval& piece) const;
  // mask[i] = 1 where locus from + i lies in the run's intervals up to the
  // shard's own (the later ones come with later shards), else 0.
  void intervalMask(uint32_t from, uint32_t end, std::vector<char>& mask) const;

  const Settings& settings() const { return settings_; }
  const ActiveRegionTracker& tracker() const { return tracker_; }
  const DepthWindow& depthWindow() const { return depthWindow_; }
  const ActivityWindow& activityWindow() const { return activityWindow_; }
  uint32_t spanBegin() const { return *spanBegin_; }
  // The pool's threads, 0 without a pool.
  size_t poolThreads() const;
  // Tasks queued and not yet called, and the most there were after a step.
  size_t pendingTaskCount() const { return pendingTasks_.size(); }
  size_t maxPendingTasks() const { return maxPendingTasks_; }
  // Assemblies handed to the pool in the pipeline's life.
  size_t submittedTasks() const { return submittedTasks_; }
  // The regions called in the pipeline's life, in order (empty ones for the
  // inactive stretches of coverInactive among them).
  const std::vector<Interval>& consumedRegions() const { return consumed_; }

 private:
  // Pops the finished regions, queues their pieces and calls the tasks that
  // are done; keeps at most queueLength in flight (none with flush).
  void processRegions(bool flush);
  // Builds and starts the task of one region piece, or leaves the piece to
  // the shard its stretch began in.
  void queueRegion(const Interval& piece);
  // With coverInactive: a task for the stretch known to be inactive up to
  // end, so that it is called in region order.
  void coverInactiveUpTo(uint32_t end);
  // With coverInactive: a task for the stretch from the last covered end to
  // stop, unless the shard has covered all it hands on.
  void coverInactive(uint32_t stop);
  // Sets coverBegin_ and coverEnd_ for the shard.
  void setCoveredSpan(uint32_t intervalBegin, uint32_t contigLength);
  // With coverInactive: the task's inactivePieces, cut from its inactiveGap.
  void splitInactiveGap(RegionTask& task);
  // Whether tasks go to the pool at all.
  bool usePool() const { return settings_.queueLength != 0 && poolThreads() >= 2; }
  // Hands a batch's scores to the tracker and the windows.
  void addScores(const LocusBatch& batch, const LocusScores& scores);
  // Takes the scores of the batch scored ahead, if any.
  void joinScan();
  void submit(RegionTask& task);
  // Takes the first pending task, raises its assembly's exception or calls
  // it, and lets the Walker drop the reads before it.
  void consumeFirstTask();
  // Moves the span's begin to what the pending tasks and the regions still
  // to pop need.
  void dropReadsBefore(uint32_t popFrontier);
  // A called task's reads list nodes, reference and clips kept for the next
  // tasks (recycle), and handed to a new one (reuse): each region reuses
  // earlier allocations of the engine's thread instead of making its own.
  void recycle(RegionTask& task);
  void reuse(RegionTask& task);
  // At the shard's end: scans on, up to the interval's end, while a stretch
  // the shard owns may still go on.
  void finishOwnedStretch(uint32_t intervalEnd);
  bool ownedStretchMayGoOn() const;

  AlgoContext* ctx_;
  RegionStrategy* strategy_;
  Settings settings_;
  uint32_t* spanBegin_;
  uint32_t* spanEnd_;
  ActiveRegionTracker tracker_;
  DepthWindow depthWindow_;
  ActivityWindow activityWindow_;

  std::vector<char> scanRef_;
  std::vector<Read*> scanReads_;  // the scanned batch's, kept while it is scored ahead
  std::vector<Read*> fetched_;
  // The batch being scored on the pool (scanAhead_ submitted meanwhile).
  LocusBatch scanBatch_{};
  ClaimedTask scanAhead_;  // claimed by whichever thread scores the batch
  std::vector<Interval> pieces_;
  uint32_t scanEnd_ = 0;         // end of the last scanned batch
  uint32_t lastCoveredEnd_ = 0;  // end of the last queued piece or covered stretch
  // What the shard's inactive pieces cover: the shard, widened at an inner
  // border to the grid multiple before or after it (setCoveredSpan).
  uint32_t coverBegin_ = 0;
  uint32_t coverEnd_ = 0;

  std::list<Read*> spareNodes_;
  SpareBuffers<char> spareBases_;
  SpareBuffers<ReadClip> spareClips_;

  std::deque<std::unique_ptr<RegionTask>> pendingTasks_;
  size_t maxPendingTasks_ = 0;
  size_t submittedTasks_ = 0;
  std::vector<Interval> consumed_;
};

#endif  // DRIVER_ALGO_CALLING_REGIONPIPELINE_H
