#ifndef DRIVER_ALGO_SV_COVERAGEFILES_H
#define DRIVER_ALGO_SV_COVERAGEFILES_H

// Per-contig coverage files of a sample and the depth checks made with them.
//
// File: PREFIX + "_" + contig + ".bpu", one unsigned 32-bit little-endian
// count per reference position, no header; the count of 1-based position p
// is at byte (p - 1) * 4, so a file of N counts covers positions 1..N. The
// files come from outside the program.
//
// A cache belongs to one detector run on one thread; it keeps each file open
// until it dies. A missing file (or a contig whose name holds '/', which is
// never made into a path) reads as coverage 0 everywhere.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sv {

struct RealignCandidate;

class CoverageCache {
 public:
  struct Entry {
    uint64_t size = 0;  // bytes; 0 when the file is missing
    FILE* file = nullptr;
  };

  CoverageCache() = default;
  ~CoverageCache();
  CoverageCache(const CoverageCache&) = delete;
  CoverageCache& operator=(const CoverageCache&) = delete;

  std::map<std::string, Entry>& entries() { return entries_; }

 private:
  std::map<std::string, Entry> entries_;
};

// The cached entry of a contig, opening its file on first use. Throws
// std::runtime_error when the file exists but cannot be opened or sized.
CoverageCache::Entry& OpenCoverage(CoverageCache& cache, const std::string& prefix, const std::string& contig);

// Mean count over the positions [a, b): positions past the end of the file
// count 0, and position 0 (before the first) is not read. 0.0 for an empty
// window or one that starts past the file. Throws on a short read.
float MeanCoverage(CoverageCache& cache, const std::string& prefix, uint32_t a, uint32_t b, const std::string& contig);

// One mean per prefix over [min(a, b), max(a, b)), or -1.0 for each when the
// mate text names another contig (neither "=" nor the contig itself).
std::vector<float> SampleCoverage(std::vector<CoverageCache>& caches, const std::vector<std::string>& prefixes,
                                  uint32_t a, uint32_t b, const std::string& contig, const std::string& mate);

// second / first of a two-value vector (tumour / normal); -1 otherwise.
float CoverageRatio(const std::vector<float>& coverage);

// Contig -> two lists of hit positions, one per slot.
using HitPositions = std::map<std::string, std::array<std::vector<int>, 2>>;

// Moves the candidate to the closest listed position of the slot whose
// coverage agrees with the event: a span that the tumour covers more deeply
// than the normal is not a deletion from f to b, nor the reverse.
void ChooseHitByCoverage(RealignCandidate& candidate, const HitPositions& positions, int b, int slot,
                         std::vector<CoverageCache>& caches, const std::vector<std::string>& prefixes,
                         const std::string& contig);

}  // namespace sv

#endif
