#ifndef DRIVER_BASE_PROFILE_H
#define DRIVER_BASE_PROFILE_H

// Named profiling counters, scoped timers and small process statistics.
//
// Counters are created on first use and live for the whole process; look one
// up once per call site and keep the pointer:
//
//   static ProfileCounter* counter = getProfileCounter("advance");
//   ProfileTimer timer(counter);
//
// Timers update counters with atomic additions and no lock. A timer reads
// the wall clock; its own thread's CPU time, a system call, it reads for the
// first calls of a counter and then for one timer in 16 of the thread, and
// the report scales the CPU time measured by real / sampledReal. A timer
// must start and stop on the same thread.

#include <atomic>
#include <cstdint>
#include <ostream>

struct ProfileCounter {
  std::atomic<uint64_t> user{0};   // microseconds
  std::atomic<uint64_t> sys{0};    // microseconds
  std::atomic<uint64_t> real{0};   // microseconds
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> sampledReal{0};  // microseconds of the calls whose CPU time was read
};

// The calling thread's user and system CPU time and the wall clock, in
// microseconds; a value that cannot be read is 0.
void sampleThreadTimes(uint64_t sample[3]);

// The counter of that name, created zeroed on first use; never null.
ProfileCounter* getProfileCounter(const char* name);

// Adds the differences between two samples (CPU times read) and one call
// to counter.
void addProfileSample(ProfileCounter* counter, const uint64_t start[3], const uint64_t end[3]);

class ProfileTimer {
 public:
  // A null counter makes a timer that does nothing.
  explicit ProfileTimer(ProfileCounter* counter);
  ~ProfileTimer();
  ProfileTimer(const ProfileTimer&) = delete;
  ProfileTimer& operator=(const ProfileTimer&) = delete;

  void stop();

 private:
  ProfileCounter* counter_;
  uint64_t start_[3] = {0, 0, 0};
  bool running_ = false;
  bool cpu_ = false;  // this call reads the CPU time
};

// One line per counter in byte-wise name order, then the "overall:" line.
void printProfileReport(std::ostream& out);

// Records the process start time used by the "overall:" line. Called once
// during start-up; later calls are ignored.
void markProcessStart();

double nowSeconds();
uint64_t getPeakRss();
uint64_t getCurrentRss();

#endif
