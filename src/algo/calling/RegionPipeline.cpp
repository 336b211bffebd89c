#include "algo/calling/RegionPipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/Algo.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/IntervalSplit.h"
#include "algo/genotype/Invariant.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

namespace {

// How far the scan runs behind the Walker's step, the least reach around a
// shard, and the margin of a region's window on each side.
constexpr uint32_t kScanLag = 100;
constexpr uint32_t kWindowMargin = 100;
// Hand-over points of long active stretches (ActiveRegionTracker): every
// 100,000 positions, for stretches that have run 5,000.
constexpr uint32_t kHandOverGrid = 100000;
constexpr uint32_t kHandOverRun = 5000;
// The scan past a shard's look-ahead while a stretch it owns goes on.
constexpr uint32_t kExtensionStep = 1000;
// List nodes kept from called tasks for the reads of the next ones.
constexpr size_t kMaxSpareNodes = 1 << 16;

uint32_t lag(uint32_t x) { return x < kScanLag ? 0 : x - kScanLag; }

// The mask of every read fetch: the caller's, and no read without bases,
// which has nothing to add to an activity pileup, an assembly or a read's
// likelihoods, while every stage below reads bases at CIGAR offsets.
uint32_t fetchMask(const RegionPipeline::Settings& s) { return s.readMask | kReadMaskNoBases; }

// 'N' for every base but A, C, G and T; sixteen at a time, as every region
// and every reference piece fetches its window.
void cleanBases(char* b, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i unknown = _mm_set1_epi8('N');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i ac = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('A')), _mm_cmpeq_epi8(x, _mm_set1_epi8('C')));
    const __m128i gt = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('G')), _mm_cmpeq_epi8(x, _mm_set1_epi8('T')));
    const __m128i known = _mm_or_si128(ac, gt);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i),
                     _mm_or_si128(_mm_and_si128(known, x), _mm_andnot_si128(known, unknown)));
  }
#endif
  for (; i < n; ++i)
    if (b[i] != 'A' && b[i] != 'C' && b[i] != 'G' && b[i] != 'T') b[i] = 'N';
}

}  // namespace

bool RegionStrategy::prepareInactive(RegionTask&) { return false; }

void RegionStrategy::callInactive(RegionTask&, size_t) {}

bool RegionStrategy::prepareLociAhead(const LocusBatch&) { return false; }

void RegionStrategy::scoreLociAhead() {}

LocusScores RegionStrategy::scoredLociAhead(const LocusBatch& batch) { return scoreLoci(batch); }

RegionPipeline::RegionPipeline(AlgoContext* ctx, RegionStrategy* strategy, const Settings& settings,
                               uint32_t* spanBegin, uint32_t* spanEnd)
    : ctx_(ctx),
      strategy_(strategy),
      settings_(settings),
      spanBegin_(spanBegin),
      spanEnd_(spanEnd),
      tracker_(50, 17.0, 1e-5) {
  tracker_.setHandOver(kHandOverGrid, kHandOverRun);
}

RegionPipeline::~RegionPipeline() {
  // A batch scored ahead and queued assemblies point at the caller's state
  // and their tasks: let them end first.
  scanAhead_.settle();
  for (auto& t : pendingTasks_) {
    if (!t->future.valid()) continue;
    ctx_->pool->work(0);
    t->future.wait();
  }
}

size_t RegionPipeline::poolThreads() const { return ctx_->pool ? ctx_->pool->threadCount() : 0; }

void RegionPipeline::beginShard() {
  const Shard& shard = ctx_->shard;
  const uint32_t intervalBegin = shard.workInterval ? shard.workInterval->begin : 0;
  tracker_.reset(intervalBegin);
  tracker_.weighting = settings_.spreadWeighting;
  const uint32_t reach = std::max<uint32_t>(kScanLag, static_cast<uint32_t>(tracker_.maxPropagation()));
  const uint32_t contigLength = ctx_->contig ? ctx_->contig->length : *spanEnd_;
  uint32_t begin = shard.begin < reach ? 0 : shard.begin - reach;
  // Whether the stretch at a hand-over point near the shard's begin has run
  // long enough to end there shows only in the activity before the point:
  // the scan starts early enough to see it as the earlier shard does.
  const uint32_t point = tracker_.handOverPointAtOrAfter(shard.begin);
  if (point > 0 && point < shard.end) {
    const uint32_t needed = tracker_.handOverRun() + reach;
    const uint32_t from = std::max(point > needed ? point - needed : 0, intervalBegin);
    begin = std::min(begin, from);
  }
  setCoveredSpan(intervalBegin, contigLength);
  begin = std::min(begin, coverBegin_ < reach ? 0 : coverBegin_ - reach);
  *spanBegin_ = begin;
  *spanEnd_ =
      static_cast<uint32_t>(std::min<uint64_t>(contigLength, uint64_t(shard.end) + settings_.lookAhead + reach));
  scanEnd_ = begin;
  lastCoveredEnd_ = coverBegin_;
  depthWindow_.reset(*spanBegin_, settings_.depthWidth);
  activityWindow_.reset(*spanBegin_);
}

