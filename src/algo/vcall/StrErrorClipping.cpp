#include "algo/vcall/StrErrorClipping.h"

#include <algorithm>
#include <cstdio>

#include "algo/calling/DebugLocations.h"
#include "readdata/reads/Read.h"

namespace {

constexpr int kMinRepeat = 10;

// Calls f(reference position, read offset) for every read base of a match
// or soft-clip operation, in read order. Soft-clipped bases are laid on the
// reference next to their aligned neighbour: a leading clip ends at the
// read's start, a trailing one starts where the aligned part ends.
// Positions are signed: a leading clip may reach before position 0.
template <class F>
void forEachPlacedBase(const Read& read, F f) {
  int64_t pos = read.start;
  int32_t off = 0;
  bool aligned = false;
  for (int32_t i = 0; i < read.ncigar; ++i) {
    const uint32_t op = read.cigar[i] & 0xf, len = read.cigar[i] >> 4;
    switch (op) {
      case 0:  // M
      case 7:  // =
      case 8:  // X
        for (uint32_t j = 0; j < len; ++j) f(pos + j, off + static_cast<int32_t>(j));
        pos += len;
        off += static_cast<int32_t>(len);
        aligned = true;
        break;
      case 1:  // I
        off += static_cast<int32_t>(len);
        break;
      case 4:  // S
        for (uint32_t j = 0; j < len; ++j)
          f(aligned ? pos + j : pos - len + j, off + static_cast<int32_t>(j));
        off += static_cast<int32_t>(len);
        break;
      case 2:  // D
      case 3:  // N
        pos += len;
        aligned = true;
        break;
      default:
        break;
    }
  }
}

// A candidate of varMap in [lo, hi] (signed bounds).
bool protectedStretch(const VarMap* varMap, int64_t lo, int64_t hi) {
  if (!varMap || hi < 0 || hi < lo) return false;
  auto it = varMap->lower_bound(static_cast<uint32_t>(std::max<int64_t>(lo, 0)));
  return it != varMap->end() && int64_t(it->first) <= hi;
}

}  // namespace

void findHomopolymers(const char* reference, size_t n, Locus referenceStart, int minLength,
                      std::vector<HomopolymerRun>* runs) {
  runs->clear();
  size_t i = 0;
  while (i < n) {
    size_t j = i + 1;
    while (j < n && reference[j] == reference[i]) ++j;
    if (j - i >= static_cast<size_t>(minLength)) {
      runs->push_back({referenceStart + static_cast<Locus>(i), referenceStart + static_cast<Locus>(j)});
      i = j;
    } else {
      ++i;
    }
  }
}

int clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const char* reference, size_t n,
                  Locus referenceStart, const VarMap* varMap) {
  std::vector<HomopolymerRun> runs;
  findHomopolymers(reference, n, referenceStart, kMinRepeat, &runs);
  if (runs.empty()) return 0;
  const int64_t refLo = referenceStart, refHi = int64_t(referenceStart) + int64_t(n);
  int cut = 0;
  bool startMoved = false;
  for (ReadClip& c : clips) {
    const Read& read = *c.read;
    const bool reverse = (read.flag & 0x10) != 0;
    // The repeat overlapping the clip most; ties go to the last one on the
    // forward strand, the first one on the reverse strand.
    const HomopolymerRun* best = nullptr;
    int64_t bestOverlap = 0, overlapBegin = 0, overlapEnd = 0;
    for (const HomopolymerRun& run : runs) {
      const int64_t lo = std::max<int64_t>(run.begin, c.sloc), hi = std::min<int64_t>(run.end, c.eloc);
      if (hi <= lo) continue;
      if (!best || hi - lo > bestOverlap || (hi - lo == bestOverlap && !reverse)) {
        best = &run;
        bestOverlap = hi - lo;
        overlapBegin = lo;
        overlapEnd = hi;
      }
    }
    if (!best || !read.qual || read.ncigar == 0) continue;
    const char* bases = read.bases();
    // The errors of the stretch past the repeat: forward [overlap end, eloc),
    // reverse [sloc, overlap begin); only bases inside the clip count.
    const int64_t from = reverse ? int64_t(c.sloc) : overlapEnd;
    const int64_t to = reverse ? overlapBegin : int64_t(c.eloc);
    int errors = 0;
    int64_t errorPos = -1;
    int32_t errorOff = -1;
    forEachPlacedBase(read, [&](int64_t pos, int32_t off) {
      if (pos < from || pos >= to || off < c.soff || off >= c.eoff) return;
      if (pos < refLo || pos >= refHi) return;
      if (bases[off] == reference[pos - refLo] || read.qual[off] <= minQual) return;
      ++errors;
      if (reverse || errorOff < 0) {
        errorPos = pos;
        errorOff = off;
      }
    });
    if (errors < minErrors || errorOff < 0) continue;
    ReadClip next = c;
    if (reverse) {
      if (protectedStretch(varMap, int64_t(c.sloc) - 1, errorPos)) continue;
      next.sloc = static_cast<Locus>(errorPos + 1);
      next.soff = errorOff + 1;
    } else {
      if (protectedStretch(varMap, errorPos - 1, c.eloc)) continue;
      next.eloc = static_cast<Locus>(errorPos);
      next.eoff = errorOff;
    }
    // Odd alignments (bases placed out of order) could invert the clip:
    // such a clip is left as it was.
    if (next.sloc > next.eloc || next.soff > next.eoff) {
      if (debugLocations().level() > 0)
        std::fprintf(stderr, "repeat clipping skipped %s: the cut would invert its clip\n", read.name);
      continue;
    }
    startMoved = startMoved || next.sloc != c.sloc;
    c = next;
    ++cut;
  }
  if (startMoved) std::stable_sort(clips.begin(), clips.end());
  return cut;
}
