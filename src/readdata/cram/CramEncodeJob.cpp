/*
 * Drives one container's encoding as a chain of pieces, each step queueing the next: prepare per
 * slice, one plan, writeSeries per slice, compress per admitted block, finishSlice, then
 * finishContainer. Pieces update the shared state under mutex_ and do their heavy work unlocked.
 * Follow-on pieces are gathered in a local Work list and dispatched once the lock is released,
 * because without a runner they run at once on the same thread and would lock the mutex again. The
 * first failure sets failed_ for good, and each step that then finds it set queues nothing more.
 */
#include "readdata/cram/CramEncodeJob.h"

#include <cerrno>
#include <cstdio>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramWait.h"

namespace {

// The trial schedule of CramCompress.h by call number (from 1) of one
// content id in one container: cycle 1 is calls 1-51 (trials 1 and 2),
// cycle k > 1 is the 52 calls from 52 * (k - 1) on (its first three are
// trials). A trial needs the end of the cycle before; any other call the
// end of its own cycle.
void classify(int n, int* cycle, bool* trial, int* trialIndex) {
  // Call 51 closes cycle 1. Call 52 gives k = 0, so cycle 2, trial 0; call 55 gives k = 3, an
  // ordinary call; call 104 gives k = 52, so cycle 3, trial 0. Only a trial's index (0 to 2) may
  // be used on the series' arrays.
  if (n <= 51) {
    *cycle = 1;
    *trial = n <= 2;
    *trialIndex = n - 1;
    return;
  }
  const int k = n - 52;
  *cycle = 2 + k / 52;
  *trial = k % 52 < 3;
  *trialIndex = k % 52;
}

int trialsOf(int cycle) { return cycle == 1 ? 2 : 3; }

}  // namespace

CramEncodeJob::CramEncodeJob(cram_fd* fd, cram_container* c, Runner runner)
    : fd_(fd), c_(c), runner_(std::move(runner)) {}

CramEncodeJob::~CramEncodeJob() {
  // endCycle frees the raw bytes of finished cycles. A cycle that never ends can leave some here:
  // with a single slice, cycle 1 gets one trial and waits for a second that does not come.
  for (Series& sr : series_)
    for (cram_block*& raw : sr.raw) {
      cram_free_block(raw);
      raw = nullptr;
    }
}

void CramEncodeJob::dispatch(Work& work) {
  for (std::function<void()>& f : work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the runner gets it, and while the piece that queued it is itself still
      // counted, so running_ cannot touch zero between a piece and its follow-ons.
      ++running_;
    }
    // What a piece throws outside piece() (its next pieces' making, which
    // allocates) fails the job too: the runner keeps no result, and a piece
    // that stopped without a word would leave the job neither done nor
    // failed.
    auto task = [this, f = std::move(f)] {
      try {
        f();
      } catch (...) {
        failWith(std::current_exception());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pieceEndedLocked();
    };
    try {
      if (runner_)
        runner_(std::move(task));
      else
        task();
    } catch (...) {
      // The runner could not take the piece: it never runs.
      failWith(std::current_exception());
      std::lock_guard<std::mutex> lock(mutex_);
      pieceEndedLocked();
    }
  }
  work.clear();
}

void CramEncodeJob::failWith(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_) error_ = std::move(error);
  failLocked(kCramErrOther);
}

void CramEncodeJob::pieceEndedLocked() {
  if (--running_ == 0) cond_.notify_all();
}

void CramEncodeJob::failLocked(int errBits) {
  failed_ = true;
  errBits_ |= errBits;
}

void CramEncodeJob::sliceClosed(cram_slice* s) {
  Work work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pieces carry the index, not a reference: slices_ grows while earlier slices are being worked
    // on, and growth may move its elements.
    const int si = static_cast<int>(slices_.size());
    slices_.emplace_back();
    slices_.back().s = s;
    work.push_back([this, si] { prepare(si); });
  }
  dispatch(work);
}

