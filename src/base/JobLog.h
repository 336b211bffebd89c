#ifndef DRIVER_BASE_JOBLOG_H
#define DRIVER_BASE_JOBLOG_H

// Job statistics gathered over a run and printed at its end: an ordered map
// from a statistic name to its values. The driver adds "input file size";
// every algorithm adds its own entries in Algo::report (for example "output
// file size") and may append to an entry someone else made.
//
// Printed one line per name, in byte-wise name order:
//   input file size: 100 200
//
// Not thread-safe: filled and printed by the driver's main thread.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class JobLog {
 public:
  using Entries = std::map<std::string, std::vector<std::string>>;

  // Appends value to the entry name, creating the entry when new.
  void add(const std::string& name, const std::string& value) { entries_[name].push_back(value); }
  // The entry's values (created empty when new), to append several at once.
  std::vector<std::string>& operator[](const std::string& name) { return entries_[name]; }

  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // The whole log as text: "%s:" then " %s" per value then "\n", per entry.
  std::string format() const;
  // Writes format() to out in one piece.
  void print(FILE* out) const;

 private:
  Entries entries_;
};

#endif
