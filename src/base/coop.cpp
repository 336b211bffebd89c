#include "base/coop.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/Profile.h"
#include "base/ResourceFailure.h"

namespace {
thread_local int nested = 0;
}

thread_coop::thread_coop(ProfileCounter* idleCounter) : taskq(kLevels), idle(idleCounter) {}

thread_coop::~thread_coop() {
  // Pool threads still running would sleep on a condition variable destroyed
  // under them (which never returns): let them end first.
  bool running = false;
  for (auto& t : threads) running = running || t.joinable();
  if (running) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      participants = 0;
      cond.notify_all();
    }
    join();
  }
  // Queued tasks die with the queues; their futures report broken_promise.
}

int thread_coop::level() { return nested; }

void thread_coop::start(int n, int besides) {
  for (int i = 0; i < n; ++i) {
    try {
      threads.emplace_back([this] { serve(); });
    } catch (const std::system_error& e) {
      // Worded while the threads started still run: what the system lacks
      // is counted as it was when it refused.
      char failed[128];
      if (n == 1)
        snprintf(failed, sizeof failed, "Failed to start the worker thread");
      else
        snprintf(failed, sizeof failed, "Failed to start %d threads, only %d could start", n, i);
      const ThreadRefused refused(threadRefusalText(failed, e.code().value(), n - i + besides, i - besides));
      {
        std::lock_guard<std::mutex> lock(mutex);
        participants = 0;
        cond.notify_all();
      }
      join();
      threads.clear();
      throw refused;
    }
  }
}

void thread_coop::join() {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void thread_coop::serve() { work(-1); }

std::future<void> thread_coop::submit(const std::function<void()>& f) {
  task_type task(f);
  std::future<void> fut = task.get_future();
  enqueue(std::move(task));
  return fut;
}

void thread_coop::enqueue(task_type&& task) {
  assert(nested < (int)taskq.size());
  enqueueAt(nested, std::move(task));
}

void thread_coop::enqueueUrgent(task_type&& task) { enqueueAt((int)taskq.size() - 1, std::move(task)); }

void thread_coop::enqueueAt(int level, task_type&& task) {
  std::lock_guard<std::mutex> lock(mutex);
  if (level >= lowestWaiting) {
    cond.notify_all();
    lowestWaiting = (int)taskq.size();
  }
  taskq[level].push_back(std::move(task));
}

bool thread_coop::dequeue(task_type& slot, int timeoutMs, int& level) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const int L = nested;
  for (;;) {
    for (int lv = (int)taskq.size() - 1; lv >= L; --lv) {
      if (!taskq[lv].empty()) {
        slot = std::move(taskq[lv].front());
        taskq[lv].pop_front();
        level = lv;
        return true;
      }
    }
    if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
    if (participants <= 0) return false;
    if (L < lowestWaiting) lowestWaiting = L;
    uint64_t before[3] = {0, 0, 0};
    if (idle) sampleThreadTimes(before);
    if (timeoutMs < 0)
      cond.wait_for(lock, std::chrono::hours(1));
    else
      cond.wait_until(lock, deadline);
    if (idle) {
      uint64_t after[3];
      sampleThreadTimes(after);
      addProfileSample(idle, before, after);
    }
  }
}

void thread_coop::run(task_type& slot, int level) {
  // One level below the task's own queue, wherever the thread took it from:
  // a pool thread (level 0) running a region task queued at level 1 queues
  // that task's chunks at level 2, below the other regions, and while it
  // waits for them it helps with chunks, never with another whole region.
  const int saved = nested;
  nested = std::min(level + 1, kLevels - 1);
  slot();
  nested = saved;
}

void thread_coop::work(int timeoutMs) {
  task_type slot;
  int level = 0;
  while (dequeue(slot, timeoutMs, level)) run(slot, level);
}

bool thread_coop::runOne() {
  task_type slot;
  int level = 0;
  if (!dequeue(slot, 0, level)) return false;
  run(slot, level);
  return true;
}

void thread_coop::waitHelping(const std::future<void>& f) {
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    if (!runOne()) f.wait_for(std::chrono::microseconds(200));
}

void thread_coop::leave() {
  std::lock_guard<std::mutex> lock(mutex);
  if (--participants <= 0) cond.notify_all();
}
