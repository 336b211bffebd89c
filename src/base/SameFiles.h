#ifndef DRIVER_BASE_SAMEFILES_H
#define DRIVER_BASE_SAMEFILES_H

// Which paths of a list name one file, however they are spelled
// ("p0.vcf", "./p0.vcf", a hard or symbolic link to it).
//
// A path's file key is a text that two paths share exactly when they name
// one file: the device and inode of a file that exists, else the place a
// file of that name would take (its folder resolved, then its name), else
// the path as written. One stat gives it, so a list of N paths finds its
// repeats with N stats and a hash set, where comparing every pair of paths
// made N^2 (four million for a merge of 2,000 parts).
//
//   SameFiles seen;
//   for (size_t i = 0; i < paths.size(); ++i)
//     if (seen.add(paths[i]) >= 0) refuse(paths[i], "it is given twice");
//
// Not thread-safe; a set is for one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// The file key of path; empty for "" and "-" (standard input or output),
// which name no file of their own.
std::string fileKey(const std::string& path);

class SameFiles {
 public:
  // Adds path as the next of the list (index 0 first). Returns the index of
  // the first path added before that names its file, or -1 when none does
  // (always for "" and "-").
  int64_t add(const std::string& path);

 private:
  std::unordered_map<std::string, int64_t> first_;  // file key -> index of its first path
  int64_t count_ = 0;
};

#endif  // DRIVER_BASE_SAMEFILES_H
