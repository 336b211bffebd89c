#include "base/OutputFiles.h"

#include "base/CrashHandler.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/ResourceFailure.h"
#include "base/SameFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

// One temporary name for the crash handler, in a list that only grows and
// is read without locks. Writers (OutputFiles, under its mutex) change a
// node like a sequence lock: version odd while the name or kind changes,
// even when stable; a reader copies the name and uses it only when the
// version was even and unchanged around the copy. A freed node (kind 0) is
// reused for a later name that fits, so the list stays as long as the most
// names alive at once.
//
// Freed nodes also wait in a free list ordered by capacity, so that a name
// finds one in logarithmic time however many names the run has made; a
// run that makes a temporary file per shard makes hundreds of thousands.
// The free list is the process's, as the crash list is, and a node is in it
// exactly while its kind is 0: taking one out and marking it used happen
// under the free list's lock, so two registries never take the same node.
struct CrashNode {
  std::atomic<CrashNode*> next{nullptr};
  std::atomic<uint64_t> version{0};
  std::atomic<int> kind{0};  // 0 free, 1 file, 2 directory
  size_t capacity = 0;
  char* path = nullptr;      // capacity bytes, NUL-terminated
};

namespace {

std::atomic<CrashNode*> gCrashList{nullptr};

// The free nodes by capacity; never destroyed (the process may quick_exit
// while a registry still frees nodes).
struct FreeNodes {
  std::mutex mutex;
  std::multimap<size_t, CrashNode*> byCapacity;
};
FreeNodes& freeNodes() {
  static FreeNodes* nodes = new FreeNodes;
  return *nodes;
}

// Room for a name of length n: 128 bytes at least, else the next power of
// two, so that freed nodes come in few sizes and are found again.
size_t nodeCapacity(size_t n) {
  size_t c = 128;
  while (c < n + 1) c *= 2;
  return c;
}
// Set by removeForCrash: the other threads run on while the crash handler
// reports, and a name they register after its sweep must not outlive the
// process. A thread checks it after publishing its name, the handler sets it
// before reading the list (both behind full fences), so that one of the two
// always sees the other and the file is removed.
std::atomic<bool> gCrashing{false};

// Copies node's name into buf (PATH_MAX bytes); its kind, or 0 when the node
// is free or changed meanwhile.
int readCrashNode(const CrashNode* node, char* buf) {
  const uint64_t before = node->version.load(std::memory_order_acquire);
  if (before & 1) return 0;
  const int kind = node->kind.load(std::memory_order_relaxed);
  if (kind == 0) return 0;
  size_t i = 0;
  for (; i + 1 < PATH_MAX && i + 1 < node->capacity && node->path[i]; ++i) buf[i] = node->path[i];
  buf[i] = '\0';
  std::atomic_thread_fence(std::memory_order_acquire);
  return node->version.load(std::memory_order_relaxed) == before ? kind : 0;
}

// Everything in dir, then dir; getdents64 and unlinkat are async-signal-safe
// where opendir is not (it allocates).
void wipeDirectoryForCrash(const char* dir) {
  for (int pass = 0; pass < 4; ++pass) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const Entry* e = reinterpret_cast<const Entry*>(buf + at);
        at += e->reclen;
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
        unlinkat(fd, e->name, 0);
      }
    }
    close(fd);
    if (rmdir(dir) == 0 || errno == ENOENT) return;
  }
}

}  // namespace

bool OutputFiles::crashing() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return gCrashing.load(std::memory_order_relaxed);
}

void OutputFiles::removeForCrash() {
  gCrashing.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  char buf[PATH_MAX];
  // Files first, so that the directories are empty when their turn comes.
  for (int want = 1; want <= 2; ++want) {
    for (CrashNode* node = gCrashList.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire)) {
      if (readCrashNode(node, buf) != want) continue;
      if (want == 1)
        unlink(buf);
      else
        wipeDirectoryForCrash(buf);
    }
  }
}

void OutputFiles::remember(const std::string& path, bool directory) {
  if (path.empty() || crashNodes_.count(path)) return;
  CrashNode* node = nullptr;
  {
    FreeNodes& nodes = freeNodes();
    std::lock_guard<std::mutex> lock(nodes.mutex);
    auto it = nodes.byCapacity.upper_bound(path.size());
    if (it != nodes.byCapacity.end()) {
      node = it->second;
      nodes.byCapacity.erase(it);
    }
  }
  if (node) {
    node->version.fetch_add(1, std::memory_order_acq_rel);
    memcpy(node->path, path.c_str(), path.size() + 1);
    node->kind.store(directory ? 2 : 1, std::memory_order_relaxed);
    node->version.fetch_add(1, std::memory_order_release);
  } else {
    node = new CrashNode;
    node->capacity = nodeCapacity(path.size());
    node->path = new char[node->capacity];
    memcpy(node->path, path.c_str(), path.size() + 1);
    node->kind.store(directory ? 2 : 1, std::memory_order_relaxed);
    // Several registries may exist (tests): the list is the process's.
    CrashNode* head = gCrashList.load(std::memory_order_acquire);
    do {
      node->next.store(head, std::memory_order_relaxed);
    } while (!gCrashList.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire));
  }
  crashNodes_.emplace(path, node);
}

void OutputFiles::forget(const std::string& path) {
  auto it = crashNodes_.find(path);
  if (it == crashNodes_.end()) return;
  CrashNode* node = it->second;
  node->version.fetch_add(1, std::memory_order_acq_rel);
  node->kind.store(0, std::memory_order_relaxed);
  node->version.fetch_add(1, std::memory_order_release);
  crashNodes_.erase(it);
  FreeNodes& nodes = freeNodes();
  std::lock_guard<std::mutex> lock(nodes.mutex);
  nodes.byCapacity.emplace(node->capacity, node);
}

namespace {

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

const char kMarkWord[] = "driver-";

// The process whose mark name carries after the output's base name (the
// first mark: a name made from a marked name carries several), or 0.
pid_t markedProcess(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) return 0;
  if (name[base.size()] != '.' && name[base.size()] != '_') return 0;
  const size_t word = strlen(kMarkWord);
  for (size_t at = name.find(kMarkWord, base.size()); at != std::string::npos; at = name.find(kMarkWord, at + 1)) {
    if (name[at - 1] != '.') continue;
    size_t end = at + word;
    pid_t pid = 0;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9' && pid < 100000000)
      pid = pid * 10 + (name[end++] - '0');
    if (end > at + word && end < name.size() && (name[end] == '-' || name[end] == '_')) return pid;
  }
  return 0;
}

// Whether a process of that id runs (one of another user's counts), for
// files beside an output that no lock file of their run tells of. Only
// within this PID namespace: a run in another container on this host, with
// the same folders mounted, has ids that mean nothing here. So the id 1,
// every PID namespace's first process (a container's main process, init
// here), and this run's own id, whose files it knows by name, never count:
// files of theirs are another namespace's run's, which no id here tells
// alive, and go (those a run stopped in a container left, made by a thread
// that ran on as it ended).
bool processRuns(pid_t pid) { return pid != 1 && pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM); }

// A run tells that it is alive by a lock it holds for as long as it runs:
// on the file "run.lock" in its scratch folder, and beside each output it
// writes on OUTPUT.driver-PID-XXXXXX.lock, made just before the output's
// OUTPUT.driver-PID-XXXXXX.tmp. Never on a file that a writer opens: some
// (HDF5) lock their files themselves. A lock is seen in every PID namespace
// of the host (and across hosts where the file system shares locks), and
// goes with the process however it ends, so a later run that takes the
// lock itself knows the files for a killed run's.
const char kScratchLock[] = "run.lock";

// Takes an exclusive lock on the file open at fd without waiting: 1 taken,
// 0 held through another open of the file (a live run, or a sweeper about
// to remove it), -1 when the file system grants no lock.
int tryLock(int fd) {
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 1;
  return errno == EWOULDBLOCK ? 0 : -1;
}

