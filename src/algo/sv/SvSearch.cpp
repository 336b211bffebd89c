/*
 * Walks the breakpoint table and hands candidates to callbacks, which judge them and may retire
 * the ones they take. The inversion, deletion and duplication loops therefore test a starting
 * breakpoint when they reach it and stop at the first partner accepted. The breakend search comes
 * in two steps: BuildFusionIndex gathers pointers into the table, then RunConnectionSearch starts
 * one search per pointer, so the table's vectors must not grow or be reordered in between.
 */
#include "algo/sv/SvSearch.h"

#include <future>

#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"
#include "algo/sv/SvVcfRecords.h"
#include "base/coop.h"

namespace sv {

void SearchInversions(const std::vector<PointMtStruct>& v, const std::vector<PMUGroup>& groups, int gaptolinit,
                      const InversionTry& offer) {
  const uint32_t start = uint32_t(gaptolinit);
  auto pairAt = [&](size_t i, uint32_t gap) { return IsJunctionPair(v, i, groups, gap); };
  if (v.size() > 3) {
    for (size_t i = 0; i + 3 < v.size(); ++i) {
      if (!pairAt(i, start)) continue;
      // Starts at i + 2 because pair i already uses i and i + 1; with i = 0 the first partner pair
      // is (2, 3).
      for (size_t j = i + 2; j + 1 < v.size(); ++j)
        if (pairAt(j, start) && offer(i, j, InversionShape::kPairs, gaptolinit)) break;
    }
  }
  if (v.size() > 2) {
    for (size_t i = 0; i + 2 < v.size(); ++i) {
      if (!isActive(v[i], groups)) continue;
      for (size_t j = i + 1; j + 1 < v.size(); ++j)
        if (pairAt(j, 10) && offer(i, j, InversionShape::kSingleFirst, 10)) break;
    }
  }
  if (v.size() > 2) {
    for (size_t i = 0; i + 2 < v.size(); ++i) {
      if (!pairAt(i, 10)) continue;
      // Only the pair is checked here; v[j] is offered in whatever state it is in, so the callback
      // has to judge it.
      for (size_t j = i + 2; j < v.size(); ++j)
        if (offer(i, j, InversionShape::kSingleSecond, 10)) break;
    }
  }
}

void SearchDeletionsDuplications(BreakpointTable& table, const std::vector<PMUGroup>& groups, const DelDupTry& offer) {
  for (auto& c : table) {
    std::vector<PointMtStruct>& v = c.second;
    for (size_t a = 0; a + 1 < v.size(); ++a) {
      if (!isActive(v[a], groups)) continue;
      for (size_t b = a + 1; b < v.size(); ++b)
        if (offer(c.first, v[a], v[b], kSvTypeDel)) break;
    }
  }
  for (auto& c : table) {
    std::vector<PointMtStruct>& v = c.second;
    for (size_t b = 1; b < v.size(); ++b) {
      if (!isActive(v[b], groups)) continue;
      // The decrement sits in the test, so b = 3 visits 2, 1, 0 and the body never sees a wrapped
      // index.
      for (size_t a = b; a-- > 0;)
        if (offer(c.first, v[b], v[a], kSvTypeDup)) break;
    }
  }
}

unsigned FusionKmerSize(int minMatchLen) {
  unsigned k = minMatchLen <= 20 ? unsigned(minMatchLen < 0 ? 0 : minMatchLen) : 20u;
  // Adding 3 and clearing the two low bits rounds up: 10 gives 12, 17 gives 20.
  return (k + 3) & ~3u;
}

FusionIndex BuildFusionIndex(BreakpointTable& table, int minMatchLen, int minSupport) {
  FusionIndex index;
  index.k = FusionKmerSize(minMatchLen);
  const int half = int(index.k / 2);
  for (auto& c : table) {
    std::vector<PointMtStruct*>* entry = nullptr;
    for (PointMtStruct& p : c.second) {
      int total = p.length();
      if (total < minMatchLen || p.altLength < 10 || p.refLength < 10 || p.altLength < half) {
        p.kmerOffset = -1;
        continue;
      }
      // Centres the k-mer on the junction: with k = 20 and altLength 35 the offset is 25, ten
      // bases on each side. It is set before the support check, so weakly supported breakpoints
      // have it too.
      p.kmerOffset = int32_t(p.altLength) - half;
      if (p.support <= minSupport) continue;
      p.centreKmer = kmerAt(p.bases, size_t(p.kmerOffset), index.k);
      // Made at the first indexed breakpoint, so a contig without one gets no entry.
      if (!entry) entry = &index.entries[c.first];
      entry->push_back(&p);
      ++index.count;
      index.maxWords = std::max(index.maxWords, packedWords(size_t(total)));
    }
  }
  index.totalPairs = index.count * (index.count ? index.count - 1 : 0) / 2;
  return index;
}

void RunConnectionSearch(const FusionIndex& index, thread_coop* pool,
                         const std::function<void(const std::string& contig, size_t p)>& search) {
  if (!pool) {
    for (const auto& c : index.entries)
      for (size_t p = 0; p < c.second.size(); ++p) search(c.first, p);
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(index.count);
  for (const auto& c : index.entries) {
    const std::string* contig = &c.first;
    for (size_t p = 0; p < c.second.size(); ++p)
      futures.push_back(pool->submit([&search, contig, p] { search(*contig, p); }));
  }
  // The tasks refer to search and to the map's keys, so they must be done before this returns.
  pool->waitAll(futures.begin(), futures.end());
}

void PairInsertions(const BreakpointTable& table, const std::map<std::string, int>& contigNumbers,
                    const std::vector<PMUGroup>& groups, const InsertionTry& offer, InsertionPairs& pairs) {
  for (const auto& c : table) {
    auto number = contigNumbers.find(c.first);
    if (number == contigNumbers.end()) continue;
    const std::vector<PointMtStruct>& v = c.second;
    // Adjacent pairs overlap: v[1] can be offered in (0, 1) and again in (1, 2).
    for (size_t i = 1; i < v.size(); ++i) {
      if (!IsJunctionPair(v, i - 1, groups, 10)) continue;
      std::vector<BNDIndex> made;
      if (offer(v[i - 1], v[i], number->second, made)) {
        auto& list = pairs[c.first][i - 1];
        list.insert(list.end(), made.begin(), made.end());
      }
    }
  }
}

}  // namespace sv
