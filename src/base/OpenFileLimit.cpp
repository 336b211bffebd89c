#include "base/OpenFileLimit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "base/ErrorFormat.h"
#include "base/ResourceFailure.h"

namespace {

// Beyond the inputs: the reference and its index, the outputs with their
// temporary and lock files, per-shard parts, the log.
constexpr long kFilesBesideInputs = 32;

std::atomic<long> g_inputs{0};
std::atomic<long> g_filesPerInput{1};
std::atomic<long> g_need{0};
std::atomic<long> g_more{0};  // expectMoreOpenFiles
std::atomic<const char*> g_fewerInputs{""};

// The descriptors the process has open, or -1 when /proc cannot tell.
long openDescriptorCount() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  long n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own
}

}  // namespace

void expectOpenFiles(size_t inputs, size_t filesPerInput, const char* fewerInputs) {
  const long now = openDescriptorCount();
  g_inputs = long(inputs);
  g_filesPerInput = long(filesPerInput);
  g_fewerInputs = fewerInputs;
  g_need = (now < 0 ? 16 : now) + long(inputs * filesPerInput) + kFilesBesideInputs;
}

void expectMoreOpenFiles(size_t files) { g_more += long(files); }

bool isTooManyOpenFiles(int err) { return err == EMFILE || err == ENFILE; }

bool hasRoomForFiles(long files) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // Without a descriptor to list them by, there is no room either.
  const long open = openDescriptorCount();
  if (open < 0) return !isTooManyOpenFiles(errno);
  return open + files <= long(limit.rlim_cur);
}

std::string tooManyOpenFilesText(const std::string& path, int err) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const long soft = limit.rlim_cur == RLIM_INFINITY ? -1 : long(limit.rlim_cur);
  // Without a count of inputs, or when they fit, the run needs more than it
  // has: twice the limit is the way to find out.
  const long inputs = g_inputs, more = g_more, counted = g_need + more;
  long need = counted;
  if (need <= soft) need = 2 * soft;
  const std::string index = g_filesPerInput > 1 ? " with its index" : "";
  std::string why = inputs == 0   ? ""
                    : inputs == 1 ? "with its input kept open" + index
                                  : "with its " + std::to_string(inputs) + " inputs, each kept open" + index;
  if (more > 0)
    why += (why.empty() ? "with " : ", and ") + std::string("up to ") + std::to_string(more) +
           " files its algorithms open at once";
  why += ", it needs about " + std::to_string(need);
  if ((inputs == 0 && more == 0) || counted <= soft) why = "it needs more than " + std::to_string(soft);
  if (err == ENFILE)
    return formatError("The system has too many files open at once (its table of open files is full): this run "
                       "could not open %s; %s. End other work on the machine, or have its administrator raise "
                       "fs.file-max, and run again",
                       path.c_str(), why.c_str());
  const char* fewerInputs = g_fewerInputs;
  const std::string fewer = inputs < 2 || !*fewerInputs ? "" : std::string(", or ") + fewerInputs;
  // The run raised its limit to the hard limit as it started: the figure
  // is past it, as a rule, and an administrator's to allow.
  char raise[256];
  limitWayText(raise, sizeof raise, RLIMIT_NOFILE, "-n", need, 1, true);
  return formatError("The run opened too many files at once: it could not open %s, having %ld open, the most it may "
                     "(ulimit -n); %s. %s%s",
                     path.c_str(), soft, why.c_str(), raise, fewer.c_str());
}
