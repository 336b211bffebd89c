#include "base/ResourceFailure.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/PageMemory.h"

namespace {

// The run's plan (planRunThreads) and its base (markRunSetUp); -1: not yet.
std::atomic<int> gPoolThreads{-1};
std::atomic<int> gBesideThreads{0};
std::atomic<long> gBaseSizeKb{-1};
std::atomic<long> gBaseDataKb{-1};
std::atomic<long> gBaseThreads{0};
std::atomic<long> gPricedKb{0};

// What a run's work takes beside what it holds once set up: the set-up's
// own structures where it is not done yet, its outputs' buffers and
// encoders, the merger's queue; and each pool thread's (its shard's reads,
// alignment and compression buffers). Allowances: what the data fill may
// need more, which a run that ran out mid-run shows.
constexpr long kRunWorkKb = 64 << 10;
constexpr long kThreadWorkKb = 16 << 10;

bool planned() { return gPoolThreads.load() >= 0; }

// Reads a small file of /proc into buf (size bytes, NUL-terminated) with
// system calls only; false when it cannot.
bool readSmallFile(const char* path, char* buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t n = read(fd, buf + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += size_t(n);
  }
  close(fd);
  buf[used] = '\0';
  return used > 0;
}

// The number after "key" at the start of a line of text, or -1.
long fieldOf(const char* text, const char* key) {
  const size_t n = strlen(key);
  for (const char* line = text; line && *line;) {
    if (strncmp(line, key, n) == 0) return strtol(line + n, nullptr, 10);
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return -1;
}

// What the process holds, in kB (-1 where /proc cannot tell).
struct ProcessMemory {
  long size = -1;      // address space (VmSize)
  long data = -1;      // data, heap and private mappings (VmData)
  long resident = -1;  // VmRSS
  long threads = -1;   // its threads, the main one included
};

ProcessMemory processMemory() {
  ProcessMemory m;
  char status[4096];
  if (!readSmallFile("/proc/self/status", status, sizeof status)) return m;
  m.size = fieldOf(status, "VmSize:");
  m.data = fieldOf(status, "VmData:");
  m.resident = fieldOf(status, "VmRSS:");
  m.threads = fieldOf(status, "Threads:");
  return m;
}

// A soft limit in kB, or -1 when there is none.
long softLimitKb(int resource) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return long(limit.rlim_cur / 1024);
}

// The memory limit that binds the run: ulimit -v (address space) or -d
// (data), whichever leaves the less room; null when neither is set.
struct MemoryLimit {
  const char* option = nullptr;  // "-v" or "-d"
  const char* what = nullptr;    // what it limits, for the text
  int resource = 0;              // RLIMIT_AS or RLIMIT_DATA
  long limitKb = 0;
  long heldKb = 0;
};

MemoryLimit bindingMemoryLimit(const ProcessMemory& m) {
  MemoryLimit best;
  const long as = softLimitKb(RLIMIT_AS), data = softLimitKb(RLIMIT_DATA);
  if (as >= 0) best = {"-v", "address space", RLIMIT_AS, as, m.size};
  if (data >= 0 && (as < 0 || data - m.data < as - m.size))
    best = {"-d", "data", RLIMIT_DATA, data, m.data};
  return best;
}

// The stack the system gives a new thread, with its guard page.
size_t threadStackBytes() {
  size_t stack = 8u << 20, guard = size_t(sysconf(_SC_PAGESIZE));
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  }
  return stack + guard;
}

// Whether the system still maps a thread's stack for the process, as it
// does for a thread it starts.
bool stackFits(size_t bytes) {
  void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}

// The threads the run has at once at -t pool: its plan, or, before one,
// those running and those being started (missing).
long runThreadsAt(int pool, const ProcessMemory& m, long missing) {
  const long now = std::max(1L, m.threads) + missing;
  if (!planned()) return now;
  return gBesideThreads.load() + pool;
}

// What the run needs of a limit's kind (runNeedKb) starts from what it held
// once set up (or holds now, before): that, the process's threads then, the
// work it has taken since beside the stacks of the threads it started, and
// what its set-up may still take. Before the run is set up its algorithms
// are not made and their structures not priced: as much again as it holds.
struct RunNeed {
  long baseKb;
  long baseThreads;
  long workKb;
  long setUpKb;
};

RunNeed runBase(const MemoryLimit& limit, const ProcessMemory& m) {
  const long base = limit.resource == RLIMIT_AS ? gBaseSizeKb.load() : gBaseDataKb.load();
  const long threadsNow = std::max(1L, m.threads);
  if (base < 0) return {limit.heldKb, threadsNow, 0, limit.heldKb};
  const long stackKb = long(threadStackBytes() / 1024);
  const long started = std::max(0L, threadsNow - gBaseThreads.load());
  return {base, gBaseThreads.load(), std::max(0L, limit.heldKb - base - started * stackKb), 0};
}