void CramEncodeJob::containerClosed() {
  Work work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    bool all = true;
    // The same test stands in prepare: whichever comes last, the closing or the last preparation,
    // queues the plan, and planned_ keeps it to one. With no slices the test holds at once.
    for (const SliceState& st : slices_) all = all && st.prepared;
    if (all && !planned_ && !failed_) {
      planned_ = true;
      work.push_back([this] { plan(); });
    }
  }
  dispatch(work);
}

bool CramEncodeJob::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_ && running_ == 0;
}

void CramEncodeJob::wait(const std::function<bool()>& help) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Looks at running_ alone, which may also be zero between two slices, so the result is final
  // only after containerClosed.
  cram_wait_helping(lock, cond_, help, [this] { return running_ == 0; });
}

void CramEncodeJob::waitSettled(size_t n, const std::function<bool()>& help) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A failure has to end the wait as well: later pieces then stop before settling their slices,
  // and the count might never fall to n.
  cram_wait_helping(lock, cond_, help,
                    [this, n] { return failed_ || slices_.size() - static_cast<size_t>(settled_) <= n; });
}

void CramEncodeJob::settleLocked(int si) {
  SliceState& st = slices_[static_cast<size_t>(si)];
  // No pending blocks means nothing until the slice's data blocks have been admitted, hence the
  // test of dataNext_. Series blocks admitted meanwhile are counted in pendingBlocks too and delay
  // settling.
  if (st.settled || !st.prepared || dataNext_ <= si || st.pendingBlocks > 0) return;
  st.settled = true;
  ++settled_;
  cond_.notify_all();
}

int CramEncodeJob::result() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_) std::rethrow_exception(error_);
  if (done_) return 0;
  fd_->err |= errBits_ ? errBits_ : kCramErrOther;
  return -1;
}

void CramEncodeJob::piece(const std::function<bool()>& f) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
  }
  bool ok = false;
  // The codec's steps give no reason with their failure: an allocation
  // that failed on the way (malloc sets ENOMEM) makes it the memory's.
  errno = 0;
  try {
    ok = f();
  } catch (...) {
    failWith(std::current_exception());
    return;
  }
  if (!ok) {
    // Read before anything else, since later calls may change errno.
    const bool noMemory = errno == ENOMEM;
    std::lock_guard<std::mutex> lock(mutex_);
    failLocked(noMemory ? kCramErrMemory : kCramErrOther);
  }
}

void CramEncodeJob::prepare(int si) {
  Work work;
  cram_slice* s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = slices_[static_cast<size_t>(si)].s;
  }
  piece([&] { return cram_slice_prepare(fd_, s) == 0; });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    slices_[static_cast<size_t>(si)].prepared = true;
    admitLocked(true, work);
    bool all = true;
    for (const SliceState& st : slices_) all = all && st.prepared;
    if (closed_ && all && !planned_) {
      planned_ = true;
      work.push_back([this] { plan(); });
    }
  }
  dispatch(work);
}

void CramEncodeJob::plan() {
  Work work;
  piece([&] { return cram_container_plan(fd_, c_) == 0; });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    for (size_t si = 0; si < slices_.size(); ++si) work.push_back([this, si] { writeSeries(static_cast<int>(si)); });
    // Without slices no finishSlice would ever lead to the container's last step.
    if (slices_.empty()) work.push_back([this] { finishContainer(); });
  }
  dispatch(work);
}

void CramEncodeJob::writeSeries(int si) {
  Work work;
  cram_slice* s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = slices_[static_cast<size_t>(si)].s;
  }
  piece([&] {
    if (cram_slice_write_series(fd_, c_, s) < 0) return false;
    // Block 0 is reported here because admission starts at content id 1 and never hands it to
    // compress.
    if (s->encode_blocks[0]->method != RAW) cram_report_block(fd_, s->encode_blocks[0], GZIP);
    return true;
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    slices_[static_cast<size_t>(si)].written = true;
    admitLocked(false, work);
  }
  dispatch(work);
}

