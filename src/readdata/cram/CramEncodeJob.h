#ifndef DRIVER_READDATA_CRAM_CRAMENCODEJOB_H
#define DRIVER_READDATA_CRAM_CRAMENCODEJOB_H

// CramEncodeJob: the encoding of one container as pieces of work that can
// run on any threads (CramEncode.h lists the steps). A slice is prepared as
// soon as it is closed, while later slices are still being filled; every
// block is compressed by a piece of its own. Whatever order the pieces run
// in, the bytes are those of encoding on one thread: each content id's
// blocks go through the trial schedule of CramCompress.h in slice order (a
// block waits for the end of the trial cycle whose choice it needs), and
// the slices' statistics and tag lines are merged in slice order.
//
// The runner executes a piece now or later on any thread; without one
// every piece runs at once on the calling thread (nested calls included).
// The job only ever touches its container, the container's slices and the
// file's read-only options and tables; reference bases come from the
// file's provider, which is thread-safe.
//
// Lifetime: the job must outlive every piece it handed to the runner: wait
// until finished() before destroying it (the destructor does not wait).
// sliceClosed and containerClosed are called by the one thread that fills
// the container, in slice order.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "readdata/cram/CramStructs.h"

class CramEncodeJob {
 public:
  using Runner = std::function<void(std::function<void()>)>;

  CramEncodeJob(cram_fd* fd, cram_container* c, Runner runner);
  ~CramEncodeJob();
  CramEncodeJob(const CramEncodeJob&) = delete;
  CramEncodeJob& operator=(const CramEncodeJob&) = delete;

  // The next slice of the container was closed (its records are in).
  void sliceClosed(cram_slice* s);
  // No slice follows.
  void containerClosed();

  // Waits until at most n closed slices are unsettled: not yet prepared,
  // or with data blocks still raw (a slice's bulk until then), helping as
  // wait() does.
  void waitSettled(size_t n, const std::function<bool()>& help);

  // True once the container is encoded or its encoding failed and no piece
  // is left running.
  bool finished() const;
  // Waits until finished(), running help() whenever it returns true (work
  // the pieces may be queued behind) and sleeping briefly otherwise.
  void wait(const std::function<bool()>& help);
  // 0 or -1 once finished; rethrows an exception a piece raised. The
  // file's error bits get those of the failure.
  int result();

  cram_container* container() const { return c_; }

 private:
  struct Call {
    int slice;
    int id;
    bool trial;
    int cycle;
    int trialIndex;
  };
  struct Series {
    int calls = 0;
    int cyclesEnded = 0;
    int trialsDone = 0;
    int sizes[3][6] = {};
    // Trial sizes that are lower bounds, and the raw bytes of those
    // trials' blocks, kept until their cycle ends.
    bool bounded[3][6] = {};
    cram_block* raw[3] = {};
    std::vector<Call> waiting;
  };
  struct SliceState {
    cram_slice* s = nullptr;
    bool prepared = false;
    bool written = false;
    int pendingBlocks = 0;
    bool settled = false;
    bool finished = false;
  };
  using Work = std::vector<std::function<void()>>;

  void dispatch(Work& work);
  // Runs f as a piece; a failure or exception fails the job.
  void piece(const std::function<bool()>& f);
  void prepare(int si);
  void plan();
  void writeSeries(int si);
  void compress(Call call, int methods, int method, int strategy);
  // The end of a series' trial cycle: exact sizes where the bounds do not
  // decide the choice, then the choice.
  void endCycle(int id, int cycle);
  void finishSlice(int si);
  void finishContainer();

  // With the lock held: admits the blocks of slices whose step is done, in
  // slice order, queueing what may run.
  void admitLocked(bool data, Work& out);
  void admitBlockLocked(int si, int id, Work& out);
  void releaseLocked(Call call, Work& out);
  void sliceMaybeDoneLocked(int si, Work& out);
  void settleLocked(int si);
  void failLocked(int errBits);
  void pieceEndedLocked();
  // Fails the job with error, which result() rethrows (the first one).
  void failWith(std::exception_ptr error);

  cram_fd* fd_;
  cram_container* c_;
  Runner runner_;

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<SliceState> slices_;
  Series series_[DS_END];
  int dataNext_ = 0;   // slices whose data blocks were admitted
  int codecNext_ = 0;  // slices whose series blocks were admitted
  int slicesFinished_ = 0;
  int settled_ = 0;
  int running_ = 0;  // pieces handed out and not ended
  bool closed_ = false;
  bool planned_ = false;
  bool done_ = false;    // container encoded
  bool failed_ = false;
  int errBits_ = 0;
  std::exception_ptr error_;
};

#endif
