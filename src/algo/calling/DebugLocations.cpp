/*
 * Parses the dbgloc text into regions and a level, tests regions against them, and keeps the one
 * process-wide list that loadDebugLocations() fills by assignment.
 */
#include "algo/calling/DebugLocations.h"

#include <cstdlib>
#include <cstring>

#include "readdata/reference/Interval.h"

DebugLocations::DebugLocations(const char* text) {
  if (!text) return;
  level_ = 1;
  std::string list = text;
  size_t hash = list.find('#');
  if (hash != std::string::npos) {
    // Without digits after '#', strtol gives 0, and levelFor() then returns 0 even for a listed
    // region.
    level_ = static_cast<int>(std::strtol(list.c_str() + hash + 1, nullptr, 10));
    list.resize(hash);
  }
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(from, comma - from);
    Interval iv;
    if (!item.empty() && parseInterval(&iv, &item[0])) locations_.push_back({iv.contig, iv.begin, iv.end});
    from = comma + 1;
  }
}

int DebugLocations::levelFor(const char* contig, uint32_t begin, uint32_t end) const {
  for (const Location& l : locations_) {
    if (l.contig == "*") return level_;
    // Half-open overlap: a listed region ending at 1000 does not match one that begins at 1000.
    if (l.contig == contig && l.begin < end && begin < l.end) return level_;
  }
  return 0;
}

namespace {

DebugLocations& processList() {
  // Never deleted, so the list stays usable while other static objects are destroyed at exit.
  static DebugLocations* list = new DebugLocations;
  return *list;
}

}  // namespace

void loadDebugLocations() { processList() = DebugLocations(std::getenv("dbgloc")); }

const DebugLocations& debugLocations() { return processList(); }

std::mutex& debugPrintMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