// What the lock files names, in the folder open at dir, say of the process
// that made them: kNone when none of them exists, kHeld when one is held
// (or the file system grants no lock), kFree when every one that exists is
// free. Then *taken holds those locks, taken here and kept until the
// caller closes them; otherwise none is kept.
enum class Locks { kNone, kHeld, kFree };
Locks takeLocks(int dir, const std::set<std::string>& names, std::vector<int>* taken) {
  std::vector<int> got;
  for (const std::string& name : names) {
    const int lock = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (lock < 0 && errno == ENOENT) continue;
    if (lock < 0 || tryLock(lock) != 1) {
      if (lock >= 0) close(lock);
      for (int g : got) close(g);
      return Locks::kHeld;
    }
    got.push_back(lock);
  }
  if (got.empty()) return Locks::kNone;
  taken->insert(taken->end(), got.begin(), got.end());
  return Locks::kFree;
}

// What became of a file this process has just created exclusively (open at
// fd) once it tries to lock it. A sweeper that saw the name before the lock
// took it for a leftover: it holds the lock until it has removed the name,
// so the maker finds the lock held or the file already unlinked, and makes
// another.
enum class Claim { kHeld, kSwept, kNoLocks };
Claim claim(int fd) {
  const int got = tryLock(fd);
  if (got == 0) return Claim::kSwept;
  if (got < 0) return Claim::kNoLocks;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_nlink == 0) return Claim::kSwept;
  return Claim::kHeld;
}

// The lock file that goes with an output's temporary name or is one
// ("....driver-PID-XXXXXX.tmp" or ".lock", XXXXXX six letters or digits),
// and the process that made it; 0 for any other name.
pid_t lockingProcess(const std::string& name, std::string* lockName) {
  const size_t word = strlen(kMarkWord);
  size_t n = name.size();
  if (n > 4 && name.compare(n - 4, 4, ".tmp") == 0)
    n -= 4;
  else if (n > 5 && name.compare(n - 5, 5, ".lock") == 0)
    n -= 5;
  else
    return 0;
  if (n < word + 9) return 0;
  const size_t random = n - 6;
  for (size_t i = random; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return 0;
  if (name[random - 1] != '-') return 0;
  size_t begin = random - 1;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  if (begin == random - 1 || random - 1 - begin > 9 || begin < word + 1) return 0;
  if (name.compare(begin - word, word, kMarkWord) != 0 || name[begin - word - 1] != '.') return 0;
  pid_t pid = 0;
  for (size_t i = begin; i + 1 < random; ++i) pid = pid * 10 + (name[i] - '0');
  *lockName = name.substr(0, n) + ".lock";
  return pid;
}

// This host's name as scratch folders carry it: at most 64 characters, none
// of them a '/' or a control character.
std::string scratchHost() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) strcpy(buf, "localhost");
  std::string host(buf, strnlen(buf, 64));
  for (char& c : host)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return host;
}