void RegionPipeline::setCoveredSpan(uint32_t intervalBegin, uint32_t contigLength) {
  // An inactive piece's reference confidence depends on its window (the
  // reads clipped to it, how far each read is compared past a position), so
  // a shard border must not cut a piece where a run without that border
  // does not: at an inner border the shards on both sides compute the piece
  // the border falls in whole, from the grid multiple (or the end of a
  // region) before the border to the grid multiple (or the begin of a
  // region) after it, and each hands on its own part (ownPart). The later
  // shard's scan starts early enough to see a region end between the grid
  // multiple and the border.
  const Shard& shard = ctx_->shard;
  coverBegin_ = shard.begin;
  coverEnd_ = shard.end;
  if (!settings_.coverInactive || !ctx_->contig) return;
  const uint32_t grid = static_cast<uint32_t>(std::max(settings_.maxRegionSize, 1));
  const uint32_t intervalEnd = std::min(shard.workInterval ? shard.workInterval->length : contigLength, contigLength);
  if (shard.begin > intervalBegin) coverBegin_ = std::max(intervalBegin, shard.begin / grid * grid);
  if (shard.end < intervalEnd)
    coverEnd_ = static_cast<uint32_t>(std::min<uint64_t>(intervalEnd, (uint64_t(shard.end) + grid - 1) / grid * grid));
}

Interval RegionPipeline::ownPart(const Interval& piece) const {
  const Shard& shard = ctx_->shard;
  const uint32_t begin = std::max(piece.begin, shard.begin);
  return {piece.contig, begin, std::max(begin, std::min(piece.end, shard.end))};
}

void RegionPipeline::process(uint32_t from, uint32_t to) {
  const Shard& shard = ctx_->shard;
  const uint32_t a = lag(from), b = lag(to);
  if (from == shard.begin && *spanBegin_ < a) scanActivity(*spanBegin_, a);
  scanActivity(a, b);
  if (to == shard.end && b < *spanEnd_) scanActivity(b, *spanEnd_);
  processRegions(false);
}

void RegionPipeline::finish() {
  joinScan();
  const Shard& shard = ctx_->shard;
  const uint32_t intervalEnd = shard.workInterval ? shard.workInterval->length : *spanEnd_;
  finishOwnedStretch(intervalEnd);
  tracker_.finish(intervalEnd);
  processRegions(true);
}

void RegionPipeline::finishOwnedStretch(uint32_t intervalEnd) {
  const uint32_t limit = ctx_->contig ? std::min(intervalEnd, ctx_->contig->length) : intervalEnd;
  while (scanEnd_ < limit && ownedStretchMayGoOn()) {
    const uint32_t from = scanEnd_;
    const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(limit, uint64_t(from) + kExtensionStep));
    // The read cache keeps its window start and reads on.
    if (ctx_->reads) ctx_->reads->fill(ctx_->reads->windowStart(), next);
    *spanEnd_ = std::max(*spanEnd_, next);
    scanActivity(from, next);
    joinScan();  // whether the stretch goes on needs this batch's activity
    if (scanEnd_ <= from) break;  // no reference there
    processRegions(false);
  }
}

bool RegionPipeline::ownedStretchMayGoOn() const {
  // Every stretch the shard owns has ended once a stretch beginning at or
  // after its end was popped, or a final position from its last one on is
  // inactive.
  const Shard& shard = ctx_->shard;
  if (tracker_.poppedEnd() > 0 && tracker_.stretchBegin() >= shard.end) return false;
  const uint32_t from = std::max(tracker_.poppedEnd(), shard.end > 0 ? shard.end - 1 : 0);
  return !tracker_.inactiveIn(from, std::max(from, tracker_.ready()));
}

