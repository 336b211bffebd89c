/*
 * Counts discordant read pairs that bring two breakpoints together and reads with an unmapped mate
 * near a single breakpoint, then hands both to the passes that resolve breakends and insertions.
 * Well-supported breakpoints become seeds in one flat list, and maps per side and contig lead from
 * a read's position to indices in it. A chunk walks its windows in ascending order with one
 * private state, while the context it reads is shared and constant; the thread clones and the
 * progress count are shared behind locks. Seeds are pointers into the breakpoint table, so its
 * vectors must not grow or move until the last pass is done.
 */
#include "algo/sv/SvCluster.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "algo/sv/BreakpointMatch.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"
#include "algo/sv/SvConnect.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace sv {

// With minMatchLen 40 and seedBase 10 this gives min(40, 20) = 20, already a multiple of four;
// with minMatchLen 18 it gives 16. The cap of 32 lets a k-mer of two-bit bases fit the 64-bit
// values that the k-mer sets hold.
unsigned SeedLength(unsigned minMatchLen, unsigned seedBase) {
  unsigned k = std::min(minMatchLen, 2 * seedBase) & ~3u;
  return std::min(k, 32u);
}

// Both sides go into the same list in table order, so an entry's seeds need not be adjacent: its
// count covers its own side only, and forSeeds skips the others. Contigs without a number are left
// out. An L and an R breakpoint at position 1000 are filed under 1499 and 1019.
void BuildSeeds(BreakpointTable& table, const std::map<std::string, int>& contigNumbers, unsigned leastSupport,
                unsigned k, std::vector<const PointMtStruct*>& seeds, SeedMaps& maps) {
  for (auto& d : maps) d.resize(contigNumbers.size());
  for (auto& c : table) {
    auto number = contigNumbers.find(c.first);
    if (number == contigNumbers.end()) continue;
    uint32_t last[2] = {0, 0};
    for (PointMtStruct& r : c.second) {
      // The sign is tested before the cast, since a support of -1 would turn into 4294967295 and
      // pass the threshold.
      if (r.support < 0 || unsigned(r.support) < leastSupport || unsigned(r.length()) < k) continue;
      const int length = r.length();
      r.kmerOffset = int32_t(r.altLength) - int32_t(k / 2);
      r.prefixKmer = kmerAt(r.bases, 0, k);
      // A centre window that would run past the last base takes the last k
      // bases instead.
      int centre = std::min(r.kmerOffset, length - int(k));
      // With k 20, length 50 and altLength 45, kmerOffset is 35 but the window starts at 30, the
      // last place where 20 bases fit; the field keeps the 35. An altLength of 10 or less gives an
      // offset of zero or below, and the prefix k-mer stands in.
      r.centreKmer = r.kmerOffset > 0 ? kmerAt(r.bases, size_t(centre), k) : r.prefixKmer;
      r.suffixKmer = kmerAt(r.bases, size_t(length) - k, k);
      const int d = r.side == 'L' ? 0 : 1;
      const uint32_t bound = SeedUpperBound(r);
      SeedMap& map = maps[size_t(d)][size_t(number->second)];
      // The grouping below compares a bound only with the last one of its side, so a step
      // backwards would give an entry a wrong first index or count. The order is therefore
      // enforced, separately for L and R.
      if (bound < last[d])
        throw std::runtime_error("SV detector: breakpoints of contig " + c.first + " are not in position order");
      if (bound > last[d] || map.empty()) {
        map[bound] = SeedEntry{uint32_t(seeds.size()), 1};
        last[d] = bound;
      } else {
        ++map[bound].count;
      }
      seeds.push_back(&r);
    }
  }
}