// The process whose scratch folder name is, when it is one of ours:
// "driver-HOST-PID-XXXXXX" (XXXXXX: six characters mkdtemp picked) with HOST
// this host's; 0 for any other name, another host's included.
pid_t scratchProcess(const std::string& name, const std::string& host) {
  const size_t word = strlen(kMarkWord);
  if (name.size() < word + host.size() + 9 || name.compare(0, word, kMarkWord) != 0) return 0;
  if (name.compare(word, host.size(), host) != 0 || name[word + host.size()] != '-') return 0;
  const size_t digits = word + host.size() + 1, random = name.size() - 6;
  if (name[random - 1] != '-' || random - 1 <= digits || random - 1 - digits > 9) return 0;
  for (size_t i = random; i < name.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return 0;
  pid_t pid = 0;
  for (size_t i = digits; i + 1 < random; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// The process whose folder in a temporary directory the user gave name is:
// "job" and its id (up to nine digits), alone or followed by "-" and six
// letters or digits (see makeRunDirectory); 0 for any other name.
pid_t jobProcess(const std::string& name) {
  size_t digits = name.size();
  if (digits > 7 && name[digits - 7] == '-') {
    for (size_t i = digits - 6; i < name.size(); ++i)
      if (!isalnum(static_cast<unsigned char>(name[i]))) return 0;
    digits -= 7;
  }
  if (digits < 4 || digits > 12 || name.compare(0, 3, "job") != 0) return 0;
  pid_t pid = 0;
  for (size_t i = 3; i < digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// Whether name is one that a folder of this host's has while
// makeRunDirectory makes it in a temporary directory the user gave, beside
// the name it is to take: "jobPID-XXXXXX.HOST.tmp".
bool isMakingName(const std::string& name, const std::string& host) {
  const std::string tail = "." + host + ".tmp";
  return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
         jobProcess(name.substr(0, name.size() - tail.size())) > 0;
}

// Renames the folder from to to, never over what is there: -1 with errno
// EEXIST where to is taken. Where the file system renames only over
// (EINVAL: NFS, SMB), to is taken by whatever lstat finds there; a folder
// made in the instant between is replaced only when empty, as no run's
// folder is (its lock file is in it from the start).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno == ENOTEMPTY) errno = EEXIST;
  return -1;
}

// Whether the lock file open at fd names this host ("HOST\n"), as those of
// the temporary folders under a given directory do: their names carry no
// host, and a lock may not reach across hosts.
bool lockOfThisHost(int fd, const std::string& host) {
  char buf[80];
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n == ssize_t(host.size() + 1) && std::string(buf, size_t(n)) == host + "\n";
}

// Removes the entry name of the directory open at parent, and everything
// under it, never following a symbolic link: every directory is opened
// relative to its parent with O_NOFOLLOW and every entry unlinked there, so
// a link is removed, never what it points to. The entry last of name, when
// given, goes after everything else in it (a scratch folder's lock, so that
// a removal cut short leaves a folder the next sweep still takes for a
// leftover). True when name is gone.
bool removeTree(int parent, const char* name, int depth, const char* last = nullptr) {
  if (unlinkat(parent, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth > 32) return false;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  bool hasLast = false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (last && strcmp(e->d_name, last) == 0)
      hasLast = true;
    else
      names.push_back(e->d_name);
  }
  for (const std::string& n : names) removeTree(fd, n.c_str(), depth + 1);
  if (hasLast) unlinkat(fd, last, 0);
  closedir(d);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// The lock file that goes with the output temporary temp.
std::string lockPathOf(const std::string& temp) { return temp.substr(0, temp.size() - 4) + ".lock"; }

// Creates path exclusively with the usual permissions (the umask applies);
// the descriptor, or -1 with errno set.
int createFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Six letters or digits picked at random, to make a name unique. Callers
// hold the registry's mutex.
std::string randomWord() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 rng{std::random_device{}()};
  std::string word;
  for (int i = 0; i < 6; ++i) word += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return word;
}

// A new empty file dir/BASE.driver-PID-XXXXXX.tmp; empty on failure, errno
// set. With lock, its lock file (lockPathOf) is made first and held through
// *lock; -1 and no lock file where the file system grants no lock (a later
// run then goes by the process id).
std::string createTemporary(const std::string& dir, const std::string& base, int* lock = nullptr) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = dir + "/" + base + OutputFiles::temporaryMark() + "-" + randomWord() + ".tmp";
    const std::string lockName = lockPathOf(name);
    int held = -1;
    if (lock) {
      held = createFile(lockName);
      if (held < 0) {
        if (errno != EEXIST) return std::string();
        continue;
      }
      const Claim got = claim(held);
      if (got != Claim::kHeld) {
        ::close(held);
        held = -1;
        // Taken by a sweeper (gone already, or about to be), or of no use.
        unlink(lockName.c_str());
        if (got == Claim::kSwept) continue;
      }
    }
    const int fd = createFile(name);
    if (fd < 0) {
      const int err = errno;
      if (held >= 0) {
        unlink(lockName.c_str());
        ::close(held);
      }
      errno = err;
      if (errno != EEXIST) return std::string();
      continue;
    }
    ::close(fd);
    if (lock) *lock = held;
    return name;
  }
  return std::string();
}

// Closes a held lock (-1: none) and forgets it.
void closeLock(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Whether dir holds nothing but name, which is then removed.
bool removeLoneEntry(const std::string& dir, const char* name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool alone = true;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, name) != 0) alone = false;
  closedir(d);
  return alone && (unlink((dir + "/" + name).c_str()) == 0 || errno == ENOENT);
}

// Where scratch folders go: $TMPDIR, or /tmp.
std::string scratchBase() {
  const char* env = getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

// The most bytes a temporary name adds to an output's name while the run
// writes it: ".driver-PID-XXXXXX.lock" (createTemporary, lockPathOf), for a
// process id of any length.
size_t mostTemporaryExtra() { return 1 + strlen(kMarkWord) + 10 + 1 + 6 + strlen(".lock"); }

// What keeps the output path from being opened, for err, and the way on;
// empty where the system's text says all there is. path is the file
// written: an output's, or the file a link at it leads to. temporary: err
// came making the temporary file beside it.
std::string cannotOpenRemedy(const std::string& path, int err, bool temporary = false) {
  const std::string dir = dirName(path);
  const std::string folder = dir == "." ? std::string("the current folder") : "its folder " + dir;
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  switch (err) {
    case EISDIR:
      return "a folder has that name: give the name of a file";
    case EACCES:
    case EPERM:
      // The file may be writable where its folder is not: the run writes
      // it under another name there, and renames that into its place.
      if (exists && temporary)
        return "this user may write the file but not make files in " + folder +
               ", where the run writes the output under another name until it is whole: give an output in a "
               "folder it may write";
      return exists ? "this user may not write the file: give an output it may write"
                    : "this user may not write in " + folder + ": give an output in a folder it may write";
    case EROFS:
      return (exists ? std::string("the file") : folder) +
             " is on a read-only file system: give an output on one the run may write";
    case ENOENT:
      return folder + " does not exist: make it first (mkdir -p " + shellWord(dir) +
             "), or give an output in a folder that exists";
    case ENOTDIR:
      return "a part of " + dir + " is a file, not a folder: give an output in a folder";
    case ENAMETOOLONG: {
      // The run writes the output under a longer name first: the name it
      // was given may pass what its folder takes only then. The figure
      // leaves room for an index beside the output (".crai" the longest),
      // declared after it; the files an algorithm names after its output
      // are declared one by one, and which is the longest is not known here.
      const std::string target = resolved(dir);
      if (target.empty()) return "the path of " + folder + " is longer than the system takes: give a shorter one";
      const long nameMax = pathconf(target.c_str(), _PC_NAME_MAX);
      const long name = long(baseName(path).size() + mostTemporaryExtra());
      const long whole = long(target.size() + 1) + name;
      const long over = std::max(name - (nameMax > 0 ? nameMax : NAME_MAX), whole - (PATH_MAX - 1));
      if (over <= 0) break;
      return "the run writes it under its name and up to " + std::to_string(mostTemporaryExtra()) +
             " bytes more until it is whole, longer than " + folder + " takes: give the output a name " +
             std::to_string(over + long(strlen(".crai"))) + " bytes shorter or more, which leaves room for its index "
             "(an output that names other files after it needs room for the longest of them too)";
    }
    default:
      break;
  }
  return std::string();
}

// Throws for an output that cannot be written, as every writer words it: a
// refusal where the system's limits on files refused it (FileRefusal.h),
// else "Error: OWNER: cannot open file PATH, REASON; WAY ON". file: the
// file written when path is a link to it (named in the message), else
// empty; temporary as for cannotOpenRemedy.
[[noreturn]] void cannotOpen(const std::string& owner, const std::string& path, int err,
                             const std::string& file = std::string(), bool temporary = false) {
  const bool linked = !file.empty() && file != path;
  const std::string remedy = cannotOpenRemedy(linked ? file : path, err, temporary);
  const std::string shown = linked ? path + " (a link to " + file + ")" : path;
  throwFileFailure<std::invalid_argument>(
      path, err, formatError("%s: cannot open file %s, %s%s%s\n", owner.c_str(), shown.c_str(), strerror(err),
                             remedy.empty() ? "" : "; ", remedy.c_str()));
}

// The path the symbolic link at points to (from at's folder, where it is
// relative); empty where at is no link.
std::string linkTarget(const std::string& at) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  const std::string next(buf, size_t(n));
  return next[0] == '/' || dirName(at) == "." ? next : dirName(at) + "/" + next;
}

// Where an output path leads through symbolic links: the file a link at it
// points to, also one that does not exist yet (a dangling link, whose
// target the run makes), with its folder resolved. Empty with errno set
// where that folder cannot be found (and *file then the path whose folder
// that is, for the message), or the links loop.
std::string linkedTarget(const std::string& path, std::string* file) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    *file = at;
    struct stat st;
    const bool present = lstat(at.c_str(), &st) == 0;
    if (!present || !S_ISLNK(st.st_mode) || stat(at.c_str(), &st) == 0) {
      if (present) {
        const std::string whole = resolved(at);
        if (!whole.empty()) return whole;
      }
      const std::string dir = resolved(dirName(at));
      if (dir.empty()) return std::string();
      return (dir == "/" ? "" : dir) + "/" + baseName(at);
    }
    // A link to nothing yet: follow it by hand, as realpath will not.
    at = linkTarget(at);
    if (at.empty()) return std::string();
  }
  errno = ELOOP;
  return std::string();
}

// The descriptor of this process that path names through /proc (as
// /dev/stdout, /dev/fd/N and /proc/self/fd/N do, or a link to one of
// those), 1 for "-"; -1 for any other path.
int descriptorNamed(const std::string& path) {
  if (path == "-") return 1;
  // Asked each time: a forked child's is another folder.
  const std::string own = resolved("/proc/self");
  if (own.empty()) return -1;
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    const std::string dir = resolved(dirName(at));
    const bool ownFolder =
        dir == own + "/fd" || (dir.compare(0, own.size() + 6, own + "/task/") == 0 && baseName(dir) == "fd");
    const std::string name = baseName(at);
    if (ownFolder && !name.empty() && name.size() < 10 &&
        name.find_first_not_of("0123456789") == std::string::npos)
      return std::stoi(name);
    at = linkTarget(at);
    if (at.empty()) return -1;
  }
  return -1;
}

// The file the descriptor fd of this process is open on, by the name it
// was opened under; empty where it has none (a pipe, a deleted file).
std::string descriptorFile(int fd) {
  const std::string file = linkTarget("/proc/self/fd/" + std::to_string(fd));
  return file.empty() || file[0] != '/' ? std::string() : file;
}