void CramEncodeJob::admitLocked(bool data, Work& out) {
  int& next = data ? dataNext_ : codecNext_;
  while (next < static_cast<int>(slices_.size())) {
    const SliceState& st = slices_[static_cast<size_t>(next)];
    // Call numbers must follow slice order. If slice 2 is ready before slice 1, the loop stops at
    // 1, and the piece that completes slice 1 later admits both.
    if (!(data ? st.prepared : st.written)) break;
    for (int id = 1; id < DS_END; ++id) {
      if (cram_is_data_block_id(id) != data) continue;
      const cram_block* b = cram_slice_block_of(st.s, id);
      // A skipped block takes no call number, so it does not move the trial schedule.
      if (!b || b->uncomp_size == 0 || b->method != RAW) continue;
      const cram_block_rule rule = cram_block_rule_of(fd_, id);
      if (rule.methods == 0 || rule.level == 0) continue;
      admitBlockLocked(next, id, out);
    }
    // Advanced first, because both checks below require the cursor to be past the slice. The data
    // pass need not test for a finished slice: series are written only after the plan, and by then
    // every slice's data blocks are admitted.
    ++next;
    if (data)
      settleLocked(next - 1);
    else
      sliceMaybeDoneLocked(next - 1, out);
  }
}

void CramEncodeJob::admitBlockLocked(int si, int id, Work& out) {
  Series& sr = series_[id];
  Call call{si, id, false, 0, 0};
  classify(++sr.calls, &call.cycle, &call.trial, &call.trialIndex);
  // Counted even if the block has to wait, so its slice cannot finish without it.
  ++slices_[static_cast<size_t>(si)].pendingBlocks;
  // Calls 3 and 52 both need cycle 1 ended, the first to use its choice, the second to begin cycle
  // 2's trials. Call 55 needs cycle 2.
  const bool ready = call.trial ? sr.cyclesEnded >= call.cycle - 1 : sr.cyclesEnded >= call.cycle;
  if (ready)
    releaseLocked(call, out);
  else
    sr.waiting.push_back(call);
}

void CramEncodeJob::releaseLocked(Call call, Work& out) {
  cram_metrics* m = c_->metrics[call.id];
  int methods = 0, method = 0, strategy = 0;
  if (call.trial) {
    if (!m->revised_method) m->revised_method = cram_block_rule_of(fd_, call.id).methods;
    methods = m->revised_method;
  } else {
    // Copied now, under the lock: once cycle 1 has ended, the trials of cycle 2 may run and change
    // the metrics before a released call of cycle 1 gets its thread.
    method = m->method;
    strategy = m->strategy;
  }
  out.push_back([this, call, methods, method, strategy] { compress(call, methods, method, strategy); });
}

