#include "algo/demo/DupSupport.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/OptionParse.h"
#include "base/OutputFiles.h"

int32_t parseIntOption(const std::string& algo, const char* option, const char* value) {
  int32_t v = 0;
  if (!value || !parseStrictInt(value, &v))
    throw std::invalid_argument(algo + ": invalid value " + (value ? value : "") + " for option --" + option);
  return v;
}

void throwUnknownOption(const std::string& algo, int argc, char** argv) {
  const int at = optind - 1;
  const std::string arg = at > 0 && at < argc ? argv[at] : "";
  throw std::invalid_argument(algo + ": unknown option or missing value: " + arg);
}

uint32_t positionMinus(uint32_t x, int32_t y) { return positionPlus(x, y == INT32_MIN ? INT32_MAX : -y); }

uint32_t positionPlus(uint32_t x, int32_t y) {
  const int64_t v = int64_t(x) + y;
  return v < 0 ? 0 : v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

void ensureReadWindow(const std::string& algo, int32_t readahead, int32_t* readbehind, int32_t pairStartDistThr) {
  const int64_t need = int64_t(readahead) + (pairStartDistThr > 0 ? pairStartDistThr : 0);
  if (*readbehind >= need) return;
  const int32_t raised = need > INT32_MAX ? INT32_MAX : int32_t(need);
  fprintf(stderr,
          "%s: readbehind %d is less than readahead %d plus pair_start_dist_thr %d; using readbehind %d so that "
          "no read is missed\n",
          algo.c_str(), *readbehind, readahead, pairStartDistThr, raised);
  *readbehind = raised;
}

namespace {

// Temporary outputs not yet committed. A run that fails ends the process
// with exit or quick_exit, without destructors: these handlers remove what a
// failed run left. Never destroyed, for the same reason.
std::mutex& pendingMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<std::string>& pendingPaths() {
  static std::set<std::string>* paths = new std::set<std::string>;
  return *paths;
}

void removeTemporary(const std::string& path) {
  unlink(path.c_str());
  unlink((path + ".tbi").c_str());
  unlink((path + ".idx").c_str());
}

void removePendingOutputs() {
  std::lock_guard<std::mutex> lock(pendingMutex());
  for (const std::string& p : pendingPaths()) removeTemporary(p);
  pendingPaths().clear();
}

void trackPending(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(removePendingOutputs);
    std::at_quick_exit(removePendingOutputs);
  });
  std::lock_guard<std::mutex> lock(pendingMutex());
  pendingPaths().insert(path);
}

void untrackPending(const std::string& path) {
  std::lock_guard<std::mutex> lock(pendingMutex());
  pendingPaths().erase(path);
}

}  // namespace

PendingOutput::PendingOutput(const std::string& algo, const std::string& path, int suffixLen)
    : algo_(algo), path_(path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      throw std::invalid_argument(algo + ": cannot open file " + path + ", " + std::strerror(EISDIR));
    if (access(path.c_str(), W_OK) != 0)
      throw std::invalid_argument(algo + ": cannot open file " + path + ", " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) {
      direct_ = true;
      temp_ = path;
      return;
    }
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t keep = suffixLen > 0 && size_t(suffixLen) < base.size() ? size_t(suffixLen) : 0;
  std::string tmpl = dir + "/" + base.substr(0, base.size() - keep) + "_XXXXXX" + base.substr(base.size() - keep);
  const int fd = mkstemps(&tmpl[0], int(keep));
  if (fd < 0) throw std::invalid_argument(algo + ": cannot open file " + path + ", " + std::strerror(errno));
  // mkstemps makes the file private; the output gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temp_ = tmpl;
  trackPending(temp_);
  // Also the run's: removed however a failed run ends, even if something
  // writes it again after this object is gone.
  OutputFiles::run().addTemporary(temp_);
}

PendingOutput::~PendingOutput() {
  if (direct_ || committed_) return;
  untrackPending(temp_);
  removeTemporary(temp_);
}

void PendingOutput::commit() {
  if (direct_ || committed_) return;
  for (const char* ext : {".tbi", ".idx"}) {
    const std::string from = temp_ + ext, to = path_ + ext;
    if (access(from.c_str(), F_OK) == 0) {
      if (rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error(algo_ + ": cannot move " + from + " to " + to + ", " + std::strerror(errno));
    } else {
      unlink(to.c_str());
    }
  }
  if (rename(temp_.c_str(), path_.c_str()) != 0)
    throw std::runtime_error(algo_ + ": cannot move " + temp_ + " to " + path_ + ", " + std::strerror(errno));
  committed_ = true;
  untrackPending(temp_);
}
