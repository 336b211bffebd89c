#include "algo/jobparts/KeptDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "algo/jobparts/ByteDigest.h"
#include "algo/jobparts/FileIdentity.h"
#include "base/OutputFiles.h"

namespace {

// The longest line this program keeps: its state, what its content was
// made against and its content fill well under it.
constexpr size_t kLongestLine = 511;
// The most lines a file of kept digests holds: one for each thing a
// content was made against (a CRAM file decoded against two references
// keeps both), the latest first.
constexpr size_t kMostLines = 4;

// The start of the line kept for a file as st says it is.
std::string stateText(const struct stat& st) {
  char text[160];
  snprintf(text, sizeof text, "driver-digest ino=%llu size=%lld mtime=%lld.%09ld ctime=%lld.%09ld",
           static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec),
           st.st_ctim.tv_nsec);
  return text;
}

// What ends a line's fields: the digest of the text before it, so that a
// line changed since it was written (a digit of its content) is known.
constexpr char kSumField[] = " sum=";

std::string sumOf(const std::string& fields) {
  ByteDigest digest;
  digest.add(fields);
  return digest.hex();
}

// The line kept for content made of a file as state says it is, against
// key; with its line feed.
std::string lineText(const std::string& state, const std::string& key, const std::string& content) {
  const std::string fields = state + (key.empty() ? std::string() : " " + key) + " content=" + content;
  return fields + kSumField + sumOf(fields) + "\n";
}

// Whether key is what a kept content may be made against: fields
// "NAME=VALUE", one blank between two, each name of lower-case letters
// (not "content"), each value of printable characters other than a blank.
bool isKey(const std::string& key) {
  if (key.empty() || key.back() == ' ') return false;
  for (size_t at = 0; at < key.size();) {
    const size_t end = std::min(key.find(' ', at), key.size());
    const std::string field = key.substr(at, end - at);
    const size_t equals = field.find('=');
    if (equals == 0 || equals == std::string::npos || equals + 1 == field.size() ||
        field.compare(0, equals, "content") == 0)
      return false;
    for (size_t i = 0; i < field.size(); ++i)
      if (i < equals ? field[i] < 'a' || field[i] > 'z' : field[i] <= ' ' || field[i] > '~') return false;
    at = end + 1;
  }
  return true;
}

// One line this program keeps: the state of the file it was made of, what
// its content was made against (empty: the file alone) and the content;
// whether its sum is that of its fields (a line of an older build has
// none).
struct Entry {
  std::string state, key, content;
  bool sound = false;
};