void RegionPipeline::scanActivity(uint32_t from, uint32_t to) {
  static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* fetch = getProfileCounter("fetch");
  if (to <= from) return;
  // Batches reach the tracker in order: the one scored ahead goes first.
  joinScan();
  int32_t n;
  {
    ProfileTimer timer(fetchRef);
    scanRef_.resize(to - from);
    n = ctx_->reference->getSequence(ctx_->shard.contig, from, to, scanRef_.data());
  }
  if (n <= 0) return;
  const uint32_t end = from + static_cast<uint32_t>(n);
  scanEnd_ = end;
  scanReads_.clear();
  {
    ProfileTimer timer(fetch);
    if (ctx_->reads) ctx_->reads->getReads(from, end, fetchMask(settings_), scanReads_);
  }
  const LocusBatch batch{ctx_->shard.contig, from, end, scanRef_.data(), &scanReads_};
  if (usePool() && strategy_->prepareLociAhead(batch)) {
    scanBatch_ = batch;
    RegionStrategy* strategy = strategy_;
    scanAhead_.submit(ctx_->pool, [strategy] { strategy->scoreLociAhead(); }, false);
    return;
  }
  addScores(batch, strategy_->scoreLoci(batch));
}

void RegionPipeline::joinScan() {
  if (!scanAhead_.submitted()) return;
  if (scanAhead_.claimForOwner()) {
    // Still queued, behind assemblies: scored here rather than after them
    // (its pool task finds it taken and returns).
    scanAhead_.clear();
    strategy_->scoreLociAhead();
  } else {
    // Started on another thread: a short wait, not long enough to take up
    // an assembly meanwhile.
    scanAhead_.get();  // raises the scoring's exception
  }
  addScores(scanBatch_, strategy_->scoredLociAhead(scanBatch_));
}

void RegionPipeline::addScores(const LocusBatch& batch, const LocusScores& scores) {
  static ProfileCounter* trackerCounter = getProfileCounter("tracker");
  ProfileTimer timer(trackerCounter);
  tracker_.addActivity(batch.from, batch.end, scores.activity, scores.spread);
  depthWindow_.assign(batch.from, batch.end, scores.depth);
  if (settings_.keepActivity) activityWindow_.assign(batch.from, batch.end, scores.activity);
}

void RegionPipeline::intervalMask(uint32_t from, uint32_t end, std::vector<char>& mask) const {
  mask.assign(end - from, 0);
  const Shard& shard = ctx_->shard;
  if (!shard.workInterval || shard.intervalIndex < 0) return;
  // Work intervals lie in one array in genome order; walk back from the
  // shard's own while they stay on this contig and reach past from.
  for (int k = 0; k <= shard.intervalIndex; ++k) {
    const Contig* iv = shard.workInterval - k;
    if (std::strcmp(iv->name, shard.contig) != 0 || iv->length <= from) break;
    const uint32_t lo = std::max(iv->begin, from), hi = std::min(iv->length, end);
    if (lo < hi) std::fill(mask.begin() + (lo - from), mask.begin() + (hi - from), 1);
  }
}

bool RegionPipeline::fetchRegion(const Interval& span, std::vector<char>& bases, std::vector<Read*>& reads) {
  static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* fetch = getProfileCounter("fetch_region");
  int32_t n;
  {
    ProfileTimer timer(fetchRef);
    bases.resize(span.end > span.begin ? span.end - span.begin : 0);
    n = span.end > span.begin ? ctx_->reference->getSequence(span.contig, span.begin, span.end, bases.data()) : 0;
  }
  if (n <= 0) {
    bases.clear();
    return false;
  }
  bases.resize(static_cast<size_t>(n));
  if (settings_.cleanBases) cleanBases(bases.data(), bases.size());
  ProfileTimer timer(fetch);
  const size_t from = reads.size();
  if (ctx_->reads)
    ctx_->reads->getReads(span.begin, span.begin + static_cast<uint32_t>(n), fetchMask(settings_), reads);
  reads.erase(std::remove_if(reads.begin() + static_cast<std::ptrdiff_t>(from), reads.end(),
                             [this](const Read* r) { return !strategy_->admitRead(*r); }),
              reads.end());
  return true;
}

bool RegionPipeline::fetchRegion(const Interval& span, std::vector<char>& bases, std::list<Read*>& reads) {
  fetched_.clear();
  if (!fetchRegion(span, bases, fetched_)) return false;
  for (Read* r : fetched_) {
    if (spareNodes_.empty()) {
      reads.push_back(r);
    } else {
      reads.splice(reads.end(), spareNodes_, spareNodes_.begin());
      reads.back() = r;
    }
  }
  return true;
}

