#include "algo/demo/MarkDup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "algo/demo/DupSupport.h"
#include "algo/demo/ScoreInfo.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

namespace {

constexpr uint16_t kPaired = 0x1;
constexpr uint16_t kUnmapped = 0x4;
constexpr uint16_t kMateUnmapped = 0x8;
constexpr uint16_t kReverse = 0x10;
constexpr uint16_t kMateReverse = 0x20;
constexpr uint16_t kFirstOfPair = 0x40;
constexpr uint16_t kSecondary = 0x100;
constexpr uint16_t kSupplementary = 0x800;

struct PairEntry {
  int32_t library;
  // Both ends' scores: a score-info line may give its mate's as large as
  // 2^31 - 1, so the sum takes 64 bits.
  int64_t score;
  uint32_t lower5;
  uint32_t upper5;
  int32_t mateContig;
  uint32_t lowerStart;  // start of the lower end (its mate start when only the upper read is here)
  const char* name;
  const Read* lower;
  const Read* upper;
  int32_t half;  // candidate index of the one read of a far pair; -1 for a pair of two reads
  int32_t pairIndex;  // index in Scratch::pairs of a pair of two reads; -1 for the one read of a far pair
  uint8_t orientation;
  uint8_t duplicate;
  uint8_t noMateInfo;

  bool sameGroup(const PairEntry& o) const {
    return library == o.library && mateContig == o.mateContig && orientation == o.orientation &&
           lower5 == o.lower5 && upper5 == o.upper5;
  }
};

struct FragmentEntry {
  int32_t library;
  uint32_t five;
  int32_t score;
  int32_t ordinal;
  uint8_t strand;
  uint8_t duplicate;
  uint8_t hasMappedMate;
  const Read* read;
};

struct KeptEnd {
  int32_t library;
  uint32_t five;
  int32_t strand;
  bool operator<(const KeptEnd& o) const {
    if (library != o.library) return library < o.library;
    if (five != o.five) return five < o.five;
    return strand < o.strand;
  }
  bool operator==(const KeptEnd& o) const { return library == o.library && five == o.five && strand == o.strand; }
};

// A read of the window by its score-info site and start (SiteKey::a: the
// 5' end and the mate contig, b: the orientation and the start), and the
// candidate it is where it is a writer (else -1).
struct SiteKey {
  uint64_t a;
  uint64_t b;
  int32_t writer;
  bool operator<(const SiteKey& o) const { return a != o.a ? a < o.a : b < o.b; }
  bool sameSite(const SiteKey& o) const { return a == o.a && (b >> 32) == (o.b >> 32); }
};

// A read whose own line is asked for, the entry its pair is judged by (-1:
// none that the line changes), and whether that entry is in a group (the
// line decides how the pair is judged here).
struct AskedLine {
  uint32_t candidate;
  int32_t entry;
  bool decisive;
  bool deferred;  // left to OwnLineSource::expect
};

// A name met in a pass over a step's candidates (a slot is the pass's where
// its pass number is): one of its reads, and the read that waits for its
// mate (-1: none).
struct NameSlot {
  uint32_t hash = 0;
  uint32_t pass = 0;
  uint32_t read = 0;
  int32_t waiting = -1;
};

// Working records of one call, reused by the thread's next call.
struct Scratch {
  std::vector<NameSlot> names;                       // a power of two slots
  uint32_t namePass = 0;
  std::vector<const Read*> candidates;
  std::vector<int32_t> ordinals;                      // by candidate index
  std::vector<uint8_t> paired;                        // by candidate index
  std::vector<std::pair<uint32_t, uint32_t>> pairs;   // candidate indexes, first seen first
  std::vector<PairEntry> entries;
  std::vector<FragmentEntry> fragments;
  std::vector<uint32_t> singles;                      // candidate indexes set aside as fragments
  std::vector<KeptEnd> kept;
  std::vector<const Read*> group;
  std::vector<int32_t> opticalByLibrary;
  std::vector<uint32_t> writers;                      // candidates the writer may give a line
  std::vector<uint8_t> required;                      // by candidate index: the files must hold its line
  std::vector<uint8_t> grouped;                       // by entry: in a group with a neighbour
  std::vector<int32_t> scores;                        // by candidate index: readScore, -1 until asked