// The key of a file that exists among the outputs' files (targets_): its
// device and inode, which a file not made yet, keyed by its place, never
// has.
std::string identityKey(const struct stat& st) {
  return "#" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Whether st is /dev/null's, which any number of outputs may share.
bool isNullDevice(const struct stat& st) {
  struct stat null;
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev;
}

// The refusal of an output that is the same file as input, one the run
// reads.
std::invalid_argument overwritesInput(const std::string& owner, const std::string& output, const std::string& input) {
  return std::invalid_argument(owner + ": output " + output + " is the same file as the input " + input +
                               ", which it would overwrite");
}

// How an output is named in a refusal: "output P", "standard output
// ("-")", "the index P of output D"; as the one named before, "the output
// P", "standard output ("-"), the output".
std::string outputWords(const std::string& path, const std::string& dataPath, bool before = false) {
  const std::string name = path == "-" ? std::string("standard output (\"-\")") + (before ? ", the output" : "")
                                       : (before ? "the output " : "output ") + path;
  return dataPath.empty() ? name : "the index " + path + " of " + outputWords(dataPath, std::string());
}

// Writes the file at path whole to the descriptor fd, where the
// descriptor's offset is (at its end where it appends); on a failure
// cuts the descriptor's file back to where it ended before, where the
// bytes went at its end. 0, or the errno of the failure.
int appendWhole(const std::string& path, int fd) {
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  off_t before = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int flags = fcntl(fd, F_GETFL);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if ((flags >= 0 && (flags & O_APPEND)) || at == st.st_size) before = st.st_size;
  }
  std::vector<char> buf(size_t(1) << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = write(fd, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err) break;
  }
  close(in);
  if (err && before >= 0 && ftruncate(fd, before) == 0) lseek(fd, before, SEEK_SET);
  return err;
}

// Regular files directly in dir, then dir itself. Reading a folder takes a
// descriptor, which a run failed by the limit on open files (ulimit -n) may
// have none of: the folder's lock (held in lock, -1 for none) is then let go
// to read it, and were it still unread its lock file, the one file of the
// run there that is not a registered temporary, goes by name.
void wipeDirectory(const std::string& dir, int& lock) {
  DIR* d = opendir(dir.c_str());
  if (!d && isFileLimit(errno) && lock >= 0) {
    closeLock(lock);
    d = opendir(dir.c_str());
  }
  if (d) {
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  } else {
    unlink((dir + "/" + kScratchLock).c_str());
  }
  rmdir(dir.c_str());
}

// "SIGTERM" for SIGTERM.
std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

int gSignalPipe[2] = {-1, -1};
// The stop signals holdStopSignals() blocked; constant-initialised (empty),
// as it is set before the dynamic initialisation of this unit may have run.
sigset_t gHeldStopSignals;
// The terminating signal being handled, 0 before one comes.
std::atomic<int> gPendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written in a signal handler");

void onSignal(int sig) {
  const int saved = errno;
  int none = 0;
  gPendingSignal.compare_exchange_strong(none, sig);
  const unsigned char s = static_cast<unsigned char>(sig);
  if (write(gSignalPipe[1], &s, 1) < 0) {
    // Nothing to do in a signal handler: the default action follows anyway.
  }
  errno = saved;
}

}  // namespace

OutputFiles::OutputFiles() = default;

OutputFiles::~OutputFiles() { discard(); }

namespace {
// The process that made the registry: a forked child that exits must leave
// its parent's files alone.
pid_t gRunOwner = 0;

// Taken by the one thread that ends the process from then on: for a signal
// (endIfInterrupted) or at its exit (discardAtExit). Any other thread that
// comes to end it waits for that.
std::atomic_flag gEnding = ATOMIC_FLAG_INIT;
[[noreturn]] void waitForTheEnd() {
  for (;;) pause();
}
}  // namespace

void OutputFiles::discardAtExit() {
  if (getpid() != gRunOwner) return;
  // A signal that came before still stops the run, which says so and fails;
  // one that comes later finds the process ending with its own status, and
  // nothing left to stop.
  if (gEnding.test_and_set()) waitForTheEnd();
  if (gPendingSignal.load() != 0) endBySignal();
  run().discard();
}

OutputFiles& OutputFiles::run() {
  static OutputFiles* files = [] {
    OutputFiles* made = new OutputFiles;
    // Whatever process uses it (the driver, a test, a tool) leaves neither
    // temporary files nor its scratch directory behind when it exits.
    gRunOwner = getpid();
    std::atexit(discardAtExit);
    std::at_quick_exit(discardAtExit);
    return made;
  }();
  return *files;
}

void OutputFiles::installCleanupHandlers() {
  run();
  // The process running main owns the run, also when it was forked from one
  // that used the registry before.
  gRunOwner = getpid();
  static std::once_flag once;
  std::call_once(once, [] {
    run();
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    // The cleanup takes locks and allocates, which a signal handler may not:
    // the handler only wakes this thread, which cleans up and then lets the
    // signal end the process as it would have.
    startThread("the stop-signal", [] {
      unsigned char byte = 0;
      ssize_t n;
      do {
        n = read(gSignalPipe[0], &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1) endIfInterrupted();
    }).detach();
    setFatalSignalCleanup(&OutputFiles::removeForCrash);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old;
      // A signal ignored when the process started (nohup, a background job)
      // stays ignored.
      if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(sig, &sa, nullptr);
    }
    pthread_sigmask(SIG_UNBLOCK, &gHeldStopSignals, nullptr);
  });
}

void OutputFiles::holdStopSignals() {
  sigset_t stop, before;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  if (pthread_sigmask(SIG_BLOCK, &stop, &before) != 0) return;
  // One the process was started with blocked stays blocked.
  sigemptyset(&gHeldStopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (!sigismember(&before, sig)) sigaddset(&gHeldStopSignals, sig);
}

void OutputFiles::endIfInterrupted() {
  if (gPendingSignal.load() == 0) return;
  // Another thread that comes here (a worker failing on a file the cleanup
  // removed) waits for the first one's exit.
  if (gEnding.test_and_set()) waitForTheEnd();
  endBySignal();
}

void OutputFiles::endBySignal() {
  const int sig = gPendingSignal.load();
  OutputFiles& files = run();
  files.discard();
  bool complete;
  {
    std::lock_guard<std::mutex> lock(files.mutex_);
    complete = files.committed_;
  }
  const std::string stopped = "driver: stopped by " + signalName(sig) + " (" + sigdescr_np(sig) + ")";
  if (complete)
    fprintf(stderr, "%s after its outputs were complete\n", stopped.c_str());
  else
    fprintf(stderr, "%s: no output of the run was put in place, files from before it are as they were\n",
            stopped.c_str());
  fflush(stderr);
  signal(sig, SIG_DFL);
  // The thread ending the run may hold the signal blocked (one started
  // while holdStopSignals() held it).
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  // Still here: the process is the first of its PID namespace (a
  // container's), which the kernel keeps from every signal it has no
  // handler for. The status a shell gives a run ended by the signal.
  _exit(128 + sig);
}

void OutputFiles::addInput(const std::string& path) {
  if (path.empty() || path == "-") return;
  std::vector<std::string> names{path};
  for (const char* index : {".bai", ".csi", ".crai", ".fai", ".tbi", ".idx"}) names.push_back(path + index);
  const size_t n = path.size();
  if (n > 4 && path.compare(n - 4, 4, ".bam") == 0) names.push_back(path.substr(0, n - 4) + ".bai");
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& name : names) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) continue;
    // An output declared before its input is named (an earlier algorithm's,
    // or one an algorithm declares before it opens what it reads) is
    // refused now, as declare() refuses one declared after.
    auto taken = targets_.find(identityKey(st));
    if (taken != targets_.end() && !outputs_[taken->second].ownerEnded)
      throw overwritesInput(outputs_[taken->second].owner, outputs_[taken->second].path, name);
    inputs_.push_back(FileId{st.st_dev, st.st_ino, name});
  }
}

OutputFiles::Output* OutputFiles::find(const std::string& path) {
  auto it = outputIndex_.find(path);
  return it == outputIndex_.end() ? nullptr : &outputs_[it->second];
}

const OutputFiles::Output* OutputFiles::find(const std::string& path) const {
  auto it = outputIndex_.find(path);
  return it == outputIndex_.end() ? nullptr : &outputs_[it->second];
}

bool OutputFiles::sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == "-" || b == "-") return false;
  return a == b || fileKey(a) == fileKey(b);
}

void OutputFiles::declare(const std::string& owner, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  declareLocked(owner, path, std::string(), nullptr);
}