void RegionPipeline::processRegions(bool flush) {
  static ProfileCounter* counter = getProfileCounter("region");
  ProfileTimer timer(counter);
  const Shard& shard = ctx_->shard;
  uint32_t start, end;
  while (tracker_.popRegion(start, end, settings_.minRegionSize, settings_.maxRegionSize)) {
    pieces_.clear();
    splitByIntervals(shard.workInterval, shard.intervalIndex, {shard.contig, start, end},
                     static_cast<uint32_t>(settings_.maxRegionSize), &pieces_);
    for (const Interval& piece : pieces_) queueRegion(piece);
  }
  // end is the first position not yet known to be inactive.
  if (settings_.coverInactive) coverInactiveUpTo(end);
  // Tasks that are done go at once, in order.
  while (!pendingTasks_.empty()) {
    std::future<void>& f = pendingTasks_.front()->future;
    if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    consumeFirstTask();
  }
  const size_t limit = flush                        ? 0
                       : settings_.queueLength >= 0 ? static_cast<size_t>(settings_.queueLength)
                                                    : 2 * poolThreads();
  while (pendingTasks_.size() > limit) {
    std::future<void>& f = pendingTasks_.front()->future;
    // Help the pool meanwhile: its threads may all be engines waiting too,
    // and a sleeping engine thread is a thread less for the tasks.
    if (f.valid()) ctx_->pool->waitHelping(f);
    consumeFirstTask();
  }
  maxPendingTasks_ = std::max(maxPendingTasks_, pendingTasks_.size());
  dropReadsBefore(start);
}

void RegionPipeline::coverInactiveUpTo(uint32_t end) {
  // Before the end of what the shard covers the stretch ends on a multiple
  // of maxRegionSize, where inactive stretches are cut anyway: the pieces
  // then never depend on the step size.
  uint32_t stop = std::min(end, coverEnd_);
  const uint32_t grid = static_cast<uint32_t>(std::max(settings_.maxRegionSize, 1));
  if (stop < coverEnd_) stop = stop / grid * grid;
  coverInactive(stop);
}

void RegionPipeline::coverInactive(uint32_t stop) {
  const Shard& shard = ctx_->shard;
  if (lastCoveredEnd_ >= stop || lastCoveredEnd_ >= shard.end) return;
  std::unique_ptr<RegionTask> task = strategy_->newTask();
  task->inactiveGap = {shard.contig, lastCoveredEnd_, stop};
  task->region = {shard.contig, stop, stop};
  task->assemblyWindow = task->region;
  lastCoveredEnd_ = stop;
  splitInactiveGap(*task);
  if (usePool() && strategy_->prepareInactive(*task)) submit(*task);
  pendingTasks_.push_back(std::move(task));
}

void RegionPipeline::splitInactiveGap(RegionTask& task) {
  // Pieces of at most maxRegionSize, cut on its multiples (and at the run's
  // interval bounds), so they are the same whatever the step size.
  task.inactivePieces.clear();
  if (!settings_.coverInactive) return;
  const Shard& shard = ctx_->shard;
  const Interval& gap = task.inactiveGap;
  const uint32_t grid = static_cast<uint32_t>(std::max(settings_.maxRegionSize, 1));
  for (uint32_t b = gap.begin, e; b < gap.end; b = e) {
    e = std::min(gap.end, (b / grid + 1) * grid);
    splitByIntervals(shard.workInterval, shard.intervalIndex, {gap.contig, b, e}, grid, &task.inactivePieces);
  }
  // A piece wholly outside the shard, beside an inner border, is the
  // neighbour's to hand on.
  task.inactivePieces.erase(std::remove_if(task.inactivePieces.begin(), task.inactivePieces.end(),
                                           [&shard](const Interval& p) {
                                             return p.end <= shard.begin || p.begin >= shard.end;
                                           }),
                            task.inactivePieces.end());
}

void RegionPipeline::submit(RegionTask& task) {
  RegionTask* raw = &task;
  task.future = ctx_->pool->submit([raw] { raw->run(); });
  ++submittedTasks_;
}