// What the run needs of limit's kind, in kB, with threads threads at -t
// pool under a limit of limitKb (which decides how many thread heaps there
// are): its base, the stacks of the threads it starts since, its heaps, and
// its work: the allowances and what it priced, or twice what it took where
// that is more; and what its set-up may still take.
long runNeedKb(const MemoryLimit& limit, const RunNeed& base, long threads, int pool, long limitKb) {
  const long stackKb = long(threadStackBytes() / 1024);
  const long allowance = kRunWorkKb + long(std::max(pool, 0)) * kThreadWorkKb + gPricedKb.load();
  long need = base.baseKb + base.setUpKb + std::max(0L, threads - base.baseThreads) * stackKb +
              std::max(allowance, 2 * base.workKb);
  // Each heap but the first takes its room of address space as it is made,
  // and the one being made twice that for a moment (it is mapped larger,
  // to be aligned, and trimmed): one heap's room more. Of data it holds
  // what it keeps ahead.
  const long heaps = std::min<long>(long(threadHeapsUnder(uint64_t(limitKb) * 1024)), std::max(1L, threads));
  if (heaps > 1)
    need += limit.resource == RLIMIT_AS ? heaps * long(kThreadHeapBytes / 1024)
                                        : (heaps - 1) * long(kHeapPadBytes / 1024);
  return need;
}

// The way on for memory the run could not have under limit: the figure to
// raise it to, and the lower -t that fits it (0: none).
struct MemoryWay {
  long figureKb;
  int lowerThreads;
};

MemoryWay memoryWay(const MemoryLimit& limit, const ProcessMemory& m, long missing) {
  const RunNeed base = runBase(limit, m);
  const int pool = planned() ? gPoolThreads.load() : 0;
  const long threads = std::max(runThreadsAt(pool, m, missing), std::max(1L, m.threads) + missing);
  MemoryWay way{0, 0};
  if (runNeedKb(limit, base, threads, pool, limit.limitKb) <= limit.limitKb) {
    // The run fits the limit as far as its figures tell, and still ran
    // out: what it asked for they do not know, so the figure is twice the
    // limit, and fewer threads may or may not help.
    way.figureKb = 2 * limit.limitKb;
  } else {
    // The heaps a figure makes take room of it: raised to a figure that
    // holds them.
    long figure = limit.limitKb;
    for (int i = 0; i < 64; ++i) {
      const long next = runNeedKb(limit, base, threads, pool, figure);
      if (next <= figure) break;
      figure = next;
    }
    way.figureKb = figure;
    for (int fewer = pool - 1; fewer >= 1 && way.lowerThreads == 0; --fewer)
      if (runNeedKb(limit, base, runThreadsAt(fewer, m, 0), fewer, limit.limitKb) <= limit.limitKb)
        way.lowerThreads = fewer;
  }
  way.figureKb = (way.figureKb + 1023) / 1024 * 1024;
  return way;
}

// "Give a lower -t, such as -t N, or " before the way to raise a limit
// (limitWayText), where lowerThreads is such an N (else the way alone).
void lowerThreadsOrText(char* out, size_t size, int lowerThreads, int resource, const char* option, long figure,
                        unsigned long unit) {
  char raise[256];
  limitWayText(raise, sizeof raise, resource, option, figure, unit, lowerThreads < 1);
  if (lowerThreads >= 1)
    snprintf(out, size, "Give a lower -t, such as -t %d, or %s", lowerThreads, raise);
  else
    snprintf(out, size, "%s", raise);
}

// The way on for limit, after what the run holds of it, into out: "Give a
// lower -t, such as -t 2, or raise the limit before the run, such as with
// ulimit -v 240640" (limitWayText).
void memoryWayText(char* out, size_t size, const MemoryLimit& limit, const ProcessMemory& m, long missing) {
  const MemoryWay way = memoryWay(limit, m, missing);
  lowerThreadsOrText(out, size, way.lowerThreads, limit.resource, limit.option, way.figureKb, 1024);
}

// Whether the limit of processes binds this process: the system lets root
// of the first user namespace, and holders of CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN there, pass it.
bool processLimitBinds() {
  char map[256];
  const bool firstNamespace = readSmallFile("/proc/self/uid_map", map, sizeof map) &&
                              strtoul(map, nullptr, 10) == 0 && strstr(map, "4294967295") != nullptr;
  if (!firstNamespace) return true;
  if (getuid() == 0) return false;
  char status[4096];
  if (!readSmallFile("/proc/self/status", status, sizeof status)) return true;
  const char* caps = strstr(status, "CapEff:");
  if (!caps) return true;
  const unsigned long long effective = strtoull(caps + 7, nullptr, 16);
  return (effective & ((1ull << 21) | (1ull << 24))) == 0;
}