std::vector<std::pair<Locus, Locus>> ContigChunks(uint64_t length, Locus chunkLength) {
  std::vector<std::pair<Locus, Locus>> chunks;
  // A step of zero would never reach the contig's end.
  if (chunkLength == 0) return chunks;
  // The last chunk is not cut to the contig: a length of 2,500,000 with chunks of 1,000,000 ends
  // with 2,000,000 to 3,000,000. Callers that need the real end must clip it themselves, as
  // runChunk does.
  for (uint64_t s = 0; s < length; s += chunkLength)
    chunks.emplace_back(Locus(s), Locus(std::min<uint64_t>(s + chunkLength, 0xffffffffull)));
  return chunks;
}

// For a chunk from 1,000,000 to 2,000,000 inside a longer contig, with look-back 620, overrun 490
// and window 1000, the first window starts at 999,380 and the last runs from 2,000,380 to
// 2,001,380, the first end at or past 2,000,490. Windows are not aligned to the chunk's borders.
std::vector<std::pair<Locus, Locus>> ChunkWindows(Locus start, Locus end, uint64_t length, uint32_t lookBack,
                                                  uint32_t overrun, Locus window) {
  std::vector<std::pair<Locus, Locus>> windows;
  // Taking the larger value before subtracting keeps the unsigned result from wrapping, so a chunk
  // near the contig's start begins at 0.
  uint64_t a = std::max<uint64_t>(start, lookBack) - lookBack;
  const uint64_t stop = uint64_t(end) + overrun;
  if (window == 0 || a >= stop || a >= length) return windows;
  for (;;) {
    const uint64_t b = std::min<uint64_t>(a + window, 0xffffffffull);
    windows.emplace_back(Locus(a), Locus(b));
    // The third test ends the walk when the end has been capped at the largest 32-bit position;
    // without it the next window would be empty and the loop would not advance.
    if (b >= stop || b >= length || b == 0xffffffffull) break;
    a = b;
  }
  return windows;
}

// Called with the end of the window just done, which is where the next one begins, so seeds with a
// lower bound are out of reach for the rest of the chunk. Only the k-mer cache and the failed
// pairs are dropped, to keep memory level; breakends and clusters are the chunk's results and must
// stay.
void ReadPairWindowState::release(uint32_t bound, const std::vector<const PointMtStruct*>& seeds) {
  for (auto it = kmerCache.begin(); it != kmerCache.end();)
    it = SeedUpperBound(*seeds[it->first]) < bound ? kmerCache.erase(it) : std::next(it);
  for (auto it = tried.begin(); it != tried.end();)
    it = SeedUpperBound(*seeds[it->first]) < bound ? tried.erase(it) : std::next(it);
}

namespace {

// Calls visit(index) for the seeds of the entries [first, end) of a seed
// map of direction `slot`.
template <typename Visit>
void forSeeds(SeedMap::const_iterator first, SeedMap::const_iterator end, int slot,
              const std::vector<const PointMtStruct*>& seeds, Visit visit) {
  // If seeds 4 and 6 are L and seed 5 is R, all at one position, the L entry is first 4, count 2:
  // the walk visits 4, passes over 5, visits 6 and stops.
  for (auto it = first; it != end; ++it) {
    unsigned seen = 0;
    for (size_t i = it->second.first; i < seeds.size() && seen < it->second.count; ++i) {
      if ((seeds[i]->side == 'L') != (slot == 0)) continue;
      ++seen;
      visit(uint32_t(i));
    }
  }
}

const SeedMap* seedMap(const SeedMaps& maps, int slot, int contig) {
  const auto& v = maps[size_t(slot)];
  return contig >= 0 && size_t(contig) < v.size() ? &v[size_t(contig)] : nullptr;
}

// Tests the half-open range from lo to hi. The bounds are 64-bit because callers add a reach to a
// position near the 32-bit limit; lo is capped before it is used as a key.
bool hasKeyIn(const SeedMap* map, uint64_t lo, uint64_t hi) {
  if (!map || lo >= hi) return false;
  auto it = map->lower_bound(uint32_t(std::min<uint64_t>(lo, 0xffffffffull)));
  return it != map->end() && it->first < hi;
}

// The reverse complement does not start at the first base slot of its words, so filler is added to
// each offset read from them. A seed of 50 bases with k 20 yields 31 k-mers, fewer in the set when
// some repeat.
ReadPairWindowState::SeedKmers makeSeedKmers(const PointMtStruct& p, unsigned k) {
  ReadPairWindowState::SeedKmers s;
  s.length = p.length();
  s.words.assign(packedWords(size_t(s.length)), 0);
  s.filler = reverseComplementPacked(p.bases, size_t(s.length), s.words.data());
  for (int o = 0; o + int(k) <= s.length; ++o) s.kmers.insert(kmerAt(s.words.data(), s.filler + size_t(o), k));
  return s;
}

}  // namespace

