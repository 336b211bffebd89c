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

// The line kept for a file as st says it is, up to its content.
std::string stateText(const struct stat& st) {
  char text[160];
  snprintf(text, sizeof text, "%sino=%llu size=%lld mtime=%lld.%09ld ctime=%lld.%09ld content=", kLineStart,
           static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec),
           st.st_ctim.tv_nsec);
  return text;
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

// Writes line to place through a temporary file beside it; false where
// that cannot be done.
bool writeLine(const std::string& place, const std::string& line) {
  std::string temporary = place + ".XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return false;
  // Readable by the others who read the file it is kept for.
  bool written = fchmod(fd, 0644) == 0;
  for (size_t done = 0; written && done < line.size();) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  written = close(fd) == 0 && written;
  if (written && rename(temporary.c_str(), place.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace

std::string keptDigest(const std::string& path, const struct stat& st) {
  const std::string state = stateText(st);
  for (const std::string& place : placesOf(path, st)) {
    const int fd = open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    char line[256];
    ssize_t n;
    do {
      n = read(fd, line, sizeof line - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0 || line[n - 1] != '\n') continue;
    const std::string text(line, size_t(n - 1));
    if (text.compare(0, state.size(), state) != 0) continue;  // of another file, or of this one before
    const std::string content = text.substr(state.size());
    if (isContentText(content) && content.compare(0, 4, "all:") == 0) return content;
  }
  return std::string();
}

void keepDigest(const std::string& path, const struct stat& st, const std::string& content) {
  const std::string line = stateText(st) + content + "\n";
  const std::vector<std::string> places = placesOf(path, st);
  // Beside the file, whose folder is there; else in the user's folder,
  // made where it is missing.
  for (size_t i = 0; i < places.size(); ++i)
    if ((i == 0 || makeFolders(places[i])) && writeLine(places[i], line)) return;
}