void CramEncodeJob::compress(Call call, int methods, int method, int strategy) {
  Work work;
  cram_slice* s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = slices_[static_cast<size_t>(call.slice)].s;
  }
  cram_block* b = cram_slice_block_of(s, call.id);
  const int level = cram_block_rule_of(fd_, call.id).level;
  int sizes[6] = {0};
  cram_trial_early early;
  early.fileLevel = fd_->compression_level;
  // Trial sizes may stop at a bound only where the cycle's choice is all
  // that is read of them: in a container too small for a second cycle.
  const bool mayStop = call.trial && c_->max_slice <= 51;
  bool lib = false;
  piece([&] {
    int shown = method;
    if (call.trial) {
      if (cram_compress_trial(b, methods, level, sizes, &shown, mayStop ? &early : nullptr) != 0) lib = true;
    } else if (cram_compress_one(b, method, strategy, level) < 0) {
      lib = true;
    }
    if (lib) {
      fprintf(stderr, "Compression failed!\n");
      return false;
    }
    cram_report_block(fd_, b, shown);
    return true;
  });
  bool cycleDone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lib) errBits_ |= kCramErrLib;
    Series& sr = series_[call.id];
    if (call.trial) {
      // Kept even on failure, for the destructor to free.
      cram_free_block(sr.raw[call.trialIndex]);
      sr.raw[call.trialIndex] = early.raw;
    }
    if (failed_) return;
    if (call.trial) {
      for (int i = 0; i < 6; ++i) {
        sr.sizes[call.trialIndex][i] = sizes[i];
        sr.bounded[call.trialIndex][i] = early.bounded[i];
      }
      // Trials may end in any order; the last to end closes the cycle, whatever its index.
      cycleDone = ++sr.trialsDone == trialsOf(call.cycle);
    }
  }
  // The cycle's other trials are done and its later calls wait for its
  // end: this thread alone touches the series' trial state until then.
  if (cycleDone) endCycle(call.id, call.cycle);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    Series& sr = series_[call.id];
    if (cycleDone) {
      sr.trialsDone = 0;
      // Raised only after endCycle has stored the choice that released calls read. When cycle 1
      // ends, waiting calls 3 to 54 may go, while 55 and later are put back until cycle 2 ends.
      // The swap lets them be put back while the old list is walked.
      sr.cyclesEnded = call.cycle;
      std::vector<Call> waiting;
      waiting.swap(sr.waiting);
      for (const Call& w : waiting) {
        const bool ready = w.trial ? sr.cyclesEnded >= w.cycle - 1 : sr.cyclesEnded >= w.cycle;
        if (ready)
          releaseLocked(w, work);
        else
          sr.waiting.push_back(w);
      }
    }
    --slices_[static_cast<size_t>(call.slice)].pendingBlocks;
    settleLocked(call.slice);
    sliceMaybeDoneLocked(call.slice, work);
  }
  dispatch(work);
}

void CramEncodeJob::endCycle(int id, int cycle) {
  Series& sr = series_[id];
  const int n = trialsOf(cycle);
  cram_metrics* m = c_->metrics[id];
  const int level = cram_block_rule_of(fd_, id).level;
  if (cram_metrics_cycle_needs_exact(m, cycle == 1, sr.sizes, sr.bounded, n, fd_->compression_level)) {
    // Bounds are replaced by recompressing the kept raw bytes, so this must come before those are
    // freed below.
    for (int t = 0; t < n; ++t)
      for (int i = 0; i < 6; ++i)
        if (sr.bounded[t][i]) sr.sizes[t][i] = cram_trial_exact_size(sr.raw[t], i, level);
  }
  cram_metrics_end_cycle(m, cycle == 1, sr.sizes, n, fd_->compression_level);
  for (int t = 0; t < n; ++t) {
    cram_free_block(sr.raw[t]);
    sr.raw[t] = nullptr;
    for (bool& b : sr.bounded[t]) b = false;
  }
}

void CramEncodeJob::sliceMaybeDoneLocked(int si, Work& out) {
  SliceState& st = slices_[static_cast<size_t>(si)];
  // Reached from several places, so finished guards against queueing the step twice. A zero count
  // is trusted only once both kinds of blocks have been admitted.
  if (st.finished || !st.written || codecNext_ <= si || dataNext_ <= si || st.pendingBlocks > 0) return;
  st.finished = true;
  out.push_back([this, si] { finishSlice(si); });
}

void CramEncodeJob::finishSlice(int si) {
  Work work;
  cram_slice* s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = slices_[static_cast<size_t>(si)].s;
  }
  piece([&] { return cram_slice_finish(fd_, s) == 0; });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    if (++slicesFinished_ == static_cast<int>(slices_.size())) work.push_back([this] { finishContainer(); });
  }
  dispatch(work);
}

void CramEncodeJob::finishContainer() {
  Work work;
  piece([&] { return cram_container_finish(fd_, c_) == 0; });
  std::lock_guard<std::mutex> lock(mutex_);
  // Set while this piece still counts as running, so whoever sees running_ at zero also sees the
  // outcome.
  if (!failed_) done_ = true;
}