void OutputFiles::refuseInputLocked(const std::string& owner, const std::string& path, const struct stat& st) const {
  struct stat now;
  for (const FileId& in : inputs_) {
    if (in.dev != st.st_dev || in.ino != st.st_ino) continue;
    // The registry outlives the files of a program that makes many runs (a
    // test): an input removed since, whose inode a new file may have
    // taken, is read no more.
    if (stat(in.path.c_str(), &now) == 0 && now.st_dev == in.dev && now.st_ino == in.ino)
      throw overwritesInput(owner, path, in.path);
  }
}

int OutputFiles::beginOwner() {
  std::lock_guard<std::mutex> lock(mutex_);
  owners_.push_back(++lastOwner_);
  return lastOwner_;
}

void OutputFiles::endOwner(int owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owners_.erase(std::remove(owners_.begin(), owners_.end(), owner), owners_.end());
  for (Output& o : outputs_)
    if (o.ownerNumber == owner) o.ownerEnded = true;
}

void OutputFiles::declareIndex(const std::string& owner, const std::string& indexPath, const std::string& dataPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  declareLocked(owner, indexPath, dataPath, find(dataPath));
}

OutputFiles::Stream OutputFiles::streamOf(const std::string& path) {
  const int fd = descriptorNamed(path);
  if (fd >= 0) return fd == 1 ? Stream::kStandardOutput : Stream::kDescriptor;
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return Stream::kFile;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Stream::kDevice;
  if (S_ISFIFO(st.st_mode)) return Stream::kPipe;
  if (S_ISSOCK(st.st_mode)) return Stream::kSocket;
  return Stream::kFile;
}

std::string OutputFiles::streamText(Stream kind) {
  switch (kind) {
    case Stream::kStandardOutput:
      return "standard output";
    case Stream::kDescriptor:
      return "an open file descriptor";
    case Stream::kDevice:
      return "a device";
    case Stream::kPipe:
      return "a pipe";
    case Stream::kSocket:
      return "a socket";
    case Stream::kFile:
      break;
  }
  return std::string();
}

void OutputFiles::requireFile(const std::string& owner, const std::string& path, const std::string& why,
                              const std::string& example) const {
  const Stream kind = streamOf(path);
  if (kind == Stream::kFile) return;
  throw std::invalid_argument(owner + ": cannot write " + (path == "-" ? "\"-\"" : path) + ", which is " +
                              streamText(kind) + ": " + why + "; give the name of a file instead, e.g. " + example);
}

void OutputFiles::refuseTaken(const Output& o, const Output& earlier) {
  // Two writers on one stream would interleave their records.
  if (o.path == "-" && earlier.path == "-")
    throw std::invalid_argument(o.owner + ": standard output (\"-\") is already the output of " + earlier.owner +
                                ": one stream cannot hold both; give each output but one the name of a file");
  throw std::invalid_argument(o.owner + ": " + outputWords(o.path, o.dataPath) + " is also " +
                              outputWords(earlier.path, earlier.dataPath, true) + " of " + earlier.owner +
                              ": one file cannot hold both; give each output a name of its own");
}

void OutputFiles::declareLocked(const std::string& owner, const std::string& path, const std::string& dataPath,
                                const Output* data) {
  if (path.empty()) return;
  Output o;
  o.path = path;
  o.owner = owner;
  o.dataPath = dataPath;
  const int ownerNumber = owners_.empty() ? 0 : owners_.back();
  o.ownerNumber = ownerNumber;
  if (Output* earlier = find(path)) {
    // The same index of the same output, declared again.
    if (!dataPath.empty() && earlier->dataPath == dataPath && earlier->owner == owner) return;
    if (earlier->ownerEnded) {
      earlier->owner = owner;
      earlier->ownerNumber = ownerNumber;
      earlier->ownerEnded = false;
      return;
    }
    struct stat st;
    if (earlier->direct && stat(path.c_str(), &st) == 0 && isNullDevice(st)) return;
    refuseTaken(o, *earlier);
  }
  // A run stopped (or failed on another thread) as its outputs are being
  // declared: a file made now would outlive the cleanup that has run.
  if (discarded_) throw std::runtime_error(owner + ": the run has ended; no output is made");
  std::string key;  // the file, among the outputs'; empty for none to compare
  std::string written = path;  // the file written, for messages: path, or the file a link at it leads to
  const int descriptor = descriptorNamed(path);
  struct stat st;
  if (data && data->stream()) {
    // No index goes beside a stream.
    o.thrownAway = true;
  } else if (descriptor >= 0) {
    // Written to the descriptor itself, where the shell opened it: a name
    // of it opened again would start the file anew.
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fstat(descriptor, &st) != 0)
      throw std::invalid_argument(owner + ": cannot open file " + path + ", descriptor " + std::to_string(descriptor) +
                                  " is not open: open it for writing (" + std::to_string(descriptor) +
                                  ">FILE in the shell), or give the name of a file");
    if ((flags & O_ACCMODE) == O_RDONLY)
      throw std::invalid_argument(owner + ": cannot open file " + path + ", descriptor " + std::to_string(descriptor) +
                                  " is open for reading only: open it for writing (" + std::to_string(descriptor) +
                                  ">FILE in the shell), or give the name of a file");
    refuseInputLocked(owner, path, st);
    if (S_ISREG(st.st_mode))
      o.appendTo = descriptor;
    else
      o.direct = true;
    if (!isNullDevice(st)) key = identityKey(st);
  } else {
    // An index named after its output goes beside the file the output
    // leads to; the name beside a link at the output is an earlier run's.
    const bool named = data && path.size() > dataPath.size() && path.compare(0, dataPath.size(), dataPath) == 0;
    std::string file;
    o.target = linkedTarget(named ? data->target + path.substr(dataPath.size()) : path, &file);
    if (o.target.empty()) cannotOpen(owner, path, errno, file);
    const std::string dir = resolved(dirName(path));
    if (o.target != (dir == "/" ? "" : dir) + "/" + baseName(path)) written = o.target;
    if (named && written != path) o.staleIndex = path;
    const bool exists = stat(o.target.c_str(), &st) == 0;
    if (exists) {
      refuseInputLocked(owner, path, st);
      if (S_ISDIR(st.st_mode)) cannotOpen(owner, path, EISDIR, written);
      if (access(o.target.c_str(), W_OK) != 0) cannotOpen(owner, path, errno, written);
      o.direct = !S_ISREG(st.st_mode);
    }
    // Only the file's owner or the folder's may replace a file in a sticky
    // folder (/tmp): found now, not once the work is done.
    struct stat folder;
    if (exists && !o.direct && geteuid() != 0 && st.st_uid != geteuid() &&
        stat(dirName(o.target).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && folder.st_uid != geteuid())
      refuseStickyLocked(owner, path, written, st.st_uid);
    if (!exists)
      key = o.target;
    else if (!isNullDevice(st))
      key = identityKey(st);
  }
  auto taken = key.empty() ? targets_.end() : targets_.find(key);
  if (taken != targets_.end()) refuseTaken(o, outputs_[taken->second]);
  if (o.appendTo >= 0) {
    // Beside the descriptor's file, on its file system, where that can be
    // (its folder writable, the file not deleted); else in the scratch
    // folder.
    struct stat now;
    const std::string file = descriptorFile(o.appendTo);
    if (!file.empty() && stat(file.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      o.target = file;
      // What a killed run gathering this file left beside it goes first,
      // as where the file is named as the output.
      removeStaleLocked(owner, file);
      o.temp = createTemporary(dirName(file), baseName(file), &o.lock);
    }
  }
  if (o.thrownAway || (o.appendTo >= 0 && o.temp.empty())) {
    o.temp = createTemporary(scratchDirectoryLocked(), path == "-" ? std::string("stdout") : baseName(path));
    if (o.temp.empty()) cannotOpen(owner, path, errno);
  } else if (!o.direct && o.appendTo < 0) {
    removeStaleLocked(owner, o.target);
    o.temp = createTemporary(dirName(o.target), baseName(o.target), &o.lock);
    if (o.temp.empty()) cannotOpen(owner, path, errno, written, true);
  }
  remember(o.temp, false);
  if (o.lock >= 0) remember(lockPathOf(o.temp), false);
  if (crashing()) {
    unlink(o.temp.c_str());
    releaseLock(o);
    throw std::runtime_error(owner + ": the run is ending on a fatal signal");
  }
  outputIndex_.emplace(o.path, outputs_.size());
  if (!key.empty()) targets_.emplace(key, outputs_.size());
  outputs_.push_back(std::move(o));
}

void OutputFiles::refuseStickyLocked(const std::string& owner, const std::string& path, const std::string& file,
                                     uid_t fileOwner) const {
  const std::string dir = dirName(file);
  std::string user = "uid " + std::to_string(fileOwner);
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(fileOwner, &pw, buf, sizeof buf, &found) == 0 && found) user = found->pw_name + (", " + user);
  const std::string shown = file == path ? path : path + " (a link to " + file + ")";
  throw std::invalid_argument(formatError(
      "%s: cannot open file %s, Operation not permitted; the file there is another user's (%s), in %s, a folder "
      "where only a file's owner or the folder's may replace it (sticky): give an output of another name, or ask "
      "that user to remove the file\n",
      owner.c_str(), shown.c_str(), user.c_str(), dir == "." ? "the current folder" : dir.c_str()));
}

