#include "algo/jobparts/KeptDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/jobparts/FileIdentity.h"

namespace {

constexpr char kLineStart[] = "driver-digest ";

// The longest line this program keeps: its state and an "all:" content
// fill well under half of it.
constexpr size_t kLongestLine = 255;

// The line kept for a file as st says it is, up to its content.
std::string stateText(const struct stat& st) {
  char text[160];
  snprintf(text, sizeof text, "%sino=%llu size=%lld mtime=%lld.%09ld ctime=%lld.%09ld content=", kLineStart,
           static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec),
           st.st_ctim.tv_nsec);
  return text;
}

// Whether text, a whole file, is one line this program keeps: its state
// written as stateText writes it, an "all:" content and a line feed, and
// nothing else. Whatever else a file of that name holds (a checksum list,
// a line cut short, a line with more after it) is another's.
bool isOwnLine(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return false;
  unsigned long long ino = 0;
  long long size = 0, mtime = 0, ctime = 0;
  long mtimeNs = 0, ctimeNs = 0;
  int stateEnd = -1;
  if (sscanf(text.c_str(), "driver-digest ino=%llu size=%lld mtime=%lld.%9ld ctime=%lld.%9ld content=%n", &ino, &size,
             &mtime, &mtimeNs, &ctime, &ctimeNs, &stateEnd) != 6 ||
      stateEnd < 0)
    return false;
  struct stat st{};
  st.st_ino = ino;
  st.st_size = size;
  st.st_mtim.tv_sec = time_t(mtime);
  st.st_mtim.tv_nsec = mtimeNs;
  st.st_ctim.tv_sec = time_t(ctime);
  st.st_ctim.tv_nsec = ctimeNs;
  // Written back the same way: no sign, blank or digit more or less.
  if (text.compare(0, size_t(stateEnd), stateText(st)) != 0) return false;
  const std::string content = text.substr(size_t(stateEnd), text.size() - 1 - size_t(stateEnd));
  return isContentText(content) && content.compare(0, 4, "all:") == 0;
}

// The line this program keeps at place, with its line feed; empty where
// there is none there: nothing, no regular file (a link, a folder, a pipe)
// or one that holds anything else.
std::string ownLineAt(const std::string& place) {
  const int fd = open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::string();
  struct stat st;
  char line[kLongestLine + 1];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && size_t(st.st_size) <= kLongestLine) {
    do {
      n = read(fd, line, sizeof line);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  if (n <= 0 || n != st.st_size) return std::string();
  std::string text(line, size_t(n));
  return isOwnLine(text) ? text : std::string();
}

// The user's cache folder for kept digests, without its last '/'; empty
// where there is none.
std::string userFolder() {
  const char* cache = getenv("XDG_CACHE_HOME");
  std::string base;
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') return std::string();
    base = std::string(home) + "/.cache";
  }
  return base + "/driver/digests";
}

// Where a file's digest is kept: beside it, then in the user's folder.
std::vector<std::string> placesOf(const std::string& path, const struct stat& st) {
  std::vector<std::string> places = {path + ".digest"};
  const std::string user = userFolder();
  if (!user.empty())
    places.push_back(user + "/" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
                     std::to_string(static_cast<unsigned long long>(st.st_ino)) + ".digest");
  return places;
}

// Makes the folders of place that are missing; false where one cannot be
// made.
bool makeFolders(const std::string& place) {
  for (size_t at = place.find('/', 1); at != std::string::npos; at = place.find('/', at + 1)) {
    const std::string folder = place.substr(0, at);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes line to a new file beside place; its name, empty where it cannot
// be written.
std::string writeTemporary(const std::string& place, const std::string& line) {
  std::string temporary = place + ".XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return std::string();
  // Readable by the others who read the file it is kept for.
  bool written = fchmod(fd, 0644) == 0;
  for (size_t done = 0; written && done < line.size();) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  written = close(fd) == 0 && written;
  if (written) return temporary;
  unlink(temporary.c_str());
  return std::string();
}

// Swaps the files at a and b, each whole; false where the file system
// cannot.
bool exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Puts line at place, where nothing is there or what is there is a line of
// this program's; false where it is not put there. In a folder of its own
// (mine) whatever is at place is this program's, and a rename takes it.
//
// Elsewhere nothing is written over that was not read as this program's
// line once it was out of the way. A link of the line's file makes place
// where there is none, failing where any file of that name stands, made
// by another run or a user a moment before. A line of this program's
// there, of another state of the file, is swapped whole for the new one
// (a rename that also moves the file it takes out of the way); what came
// out is read once no one else can write to place through it: where it is
// not this program's line (a user's file made between the look and the
// swap), the swap is undone and it stays at place.
bool putLine(const std::string& place, const std::string& line, bool mine) {
  const std::string temporary = writeTemporary(place, line);
  if (temporary.empty()) return false;
  bool put;
  if (mine) {
    put = rename(temporary.c_str(), place.c_str()) == 0;
  } else if (link(temporary.c_str(), place.c_str()) == 0) {
    put = true;
  } else {
    const std::string there = errno == EEXIST ? ownLineAt(place) : std::string();
    // The same line: a run on the same file at once has put it.
    put = there == line;
    if (!put && !there.empty() && exchange(temporary, place)) {
      put = !ownLineAt(temporary).empty();
      // Where that would not undo (another swap between), temporary is
      // left as it is: it is not this program's to remove.
      if (!put && !(exchange(temporary, place) && !ownLineAt(temporary).empty())) return false;
    }
  }
  unlink(temporary.c_str());
  return put;
}

}  // namespace

std::string keptDigest(const std::string& path, const struct stat& st) {
  const std::string state = stateText(st);
  for (const std::string& place : placesOf(path, st)) {
    const std::string line = ownLineAt(place);
    // Of another file, or of this one before.
    if (line.compare(0, state.size(), state) == 0) return line.substr(state.size(), line.size() - 1 - state.size());
  }
  return std::string();
}

void keepDigest(const std::string& path, const struct stat& st, const std::string& content) {
  const std::string line = stateText(st) + content + "\n";
  const std::vector<std::string> places = placesOf(path, st);
  // Beside the file, whose folder is there; else in the user's folder,
  // made where it is missing.
  for (size_t i = 0; i < places.size(); ++i)
    if ((i == 0 || makeFolders(places[i])) && putLine(places[i], line, i > 0)) return;
}