// Works in three steps: file the window's mate lines by id, find which pair windows and seeds the
// window can reach at all, then match the reads against both. The early returns skip the read loop
// when it could count nothing.
void ProcessReadPairWindow(VCFCache& mates, ReadCache* reads, Locus begin, Locus end, Locus lowerClamp,
                           Locus upperClamp, int contig, const ReadPairContext& cx, ReadPairWindowState& state) {
  static ProfileCounter* advance = getProfileCounter("advance2nd");
  static ProfileCounter* fetch = getProfileCounter("fetch2nd");
  static ProfileCounter* process = getProfileCounter("RPProcess");
  std::vector<Read*> list;
  if (reads) {
    {
      ProfileTimer t(advance);
      reads->fill(begin, end);
    }
    ProfileTimer t(fetch);
    reads->getReads(begin, end, cx.readMask, list);
  }
  mates.setWindow(begin, end);
  std::vector<const VCFEvent*> events;
  mates.getEvents(begin, end, events);
  if (events.empty()) return;
  ProfileTimer timer(process);
  state.rpProcessed = true;

  MateLines lines;
  for (const VCFEvent* e : events) {
    // A line that began in an earlier window was handled there, so it is taken only in the window
    // where it starts.
    if (e->start < begin) continue;
    MateLine line;
    // The parse comes first in the condition because it must run for lines outside the clamp too;
    // look-back windows need them to match their reads.
    if (!ParseMateLine(*e, line) && e->start >= lowerClamp && e->start < upperClamp) ++state.malformedLines;
    // The keys are views of the event ids, so the map must not be used once the mate cache has
    // moved on to another window.
    lines[std::string_view(e->id())].push_back(line);
  }

  // The read-pair windows this window's reads can fall in.
  WindowRanges ranges;
  // A pair window is filed by its start and may begin up to largestSpan before the reads it
  // covers: with begin 5000, span 800 and clamp 0 the search starts at 4200. The comparison comes
  // before the subtraction to avoid wrapping. In look-back windows that end at or before the
  // clamp, low is not below high and the ranges stay empty.
  const Locus low = cx.largestSpan < begin ? std::max(begin - cx.largestSpan, lowerClamp) : lowerClamp;
  const Locus high = std::min(end, upperClamp);
  bool any = false;
  for (int c = 0; c < 3; ++c)
    for (int s = 0; s < 2; ++s) {
      const RangeSlot& slot = cx.intervals->slots[c][s];
      auto m = slot.find(contig);
      WindowRange& r = ranges[size_t(c)][size_t(s)];
      if (m == slot.end() || low >= high) continue;
      r.first = m->second.lower_bound(low);
      r.end = m->second.lower_bound(high);
      r.nonEmpty = r.first != r.end;
      any = any || r.nonEmpty;
    }
  // Whether any seed lies within reach of the window, per class and slot.
  bool near[3][2];
  // Seeds are tested by their upper bounds. For a window from 10,000 to 11,000 and a reach of 620,
  // keys from 10,001 up to but not including 11,620 count, cut to the chunk's clamp. Class 2,
  // reads with an unmapped mate, may go past the upper clamp by the insertion extension.
  for (int c = 0; c < 3; ++c)
    for (int s = 0; s < 2; ++s) {
      const uint64_t top = uint64_t(upperClamp) + (c == 2 ? cx.insertionExtension : 0);
      const uint64_t lo = std::max<uint64_t>(lowerClamp, uint64_t(begin) + 1);
      const uint64_t hi = std::min<uint64_t>(top, uint64_t(end) + cx.reach[size_t(s)]);
      near[c][s] = hasKeyIn(seedMap(*cx.seedMaps, s, contig), lo, hi);
      any = any || near[c][s];
    }
  // This return comes after the mate lines were parsed, so malformed ones are counted even in
  // windows without seeds or pair windows.
  if (!any) return;

  const std::string_view name((*cx.contigs)[size_t(contig)].name);
  const std::vector<const PointMtStruct*>& seeds = *cx.seeds;
  std::string mateName;
  int mateNumber = -1;
  for (const Read* read : list) {
    MateEvidence ev;
    if (!FindMateEvidence(*read, begin, end, name, lines, cx.tumourSampleId, cx.leastMapq, ev)) continue;
    int mateContig = 0;
    if (ev.type != 2) {
      // The last mate contig is remembered, so a run of reads with mates on the same contig costs
      // one lookup. An unknown contig skips the read and clears the name; the number stays -1,
      // which forces a new lookup next time.
      if (mateNumber < 0 || ev.mateContig != mateName) {
        mateName.assign(ev.mateContig.data(), ev.mateContig.size());
        auto found = cx.contigNumbers->find(mateName);
        mateNumber = found == cx.contigNumbers->end() ? -1 : found->second;
        if (mateNumber < 0) {
          mateName.clear();
          continue;
        }
      }
      mateContig = mateNumber;
    }
    // Forward reads run towards R seeds (slot 1), reverse reads towards L seeds (slot 0).
    const int slot = ev.forward ? 1 : 0;
    // Pair windows are counted before the seed test below, because they need the read even when no
    // seed is near it.
    CountPairSupport(ranges, mateContig, ev.readPos, ev.type, ev.sample, slot, ev.matePos);
    if (!near[ev.type][slot]) continue;
    const SeedMap* own = seedMap(*cx.seedMaps, slot, contig);
    if (!own) continue;
    SeedMap::const_iterator first, last;

    if (ev.type == 2) {
      if (!cx.unmapped) continue;
      // The end iterator is passed before the first one, in the reverse of the order forSeeds
      // takes them.
      if (!FindKeysInWindow(*own, last, first, ev.readPos, lowerClamp,
                            uint64_t(upperClamp) + cx.insertionExtension, cx.reach[size_t(slot)]))
        continue;
      forSeeds(first, last, slot, seeds, [&](uint32_t i) {
        auto found = state.clusters[slot].find(i);
        if (found == state.clusters[slot].end()) {
          found = state.clusters[slot].emplace(i, BNDIndex()).first;
          found->second.a = seeds[i];
        }
        // Here index 0 is tumour and 2 is normal. Breakends made from pairs use 2 for tumour and 3
        // for normal, so the same index has another meaning in the two kinds of record.
        ++found->second.counts[ev.sample ? 0 : 2];
      });
      continue;
    }
    if (!cx.pairs) continue;
    if (!FindKeysInWindow(*own, last, first, ev.readPos, lowerClamp, upperClamp, cx.reach[size_t(slot)])) continue;
    // Type 0 looks for the mate among seeds of the opposite side, type 1 among those of the same
    // side: a forward read of type 0 has its mate matched to L seeds, one of type 1 to R seeds.
    const int mateSlot = ev.type == 0 ? 1 - slot : slot;
    const SeedMap* other = seedMap(*cx.seedMaps, mateSlot, mateContig);
    SeedMap::const_iterator mateFirst, mateLast;
    // The mate's range is not clamped to the chunk, since the chunk owns a pair through the read's
    // own seed and the partner may lie anywhere, also on another contig.
    if (!other || !FindKeysInWindow(*other, mateLast, mateFirst, ev.matePos, 0, 2147483647u,
                                    cx.reach[size_t(mateSlot)]))
      continue;
    forSeeds(first, last, slot, seeds, [&](uint32_t i) {
      // These references stay valid while the inner loop inserts, because neither container moves
      // its mapped values when it grows.
      std::unordered_set<uint32_t>& tried = state.tried[i];
      std::map<uint32_t, std::unique_ptr<BNDIndex>>& made = state.breakends[i];
      auto cached = state.kmerCache.find(i);
      if (cached == state.kmerCache.end()) cached = state.kmerCache.emplace(i, makeSeedKmers(*seeds[i], cx.k)).first;
      const ReadPairWindowState::SeedKmers& kmers = cached->second;
      // Leaves only this seed; the outer walk goes on with the next one.
      if (kmers.length < int(cx.minSeedLength)) return;
      forSeeds(mateFirst, mateLast, mateSlot, seeds, [&](uint32_t j) {
        // A pair is handled from its lower-indexed seed only. When the mate's own turn comes the
        // two indices are swapped and it stops here, so one read pair is not counted twice. The
        // test also keeps a seed from pairing with itself. Pairs that failed before are not
        // matched again.
        if (i >= j || tried.count(j)) return;
        auto found = made.find(j);
        // Once a breakend exists, further reads only raise its count and the costly sequence match
        // is not repeated.
        if (found != made.end()) {
          ++found->second->counts[ev.sample ? 2 : 3];
          return;
        }
        PairGateQuery q;
        q.p = seeds[i];
        q.q = seeds[j];
        q.groups = cx.groups;
        // The query borrows the cached words and k-mers, so the cache entry must outlive the call;
        // release runs only between windows.
        q.rc.words = kmers.words.data();
        q.rc.length = kmers.length;
        q.rc.filler = kmers.filler;
        q.contigP = contig;
        q.contigQ = mateContig;
        q.minDistance = long(cx.minDistance);
        q.maxDistance = long(cx.maxDistance);
        q.minLength = int(cx.minSeedLength);
        q.kmers = &kmers.kmers;
        q.k = cx.k;
        q.seedBase = cx.seedBase;
        q.shiftRange = cx.shiftRange;
        ++state.matcherCalls;
        std::unique_ptr<BNDIndex> bnd = pairGate(q);
        if (!bnd) {
          // The failure depends on the two seeds and not on the read, so it is remembered for as
          // long as seed i can be reached.
          tried.insert(j);
          return;
        }
        // The read that led to the match counts as its first support.
        ++bnd->counts[ev.sample ? 2 : 3];
        made.emplace(j, std::move(bnd));
      });
    });
  }
}