std::string OutputFiles::writePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return writePathLocked(path);
}

std::string OutputFiles::writePathLocked(const std::string& path) {
  Output* o = find(path);
  if (!o || o->direct) return path == "-" ? "/dev/stdout" : path;
  // A failed run's writer thread may still open its output after the run's
  // outputs were discarded: it must not truncate the earlier file.
  if (o->temp.empty()) return discarded_ ? "/dev/null" : path == "-" ? "/dev/stdout" : path;
  o->written = true;
  o->removeTarget = false;
  return o->temp;
}

int OutputFiles::openToWrite(const std::string& path, int flags, mode_t mode) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (discarded_ || crashing()) {
      errno = ECANCELED;
      return -1;
    }
    name = writePathLocked(path);
    struct stat st;
    const bool there = stat(name.c_str(), &st) == 0;
    // An exclusive open takes nothing that is there, whatever it is, so
    // never waits: it makes the file or fails.
    if (!there || S_ISREG(st.st_mode) || (flags & O_EXCL)) {
      int fd;
      do {
        fd = ::open(name.c_str(), flags | O_CLOEXEC, mode);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0 && crashing()) {
        // The fatal signal's handler has begun removing the run's files,
        // maybe this one's name before the open made it again.
        struct stat now;
        if (!there || (fstat(fd, &now) == 0 && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)))
          unlink(name.c_str());
        close(fd);
        errno = ECANCELED;
        return -1;
      }
      return fd;
    }
  }
  // A stream (a FIFO, a device) is there already, and opening it makes no
  // file; a FIFO's open waits for its reader, which must not keep the
  // cleanup waiting.
  int fd;
  do {
    fd = ::open(name.c_str(), (flags & ~O_CREAT) | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FILE* OutputFiles::fopenToWrite(const std::string& path, const char* mode) {
  const bool append = mode[0] == 'a', update = strchr(mode, '+') != nullptr;
  const int flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | (append ? O_APPEND : O_TRUNC) |
                    (strchr(mode, 'x') ? O_EXCL : 0);
  const int fd = openToWrite(path, flags);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, append ? (update ? "a+" : "a") : (update ? "w+" : "w"));
  if (!f) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

std::string OutputFiles::nameOfOpenFile(int fd, const std::string& path) {
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  return access(name.c_str(), F_OK) == 0 ? name : writePath(path);
}

std::string OutputFiles::readPath(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Output* o = find(path);
  if (!o || o->direct || o->temp.empty()) return path;
  return o->temp;
}

int OutputFiles::remove(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Output* o = find(path);
    if (o && !o->direct && !o->temp.empty()) {
      o->written = false;
      o->removeTarget = true;
      return truncate(o->temp.c_str(), 0);
    }
    // A failed run's writer thread that comes late (the stale index of its
    // output removed as it opens): the earlier file must stay as it was.
    if (o && !o->direct && discarded_) return 0;
  }
  return unlink(path.c_str());
}

void OutputFiles::keepEarlier(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Output* o = find(path);
  if (!o || o->direct || o->temp.empty()) return;
  o->written = false;
  o->removeTarget = false;
}

bool OutputFiles::addTemporary(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (discarded_) {
    // A worker still running after the run failed: its file would outlive
    // the cleanup.
    unlink(path.c_str());
    return false;
  }
  temporaries_.insert(path);
  remember(path, false);
  if (crashing()) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

void OutputFiles::addTemporaryOrFail(const std::string& owner, const std::string& path) {
  if (!addTemporary(path)) throw std::runtime_error(owner + ": the run has ended; no temporary file is made");
}

int OutputFiles::makeTemporary(char* pattern, int suffixLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = makeUniqueLocked(pattern, suffixLength);
  if (fd < 0) return errno;
  close(fd);
  temporaries_.insert(pattern);
  remember(pattern, false);
  if (crashing()) {
    unlink(pattern);
    return ECANCELED;
  }
  return 0;
}

int OutputFiles::makeUnique(char* pattern, int suffixLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  return makeUniqueLocked(pattern, suffixLength);
}

int OutputFiles::makeUniqueLocked(char* pattern, int suffixLength) {
  if (discarded_ || crashing()) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = mkostemps(pattern, suffixLength, O_CLOEXEC);
  if (fd >= 0 && crashing()) {
    unlink(pattern);
    close(fd);
    errno = ECANCELED;
    return -1;
  }
  return fd;
}

int OutputFiles::removeTemporary(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  temporaries_.erase(path);
  forget(path);
  return unlink(path.c_str());
}

std::string OutputFiles::keepTemporary(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  temporaries_.erase(path);
  forget(path);
  const std::string mark = temporaryMark();
  const size_t slash = path.rfind('/');
  const size_t at = path.find(mark, slash == std::string::npos ? 0 : slash);
  if (at == std::string::npos) return path;
  std::string kept = path;
  kept.erase(at, mark.size());
  // link() never replaces an existing file; the marked name goes only once
  // the other one is there.
  if (link(path.c_str(), kept.c_str()) != 0) return path;
  unlink(path.c_str());
  return kept;
}

std::string OutputFiles::temporaryMark() { return std::string(".") + kMarkWord + std::to_string(getpid()); }

std::string OutputFiles::temporaryNamedAfter(const std::string& output, const std::string& suffix) {
  std::string stem = output;
  if (streamOf(output) != Stream::kFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    stem = scratchDirectoryLocked() + "/" + (output == "-" ? std::string("stdout") : baseName(output));
  } else {
    struct stat st;
    std::string file;
    // A folder that cannot be found fails where the file is made, which
    // names it.
    const std::string target = lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? linkedTarget(output, &file)
                                                                                       : std::string();
    if (!target.empty()) stem = target;
  }
  return stem + suffix + temporaryMark();
}

std::unordered_set<std::string> OutputFiles::ownNamesLocked() const {
  std::unordered_set<std::string> own;
  for (const Output& o : outputs_)
    if (!o.temp.empty()) own.insert({baseName(o.temp), baseName(lockPathOf(o.temp))});
  for (const std::string& t : temporaries_) own.insert(baseName(t));
  return own;
}

void OutputFiles::removeStale(const std::string& owner, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  removeStaleLocked(owner, path);
}

void OutputFiles::removeStaleLocked(const std::string& owner, const std::string& output) {
  const std::string dir = dirName(output), base = baseName(output);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const int fd = dirfd(d);
  // The files named after the output, and every lock file in the folder,
  // by the process that made them: those seen and those of the temporaries
  // seen (asked for by name, so that a lock file made while the folder was
  // being read is not missed). This run's own files are left out: its
  // locks say nothing of a process of its id elsewhere (a killed run that
  // was, like this one, the first process of its PID namespace).
  const std::unordered_set<std::string> own = ownNamesLocked();
  std::map<pid_t, std::vector<std::string>> marked;
  std::map<pid_t, std::set<std::string>> lockFiles;
  std::string lockName;
  while (struct dirent* e = readdir(d)) {
    if (own.count(e->d_name)) continue;
    const pid_t pid = markedProcess(e->d_name, base);
    if (pid > 0) marked[pid].push_back(e->d_name);
    const pid_t holder = lockingProcess(e->d_name, &lockName);
    if (holder > 0) lockFiles[holder].insert(lockName);
  }
  // An id whose lock files are here is alive while one of them is held,
  // whatever runs under that id in this PID namespace (another process, or
  // nothing while the run lives in another namespace); an id without any
  // goes by whether a process of that id runs here. The locks taken stay
  // held until the names are gone.
  std::vector<std::string> removable;
  std::vector<int> held;
  for (const auto& group : marked) {
    const Locks state = takeLocks(fd, lockFiles[group.first], &held);
    if (state == Locks::kHeld || (state == Locks::kNone && processRuns(group.first))) continue;
    removable.insert(removable.end(), group.second.begin(), group.second.end());
  }
  std::sort(removable.begin(), removable.end());
  std::string removed;
  int count = 0;
  for (const std::string& name : removable) {
    if (unlinkat(fd, name.c_str(), 0) != 0) continue;
    removed += std::string(count ? ", " : "") + name;
    ++count;
  }
  for (int lock : held) close(lock);
  closedir(d);
  if (count > 0)
    fprintf(stderr, "%s: removed %d temporary file%s that a run writing %s left when it was killed: %s\n",
            owner.c_str(), count, count > 1 ? "s" : "", output.c_str(), removed.c_str());
}

void OutputFiles::removeStaleFolders(const std::string& base, const std::string& own, bool scratch) {
  const std::string host = scratchHost();
  DIR* d = opendir(base.c_str());
  if (!d) return;
  const int fd = dirfd(d);
  // A folder goes when its lock can be taken: its run has ended, whatever
  // PID namespace it ran in. One without the lock file (an older build's,
  // or one made where no lock is granted) cannot be told from a live one
  // and stays.
  // A folder being made (see makeRunDirectory) names its host, and holds
  // nothing but its lock file until it takes its name: one without the
  // lock file is a killed run's, or a live one's about to make it there,
  // which then finds its folder gone, or the folder stays (not empty).
  // Its lock file is taken before it is removed, so that a run that made
  // it finds it taken and makes another folder.
  std::vector<std::pair<std::string, int>> stale;  // a folder and its lock taken, -1 for none
  while (struct dirent* e = readdir(d)) {
    // The run's own folder is never a leftover, also where a lock does not
    // keep out the process that holds it.
    const bool making = !scratch && isMakingName(e->d_name, host);
    const bool fits = making || (scratch ? scratchProcess(e->d_name, host) > 0 : jobProcess(e->d_name) > 0);
    if (!fits || own == e->d_name) continue;
    // A folder of this user, not a link to one.
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      continue;
    const int folder = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    const int lock = openat(folder, kScratchLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int err = errno;
    close(folder);
    if (lock < 0) {
      if (making && err == ENOENT) stale.emplace_back(e->d_name, -1);
      continue;
    }
    // A lock that was free only because a sweeper let it go once it had
    // removed that folder is on a file no longer there: a folder of the
    // name now is a new run's.
    struct stat held;
    if (tryLock(lock) == 1 && fstat(lock, &held) == 0 && held.st_nlink > 0 &&
        (scratch || making || lockOfThisHost(lock, host)))
      stale.emplace_back(e->d_name, lock);
    else
      close(lock);
  }
  std::sort(stale.begin(), stale.end());
  std::string removed;
  int count = 0;
  for (const auto& folder : stale) {
    const bool gone = folder.second >= 0 ? removeTree(fd, folder.first.c_str(), 0, kScratchLock)
                                         : unlinkat(fd, folder.first.c_str(), AT_REMOVEDIR) == 0;
    if (folder.second >= 0) close(folder.second);
    if (!gone) continue;
    removed += std::string(count ? ", " : "") + folder.first;
    ++count;
  }
  closedir(d);
  if (count > 0)
    fprintf(stderr, "OutputFiles: removed %d %s folder%s that a run on this host left in %s when it was killed: %s\n",
            count, scratch ? "scratch" : "temporary", count > 1 ? "s" : "", base.c_str(), removed.c_str());
}

int OutputFiles::makeRunDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (discarded_ || crashing()) return ECANCELED;
  {
    std::lock_guard<std::mutex> places(placesMutex_);
    temporaryPlaces_.runDirectoryBase = resolved(dirName(dir));
  }
  // A folder of this name left by a killed run of the same id (a
  // container's first process) goes too.
  removeStaleFolders(dirName(dir), std::string(), false);
  const std::string host = scratchHost();
  // Until its lock file is in it, locked and naming this host, the folder
  // has a name no run takes for a run's folder; a run killed meanwhile
  // leaves a folder of that name, which the next run removes.
  std::string making;
  int held = -1;
  for (int attempt = 0; attempt < 100 && making.empty(); ++attempt) {
    const std::string name = dir + "-" + randomWord() + "." + host + ".tmp";
    if (mkdir(name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    directories_.push_back(name);
    remember(name, true);
    if (crashing()) {
      rmdir(name.c_str());
      return ECANCELED;
    }
    auto drop = [&] {
      rmdir(name.c_str());
      directories_.pop_back();
      forget(name);
    };
    const std::string lockPath = name + "/" + kScratchLock;
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      drop();
      // Taken for a killed run's by a sweeper: another.
      if (err == ENOENT) continue;
      return err;
    }
    const Claim got = claim(fd);
    if (got == Claim::kSwept) {
      // A sweeper holds the lock and removes the folder.
      close(fd);
      directories_.pop_back();
      forget(name);
      continue;
    }
    const std::string text = host + "\n";
    const ssize_t n = write(fd, text.data(), text.size());
    if (n != ssize_t(text.size())) {
      const int err = n < 0 ? errno : ENOSPC;
      unlink(lockPath.c_str());
      close(fd);
      drop();
      return err;
    }
    // Where the file system grants no lock, the lock file stays free and
    // no run takes the folder for a leftover.
    if (got == Claim::kHeld)
      held = fd;
    else
      close(fd);
    making = name;
  }
  if (making.empty()) return EEXIST;
  // One of the name there already is never the run's: a live run's of the
  // same id (the first processes of PID namespaces sharing the directory
  // are all 1), or what a finished run kept. This run takes a name of its
  // own beside it, so that no run removes or sweeps another's files with
  // its folder.
  std::string made = dir;
  int err = renameNoReplace(making, made) == 0 ? 0 : errno;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    made = dir + "-" + randomWord();
    err = renameNoReplace(making, made) == 0 ? 0 : errno;
  }
  if (err != 0) {
    unlink((making + "/" + kScratchLock).c_str());
    closeLock(held);
    rmdir(making.c_str());
    directories_.pop_back();
    forget(making);
    return err;
  }
  directories_.back() = made;
  forget(making);
  remember(made, true);
  if (crashing()) {
    unlink((made + "/" + kScratchLock).c_str());
    closeLock(held);
    rmdir(made.c_str());
    return ECANCELED;
  }
  runDirectory_ = made;
  runDirectoryLock_ = held;
  {
    std::lock_guard<std::mutex> places(placesMutex_);
    temporaryPlaces_.runDirectory = resolved(made);
  }
  return 0;
}

std::string OutputFiles::runDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runDirectory_;
}

std::string OutputFiles::scratchDirectory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return scratchDirectoryLocked();
}

