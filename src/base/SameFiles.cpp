/*
 * Reduces each path to a key through stat, then through its resolved folder, then as written, and
 * keeps the first index seen for each key.
 */
#include "base/SameFiles.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>

std::string fileKey(const std::string& path) {
  if (path.empty() || path == "-") return std::string();
  struct stat st;
  // The leading letter keeps the three kinds of key from ever matching one another.
  if (stat(path.c_str(), &st) == 0) return "i" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // No file there (yet): the place it would take, where its folder exists.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char buf[PATH_MAX];
  if (realpath(dir.c_str(), buf)) return "p" + std::string(buf) + "/" + name;
  return "s" + path;
}

int64_t SameFiles::add(const std::string& path) {
  // Counted before the empty-key return, so "-" still uses up an index.
  const int64_t index = count_++;
  std::string key = fileKey(path);
  if (key.empty()) return -1;
  const auto placed = first_.emplace(std::move(key), index);
  return placed.second ? -1 : placed.first->second;
}