namespace {

// Each thread that runs a chunk of one ClusterPairs call reads through its
// own clone of the run's read cache, bound to its own copy of the
// reference. The clones belong to the call: they are made on a thread's
// first chunk and released, before the call returns, with the call's other
// structures, so none outlives the cache it was cloned from.
class ThreadReadCaches {
 public:
  ThreadReadCaches(const ReadCache* source, FAHandle* reference) : source_(source), reference_(reference) {}

  ReadCache* get() {
    if (!source_) return nullptr;
    // The lock also covers the cloning, so the source cache is cloned by one thread at a time. Map
    // nodes do not move, so a pointer handed out earlier stays valid while other threads add
    // entries.
    std::lock_guard<std::mutex> lock(lock_);
    Entry& e = entries_[std::this_thread::get_id()];
    if (!e.reads) {
      if (reference_) e.reference.reset(new FAHandle(*reference_));
      e.reads = source_->clone(e.reference.get());
    }
    return e.reads.get();
  }

 private:
  struct Entry {
    std::unique_ptr<FAHandle> reference;  // declared first: outlives the reads bound to it
    std::unique_ptr<ReadCache> reads;
  };
  const ReadCache* source_;
  FAHandle* reference_;
  std::mutex lock_;
  std::map<std::thread::id, Entry> entries_;
};

struct Chunk {
  int contig = 0;
  Locus start = 0, end = 0;
};

// What a chunk found, kept until every chunk is done.
struct ChunkResult {
  std::vector<std::unique_ptr<BNDIndex>> breakends;  // in seed, then partner order
  std::map<size_t, std::vector<BNDIndex>> insertions;
  uint64_t malformedLines = 0;
};

struct Progress {
  uint64_t total = 0;
  uint64_t done = 0;  // under the progress lock
  double start = 0;