bool OutputFiles::isTemporaryPlace(const std::string& path) const {
  const std::string folder = resolved(dirName(path));
  if (folder.empty()) return false;
  auto within = [&folder](const std::string& dir) {
    return !dir.empty() && folder.compare(0, dir.size(), dir) == 0 &&
           (folder.size() == dir.size() || folder[dir.size()] == '/');
  };
  // A folder being made: the run's own in the directory given ("jobPID"),
  // or a scratch folder ("driver-HOST-...").
  const std::string name = baseName(path), scratchMark = kMarkWord + scratchHost() + "-";
  const bool making = name.compare(0, scratchMark.size(), scratchMark) == 0 ||
                      (name.compare(0, 3, "job") == 0 && name.size() > 3 && isdigit((unsigned char)name[3]));
  if (making && folder == resolved(scratchBase())) return true;
  std::lock_guard<std::mutex> lock(placesMutex_);
  return within(temporaryPlaces_.runDirectory) || within(temporaryPlaces_.scratch) ||
         (making && folder == temporaryPlaces_.runDirectoryBase);
}

void OutputFiles::sweepScratch() {
  std::lock_guard<std::mutex> lock(mutex_);
  sweepScratchLocked();
}

void OutputFiles::sweepScratchLocked() {
  if (scratchSwept_) return;
  scratchSwept_ = true;
  removeStaleFolders(scratchBase(), scratch_.empty() ? std::string() : baseName(scratch_), true);
}

