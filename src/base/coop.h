#ifndef DRIVER_BASE_COOP_H
#define DRIVER_BASE_COOP_H

// thread_coop: the system's one cooperative task pool.
//
// Tasks wait in one FIFO queue per nesting level. A thread runs a task one
// level below the queue it took it from, whatever its own level was, so the
// tasks it submits are queued one level deeper than the task itself. A thread
// that waits for its sub-tasks helps (work / waitAll) but only takes tasks at
// its own level or deeper, deepest first: a Walker waiting for its assembly
// tasks never starts another shard, and a pool thread waiting for the chunks
// of an assembly task never starts another assembly.
//
// Thread-safety: every member may be called from any thread, except that the
// pool threads are started and joined by the owner (the driver).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct ProfileCounter;

class thread_coop {
 public:
  using task_type = std::packaged_task<void()>;
  static constexpr int kLevels = 8;

  // idle accumulates the time threads sleep in the pool; may be null.
  explicit thread_coop(ProfileCounter* idle = nullptr);
  ~thread_coop();
  thread_coop(const thread_coop&) = delete;
  thread_coop& operator=(const thread_coop&) = delete;

  // Starts n pool threads serving tasks until the pool ends. When the system
  // refuses a thread, ends the ones started and throws ThreadRefused
  // ("Failed to start 4 threads, only 2 could start: ..."), whose lower
  // thread count leaves room for besides more threads that the owner
  // starts later beside the pool.
  void start(int n, int besides = 0);
  // Joins every pool thread (after leave()).
  void join();
  size_t threadCount() const { return threads.size(); }

  // Queues f at the caller's level; never runs it here.
  std::future<void> submit(const std::function<void()>& f);
  void enqueue(task_type&& task);
  // Queues a short task that submits nothing at the deepest level, so that
  // every thread, helping or idle, takes it before any other: work a serial
  // thread will soon wait for (a block of its input inflated ahead).
  void enqueueUrgent(task_type&& task);

  // Runs eligible tasks until none is left; timeout in milliseconds: -1 waits
  // until the pool ends, 0 never sleeps.
  void work(int timeoutMs);
  // Runs one eligible task, if one is queued, and says whether it did: for a
  // thread that would otherwise wait for a result some queued task brings.
  bool runOne();

  // One party less may submit work; at 0 idle pool threads end.
  void leave();

  // Waits until f is ready, running eligible tasks meanwhile, one at a time,
  // and sleeping only while none is queued: for a thread with serial work of
  // its own waiting for a result that another thread computes.
  void waitHelping(const std::future<void>& f);

  // Waits for every future of [first, last), helping meanwhile, then rethrows
  // the first stored exception in range order.
  template <typename It>
  void waitAll(It first, It last) {
    for (It it = first; it != last; ++it) {
      work(0);
      it->wait();
    }
    for (It it = first; it != last; ++it) it->get();
  }

  // The calling thread's nesting level.
  static int level();

 private:
  // Queues task at level, waking the threads that wait for work there.
  void enqueueAt(int level, task_type&& task);
  // Takes the deepest eligible task and the level of its queue.
  bool dequeue(task_type& slot, int timeoutMs, int& level);
  // Runs a task taken from level.
  void run(task_type& slot, int level);
  // A pool thread's life: serves tasks until the pool ends.
  void serve();

  std::vector<std::thread> threads;
  int participants = 1;
  int lowestWaiting = kLevels;
  std::vector<std::list<task_type>> taskq;
  std::mutex mutex;
  std::condition_variable cond;
  ProfileCounter* idle;
};

// ClaimedTask: work offered to the pool that the thread wanting its result
// (the owner) may do itself instead. The first to claim it runs it: a pool
// thread taking the queued task, or the owner through claimForOwner(). A
// claim belongs to one submission, so a task left in the queue after its
// owner took the work never touches the owner's state again, even once the
// owner has reused that state for other work.
struct ClaimedTask {
  enum : int { kUnclaimed = 0, kClaimedByPool = 1, kClaimedByOwner = 2 };

  std::future<void> future;
  std::shared_ptr<std::atomic<int>> claim;  // null: nothing submitted

  // Queues work at the caller's level, or, urgent, before every other task
  // (see thread_coop::enqueueUrgent).
  template <typename Work>
  void submit(thread_coop* pool, Work work, bool urgent) {
    auto claimed = std::make_shared<std::atomic<int>>(kUnclaimed);
    claim = claimed;
    thread_coop::task_type task([claimed, work] {
      int expected = kUnclaimed;
      if (claimed->compare_exchange_strong(expected, kClaimedByPool, std::memory_order_acq_rel)) work();
    });
    future = task.get_future();
    if (urgent)
      pool->enqueueUrgent(std::move(task));
    else
      pool->enqueue(std::move(task));
  }
  bool submitted() const { return claim != nullptr; }
  // Forgets the submission; a task still queued finds it claimed.
  void clear() {
    if (claim) claimForOwner();
    claim.reset();
    future = std::future<void>();
  }
  // Claims the work for its owner; false when a pool thread has it or the
  // owner took it before.
  bool claimForOwner() {
    int expected = kUnclaimed;
    return claim->compare_exchange_strong(expected, kClaimedByOwner, std::memory_order_acq_rel);
  }
  bool claimedByPool() const { return claim->load(std::memory_order_acquire) == kClaimedByPool; }
  // The owner may use the result without waiting: done, or never taken by a
  // pool thread (the owner does the work then).
  bool readyNow() const {
    return !claimedByPool() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for a pool thread's run, forgets the submission and rethrows the
  // run's exception.
  void get() {
    std::future<void> done = std::move(future);
    claim.reset();
    done.get();
  }
  // Afterwards no task touches the owner's state: the queued one is claimed
  // here, a running one waited for.
  void settle() {
    if (!claim) return;
    if (!claimForOwner() && claimedByPool() && future.valid()) future.wait();
  }
};

#endif