  // The candidate's score, summed once a step.
  int32_t score(uint32_t c) {
    if (scores[c] < 0) scores[c] = readScore(*candidates[c]);
    return scores[c];
  }
  int32_t zero = 0;                                   // the list index of ordinal 0
  std::vector<int32_t> writerAt;                      // by list index: its candidate where a writer, else -1
  std::vector<SiteKey> siteKeys;
  std::vector<AskedLine> asked;
  std::vector<const Read*> askedReads;                // by asked index
  std::vector<OwnLineSource::Line> ownLines;          // by asked index
  std::vector<uint32_t> remote;                       // asked indexes of lines outside the step's window
  std::vector<const Read*> remoteReads;
  std::vector<OwnLineSource::Line> remoteLines;
  std::vector<uint8_t> downgraded;                    // by entry
};

bool inStep(const Read& r, const MarkDupContext& c) {
  const int64_t s = int64_t(r.start), e = int64_t(r.end);
  return c.lowerBound <= s && s < c.stepEnd && e > c.stepBegin;
}

int32_t mateContigOf(const Read& r) { return r.mateContigName() ? r.mateTid : -1; }

bool nearMate(const Read& r, int32_t thr) {
  if (!(r.tid == r.mateTid || r.tid < 0 || r.mateTid < 0)) return false;
  const int64_t d = int64_t(r.start) - int64_t(r.mateStart);
  return (d < 0 ? -d : d) < thr;
}

// Descending by name: the greater name sorts first, so the smallest stays
// last (the kept one).
int nameOrder(const char* a, const char* b) { return std::strcmp(b, a); }

void countRead(const Read& r, LibraryCounts& c) {
  c.add(kCounterReads);
  if (r.tid != r.mateTid && r.tid >= 0 && r.mateTid >= 0) c.add(kCounterChimericPaired);
  if (r.flag & (kSecondary | kSupplementary))
    c.add(kCounterSecondarySupplementary);
  else if (r.flag & kUnmapped)
    c.add(kCounterUnmapped);
  else if ((r.flag & (kPaired | kMateUnmapped)) == kPaired)
    c.add(kCounterPaired);
  else
    c.add(kCounterUnpaired);
}

// Last three ':' fields of a name as tile, x and y; false when the name has
// three colons or fewer (the first character not counted) or they are not
// numbers.
bool parseOpticalName(const char* name, int32_t* tile, int32_t* x, int32_t* y) {
  const size_t n = std::strlen(name);
  int colons = 0;
  for (size_t i = 1; i < n; ++i) colons += name[i] == ':';
  if (colons <= 3) return false;
  int seen = 0;
  size_t at = n;
  while (at > 0) {
    --at;
    if (name[at] == ':' && ++seen == 3) break;
  }
  return std::sscanf(name + at + 1, "%d:%d:%d", tile, x, y) == 3;
}

struct Point {
  const ReadGroupInfo* rg;
  int16_t tile;
  int32_t x, y;
};

int32_t findRoot(std::vector<int32_t>& parent, int32_t i) {
  while (parent[size_t(i)] != i) {
    parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
    i = parent[size_t(i)];
  }
  return i;
}

// Pairs the candidates (paired, not masked by pairMask) by name, two reads a
// name in list order; fills s.pairs (in order of the later read) and
// s.paired. Names are met in a table as the list goes: a name's first read
// waits for its second, and a third waits anew (a step's thousands of reads
// were sorted by name where the table meets each once).
void pairByName(Scratch& s, uint32_t pairMask) {
  const size_t n = s.candidates.size();
  s.paired.assign(n, 0);
  s.pairs.clear();
  int bits = 6;
  while ((size_t(1) << bits) < 2 * n) ++bits;
  if (s.names.size() < (size_t(1) << bits) || ++s.namePass == 0) {
    s.names.assign(std::max(size_t(1) << bits, s.names.size()), NameSlot());
    s.namePass = 1;
  }
  while ((size_t(1) << bits) < s.names.size()) ++bits;
  const size_t mask = s.names.size() - 1;
  for (uint32_t i = 0; i < n; ++i) {
    const Read& r = *s.candidates[i];
    if (!(r.flag & kPaired) || r.isMasked(pairMask)) continue;
    const uint32_t hash = uint32_t(readNameHash(r.name));
    size_t at = size_t((uint64_t(hash) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    for (;; at = (at + 1) & mask) {
      NameSlot& slot = s.names[at];
      if (slot.pass != s.namePass) {
        slot = NameSlot{hash, s.namePass, i, int32_t(i)};
        break;
      }
      if (slot.hash != hash || std::strcmp(s.candidates[slot.read]->name, r.name) != 0) continue;
      if (slot.waiting < 0) {
        slot.waiting = int32_t(i);
      } else {
        s.pairs.emplace_back(uint32_t(slot.waiting), i);
        s.paired[size_t(slot.waiting)] = s.paired[i] = 1;
        slot.waiting = -1;
      }
      break;
    }
  }
}

int32_t contigOf(const Read& r) { return r.contigName() ? r.tid : -1; }

// The entry of a far pair of which only r is here, judged from its mate's
// line m, or without mate information when m is null.
PairEntry halfPair(const Read& r, uint32_t candidate, int32_t score, const MateInfo* m, int32_t library,
                   const DedupParam& p, int32_t currentContig) {
  PairEntry e;
  e.library = library;
  e.lower = &r;
  e.upper = nullptr;
  e.half = int32_t(candidate);
  e.pairIndex = -1;
  e.lower5 = uint32_t(fivePrimePosition(r, p.clip));
  e.mateContig = mateContigOf(r);
  e.name = r.name;
  e.duplicate = 0;
  const uint8_t selfRev = (r.flag & kReverse) ? 1 : 0, mateRev = (r.flag & kMateReverse) ? 1 : 0;
  e.orientation = uint8_t(selfRev | mateRev << 1);
  if (m) {
    e.upper5 = p.clip ? uint32_t(m->fivePrime) : ((r.flag & kMateReverse) ? uint32_t(m->end - 1) : r.mateStart);
    e.score = int64_t(score) + m->score;
    e.noMateInfo = 0;
  } else {
    e.upper5 = 0;
    e.score = score;
    e.noMateInfo = 1;
  }
  const bool swap = m ? (e.mateContig < currentContig || (e.mateContig == currentContig && e.lower5 > e.upper5))
                      : e.mateContig < currentContig;
  if (swap) {
    std::swap(e.lower5, e.upper5);
    std::swap(e.lower, e.upper);
    e.orientation = uint8_t(mateRev | selfRev << 1);
    // The lower end is the mate: its start is this read's mate start.
    e.lowerStart = r.mateStart;
  } else {
    e.lowerStart = r.start;
  }
  return e;
}

bool entryOrder(const PairEntry& a, const PairEntry& b) {
  if (a.library != b.library) return a.library < b.library;
  if (a.lower5 != b.lower5) return a.lower5 < b.lower5;
  if (a.orientation != b.orientation) return a.orientation < b.orientation;
  if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
  if (a.upper5 != b.upper5) return a.upper5 < b.upper5;
  if (a.score != b.score) return a.score < b.score;
  if (a.lowerStart != b.lowerStart) return a.lowerStart > b.lowerStart;
  return nameOrder(a.name, b.name) < 0;
}

bool groupedWith(const PairEntry& e, const PairEntry& o) { return e.sameGroup(o) && !e.noMateInfo && !o.noMateInfo; }

// Marks in s.required which far reads of s.writers (candidate indexes) the
// score files must hold the lines of: the writer keeps a line when another
// read of its list shares the read's site, and its list for a read surely
// holds the reads that start at most pair_start_dist_thr before it (its
// readbehind reaches that far past its readahead) or the readahead after it
// (the default one, or this run's when smaller; the printed LocusCollector
// run takes the default) and no earlier than ctx.writerListBegin. A read of the list sharing the site there makes the
// line one the file must hold; one of the same site further off may have
// been in the writer's list or not, and proves nothing.
void findRequiredLines(const MarkDupContext& ctx, const std::vector<Read*>& list, Scratch& s) {
  s.required.assign(s.candidates.size(), 0);
  if (s.writers.empty()) return;
  const int64_t before = ctx.param->pairStartDistThr;
  const int64_t after = std::min(kDefaultReadahead, ctx.param->readahead);
  const int64_t floor = ctx.writerListBegin;
  // The reads that start within reach of a writer (the list is in start
  // order), by site and start: a writer's nearest of its site are its
  // neighbours. Sites compare as two numbers (5' end and mate contig, then
  // orientation and start), in an order of their own.
  int64_t first = INT64_MAX, last = INT64_MIN;
  s.writerAt.assign(list.size(), -1);
  for (uint32_t c : s.writers) {
    first = std::min(first, int64_t(s.candidates[c]->start) - before);
    last = std::max(last, int64_t(s.candidates[c]->start) + after);
    s.writerAt[size_t(s.ordinals[c] + s.zero)] = int32_t(c);
  }
  const size_t from = size_t(std::lower_bound(list.begin(), list.end(), first,
                                              [](const Read* r, int64_t at) { return int64_t(r->start) < at; }) -
                             list.begin());
  s.siteKeys.clear();
  for (size_t i = from; i < list.size() && int64_t(list[i]->start) <= last; ++i) {
    const ScoreInfoSite site = scoreInfoSite(*list[i]);
    s.siteKeys.push_back(SiteKey{uint64_t(site.fivePrime) << 32 | uint32_t(site.mateContig),
                                 uint64_t(site.orientation) << 32 | list[i]->start, s.writerAt[i]});
  }
  std::sort(s.siteKeys.begin(), s.siteKeys.end());
  const size_t n = s.siteKeys.size();
  for (size_t j = 0; j < n; ++j) {
    const SiteKey& w = s.siteKeys[j];
    if (w.writer < 0) continue;
    const int64_t start = int64_t(uint32_t(w.b));
    if (j > 0 && s.siteKeys[j - 1].sameSite(w) &&
        int64_t(uint32_t(s.siteKeys[j - 1].b)) >= std::max(start - before, floor))
      s.required[size_t(w.writer)] = 1;
    if (j + 1 < n && s.siteKeys[j + 1].sameSite(w) && int64_t(uint32_t(s.siteKeys[j + 1].b)) <= start + after)
      s.required[size_t(w.writer)] = 1;
  }
}

bool sameLineValues(const MateInfo& line, const Read& r, int32_t score) {
  return line.fivePrime == unclippedFivePrime(r) && line.end == int32_t(r.end) && line.score == score;
}

// The lines behind the far pairs' entries (sorted), so that both ends of a
// far pair decide alike whatever the score files hold:
// - the lines the step's far reads wrote (and those of grouped entries'
//   reads) are asked for: one that gives other values than its read's, or
//   one missing that the files must hold (findRequiredLines), refuses the
//   files (OwnLineSource::refuse); a line outside the window that decides
//   nothing here (its entry is in no group) is left to
//   OwnLineSource::expect;
// - an entry judged from its mate's line stays so only where its own line
//   is there too, and a far pair whose two reads are both here only where
//   both its lines are, as the windows holding one of its ends judge it;
//   else it is judged without mate information (with mate fixing its reads
//   go back among the singles). An entry in no group is marked alike either
//   way.
// An entry outside the step in no group decides nothing here and is left as
// it is. Returns whether an entry changed, which calls for sorting again.
bool checkLines(const MarkDupContext& ctx, const std::vector<Read*>& list, Scratch& s, bool fixing,
                int32_t currentContig) {
  const int32_t thr = ctx.param->pairStartDistThr;
  // The far reads: those of far pairs' entries, and far singles (with mate
  // fixing); the reads of near pairs never write a line.
  // Only those whose lines may be asked for below: the step's, and those
  // of grouped entries.
  const size_t n = s.entries.size();
  s.grouped.assign(n, 0);
  for (size_t i = 0; i + 1 < n; ++i)
    if (groupedWith(s.entries[i], s.entries[i + 1])) s.grouped[i] = s.grouped[i + 1] = 1;
  s.writers.clear();
  auto addWriter = [&](uint32_t c) {
    if (isScoreInfoFarRead(*s.candidates[c], kScoreInfoMask, thr)) s.writers.push_back(c);
  };
  for (size_t i = 0; i < n; ++i) {
    const PairEntry& e = s.entries[i];
    if (e.half >= 0) {
      if (s.grouped[i] || inStep(*s.candidates[uint32_t(e.half)], ctx)) addWriter(uint32_t(e.half));
    } else if (e.pairIndex >= 0 && !nearMate(*e.lower, thr)) {
      const std::pair<uint32_t, uint32_t>& pr = s.pairs[size_t(e.pairIndex)];
      if (s.grouped[i] || inStep(*s.candidates[pr.first], ctx) || inStep(*s.candidates[pr.second], ctx)) {
        addWriter(pr.first);
        addWriter(pr.second);
      }
    }
  }
  for (uint32_t c : s.singles)
    if (inStep(*s.candidates[c], ctx)) addWriter(c);
  findRequiredLines(ctx, list, s);

  s.asked.clear();
  s.askedReads.clear();
  auto ask = [&s](uint32_t candidate, int32_t entry, bool decisive) {
    s.asked.push_back(AskedLine{candidate, entry, decisive, false});
    s.askedReads.push_back(s.candidates[candidate]);
  };
  for (size_t i = 0; i < n; ++i) {
    const PairEntry& e = s.entries[i];
    const bool grouped = s.grouped[i] != 0;
    if (e.half >= 0) {
      const uint32_t c = uint32_t(e.half);
      const bool here = inStep(*s.candidates[c], ctx);
      if (!e.noMateInfo && (here || grouped))
        ask(c, int32_t(i), grouped);
      else if (e.noMateInfo && here && s.required[c])
        ask(c, -1, false);
    } else if (e.pairIndex >= 0 && !nearMate(*e.lower, thr)) {
      const std::pair<uint32_t, uint32_t>& pr = s.pairs[size_t(e.pairIndex)];
      if (grouped || inStep(*s.candidates[pr.first], ctx) || inStep(*s.candidates[pr.second], ctx)) {
        ask(pr.first, int32_t(i), grouped);
        ask(pr.second, int32_t(i), grouped);
      }
    }
  }
  // With mate fixing a far read without its mate's line is a single.
  for (uint32_t c : s.singles)
    if (s.required[c] && inStep(*s.candidates[c], ctx)) ask(c, -1, false);
  if (s.asked.empty()) return false;

  // The lines of the window come from its lookup. Of the others the reader
  // finds those that decide how a pair is judged; the rest only check the
  // files, and are left to one pass over them at the end (a line far away
  // costs the reader a seek).
  s.ownLines.assign(s.asked.size(), OwnLineSource::Line());
  s.remote.clear();
  s.remoteReads.clear();
  for (uint32_t k = 0; k < s.asked.size(); ++k) {
    const Read& r = *s.askedReads[k];
    if (r.mateContigName() && r.mateTid == currentContig && ctx.mateInfoBegin <= r.mateStart &&
        r.mateStart < ctx.mateInfoEnd) {
      if (const MateInfo* m = ctx.mateInfo->ownLine(r)) s.ownLines[k] = OwnLineSource::Line{true, *m};
    } else if (s.asked[k].decisive) {
      s.remote.push_back(k);
      s.remoteReads.push_back(&r);
    } else {
      ctx.ownLines->expect(r, s.required[s.asked[k].candidate] != 0, s.score(s.asked[k].candidate));
      s.asked[k].deferred = true;
    }
  }
  if (!s.remoteReads.empty()) {
    ctx.ownLines->find(s.remoteReads, &s.remoteLines);
    for (size_t j = 0; j < s.remote.size(); ++j) s.ownLines[s.remote[j]] = s.remoteLines[j];
  }
  s.downgraded.assign(n, 0);
  bool changed = false;
  for (size_t k = 0; k < s.asked.size(); ++k) {
    if (s.asked[k].deferred) continue;
    const Read& r = *s.askedReads[k];
    const OwnLineSource::Line& own = s.ownLines[k];
    if (own.found) {
      if (!sameLineValues(own.info, r, s.score(s.asked[k].candidate))) ctx.ownLines->refuse(r, &own.info);
      continue;
    }
    if (s.required[s.asked[k].candidate]) ctx.ownLines->refuse(r, nullptr);
    if (s.asked[k].entry < 0 || s.entries[size_t(s.asked[k].entry)].noMateInfo) continue;
    s.downgraded[size_t(s.asked[k].entry)] = 1;
    changed = true;
  }
  if (!changed) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!s.downgraded[i]) continue;
    PairEntry& e = s.entries[i];
    if (e.half >= 0) {
      const uint32_t candidate = uint32_t(e.half);
      if (fixing) {
        e.half = -2;  // dropped below
        s.singles.push_back(candidate);
      } else {
        e = halfPair(*s.candidates[candidate], candidate, s.score(candidate), nullptr, e.library, *ctx.param,
                     currentContig);
      }
    } else if (fixing) {
      const std::pair<uint32_t, uint32_t>& pr = s.pairs[size_t(e.pairIndex)];
      e.half = -2;
      s.singles.push_back(pr.first);
      s.singles.push_back(pr.second);
    } else {
      e.noMateInfo = 1;
    }
  }
  if (fixing)
    s.entries.erase(std::remove_if(s.entries.begin(), s.entries.end(), [](const PairEntry& e) { return e.half == -2; }),
                    s.entries.end());
  return true;
}

}  // namespace