// The processes and threads of this process's real user in its user
// namespace, as the limit of processes counts them; -1 when /proc cannot
// tell. Processes of other namespaces are left out: there the ids of users
// the namespace does not map all read as one (the overflow id), which may
// be this user's own.
long userTaskCount() {
  char own[64];
  const ssize_t ownLength = readlink("/proc/self/ns/user", own, sizeof own);
  DIR* proc = opendir("/proc");
  if (!proc || ownLength <= 0) {
    if (proc) closedir(proc);
    return -1;
  }
  const unsigned long uid = getuid();
  long tasks = 0;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300], status[4096], ns[64];
    snprintf(path, sizeof path, "/proc/%s/ns/user", e->d_name);
    if (readlink(path, ns, sizeof ns) != ownLength || memcmp(ns, own, size_t(ownLength)) != 0) continue;
    snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
    if (!readSmallFile(path, status, sizeof status)) continue;
    const long owner = fieldOf(status, "Uid:");
    const long threads = fieldOf(status, "Threads:");
    if (owner >= 0 && (unsigned long)owner == uid) tasks += threads > 0 ? threads : 1;
  }
  closedir(proc);
  return tasks;
}

// The texts are made in buffers of their own, with the format registered
// as formatError registers it: formatError copies its format into a string,
// which memory that has run out cannot give.
#define RESOURCE_TEXT(buffer, fmt, ...) \
  (DRIVER_REGISTER_ERR_FMT(fmt), snprintf(buffer, sizeof buffer, "Error: " fmt, __VA_ARGS__))
thread_local char t_threadText[1024];
thread_local char t_memoryText[1024];

// The limits whose soft limit the run takes up to the hard limit as it
// starts (raiseOwnSoftLimits): their soft limits guard against what leaks
// or multiplies (descriptors, forked processes), which the run's own plan
// bounds. A limit of memory or of a file's size is an allotment the user
// or a scheduler gave this run, which it keeps.
constexpr int kOwnSoftLimits[] = {RLIMIT_NOFILE, RLIMIT_NPROC};

bool raisesOwnSoftLimit(int resource) {
  for (int own : kOwnSoftLimits)
    if (own == resource) return true;
  return false;
}

}  // namespace

void raiseOwnSoftLimits() {
  for (int resource : kOwnSoftLimits) {
    rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == limit.rlim_max) continue;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(resource, &limit);
  }
}

void limitWayText(char* out, size_t size, int resource, const char* option, long figure, unsigned long unit,
                  bool capital) {
  char value[32] = "unlimited";
  if (figure >= 0) snprintf(value, sizeof value, "%ld", figure);
  rlimit bounds;
  char raise[96];
  snprintf(raise, sizeof raise, "the limit before the run, such as with ulimit %s %s", option, value);
  if (getrlimit(resource, &bounds) != 0 || bounds.rlim_max == RLIM_INFINITY ||
      (figure >= 0 && (unsigned long long)figure <= bounds.rlim_max / unit)) {
    snprintf(out, size, "%s %s", capital ? "Raise" : "raise", raise);
    return;
  }
  // Past the hard limit. Raising it leaves the soft limit where it was: the
  // user raises that too, but for a limit the run raises itself.
  char administrator[128];
  snprintf(administrator, sizeof administrator,
           "%s an administrator raise the hard limit (ulimit -H%s, %llu now) to %s", capital ? "Have" : "have",
           option + 1, (unsigned long long)(bounds.rlim_max / unit), value);
  if (raisesOwnSoftLimit(resource))
    snprintf(out, size, "%s before the run", administrator);
  else
    snprintf(out, size, "%s, then raise %s", administrator, raise);
}

void planRunThreads(int pool, int besides) {
  gBesideThreads = besides;
  gPoolThreads = pool;
}

void markRunSetUp(double pricedBytes) {
  const ProcessMemory m = processMemory();
  gBaseThreads = std::max(1L, m.threads);
  gPricedKb = long(pricedBytes / 1024);
  gBaseDataKb = m.data;
  gBaseSizeKb = m.size;
}

ThreadRefused::ThreadRefused(const char* text) { snprintf(text_, sizeof text_, "%s", text); }

