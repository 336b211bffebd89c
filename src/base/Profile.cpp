/*
 * Accumulates user, system and wall time per named counter, in microseconds, and prints the
 * totals. A caller gets a counter by name, a ProfileTimer adds the time between its construction
 * and its stop or destruction, and printProfileReport reads the sums. A mutex guards the table of
 * names, while the counters themselves are updated with relaxed atomics and no lock.
 */
#include "base/Profile.h"

#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex& profileMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Never destroyed: counters may be updated while the process exits.
std::map<std::string, ProfileCounter>& counterTable() {
  // Built on first use, so that counters can be had during static initialization too.
  static auto* table = new std::map<std::string, ProfileCounter>;
  return *table;
}

uint64_t wallMicros() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return uint64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Calls of a counter whose CPU time is always read.
constexpr uint64_t kAlwaysMeasured = 64;

uint64_t toMicros(const struct timeval& tv) { return uint64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

// Zero means not yet set.
std::atomic<uint64_t> g_startWall{0};

// Takes the start time during static initialization, so the program need not call markProcessStart
// itself.
struct StartMarker {
  StartMarker() { markProcessStart(); }
} g_startMarker;

void formatSeconds(char* buf, size_t n, uint64_t us) {
  snprintf(buf, n, "%llu.%03llu", (unsigned long long)(us / 1000000), (unsigned long long)(us % 1000000 / 1000));
}

}  // namespace

void markProcessStart() {
  uint64_t expected = 0;
  // Only the first call stores its time; later ones find a nonzero value and leave it.
  g_startWall.compare_exchange_strong(expected, wallMicros());
}

void sampleThreadTimes(uint64_t sample[3]) {
  struct rusage ru;
  if (getrusage(RUSAGE_THREAD, &ru) == 0) {
    sample[0] = toMicros(ru.ru_utime);
    sample[1] = toMicros(ru.ru_stime);
  } else {
    sample[0] = sample[1] = 0;
  }
  sample[2] = wallMicros();
}

// Makes the counter at the name's first use. A map's nodes stay in place as others are added, so
// the pointer can be kept and used without the lock.
ProfileCounter* getProfileCounter(const char* name) {
  std::lock_guard<std::mutex> lock(profileMutex());
  return &counterTable()[name];
}

void addProfileSample(ProfileCounter* counter, const uint64_t start[3], const uint64_t end[3]) {
  counter->user.fetch_add(end[0] - start[0], std::memory_order_relaxed);
  counter->sys.fetch_add(end[1] - start[1], std::memory_order_relaxed);
  counter->real.fetch_add(end[2] - start[2], std::memory_order_relaxed);
  // Grows only with calls whose CPU time was read, where real grows with all; the report scales by
  // the ratio of the two.
  counter->sampledReal.fetch_add(end[2] - start[2], std::memory_order_relaxed);
  counter->calls.fetch_add(1, std::memory_order_relaxed);
}

ProfileTimer::ProfileTimer(ProfileCounter* counter) : counter_(counter) {
  if (!counter_) return;
  // Reading the thread's CPU time costs microseconds where reading the
  // clock costs tens of nanoseconds; the first calls of a counter are all
  // measured, so that a counter of few calls is exact.
  thread_local uint32_t tick = 0;
  // The tick is shared by all counters of a thread and advances only once a counter has its first
  // 64 calls; from then on one timer in 16 reads CPU time.
  cpu_ = counter_->calls.load(std::memory_order_relaxed) < kAlwaysMeasured || (++tick & 15) == 0;
  if (cpu_)
    sampleThreadTimes(start_);
  else
    start_[2] = wallMicros();
  running_ = true;
}

ProfileTimer::~ProfileTimer() {
  if (running_) stop();
}

void ProfileTimer::stop() {
  if (!running_) return;
  running_ = false;
  if (cpu_) {
    uint64_t end[3];
    sampleThreadTimes(end);
    addProfileSample(counter_, start_, end);
    return;
  }
  // Leaves sampledReal alone, which marks this call's CPU time as unread.
  counter_->real.fetch_add(wallMicros() - start_[2], std::memory_order_relaxed);
  counter_->calls.fetch_add(1, std::memory_order_relaxed);
}

void printProfileReport(std::ostream& out) {
  std::lock_guard<std::mutex> lock(profileMutex());
  char buf[1024], u[64], s[64], r[64];
  for (const auto& [name, c] : counterTable()) {
    // CPU times read for part of the calls stand for all of them in the
    // proportion of the wall time.
    const uint64_t real = c.real.load(), sampled = c.sampledReal.load();
    // With 10 s real of which 2.5 s sampled, the scale is 4, and 1 s of measured user time prints
    // as 4 s.
    const double scale = sampled > 0 && sampled < real ? double(real) / double(sampled) : 1.0;
    formatSeconds(u, sizeof u, uint64_t(double(c.user.load()) * scale));
    formatSeconds(s, sizeof s, uint64_t(double(c.sys.load()) * scale));
    formatSeconds(r, sizeof r, real);
    snprintf(buf, sizeof buf, "%s: %llu calls %s user %s sys %s real\n", name.c_str(),
             (unsigned long long)c.calls.load(), u, s, r);
    out << buf;
  }
  uint64_t mem = 0, user = 0, sys = 0, real = 0;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    // Linux gives ru_maxrss in kilobytes.
    mem = uint64_t(ru.ru_maxrss) * 1024;
    user = toMicros(ru.ru_utime);
    sys = toMicros(ru.ru_stime);
  }
  uint64_t now = wallMicros();
  if (now != 0 && g_startWall.load() != 0) real = now - g_startWall.load();
  formatSeconds(u, sizeof u, user);
  formatSeconds(s, sizeof s, sys);
  formatSeconds(r, sizeof r, real);
  snprintf(buf, sizeof buf, "overall: %llu mem %s user %s sys %s real\n", (unsigned long long)mem, u, s, r);
  out << buf;
  out.flush();
}

double nowSeconds() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return tv.tv_sec + tv.tv_usec * 0.000001;
}

uint64_t getPeakRss() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return uint64_t(ru.ru_maxrss) * 1024;
}

uint64_t getCurrentRss() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0;
  // Skips the first field, the total size, and reads the second, the resident pages.
  int n = fscanf(f, "%*s%ld", &pages);
  fclose(f);
  if (n != 1 || pages < 0) return 0;
  return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}
