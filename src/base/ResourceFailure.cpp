#include "base/ResourceFailure.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ErrorFormat.h"

namespace {

std::atomic<int> gRunThreads{0};

// Fewer threads would help: the run has its -t and it is more than one.
bool lowerThreadsHelps() { return gRunThreads.load() > 1; }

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
};

ProcessMemory processMemory() {
  ProcessMemory m;
  char status[4096];
  if (!readSmallFile("/proc/self/status", status, sizeof status)) return m;
  m.size = fieldOf(status, "VmSize:");
  m.data = fieldOf(status, "VmData:");
  m.resident = fieldOf(status, "VmRSS:");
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
  long limitKb = 0;
  long heldKb = 0;
};

MemoryLimit bindingMemoryLimit(const ProcessMemory& m) {
  MemoryLimit best;
  const long as = softLimitKb(RLIMIT_AS), data = softLimitKb(RLIMIT_DATA);
  if (as >= 0) best = {"-v", "address space", as, m.size};
  if (data >= 0 && (as < 0 || data - m.data < as - m.size)) best = {"-d", "data", data, m.data};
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

}  // namespace

void setRunThreadCount(int threads) { gRunThreads = threads; }

ThreadRefused::ThreadRefused(const char* text) { snprintf(text_, sizeof text_, "%s", text); }

const char* threadRefusalText(const char* failed, int err, int missing, int roomFor) {
  // The start of the way on.
  char way[96] = "Raise";
  if (roomFor >= 1) snprintf(way, sizeof way, "Give a lower -t, such as -t %d, or raise", roomFor);
  const size_t stack = threadStackBytes();
  if (!stackFits(stack)) {
    const ProcessMemory m = processMemory();
    const MemoryLimit limit = bindingMemoryLimit(m);
    if (limit.option)
      RESOURCE_TEXT(t_threadText,
                    "%s: no memory for a thread's stack of %lu kB: the run's %s may take %ld kB (ulimit %s) and it "
                    "holds %ld kB. %s the limit before the run, such as with ulimit %s %ld",
                    failed, (unsigned long)(stack / 1024), limit.what, limit.limitKb, limit.option, limit.heldKb, way,
                    limit.option, 2 * limit.limitKb);
    else
      RESOURCE_TEXT(t_threadText,
                    "%s: no memory for a thread's stack of %lu kB: the host has no more memory for the run, which "
                    "holds %ld MB of address space. %s",
                    failed, (unsigned long)(stack / 1024), m.size / 1024,
                    roomFor >= 1 ? "Give a lower -t, free memory on the host, or run on one with more"
                                 : "Free memory on the host, or run on one with more");
    return t_threadText;
  }
  rlimit processes;
  if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY && processLimitBinds()) {
    const long tasks = userTaskCount();
    const long limit = long(processes.rlim_cur);
    const long need = (tasks > 0 ? tasks : limit) + missing;
    char has[64] = "";
    if (tasks >= 0) snprintf(has, sizeof has, ", and number %ld now", tasks);
    char hard[128] = "";
    if (processes.rlim_max != RLIM_INFINITY && (unsigned long)need > processes.rlim_max)
      snprintf(hard, sizeof hard, " (the hard limit, ulimit -Hu, is %lu; an administrator can raise it)",
               (unsigned long)processes.rlim_max);
    RESOURCE_TEXT(t_threadText,
                  "%s: the processes and threads of this user may number %ld at once (ulimit -u)%s. %s the limit "
                  "before the run, such as with ulimit -u %ld%s",
                  failed, limit, has, way, need, hard);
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
  throw ThreadRefused(threadRefusalText(failed, e.code().value(), 1, gRunThreads.load() - 1));
}

const char* memoryRefusalText() {
  const ProcessMemory m = processMemory();
  const MemoryLimit limit = bindingMemoryLimit(m);
  if (limit.option)
    RESOURCE_TEXT(t_memoryText,
                  "Out of memory: the run's %s may take %ld kB (ulimit %s) and it holds %ld kB. %s the limit before "
                  "the run, such as with ulimit %s %ld",
                  limit.what, limit.limitKb, limit.option, limit.heldKb,
                  lowerThreadsHelps() ? "Give a lower -t, or raise" : "Raise", limit.option, 2 * limit.limitKb);
  else
    RESOURCE_TEXT(t_memoryText,
                  "Out of memory: the host has no more memory for the run, which holds %ld MB of address space, %ld "
                  "MB of it resident. %s",
                  m.size / 1024, m.resident / 1024,
                  lowerThreadsHelps() ? "Give a lower -t, free memory on the host, or run on one with more"
                                      : "Free memory on the host, or run on one with more");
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
  return dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const ThreadRefused*>(&e) || isRawThreadRefusal(e);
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
  } catch (const std::system_error& e) {
    if (isRawThreadRefusal(e)) return threadRefusalText("Failed to start a thread", EAGAIN, 1, 0);
  } catch (...) {
  }
  return nullptr;
}
