#include "algo/assembler/AssemblerBase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/assembler/HaplotypeAlignment.h"
#include "base/Logger.h"

namespace {

Logger logger("HCAssembler");

// Internal-consistency stop: consistent input never breaks these.
[[noreturn]] void internalError(const char* condition) {
  std::fprintf(stderr, "LocalAssembler.cpp:AssemblerBase::evaluateHaps: Assertion `%s' failed.\n", condition);
  std::abort();
}

}  // namespace

Logger& assemblerLogger() { return logger; }

AssemblerBase::~AssemblerBase() { releaseAlignmentScratch(alignmentScratchCapacity, alignmentScratch); }

void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& sequences, const std::vector<const char*>& haplotypes,
                                 std::vector<HapCoverInfo>& result) {
  result.clear();
  const size_t H = haplotypes.size();
  const size_t R = sequences.sequences.size();
  std::vector<size_t> hapLength(H);
  for (size_t h = 0; h < H; ++h) hapLength[h] = std::strlen(haplotypes[h]);
  // Bit h * R + r: sequence r occurs in haplotype h.
  std::vector<uint64_t> coverBits((H * R + 63) / 64, 0);
  auto covers = [&](size_t h, size_t r) { return (coverBits[(h * R + r) >> 6] >> ((h * R + r) & 63)) & 1; };
  std::vector<int32_t> readCov(R, 0);
  std::vector<int32_t> hapCov(H, 0);
  for (size_t r = 0; r < R; ++r) {
    const ReadSequence& s = sequences.sequences[r];
    const size_t n = s.stop > s.start ? static_cast<size_t>(s.stop - s.start) : 0;
    const char* text = s.bases + std::max(s.start, 0);
    for (size_t h = 0; h < H; ++h) {
      if (n > hapLength[h]) continue;
      if (n > 0 && memmem(haplotypes[h], hapLength[h], text, n) == nullptr) continue;
      coverBits[(h * R + r) >> 6] |= uint64_t(1) << ((h * R + r) & 63);
      ++readCov[r];
      ++hapCov[h];
    }
  }
  std::vector<uint8_t> removed(H, 0);
  std::vector<int32_t> unique(H, 0);
  auto creditFirstCovering = [&](size_t r) {
    for (size_t h = 0; h < H; ++h) {
      if (!removed[h] && covers(h, r)) {
        ++unique[h];
        return;
      }
    }
  };
  for (size_t r = 0; r < R; ++r)
    if (readCov[r] == 1) creditFirstCovering(r);
  const std::vector<int32_t> firstUnique = unique;
  for (size_t pass = 0; pass < H; ++pass) {
    int64_t worst = -1;
    for (size_t h = 0; h < H; ++h) {
      if (removed[h]) continue;
      if (worst < 0 || unique[h] < unique[size_t(worst)] ||
          (unique[h] == unique[size_t(worst)] && hapCov[h] < hapCov[size_t(worst)]))
        worst = static_cast<int64_t>(h);
    }
    if (!(worst >= 0)) internalError("worst_iH >= 0");
    const size_t w = static_cast<size_t>(worst);
    removed[w] = 1;
    HapCoverInfo info;
    info.hapIndex = static_cast<int32_t>(w);
    info.o_cover = hapCov[w];
    info.o_distinct = firstUnique[w];
    info.p_distinct = unique[w];
    result.push_back(info);
    for (size_t r = 0; r < R; ++r) {
      if (!covers(w, r)) continue;
      if (--readCov[r] == 1) creditFirstCovering(r);
    }
  }
  if (!(result.size() == H)) internalError("(int)orderedHapCoverInfo.size() == nHap");
  for (size_t r = 0; r < R; ++r)
    if (!(readCov[r] < 2)) internalError("readCovCnt[iR] < 2");
  std::reverse(result.begin(), result.end());
  int32_t running = 0;
  for (HapCoverInfo& info : result) {
    running += info.p_distinct;
    info.p_cover = running;
  }
}