void fixMatePair(MateFixTable* table, const Read& a, const Read& b, const MarkDupContext& ctx) {
  const Read& first = (b.flag & kFirstOfPair) ? b : a;
  const Read& second = &first == &a ? b : a;
  int f1 = first.flag, f2 = second.flag;
  bam_sync_mate_flags(f1, f2);
  const int32_t t = bam_compute_tlen(contigOf(first), first.flag, int32_t(first.start), int32_t(first.end),
                                     contigOf(second), second.flag, int32_t(second.start), int32_t(second.end));
  if ((f1 != first.flag || t != first.isize) && inStep(first, ctx)) table->set(&first, MateFix{f1, t});
  if ((f2 != second.flag || -t != second.isize) && inStep(second, ctx)) table->set(&second, MateFix{f2, -t});
}

void fixMateFromInfo(MateFixTable* table, const Read& read, int32_t mateEnd, int32_t mateFlagWord,
                     const MarkDupContext& ctx) {
  if (!inStep(read, ctx)) return;
  int f = read.flag, g = mateFlagWord;
  bam_sync_mate_flags(f, g);
  const int32_t t = bam_compute_tlen(contigOf(read), read.flag, int32_t(read.start), int32_t(read.end),
                                     mateContigOf(read), mateFlagWord, int32_t(read.mateStart), mateEnd);
  if (f != read.flag || t != read.isize) table->set(&read, MateFix{f, t});
}

