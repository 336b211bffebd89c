/*
 * Turns files of per-position counts into mean depths over windows, and uses those depths to pick
 * among the places where a candidate could lie. ChooseHitByCoverage asks SampleCoverage for one
 * mean per prefix, which asks MeanCoverage, which gets its open file from OpenCoverage. The caches
 * are the shared state: caches[i] belongs to prefixes[i], and an entry is looked up by contig
 * alone, so a cache must stay with one prefix.
 */
#include "algo/sv/CoverageFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/sv/RealignCandidate.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"

namespace sv {

CoverageCache::~CoverageCache() {
  for (auto& e : entries_)
    if (e.second.file) fclose(e.second.file);
}

CoverageCache::Entry& OpenCoverage(CoverageCache& cache, const std::string& prefix, const std::string& contig) {
  auto& entries = cache.entries();
  auto it = entries.find(contig);
  if (it != entries.end()) return it->second;
  // The entry goes into the map before the file is looked for, so a missing file is remembered as
  // size 0 with no handle and is not looked for again. Map nodes do not move, so the returned
  // reference outlasts later insertions.
  CoverageCache::Entry& entry = entries[contig];
  if (contig.find('/') != std::string::npos) {
    fprintf(stderr, "Warning: contig %s has a '/' in its name: no coverage file is read for it\n", contig.c_str());
    return entry;
  }
  std::string path = prefix + "_" + contig + ".bpu";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return entry;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    const int err = errno;
    throwFileFailure(path, err, formatError("Failed to process coverage file %s: %s\n", path.c_str(), strerror(err)));
  }
  if (fseeko(f, 0, SEEK_END) != 0) {
    // errno is copied first because fclose may overwrite it.
    int err = errno;
    fclose(f);
    throw std::runtime_error(formatError("Failed to process coverage file %s: %s\n", path.c_str(), strerror(err)));
  }
  off_t size = ftello(f);
  if (size < 0) {
    int err = errno;
    fclose(f);
    throw std::runtime_error(formatError("Failed to process coverage file %s: %s\n", path.c_str(), strerror(err)));
  }
  entry.size = uint64_t(size);
  entry.file = f;
  return entry;
}

float MeanCoverage(CoverageCache& cache, const std::string& prefix, uint32_t a, uint32_t b, const std::string& contig) {
  CoverageCache::Entry& e = OpenCoverage(cache, prefix, contig);
  uint64_t n = e.size / 4;
  if (uint64_t(a) > n || a >= b || !e.file) return 0.0f;
  // Position 0 has no bytes in the file, and (0 - 1) * 4 would wrap, so reading starts at 1 while
  // the divisor stays b - a. With a = 0, b = 5 and a file of 3 counts, positions 1 to 3 are summed
  // and divided by 5.
  uint64_t first = a == 0 ? 1 : a;
  uint64_t last = std::min<uint64_t>(uint64_t(b) - 1, n);  // inclusive
  uint64_t sum = 0;
  if (first <= last) {
    std::string path = prefix + "_" + contig + ".bpu";
    if (fseeko(e.file, off_t((first - 1) * 4), SEEK_SET) != 0)
      throw std::runtime_error(formatError("Failed to process coverage file %s: %s\n", path.c_str(), strerror(errno)));
    uint32_t buffer[4096];
    uint64_t left = last - first + 1;
    while (left > 0) {
      size_t want = size_t(std::min<uint64_t>(left, 4096));
      size_t got = fread(buffer, 4, want, e.file);
      for (size_t i = 0; i < got; ++i) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer + i);
        // Joining the bytes by shifts gives the same count on a host of either byte order.
        sum += uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      }
      if (got != want)
        throw std::runtime_error(formatError("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                                             path.c_str(), long(ftello(e.file))));
      left -= want;
    }
  }
  return float(double(sum) / double(b - a));
}

std::vector<float> SampleCoverage(std::vector<CoverageCache>& caches, const std::vector<std::string>& prefixes,
                                  uint32_t a, uint32_t b, const std::string& contig, const std::string& mate) {
  std::vector<float> out(prefixes.size(), -1.0f);
  if (mate != contig && mate != "=") return out;
  uint32_t lo = std::min(a, b), hi = std::max(a, b);
  for (size_t i = 0; i < prefixes.size() && i < caches.size(); ++i)
    out[i] = MeanCoverage(caches[i], prefixes[i], lo, hi, contig);
  return out;
}

float CoverageRatio(const std::vector<float>& c) { return c.size() == 2 ? c[1] / c[0] : -1.0f; }

void ChooseHitByCoverage(RealignCandidate& candidate, const HitPositions& positions, int b, int slot,
                         std::vector<CoverageCache>& caches, const std::vector<std::string>& prefixes,
                         const std::string& contig) {
  auto it = positions.find(contig);
  if (it == positions.end()) return;
  // Only a hit strictly closer to b than the candidate's present span replaces it, so of two
  // equally close hits the earlier listed stays.
  long best = std::labs(long(candidate.secondPosition) - long(candidate.firstPosition));
  for (int f : it->second[size_t(slot != 0)]) {
    int first = slot == 1 ? f : b;
    int second = slot == 1 ? b : f;
    std::vector<float> c = SampleCoverage(caches, prefixes, uint32_t(first), uint32_t(second), contig, contig);
    // With any other number of prefixes than two the depth test is skipped and distance alone
    // decides.
    if (c.size() == 2) {
      float r = CoverageRatio(c);
      if ((second > first && r > 1.0f) || (second < first && r < 1.0f)) continue;
    }
    long d = std::labs(long(f) - long(b));
    if (d < best) {
      candidate.firstPosition = first;
      candidate.secondPosition = second;
      candidate.contig = contig;
      best = d;
    }
  }
}

}  // namespace sv