// Reads line (with its line feed) as an Entry: its state written as
// stateText writes it, a key, and a content text, of the kind "all" where
// it has no key, then its sum or none; false where it is anything else (a
// line cut short, a checksum, a line of another program). A line that
// reads but whose sum is not its own, or that has none, is this program's
// but not sound: never taken, and written over.
bool readEntry(std::string line, Entry* entry) {
  if (line.empty() || line.back() != '\n' || line.size() > kLongestLine + 1) return false;
  const size_t sumAt = line.rfind(kSumField);
  entry->sound = false;
  if (sumAt != std::string::npos) {
    const std::string sum = line.substr(sumAt + strlen(kSumField), line.size() - 1 - sumAt - strlen(kSumField));
    if (!ByteDigest::isHex(sum)) return false;
    line.erase(sumAt);
    entry->sound = sum == sumOf(line);
    line += "\n";
  }
  unsigned long long ino = 0;
  long long size = 0, mtime = 0, ctime = 0;
  long mtimeNs = 0, ctimeNs = 0;
  int stateEnd = -1;
  if (sscanf(line.c_str(), "driver-digest ino=%llu size=%lld mtime=%lld.%9ld ctime=%lld.%9ld%n", &ino, &size,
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
  entry->state = stateText(st);
  // Written back the same way: no sign, blank or digit more or less.
  if (line.compare(0, size_t(stateEnd), entry->state) != 0) return false;
  const size_t content = line.rfind(" content="), keyAt = size_t(stateEnd) + 1;
  if (content == std::string::npos || content < size_t(stateEnd)) return false;
  // What the content was made against, between the state and the content.
  entry->key.clear();
  if (content > size_t(stateEnd)) {
    entry->key = line.substr(keyAt, content - keyAt);
    if (line[size_t(stateEnd)] != ' ' || !isKey(entry->key)) return false;
  }
  entry->content = line.substr(content + 9, line.size() - content - 10);
  return isContentText(entry->content) && (!entry->key.empty() || entry->content.compare(0, 4, "all:") == 0);
}

// The lines this program keeps at place, each with its line feed; none
// where there are none there: nothing, no regular file (a link, a folder,
// a pipe) or one that holds anything else, even a line of its own with
// more after it.
std::vector<std::string> ownLinesAt(const std::string& place) {
  const int fd = open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st;
  std::string text;
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      size_t(st.st_size) <= kMostLines * (kLongestLine + 1)) {
    text.resize(size_t(st.st_size) + 1);
    do {
      n = read(fd, &text[0], text.size());
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  if (n <= 0 || n != st.st_size) return {};
  text.resize(size_t(n));
  std::vector<std::string> lines;
  Entry entry;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
    if (!readEntry(lines.back(), &entry)) return {};
    at = lines.back().size() + at;
  }
  return lines;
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

// Removes, once a run, what runs killed while they put lines at place left
// beside it: their temporary files (writeTemporary), which carry the mark
// of their process.
void sweep(const std::string& place) {
  static std::mutex mutex;
  static auto* swept = new std::set<std::string>;  // never destroyed: a run may end with quick_exit
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!swept->insert(place).second) return;
  }
  OutputFiles::run().removeStale("OutputFiles", place);
}

// Writes line to a new file beside place, named after it with the mark of
// the process (PLACE.driver-PID-XXXXXX) and a temporary file of the run
// until it is put in place: a stopped run's cleanup removes it, and the
// next run on the file one a killed run left (sweep). Its name, empty where
// it cannot be written.
std::string writeTemporary(const std::string& place, const std::string& line) {
  OutputFiles& files = OutputFiles::run();
  std::string temporary = place + OutputFiles::temporaryMark() + "-XXXXXX";
  if (files.makeTemporary(&temporary[0], 0) != 0) return std::string();
  const int fd = files.openToWrite(temporary, O_WRONLY);
  // Readable by the others who read the file it is kept for.
  bool written = fd >= 0 && fchmod(fd, 0644) == 0;
  for (size_t done = 0; written && done < line.size();) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  written = fd >= 0 && close(fd) == 0 && written;
  if (written) return temporary;
  files.removeTemporary(temporary);
  return std::string();
}

// Swaps the files at a and b, each whole; false where the file system
// cannot.
bool exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Puts line at place, where nothing is there or what is there is this
// program's lines, with those there of the same state of the file made
// against other things (the latest kMostLines in all); false where it is
// not put there. In a folder of its own (mine) whatever is at place is this
// program's, and a rename takes it.
//
// Elsewhere nothing is written over that was not read as this program's
// lines once it was out of the way. A link of the new file makes place
// where there is none, failing where any file of that name stands, made
// by another run or a user a moment before. Lines of this program's there
// are swapped whole for the new ones (a rename that also moves the file it
// takes out of the way); what came out is read once no one else can write
// to place through it: where it is not this program's lines (a user's file
// made between the look and the swap), the swap is undone and it stays at
// place.
bool putLine(const std::string& place, const std::string& line, bool mine) {
  Entry put;
  if (!readEntry(line, &put)) return false;
  std::string text = line;
  size_t lines = 1;
  Entry entry;
  for (const std::string& kept : ownLinesAt(place))
    if (lines < kMostLines && readEntry(kept, &entry) && entry.sound && entry.state == put.state &&
        entry.key != put.key) {
      text += kept;
      ++lines;
    }
  const std::string temporary = writeTemporary(place, text);
  if (temporary.empty()) return false;
  bool done;
  if (mine) {
    done = rename(temporary.c_str(), place.c_str()) == 0;
  } else if (link(temporary.c_str(), place.c_str()) == 0) {
    done = true;
  } else {
    const std::vector<std::string> there = errno == EEXIST ? ownLinesAt(place) : std::vector<std::string>();
    // The line there: a run on the same file at once has put it.
    done = std::find(there.begin(), there.end(), line) != there.end();
    if (!done && !there.empty() && exchange(temporary, place)) {
      done = !ownLinesAt(temporary).empty();
      // Where that would not undo (another swap between), what temporary
      // holds is not this program's to remove: it stays, under a name no
      // run takes for a killed run's.
      if (!done && !(exchange(temporary, place) && !ownLinesAt(temporary).empty())) {
        OutputFiles::run().keepTemporary(temporary);
        return false;
      }
    }
  }
  OutputFiles::run().removeTemporary(temporary);
  return done;
}

}  // namespace

std::string keptDigest(const std::string& path, const struct stat& st, const std::string& key) {
  const std::string state = stateText(st);
  Entry entry;
  for (const std::string& place : placesOf(path, st)) {
    sweep(place);
    for (const std::string& line : ownLinesAt(place))
      // Of another file, of this one before, made against another thing, or
      // changed since it was written.
      if (readEntry(line, &entry) && entry.sound && entry.state == state && entry.key == key) return entry.content;
  }
  return std::string();
}

void keepDigest(const std::string& path, const struct stat& st, const std::string& content, const std::string& key,
                bool beside) {
  if (!key.empty() && !isKey(key)) return;  // not a key that reads back
  const std::string line = lineText(stateText(st), key, content);
  const std::vector<std::string> places = placesOf(path, st);
  // Beside the file, whose folder is there; else in the user's folder,
  // made where it is missing.
  for (size_t i = beside ? 0 : 1; i < places.size(); ++i)
    if ((i == 0 || makeFolders(places[i])) && putLine(places[i], line, i > 0)) return;
}