void fixMate(const MarkDupContext& ctx, const std::vector<Read*>& list, MateFixTable* table) {
  static ProfileCounter* fixCounter = getProfileCounter("fixMate");
  static ProfileCounter* pairCounter = getProfileCounter("find_pairEnds");
  ProfileTimer timer(fixCounter);
  table->clear();
  thread_local Scratch s;
  s.candidates.clear();
  for (const Read* r : list)
    if (!(r->flag & ctx.flagMask)) s.candidates.push_back(r);
  {
    ProfileTimer pairTimer(pairCounter);
    pairByName(s, 0);
  }
  for (const auto& pr : s.pairs) fixMatePair(table, *s.candidates[pr.first], *s.candidates[pr.second], ctx);
  for (uint32_t i = 0; i < s.candidates.size(); ++i) {
    if (s.paired[i]) continue;
    const Read& r = *s.candidates[i];
    if (!inStep(r, ctx) || nearMate(r, ctx.param->pairStartDistThr)) continue;
    if (const MateInfo* m = ctx.mateInfo ? ctx.mateInfo->lookup(r) : nullptr)
      fixMateFromInfo(table, r, m->end, m->flagWord, ctx);
  }
  table->seal();
}

void MateFixTable::seal() {
  std::stable_sort(fixes_.begin(), fixes_.end(),
                   [](const std::pair<const Read*, MateFix>& a, const std::pair<const Read*, MateFix>& b) {
                     return a.first < b.first;
                   });
  // Of equal reads keep the last set.
  size_t out = 0;
  for (size_t i = 0; i < fixes_.size(); ++i) {
    if (i + 1 < fixes_.size() && fixes_[i + 1].first == fixes_[i].first) continue;
    fixes_[out++] = fixes_[i];
  }
  fixes_.resize(out);
}