const char* threadRefusalText(const char* failed, int err, int missing, int roomFor) {
  const size_t stack = threadStackBytes();
  const ProcessMemory m = processMemory();
  if (!stackFits(stack)) {
    const MemoryLimit limit = bindingMemoryLimit(m);
    if (limit.option) {
      char way[320];
      memoryWayText(way, sizeof way, limit, m, missing);
      RESOURCE_TEXT(t_threadText,
                    "%s: no memory for a thread's stack of %lu kB: the run's %s may take %ld kB (ulimit %s) and it "
                    "holds %ld kB. %s",
                    failed, (unsigned long)(stack / 1024), limit.what, limit.limitKb, limit.option, limit.heldKb, way);
    } else {
      RESOURCE_TEXT(t_threadText,
                    "%s: no memory for a thread's stack of %lu kB: the host has no more memory for the run, which "
                    "holds %ld MB of address space. %s",
                    failed, (unsigned long)(stack / 1024), m.size / 1024,
                    roomFor >= 1 ? "Give a lower -t, free memory on the host, or run on one with more"
                                 : "Free memory on the host, or run on one with more");
    }
    return t_threadText;
  }
  rlimit processes;
  if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY && processLimitBinds()) {
    // The user's other tasks stay; this run needs room for all its threads.
    const long tasks = userTaskCount();
    const long limit = long(processes.rlim_cur);
    const long own = std::max(1L, m.threads);
    const long others = std::max(0L, (tasks >= 0 ? tasks : limit) - own);
    const int pool = planned() ? gPoolThreads.load() : 0;
    const long need = others + std::max(runThreadsAt(pool, m, missing), own + missing);
    int fewer = 0;
    if (pool > 1) fewer = int(std::min<long>(pool - 1, limit - others - gBesideThreads.load()));
    char way[320];
    lowerThreadsOrText(way, sizeof way, fewer, RLIMIT_NPROC, "-u", need, 1);
    char has[64] = "";
    if (tasks >= 0) snprintf(has, sizeof has, ", and number %ld now", tasks);
    RESOURCE_TEXT(t_threadText, "%s: the processes and threads of this user may number %ld at once (ulimit -u)%s. %s",
                  failed, limit, has, way);
    return t_threadText;
  }
  RESOURCE_TEXT(t_threadText,
                "%s: %s; the system has no more threads to give (the host's limit, kernel.threads-max, or its "
                "container's, the cgroup's pids.max, is reached). %s",
                failed, strerror(err),
                roomFor >= 1 ? "Give a lower -t, or end other processes"
                             : "End other processes, or run where more threads are allowed");
  return t_threadText;
}

void throwThreadRefused(const char* name, const std::system_error& e) {
  char failed[256];
  snprintf(failed, sizeof failed, "Failed to start %s thread", name);
  throw ThreadRefused(threadRefusalText(failed, e.code().value(), 1, gPoolThreads.load() - 1));
}

const char* memoryRefusalText() {
  const ProcessMemory m = processMemory();
  const MemoryLimit limit = bindingMemoryLimit(m);
  if (limit.option) {
    char way[320];
    memoryWayText(way, sizeof way, limit, m, 0);
    RESOURCE_TEXT(t_memoryText, "Out of memory: the run's %s may take %ld kB (ulimit %s) and it holds %ld kB. %s",
                  limit.what, limit.limitKb, limit.option, limit.heldKb, way);
  } else {
    RESOURCE_TEXT(t_memoryText,
                  "Out of memory: the host has no more memory for the run, which holds %ld MB of address space, %ld "
                  "MB of it resident. %s",
                  m.size / 1024, m.resident / 1024,
                  gPoolThreads.load() > 1 ? "Give a lower -t, free memory on the host, or run on one with more"
                                          : "Free memory on the host, or run on one with more");
  }
  return t_memoryText;
}

namespace {

// A thread start refused where it was not made through startThread: what
// std::thread (and so std::async) throws then.
bool isRawThreadRefusal(const std::exception& e) {
  const auto* error = dynamic_cast<const std::system_error*>(&e);
  return error && error->code() == std::errc::resource_unavailable_try_again;
}

}  // namespace

bool isResourceFailure(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const ThreadRefused*>(&e) ||
         dynamic_cast<const FileRefused*>(&e) || isRawThreadRefusal(e);
}

const char* failureText(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return memoryRefusalText();
  if (isRawThreadRefusal(e)) return threadRefusalText("Failed to start a thread", EAGAIN, 1, 0);
  return e.what();
}

const char* currentResourceFailureText() {
  if (!std::current_exception()) return nullptr;
  // Rethrown as it is: std::rethrow_exception would allocate a copy.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return memoryRefusalText();
  } catch (const ThreadRefused& e) {
    return e.what();
  } catch (const FileRefused& e) {
    return e.what();
  } catch (const std::system_error& e) {
    if (isRawThreadRefusal(e)) return threadRefusalText("Failed to start a thread", EAGAIN, 1, 0);
  } catch (...) {
  }
  return nullptr;
}