void RegionPipeline::queueRegion(const Interval& piece) {
  const Shard& shard = ctx_->shard;
  // Each active stretch is called by the shard it begins in, all of it: its
  // neighbour sees the same stretch (both scan the border with the same
  // reads) and leaves it, so no region is called twice or cut differently.
  const uint32_t stretch = tracker_.stretchBegin();
  if (stretch < shard.begin || stretch >= shard.end) {
    if (stretch < shard.begin) {
      // The earlier shard calls (and covers) the piece.
      lastCoveredEnd_ = std::max(lastCoveredEnd_, piece.end);
    } else if (settings_.coverInactive) {
      // The later shard calls it; the inactive stretch before it ends here.
      coverInactive(std::min(piece.begin, coverEnd_));
    }
    return;
  }
  std::unique_ptr<RegionTask> task = strategy_->newTask();
  reuse(*task);
  const uint32_t contigLength = ctx_->contig ? ctx_->contig->length : piece.end + kWindowMargin;
  task->region = piece;
  task->assemblyWindow = {piece.contig, piece.begin < kWindowMargin ? 0 : piece.begin - kWindowMargin,
                          std::min(piece.end + kWindowMargin, contigLength)};
  task->inactiveGap = {piece.contig, lastCoveredEnd_, std::max(lastCoveredEnd_, piece.begin)};
  lastCoveredEnd_ = piece.end;

  task->depth = static_cast<int32_t>(depthWindow_.minWindowMean(piece.begin, piece.end));
  depthWindow_.trim(piece.end);
  Interval& window = task->assemblyWindow;
  if (settings_.keepActivity) {
    activityWindow_.copy(window.begin, window.end, task->activity);
    activityWindow_.trim(window.begin);
  }
  if (fetchRegion(window, task->refBases, task->reads))
    window.end = window.begin + static_cast<uint32_t>(task->refBases.size());
  else
    window.end = window.begin;
  // Bases are decoded here, on the engine's thread: reads shared by regions
  // are then only read by the tasks.
  for (Read* r : task->reads) r->bases();
  task->debugLevel = debugLocations().levelFor(window.contig, window.begin, window.end);
  if (!strategy_->prepareTask(*task)) {
    recycle(*task);
    return;
  }
  splitInactiveGap(*task);
  // A traced region is assembled when it is called, on this thread: its
  // lines stay together under the debug lock.
  if (task->debugLevel == 0 && usePool()) {
    if (!task->inactivePieces.empty()) strategy_->prepareInactive(*task);
    submit(*task);
  }
  pendingTasks_.push_back(std::move(task));
}

void RegionPipeline::consumeFirstTask() {
  std::unique_ptr<RegionTask> task = std::move(pendingTasks_.front());
  pendingTasks_.pop_front();
  if (task->future.valid()) task->future.get();  // raises the assembly's exception
  for (size_t i = 0; i < task->inactivePieces.size(); ++i) strategy_->callInactive(*task, i);
  if (task->state == 0) task->run();
  checkInvariant(task->state == 1, "RegionPipeline.cpp", __func__, "task->state == 1");
  task->state = 2;
  consumed_.push_back(task->region);
  if (task->region.begin < task->region.end) strategy_->callRegion(*task);
  recycle(*task);
}

void RegionPipeline::recycle(RegionTask& task) {
  if (spareNodes_.size() < kMaxSpareNodes) spareNodes_.splice(spareNodes_.end(), task.reads);
  spareBases_.keep(task.refBases);
  spareClips_.keep(task.clips);
}

void RegionPipeline::reuse(RegionTask& task) {
  spareBases_.take(task.refBases);
  spareClips_.take(task.clips);
}

void RegionPipeline::dropReadsBefore(uint32_t popFrontier) {
  // Regions still to pop begin at or after the frontier; their windows and
  // those of the pending tasks reach kWindowMargin before them, inactive
  // stretches as far before theirs.
  uint32_t need = lag(popFrontier);
  if (settings_.coverInactive) need = std::min(need, lag(lastCoveredEnd_));
  // The reads of a batch scored ahead stay in the cache until it is done.
  if (scanAhead_.submitted()) need = std::min(need, scanBatch_.from);
  if (!pendingTasks_.empty()) {
    const RegionTask& first = *pendingTasks_.front();
    need = std::min(need, first.assemblyWindow.begin);
    if (first.inactiveGap.begin < first.inactiveGap.end) need = std::min(need, lag(first.inactiveGap.begin));
  }
  *spanBegin_ = std::max(*spanBegin_, need);
}