const MateFix* MateFixTable::find(const Read* read) const {
  auto it = std::lower_bound(fixes_.begin(), fixes_.end(), read,
                             [](const std::pair<const Read*, MateFix>& e, const Read* r) { return e.first < r; });
  return it != fixes_.end() && it->first == read ? &it->second : nullptr;
}

void ReadSet::seal() {
  std::sort(reads_.begin(), reads_.end());
  reads_.erase(std::unique(reads_.begin(), reads_.end()), reads_.end());
}

bool ReadSet::contains(const Read* r) const { return std::binary_search(reads_.begin(), reads_.end(), r); }

int32_t fivePrimePosition(const Read& read, int clip) {
  if (clip) return unclippedFivePrime(read);
  return read.flag & kReverse ? int32_t(read.end) - 1 : int32_t(read.start);
}

int32_t libraryOf(const Read& read, const std::vector<int32_t>& rgLibrary) {
  if (!read.readGroup || read.readGroup->index < 0 || size_t(read.readGroup->index) >= rgLibrary.size()) return 0;
  return rgLibrary[size_t(read.readGroup->index)];
}

int32_t findOpticalDuplicates(const std::vector<const Read*>& group, const MarkDupContext& ctx) {
  if (group.empty() || !group[0] || !inStep(*group[0], ctx)) return 0;
  thread_local std::vector<Point> points;
  thread_local std::vector<int32_t> label, parent;
  points.clear();
  for (const Read* r : group) {
    int32_t tile, x, y;
    if (!r || !parseOpticalName(r->name, &tile, &x, &y)) continue;
    points.push_back(Point{r->readGroup, int16_t(tile), x, y});
  }
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    if (a.rg != b.rg) return std::less<const ReadGroupInfo*>()(a.rg, b.rg);
    if (a.tile != b.tile) return a.tile < b.tile;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
  const int64_t d = ctx.opticalDistance;
  int32_t total = 0;
  for (size_t first = 0; first < points.size();) {
    size_t last = first + 1;
    while (last < points.size() && points[last].rg == points[first].rg && points[last].tile == points[first].tile)
      ++last;
    if (points[first].tile >= 0) {
      const size_t n = last - first;
      parent.resize(n);
      for (size_t i = 0; i < n; ++i) parent[i] = int32_t(i);
      for (size_t i = 0; i < n; ++i) {
        const Point& p = points[first + i];
        for (size_t j = i + 1; j < n && int64_t(points[first + j].x) - p.x <= d; ++j) {
          const int64_t dy = int64_t(points[first + j].y) - p.y;
          if ((dy < 0 ? -dy : dy) <= d) {
            const int32_t a = findRoot(parent, int32_t(i)), b = findRoot(parent, int32_t(j));
            if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
          }
        }
      }
      int32_t clusters = 0;
      for (size_t i = 0; i < n; ++i) clusters += findRoot(parent, int32_t(i)) == int32_t(i);
      total += int32_t(n) - clusters;
    }
    first = last;
  }
  return total;
}

