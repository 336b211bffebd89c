/*
 * Finds, for one breakpoint, the first later breakpoint that continues its reverse complement, by
 * indexing the reverse complement's k-mers and handing them to the matcher one candidate at a
 * time. A hit is built in local storage and moved into the shared map at the end, so pool threads
 * hold a lock just for the store and for the progress update. The remaining functions supply the
 * memory and time figures for progress lines and a text dump of the result.
 */
#include "algo/sv/SvConnect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "algo/sv/BreakpointMatch.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"

namespace sv {

// Both values stay 0 when the status file can't be opened or lacks the line. The kernel reports
// these fields in kB, hence the shift by 10 to get bytes.
void ResidentMemory(uint64_t& current, uint64_t& peak) {
  current = peak = 0;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) current = uint64_t(std::atoll(line.c_str() + 6)) << 10;
    else if (line.compare(0, 6, "VmHWM:") == 0) peak = uint64_t(std::atoll(line.c_str() + 6)) << 10;
  }
}

// The mutex is allocated once and not deleted, so it remains valid for a thread that still reports
// progress while static objects are being destroyed.
std::mutex& SvProgressLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The clock is monotonic with an arbitrary origin, so a value has meaning just as a difference
// from another one.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

std::mutex connectedLock;

// The reverse complement of the searching breakpoint. Pool threads outlive
// one detector run, so the buffer grows whenever a breakpoint needs more.
std::vector<uint64_t>& scratch(uint64_t words) {
  thread_local std::vector<uint64_t> buffer;
  if (buffer.size() < words) buffer.resize(size_t(words));
  return buffer;
}

// Prints when the new percentage enters a higher 5% step: with a total of 200, going from 8 to 11
// moves 4% to 5% and prints, while 11 to 13 stays in the same step. A call that jumps several
// steps prints one line. The remaining time is extrapolated linearly, so 20s at 25% gives 60s.
void addDone(uint64_t count, uint64_t total, uint64_t& done, double start) {
  std::lock_guard<std::mutex> lock(SvProgressLock());
  uint64_t before = done;
  done += count;
  if (total == 0) return;
  int old = int(before * 100 / total), now = int(done * 100 / total);
  if (now / 5 <= old / 5) return;
  double elapsed = WallSeconds() - start;
  uint64_t current, peak;
  ResidentMemory(current, peak);
  fprintf(stderr, "TNsv 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
          now, elapsed, now ? elapsed / now * (100 - now) : 0.0, int(current >> 20), int(peak >> 20));
}

}  // namespace

void FindConnectedBNDs(BreakpointIndex::const_iterator entry, size_t p, const std::vector<PMUGroup>& groups,
                       int minSupport, unsigned minMatchLen, unsigned k, const BreakpointIndex& index,
                       unsigned minDistance, unsigned maxDistance, unsigned minArm, int shiftRange,
                       ConnectedBreakends& connected, const std::map<std::string, int>& contigNumbers,
                       uint64_t totalPairs, uint64_t& done, double startSeconds, uint64_t scratchWords) {
  (void)shiftRange;  // the k-mer matcher extends without shifts
  const PointMtStruct& P = *entry->second[p];
  // A breakpoint turned away by these checks adds nothing to the progress count. Support has to
  // exceed minSupport, not just reach it.
  if (!isActive(P, groups)) return;
  if (P.support <= minSupport) return;
  auto own = contigNumbers.find(entry->first);
  if (own == contigNumbers.end()) return;

  const int length = P.length();
  std::vector<uint64_t>& buffer = scratch(std::max<uint64_t>(scratchWords, packedWords(size_t(length))));
  ReversedBases rc;
  rc.words = buffer.data();
  rc.length = length;
  // The return value is the offset of the first base within the packed words, so base o of the
  // reverse complement sits at filler + o.
  rc.filler = reverseComplementPacked(P.bases, size_t(length), buffer.data());

  KmerTable kmers;
  if (length >= int(k)) {
    // Walking down from the last start leaves each k-mer's offsets in descending order. The signed
    // counter lets the loop stop after offset 0; length 10 with k 4 gives the starts 6 to 0.
    for (int o = length - int(k); o >= 0; --o) kmers[kmerAt(rc.words, rc.filler + size_t(o), k)].push_back(o);
  }
  if (length < int(minMatchLen)) return;

  KmerMatchQuery query;
  query.table = &kmers;
  query.p = &P;
  query.rc = rc;
  query.contigP = own->second;
  query.sideL = P.side == 'L';
  query.minDistance = minDistance;
  query.maxDistance = maxDistance;
  // A long clipped part raises the requirement: minMatchLen 30 with an alt length of 45 asks for
  // 45.
  query.minTotal = std::max(int(minMatchLen), int(P.altLength));
  query.minArm = int(minArm);
  query.k = k;
  query.refLengthP = P.refLength;

  uint64_t count = 0;
  std::unique_ptr<BNDIndex> hit;
  // Starting after p in its own entry, and at 0 in the later ones, offers each pair to the matcher
  // from one side.
  for (auto e = entry; e != index.end(); ++e) {
    auto number = contigNumbers.find(e->first);
    if (number == contigNumbers.end()) continue;
    size_t from = e == entry ? p + 1 : 0;
    // After a hit the loop goes on just to count the pairs passed over, so that progress can still
    // reach the total.
    if (hit) {
      count += e->second.size() - from;
      continue;
    }
    query.contigQ = number->second;
    for (size_t j = from; j < e->second.size(); ++j) {
      ++count;
      query.q = e->second[j];
      hit = matchByKmers(query);
      if (hit) {
        // With 10 breakpoints and a hit at j = 3, the three before it and the hit are already
        // counted and this adds the other 6.
        count += e->second.size() - j - 1;
        break;
      }
    }
  }
  if (hit) {
    // Indexing may insert nodes into both map levels, so even threads working on different
    // breakpoints need the lock. It is released before addDone takes the progress lock, so the two
    // are not nested.
    std::lock_guard<std::mutex> lock(connectedLock);
    auto& list = connected[entry->first][p];
    list.clear();
    list.push_back(std::move(hit));
  }
  if (count) addDone(count, totalPairs, done, startSeconds);
}

std::string DumpConnectedBreakends(const ConnectedBreakends& connected, const BreakpointIndex& index) {
  // Keyed by address, since a breakend holds pointers to its two breakpoints and not their places.
  // The stored name pointers refer to keys of index, which has to stay unchanged during the dump.
  std::unordered_map<const PointMtStruct*, std::pair<const std::string*, long>> where;
  for (const auto& e : index)
    for (size_t i = 0; i < e.second.size(); ++i) where[e.second[i]] = {&e.first, long(i)};
  auto place = [&](const PointMtStruct* p, std::string& out) {
    auto it = where.find(p);
    out += it == where.end() ? std::string("?\t-1") : *it->second.first + "\t" + std::to_string(it->second.second);
    out += "\t" + std::to_string(p->position) + "\t" + std::string(1, p->side);
  };
  std::string out;
  for (const auto& c : connected)
    for (const auto& e : c.second)
      for (const auto& b : e.second) {
        place(b->a, out);
        out += '\t';
        place(b->b, out);
        out += "\t" + std::to_string(b->positionA) + "\t" + std::to_string(b->positionB) + "\t" +
               std::to_string(b->junctionOffset) + "\t" + std::to_string(b->counts[0]) + "\t" +
               std::to_string(b->counts[1]) + "\n";
      }
  return out;
}

}  // namespace sv