std::string OutputFiles::scratchDirectoryLocked() {
  if (!scratch_.empty()) return scratch_;
  if (discarded_) throw std::runtime_error("OutputFiles: the run has failed; no new temporary directory is made");
  const std::string base = scratchBase();
  // Named after this host and process, as the temporaries beside outputs
  // are, for whoever looks; the lock inside tells a later run whether the
  // folder is still in use.
  std::string dir;
  for (int attempt = 0; attempt < 100 && scratch_.empty(); ++attempt) {
    dir = base + "/" + kMarkWord + scratchHost() + "-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(&dir[0]))
      throwFileFailure(dir, errno,
                       "OutputFiles: Failed to create a temporary directory in " + base + ": " + strerror(errno));
    const std::string lockPath = dir + "/" + kScratchLock;
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
      const int err = errno;
      rmdir(dir.c_str());
      throwFileFailure(lockPath, err, "OutputFiles: Failed to create " + lockPath + ": " + strerror(err));
    }
    switch (claim(lock)) {
      case Claim::kHeld:
        scratchLock_ = lock;
        scratch_ = dir;
        break;
      case Claim::kNoLocks:
        // Kept, and never taken for a leftover.
        close(lock);
        scratch_ = dir;
        break;
      case Claim::kSwept:
        // A sweeper took the new folder for a leftover and removes it.
        close(lock);
        break;
    }
  }
  if (scratch_.empty())
    throw std::runtime_error("OutputFiles: Failed to create a temporary directory in " + base +
                             ": every folder made was removed at once");
  directories_.push_back(dir);
  remember(dir, true);
  {
    std::lock_guard<std::mutex> places(placesMutex_);
    temporaryPlaces_.scratch = resolved(dir);
  }
  if (crashing()) {
    unlink((dir + "/" + kScratchLock).c_str());
    rmdir(dir.c_str());
    throw std::runtime_error("OutputFiles: the run is ending on a fatal signal; no new temporary directory is made");
  }
  sweepScratchLocked();
  return scratch_;
}

void OutputFiles::releaseLock(Output& o) {
  if (o.lock < 0) return;
  // Removed before it is let go: a lock file nobody holds is a leftover.
  const std::string path = lockPathOf(o.temp);
  unlink(path.c_str());
  forget(path);
  closeLock(o.lock);
}

void OutputFiles::commit() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A stop signal that has come ends the run without its outputs, even
  // before the thread it wakes has removed them.
  if (discarded_ || gPendingSignal.load() != 0)
    throw std::runtime_error("OutputFiles: the run's outputs were removed before they were complete");
  // The files the run puts in place, which no stale index below is.
  std::unordered_set<std::string> placed;
  for (const Output& o : outputs_)
    if (!o.target.empty()) placed.insert(o.target);
  // What goes to a descriptor goes first: of all the outputs it is the
  // one a full disk can still stop, and it is cut back where it fails.
  for (Output& o : outputs_) {
    if (o.appendTo < 0 || o.temp.empty()) continue;
    if (o.written) {
      if (o.appendTo == STDOUT_FILENO) fflush(stdout);
      const int err = appendWhole(o.temp, o.appendTo);
      if (err != 0) {
        const std::string to =
            o.appendTo == STDOUT_FILENO ? "standard output" : "descriptor " + std::to_string(o.appendTo);
        throwFileFailure(o.target.empty() ? o.path : o.target, err,
                         "OutputFiles: Failed to write " + o.path + " to " + to + ": " + strerror(err));
      }
    }
    unlink(o.temp.c_str());
    releaseLock(o);
    forget(o.temp);
    o.temp.clear();
  }
  for (Output& o : outputs_) {
    if (o.direct || o.temp.empty()) continue;
    if (o.written && !o.thrownAway) {
      if (rename(o.temp.c_str(), o.target.c_str()) != 0)
        throwFileFailure(o.path, errno,
                         "OutputFiles: Failed to move " + o.temp + " to " + o.path + ": " + strerror(errno));
      // An index of an earlier run beside a link to the output describes a
      // file that is gone; one of the run's own outputs stays.
      struct stat st;
      if (!o.staleIndex.empty() && lstat(o.staleIndex.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          !placed.count(resolved(o.staleIndex)))
        unlink(o.staleIndex.c_str());
    } else {
      unlink(o.temp.c_str());
      if (o.removeTarget && !o.thrownAway) unlink(o.target.c_str());
    }
    releaseLock(o);
    forget(o.temp);
    o.temp.clear();
  }
  committed_ = true;
}

void OutputFiles::discard() {
  // A fatal signal is being reported on another thread; its handler removes
  // the run's files and then ends the process by that signal. A worker that
  // failed on seeing the run end (its temporary file refused) and is on its
  // way out must not end the process first with an error status.
  if (crashing()) {
    for (;;) pause();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!committed_) discarded_ = true;
  // The outputs' locks go last: while one is held, a later run leaves the
  // run's other files beside that output alone, and once it is free takes
  // them all for a killed run's.
  for (const std::string& t : temporaries_) {
    unlink(t.c_str());
    forget(t);
  }
  temporaries_.clear();
  for (Output& o : outputs_) {
    if (!o.temp.empty()) unlink(o.temp.c_str());
    releaseLock(o);
    forget(o.temp);
    o.temp.clear();
  }
  // Directories the run made: after a failure whatever is left in them is
  // the run's too; after success they go only when empty. The scratch
  // folder's lock goes with the folder: one left with files in it keeps the
  // lock file, so that a later run removes it once this one has ended.
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    if (!committed_) {
      int none = -1;
      wipeDirectory(*it, *it == runDirectory_ ? runDirectoryLock_ : *it == scratch_ ? scratchLock_ : none);
    } else if (*it == runDirectory_) {
      // What the run leaves in the folder after success the user asked to
      // keep: without the lock file no later run takes it for a leftover.
      unlink((*it + "/" + kScratchLock).c_str());
      rmdir(it->c_str());
    } else if (*it != scratch_ || removeLoneEntry(*it, kScratchLock)) {
      rmdir(it->c_str());
    }
    forget(*it);
  }
  directories_.clear();
  scratch_.clear();
  runDirectory_.clear();
  closeLock(scratchLock_);
  closeLock(runDirectoryLock_);
}