void markDup(const MarkDupContext& ctx, const std::vector<Read*>& list, const MarkDupOutput& out) {
  static ProfileCounter* markCounter = getProfileCounter("markDup");
  static ProfileCounter* pairCounter = getProfileCounter("find_pairEnds");
  ProfileTimer timer(markCounter);
  out.duplicates->clear();
  if (list.empty()) return;
  thread_local Scratch s;
  const DedupParam& p = *ctx.param;
  const std::vector<int32_t>& rgLibrary = *ctx.rgLibrary;
  std::vector<LibraryCounts>& counters = *out.counters;
  const int32_t currentContig = list[0]->contigName() ? list[0]->tid : -1;

  // 1. Counting and candidates; the first read starting at or after the
  // step begin has ordinal 0.
  int32_t zero = 0;
  while (size_t(zero) < list.size() && list[size_t(zero)]->start < uint32_t(ctx.stepBegin)) ++zero;
  s.candidates.clear();
  s.ordinals.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    const Read& r = *list[i];
    if (inStep(r, ctx)) {
      const int32_t lib = libraryOf(r, rgLibrary);
      if (size_t(lib) < counters.size()) countRead(r, counters[size_t(lib)]);
    }
    if (r.isMasked(ctx.flagMask)) continue;
    s.candidates.push_back(&r);
    s.ordinals.push_back(int32_t(i) - zero);
  }
  s.zero = zero;
  s.scores.assign(s.candidates.size(), -1);

  // 2. Pairing by name: of the reads that may pair, equal names pair two at
  // a time in list order.
  {
    ProfileTimer pairTimer(pairCounter);
    pairByName(s, out.mateFix ? 0 : kMateUnmapped);
  }
  MateFixTable* fix = out.mateFix;
  if (fix) fix->clear();

  // 3. Complete pairs; with mate fixing a pair with one unmapped read puts
  // the mapped one back among the singles.
  s.entries.clear();
  for (size_t k = 0; k < s.pairs.size(); ++k) {
    const std::pair<uint32_t, uint32_t>& pr = s.pairs[k];
    const Read* first = s.candidates[pr.first];
    const Read* second = s.candidates[pr.second];
    if (fix) {
      fixMatePair(fix, *first, *second, ctx);
      const bool firstMapped = !(first->flag & kUnmapped), secondMapped = !(second->flag & kUnmapped);
      if (firstMapped != secondMapped) s.paired[firstMapped ? pr.first : pr.second] = 0;
      if (!firstMapped || !secondMapped) continue;
    }
    const int32_t f5 = fivePrimePosition(*first, p.clip), s5 = fivePrimePosition(*second, p.clip);
    const bool firstLower = uint32_t(f5) <= uint32_t(s5);
    const Read* lo = firstLower ? first : second;
    const Read* up = firstLower ? second : first;
    PairEntry e;
    e.library = libraryOf(*first, rgLibrary);
    e.score = int64_t(s.score(firstLower ? pr.first : pr.second)) + s.score(firstLower ? pr.second : pr.first);
    e.lower5 = uint32_t(firstLower ? f5 : s5);
    e.upper5 = uint32_t(firstLower ? s5 : f5);
    e.mateContig = mateContigOf(*lo);
    e.lowerStart = lo->start;
    e.name = lo->name;
    e.lower = lo;
    e.upper = up;
    e.half = -1;
    e.pairIndex = int32_t(k);
    e.orientation = uint8_t(((lo->flag & kReverse) ? 1 : 0) | ((up->flag & kReverse) ? 2 : 0));
    e.duplicate = 0;
    e.noMateInfo = 0;
    s.entries.push_back(e);
  }

  // 4-6. Singles: fragments, half pairs from the score-info line, or pairs
  // without mate information.
  s.singles.clear();
  for (uint32_t i = 0; i < s.candidates.size(); ++i) {
    if (s.paired[i]) continue;
    const Read& r = *s.candidates[i];
    // Unmapped reads (candidates only with mate fixing) are never duplicates.
    const bool unmapped = (r.flag & kUnmapped) != 0;
    if (!(r.flag & kPaired) || (!fix && (r.flag & kMateUnmapped)) || nearMate(r, p.pairStartDistThr)) {
      if (!unmapped) s.singles.push_back(i);
      continue;
    }
    const MateInfo* m = ctx.mateInfo ? ctx.mateInfo->lookup(r) : nullptr;
    if (fix) {
      if (m) fixMateFromInfo(fix, r, m->end, m->flagWord, ctx);
      if (unmapped) continue;
      if (!m || (m->flagWord & kUnmapped)) {
        s.singles.push_back(i);
        continue;
      }
    }
    s.entries.push_back(halfPair(r, i, s.score(i), m, libraryOf(r, rgLibrary), p, currentContig));
  }

  // 7. Pair marking.
  std::sort(s.entries.begin(), s.entries.end(), entryOrder);
  if (ctx.ownLines && checkLines(ctx, list, s, fix != nullptr, currentContig))
    std::sort(s.entries.begin(), s.entries.end(), entryOrder);
  const size_t n = s.entries.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    PairEntry& e = s.entries[i];
    if (groupedWith(e, s.entries[i + 1])) e.duplicate = 1;
  }
  // The kept ends serve the fragments without a mapped mate only: a window
  // of pairs alone (far pairs between contigs) neither gathers nor sorts
  // them.
  bool keepEnds = false;
  for (uint32_t i : s.singles) {
    const Read& r = *s.candidates[i];
    keepEnds = keepEnds || !r.mateContigName() || (r.flag & kMateUnmapped);
  }
  s.kept.clear();
  s.opticalByLibrary.assign(counters.size(), 0);
  size_t runStart = 0;
  for (size_t i = 0; i < n; ++i) {
    const PairEntry& e = s.entries[i];
    if (!e.duplicate) {
      if (ctx.opticalDistance > 0 && i > runStart) {
        s.group.clear();
        for (size_t k = runStart; k <= i; ++k)
          s.group.push_back(s.entries[k].lower ? s.entries[k].lower : (k == runStart ? nullptr : s.entries[k].upper));
        const int32_t optical = findOpticalDuplicates(s.group, ctx);
        const int32_t lib = s.entries[runStart].library;
        if (size_t(lib) < s.opticalByLibrary.size()) {
          s.opticalByLibrary[size_t(lib)] += optical;
          if (optical > 0 && out.histograms && size_t(lib) < out.histograms->size())
            (*out.histograms)[size_t(lib)].add(optical);
        }
      }
      runStart = i + 1;
    }
    if (e.lower) {
      if (e.duplicate)
        out.duplicates->insert(e.lower);
      else if (keepEnds)
        s.kept.push_back(KeptEnd{e.library, e.lower5, e.orientation & 1});
    }
    if (e.upper) {
      if (e.duplicate)
        out.duplicates->insert(e.upper);
      else if (keepEnds)
        s.kept.push_back(KeptEnd{e.library, e.upper5, (e.orientation >> 1) & 1});
    }
  }
  for (size_t lib = 0; lib < counters.size(); ++lib) counters[lib].add(kCounterOpticalDup, s.opticalByLibrary[lib]);
  std::sort(s.kept.begin(), s.kept.end());

  // 8. Fragments.
  s.fragments.clear();
  for (uint32_t i : s.singles) {
    const Read& r = *s.candidates[i];
    FragmentEntry f;
    f.library = libraryOf(r, rgLibrary);
    f.five = uint32_t(fivePrimePosition(r, p.clip));
    f.strand = (r.flag & kReverse) ? 1 : 0;
    f.hasMappedMate = r.mateContigName() && !(r.flag & kMateUnmapped);
    if (!f.hasMappedMate && std::binary_search(s.kept.begin(), s.kept.end(), KeptEnd{f.library, f.five, f.strand})) {
      out.duplicates->insert(&r);
      continue;
    }
    f.score = s.score(i);
    f.ordinal = s.ordinals[i];
    f.duplicate = 0;
    f.read = &r;
    s.fragments.push_back(f);
  }
  const bool byName = p.outputDupReadName != 0;
  std::sort(s.fragments.begin(), s.fragments.end(), [&](const FragmentEntry& a, const FragmentEntry& b) {
    if (a.library != b.library) return a.library < b.library;
    if (a.five != b.five) return a.five < b.five;
    if (a.strand != b.strand) return a.strand < b.strand;
    if (a.hasMappedMate != b.hasMappedMate) return a.hasMappedMate < b.hasMappedMate;
    if (a.score != b.score) return a.score < b.score;
    if (byName) {
      const int c = nameOrder(a.read->name, b.read->name);
      if (c != 0) return c < 0;
    }
    return a.ordinal > b.ordinal;
  });
  for (size_t i = 0; i + 1 < s.fragments.size(); ++i) {
    const FragmentEntry& f = s.fragments[i];
    const FragmentEntry& next = s.fragments[i + 1];
    if (f.library == next.library && f.five == next.five && f.strand == next.strand && !f.hasMappedMate)
      out.duplicates->insert(f.read);
  }
  out.duplicates->seal();
  if (fix) fix->seal();
}