  // Prints when the percentage enters a new block of five. With a total of 40 Mb and steps of 1 Mb
  // the values run 2, 5, 7, 10, and lines appear at 5 and 10. Reading the old value and adding
  // under one lock makes sure that a single caller sees each crossing.
  void add(uint64_t bases) {
    std::lock_guard<std::mutex> lock(SvProgressLock());
    const uint64_t before = done;
    done += bases;
    if (total == 0) return;
    const int p = int(done * 100 / total), old = int(before * 100 / total);
    if (p / 5 <= old / 5) return;
    // The estimate scales linearly: 30 seconds for the first 20 percent leaves 30 / 20 * 80 = 120
    // seconds.
    const double elapsed = WallSeconds() - start;
    uint64_t current, peak;
    ResidentMemory(current, peak);
    fprintf(stderr, "TNsv 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
            p, elapsed, p ? elapsed / p * (100 - p) : 0.0, int(current >> 20), int(peak >> 20));
  }
};

}  // namespace

// Runs in three phases: build the seeds and the shared context, let the chunk tasks fill their
// result slots, then merge and resolve on the calling thread. The context must be complete before
// the first task starts, since the tasks read it without a lock.
void ClusterPairs(thread_coop* pool, const VCFCache& mates, const ReadCache* reads, const std::vector<Contig>& contigs,
                  BreakpointTable& table, const std::map<std::string, int>& contigNumbers,
                  ConnectedBreakends& connected, InsertionPairs& insertions, const ReadPairIntervals& intervals,
                  uint32_t largestSpan, const BreakendRecords& records, const ClusterSettings& settings) {
  // Seeds.
  const double seedStart = WallSeconds();
  const unsigned k = SeedLength(settings.minMatchLen, settings.seedBase);
  std::vector<const PointMtStruct*> seeds;
  SeedMaps maps;
  BuildSeeds(table, contigNumbers, settings.seedSupport, k, seeds, maps);
  if (settings.debug) {
    uint64_t current, peak;
    ResidentMemory(current, peak);
    fprintf(stderr, "Set seed 32 takes %g seconds\n", WallSeconds() - seedStart);
    fprintf(stderr, "Before ClusterPairs2: Current mem: %llu; peak mem: %llu\n",
            (unsigned long long)(current >> 20), (unsigned long long)(peak >> 20));
  }

  ReadPairContext cx;
  cx.contigs = &contigs;
  cx.contigNumbers = &contigNumbers;
  cx.intervals = &intervals;
  cx.largestSpan = largestSpan;
  cx.seedMaps = &maps;
  // Index 0 is for L seeds and 1 for R seeds, as in the seed maps; the default extension of 100
  // gives 520 and 620.
  cx.reach = {520, 520 + settings.reachExtension};
  cx.groups = records.groups;
  cx.minDistance = settings.minSvSize;
  cx.maxDistance = settings.maxSvSize;
  cx.minSeedLength = settings.minMatchLen;
  cx.seedBase = int(settings.seedBase);
  cx.shiftRange = settings.shiftRange;
  cx.pairs = settings.fusion;
  cx.unmapped = settings.insertion;
  // The default overrunBase of 10 gives 490, used both for how far windows run past a chunk and
  // for how far unmapped-mate seeds may lie beyond it.
  const uint32_t overrun = uint32_t(settings.overrunBase) + 480;
  cx.insertionExtension = overrun;
  cx.tumourSampleId = settings.tumourSampleId;
  // Without evidence settings the context keeps its own defaults, a mask of 0 and a least mapping
  // quality of 6.
  if (settings.evidence) {
    cx.readMask = settings.evidence->read_flag_drop;
    cx.leastMapq = settings.evidence->min_maq_sv;
  }
  cx.seeds = &seeds;
  cx.k = k;

  // Chunks.
  const uint32_t lookBack = std::max(cx.reach[1], largestSpan);
  std::vector<Chunk> chunks;
  Progress progress;
  for (size_t c = 0; c < contigs.size(); ++c) {
    progress.total += contigs[c].length;
    for (const auto& range : ContigChunks(contigs[c].length, settings.chunkLength))
      chunks.push_back({int(c), range.first, range.second});
  }
  // Sized before any task starts: tasks write to their own element without a lock, which holds
  // only while the vector is not resized.
  std::vector<ChunkResult> results(chunks.size());
  ThreadReadCaches caches(reads, records.reference);
  progress.start = WallSeconds();

  auto runChunk = [&](size_t index) {
    const Chunk& chunk = chunks[index];
    const Contig& contig = contigs[size_t(chunk.contig)];
    const uint64_t length = contig.length;
    // A private copy, because setContig and setWindow change the reader's position and chunks run
    // side by side.
    VCFCache mateReader(mates);
    mateReader.setContig(contig.name);
    ReadCache* cache = caches.get();
    if (cache) cache->setContig(contig.name);
    // Cuts the last chunk back towards the contig: for a length of 2,500,000 the end of 3,000,000
    // becomes 2,500,621. The margin is needed because the clamp is compared with upper bounds,
    // which lie up to 499 bases after a seed's position.
    const Locus fetchEnd = Locus(std::min<uint64_t>(chunk.end, length + 1 + cx.reach[1]));
    ReadPairWindowState state;
    for (const auto& w : ChunkWindows(chunk.start, chunk.end, length, lookBack, overrun, settings.windowLength)) {
      ProcessReadPairWindow(mateReader, cache, w.first, w.second, chunk.start, fetchEnd, chunk.contig, cx, state);
      // Must follow the window it belongs to and get that window's end; a higher bound would drop
      // state that the next window still uses.
      state.release(w.second, seeds);
    }
    ChunkResult& result = results[index];
    result.malformedLines = state.malformedLines;
    if (settings.fusion)
      for (auto& seed : state.breakends)
        for (auto& partner : seed.second) result.breakends.push_back(std::move(partner.second));
    // An insertion needs a seed from both sides, so a chunk with clusters on one side has nothing
    // to join.
    if (settings.insertion && !state.clusters[0].empty() && !state.clusters[1].empty()) {
      const unsigned least = settings.minReadPairSupport;
      const uint32_t maxDistance = uint32_t(settings.overrunBase);
      // Each R cluster stops at the first L cluster, in seed order, for which the join returns
      // true. The second pair of loops does the same from the L side, and the last argument tells
      // the join which side comes first.
      for (const auto& y : state.clusters[1])
        for (const auto& x : state.clusters[0])
          if (JoinInsCandidates(y.second, x.second, chunk.contig, maxDistance, least, result.insertions, false))
            break;
      for (const auto& x : state.clusters[0])
        for (const auto& y : state.clusters[1])
          if (JoinInsCandidates(x.second, y.second, chunk.contig, maxDistance, least, result.insertions, true))
            break;
    }
    // The chunk's end is clipped here, so a contig's chunks add up to its length and the total
    // reaches 100 percent.
    progress.add(std::min<uint64_t>(chunk.end, length) - chunk.start);
  };

  {
    static ProfileCounter* trav = getProfileCounter("BAMTrav");
    ProfileTimer timer(trav);
    if (pool) {
      std::vector<std::future<void>> futures;
      futures.reserve(chunks.size());
      // The index is captured by value because the loop variable changes, while runChunk and the
      // locals it uses are held by reference. They must therefore live until the last task has
      // ended, also when one of them throws.
      for (size_t i = 0; i < chunks.size(); ++i) futures.push_back(pool->submit([&runChunk, i] { runChunk(i); }));
      pool->waitAll(futures.begin(), futures.end());
    } else {
      for (size_t i = 0; i < chunks.size(); ++i) runChunk(i);
    }
  }

  // What the chunks found, in chunk order.
  ConnectedBreakends pairBreakends;
  InsertionPairs pairInsertions;
  uint64_t malformed = 0;
  // Going by index and not by order of completion keeps lists with the same key in the same order
  // from run to run.
  for (size_t i = 0; i < chunks.size(); ++i) {
    ChunkResult& r = results[i];
    const std::string name = contigs[size_t(chunks[i].contig)].name;
    malformed += r.malformedLines;
    for (auto& b : r.breakends) {
      const size_t position = b->a->position;
      pairBreakends[name][position].push_back(std::move(b));
    }
    for (auto& entry : r.insertions) {
      auto& list = pairInsertions[name][entry.first];
      // Several chunks of one contig can share a key, so lists are appended to and not replaced.
      list.insert(list.end(), entry.second.begin(), entry.second.end());
    }
  }
  results.clear();
  if (malformed)
    fprintf(stderr, "Warning: %s: %llu mate-file lines without a usable AR, TN, aprpos, aprend or aprmapq skipped\n",
            mates.path().c_str(), (unsigned long long)malformed);

  // The resolution passes.
  const bool fusion = settings.fusion, insertion = settings.insertion;
  // The breakends and insertions passed in by the caller go through both of their passes before
  // those the chunks found. Records are written as the passes run, so changing this order changes
  // the output.
  if (fusion) {
    static ProfileCounter* c = getProfileCounter("BRNResolve");
    ProfileTimer t(c);
    ResolveBNDsWithReadPairs(connected, settings.minIsize, settings.maxIsize, settings.isizeMargin, records, true);
  }
  if (insertion) {
    static ProfileCounter* c = getProfileCounter("INSResolve");
    ProfileTimer t(c);
    ResolveINSsWithReadPairs(insertions, records, settings.minReadPairSupport, true);
  }
  if (fusion) {
    static ProfileCounter* c = getProfileCounter("DCBNDTrav");
    ProfileTimer t(c);
    ResolveBNDsNearCalls(connected, records, settings.pairPassLimit);
    // The near-call pass is the last use of these breakends, so they are freed before the second
    // round starts.
    FreeBndIndexMap(connected);
  }
  if (insertion) {
    static ProfileCounter* c = getProfileCounter("DCINSTrav");
    ProfileTimer t(c);
    ResolveINSsNearCalls(insertions, records, settings.pairPassLimit, settings.minReadPairSupport);
  }
  if (fusion) {
    static ProfileCounter* c = getProfileCounter("BRNResolve2ndRnd");
    ProfileTimer t(c);
    ResolveBNDsWithReadPairs(pairBreakends, settings.minIsize, settings.maxIsize, settings.isizeMargin, records, false);
    FreeBndIndexMap(pairBreakends);
  }
  // These entries are plain copies held by value, so unlike the breakends they need no freeing
  // call afterwards.
  if (insertion) {
    static ProfileCounter* c = getProfileCounter("INSResolve2ndRnd");
    ProfileTimer t(c);
    ResolveINSsWithReadPairs(pairInsertions, records, settings.minReadPairSupport, false);
  }
}

}  // namespace sv
