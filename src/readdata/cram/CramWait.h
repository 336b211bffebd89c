#ifndef DRIVER_READDATA_CRAM_CRAMWAIT_H
#define DRIVER_READDATA_CRAM_CRAMWAIT_H

// How a CRAM reader or writer waits for pieces of its work that run on a
// pool: the pool's threads may be the ones waiting, so a waiter runs queued
// work (help) while it waits, and sleeps only briefly when there is none.
//
//   std::unique_lock<std::mutex> lock(mutex_);
//   cram_wait_helping(lock, cond_, help, [&] { return running_ == 0; });
//
// done is called with the lock held; help (may be empty: no pool) runs
// without it and says whether it ran anything. Returns with the lock held
// and done() true.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

template <typename Done>
void cram_wait_helping(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                       const std::function<bool()>& help, Done done) {
  while (!done()) {
    lock.unlock();
    const bool helped = help && help();
    lock.lock();
    if (!helped && !done()) cond.wait_for(lock, std::chrono::milliseconds(1));
  }
}

#endif
