#ifndef DRIVER_ALGO_CALLING_DEBUGLOCATIONS_H
#define DRIVER_ALGO_CALLING_DEBUGLOCATIONS_H

// Per-region debug tracing of the assembly callers, chosen with the
// environment variable dbgloc: region strings separated by commas, then
// optionally "#" and a level (default 1):
//
//   dbgloc='chr1:1000-1200,chr2:500#6'    trace two places at level 6
//   dbgloc='*#1'                          trace every region at level 1
//
// "*" stands for every region. Items that are no region string are skipped.
// The level is a bit mask: 2 read clips, 4 assembly trace, 8 likelihood
// dimensions and pair-HMM dumps, 16 haplotypes and the per-read likelihood
// table; any level above 0 prints one header line per traced region.
//
// The process-wide list is loaded by the callers' constructors (before any
// traversal) and only read afterwards. Traced output goes to standard error
// under debugPrintMutex(), held for the whole of a region, so regions never
// interleave.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class DebugLocations {
 public:
  struct Location {
    std::string contig;  // "*": every contig and position
    uint32_t begin;
    uint32_t end;
  };

  DebugLocations() = default;
  // Parses a dbgloc value (see above); null gives the empty list.
  explicit DebugLocations(const char* text);

  // The level when a listed region overlaps [begin, end) of contig, else 0.
  int levelFor(const char* contig, uint32_t begin, uint32_t end) const;

  int level() const { return level_; }
  const std::vector<Location>& locations() const { return locations_; }

 private:
  std::vector<Location> locations_;
  int level_ = 0;
};

// Replaces the process-wide list by the parse of the environment's dbgloc
// (the empty list when unset).
void loadDebugLocations();
const DebugLocations& debugLocations();

// Held while a traced region prints.
std::mutex& debugPrintMutex();

#endif  // DRIVER_ALGO_CALLING_DEBUGLOCATIONS_H
