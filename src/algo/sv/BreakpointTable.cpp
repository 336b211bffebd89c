/*
 * Loads soft-clip breakpoints into a per-contig table, filters them by mean mapping quality, and
 * answers questions about their number, support and neighbours. Each data line is parsed,
 * filtered, packed into the word pool and appended to its contig's vector. Duplicate grouping then
 * compares the unpacked texts pair by pair and rewrites merged records in place. Groups refer to
 * members by contig name and vector index, so once grouping has run, the vectors must not be
 * reordered or have elements removed.
 */
#include "algo/sv/BreakpointTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/sv/SvBases.h"
#include "algo/sv/SvTextMatch.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"

namespace sv {

namespace {

constexpr uint32_t kWindow = 1000;

bool keyIs(const EventFieldIterator& it, const char* key) {
  size_t n = std::strlen(key);
  return size_t(it.keyLength) == n && std::memcmp(it.key, key, n) == 0;
}

// A base-10 integer kept as 32 bits, as the file's writer printed it.
int32_t number(const EventFieldIterator& it) {
  // The value is copied because strtoll needs a terminator. Text beyond 31 characters is cut off,
  // and a null or empty value reads as 0.
  char buf[32];
  size_t n = it.value ? std::min<size_t>(size_t(it.valueLength), sizeof buf - 1) : 0;
  if (n) std::memcpy(buf, it.value, n);
  buf[n] = '\0';
  return int32_t(std::strtoll(buf, nullptr, 10));
}

}  // namespace

bool parseBreakpointLine(const VCFEvent& event, PointMtStruct& record, std::string& ref, std::string& alt) {
  record = PointMtStruct();
  record.position = event.start + 1;
  record.end = event.end + 1;
  ref.clear();
  alt.clear();
  // One bit per required key, so a complete line reaches 1+2+4+8+16+32 = 63 in whatever order the
  // keys come. A key with an empty value still counts as present, and a repeated key overwrites
  // the earlier value.
  unsigned seen = 0;
  EventFieldIterator it;
  for (it.init(&event, -1); it.index >= 0; it.next()) {
    std::string value = it.value ? std::string(it.value, size_t(it.valueLength)) : std::string();
    if (keyIs(it, "type")) {
      record.side = value.empty() ? '\0' : value[0];
      seen |= 1;
    } else if (keyIs(it, "ref")) {
      ref = value;
      seen |= 2;
    } else if (keyIs(it, "alt")) {
      alt = value;
      seen |= 4;
    } else if (keyIs(it, "tmapq")) {
      record.mapqSum = number(it);
      seen |= 8;
    } else if (keyIs(it, "rct")) {
      record.support = number(it);
      seen |= 16;
    } else if (keyIs(it, "rd")) {
      record.depth = number(it);
      seen |= 32;
    }
  }
  return seen == 63;
}

bool passesMappingQuality(uint32_t mapqSum, uint32_t support, bool synMode, float threshold) {
  if (synMode) return true;
  // A sum of 600 over 10 reads gives 60, which fails a threshold of 60. With support 0, a positive
  // sum divides to infinity and passes a finite threshold, while 0/0 fails the comparison.
  float mean = float(mapqSum) / float(support);
  return mean > threshold;
}

void LoadBreakpointTable(VCFCache& cache, const std::vector<Contig>& contigs, bool synMode, float mapqThreshold,
                         SequenceWordPool& pool, BreakpointTable& table, TableLoadCounts& counts) {
  std::vector<const VCFEvent*> events;
  std::string ref, alt;
  PointMtStruct record;
  for (const Contig& contig : contigs) {
    cache.setContig(contig.name);
    std::vector<PointMtStruct>* entry = nullptr;
    for (uint64_t b = 0; b < contig.length; b += kWindow) {
      cache.setWindow(uint32_t(b), uint32_t(b + kWindow));
      events.clear();
      cache.getEvents(uint32_t(b), uint32_t(b + kWindow), events);
      for (const VCFEvent* e : events) {
        // An event reaching across a window edge, say from 990 to 1010, can be returned for both
        // windows; this test keeps it from being counted and stored twice.
        if (e->start < b) continue;  // taken in the window of its start
        ++counts.linesRead;
        if (!parseBreakpointLine(*e, record, ref, alt)) {
          if (counts.incomplete++ == 0)
            fprintf(stderr, "Warning: %s: skipping breakpoint lines without type, ref, alt, tmapq, rct or rd "
                    "(first at %s:%u)\n", cache.path().c_str(), e->contig(), e->start + 1);
          continue;
        }
        if (!passesMappingQuality(uint32_t(record.mapqSum), uint32_t(record.support), synMode, mapqThreshold))
          continue;
        packSequence(record, alt, ref, pool);
        // The key is created at the first kept record, so a contig whose lines are all dropped
        // stays out of the table. The pointer remains valid because map entries do not move when
        // others are added.
        if (!entry) entry = &table[e->contig()];
        entry->push_back(record);
      }
    }
  }
}

uint64_t CountSupported(const BreakpointTable& table, int minSupport) {
  uint64_t n = 0;
  for (const auto& c : table)
    for (const PointMtStruct& p : c.second) n += p.support > minSupport;
  return n;
}

int AutomaticReadSupport(const BreakpointTable& table, uint64_t wellSupported) {
  if (table.empty()) return 3;
  // The limits are strict and tested from the highest down, so the first one exceeded decides:
  // 1,200,000 gives 7, and exactly 1,000,000 gives 5.
  if (wellSupported > 1800000) return 12;
  if (wellSupported > 1500000) return 10;
  if (wellSupported > 1000000) return 7;
  if (wellSupported > 100000) return 5;
  return 3;
}

namespace {

// A breakpoint's whole text and its reverse complement, each with its split.
using Texts = std::pair<SplitText, SplitText>;

int mergeTexts(PointMtStruct& p, const Texts& tp, const std::string& pContig, int pIndex, PointMtStruct& q,
               const Texts& tq, const std::string& qContig, int qIndex, std::vector<PMUGroup>& groups,
               SequenceWordPool& pool) {
  // Two existing groups are never joined; at least one side must still be ungrouped.
  if (p.groupIndex >= 0 && q.groupIndex >= 0) return 0;
  const SplitText& sp = tp.first;
  MergedTexts m;
  // A nonzero result means no overlap, so Q is tried again as its reverse complement before giving
  // up.
  if (overlapMerge(sp.text, tq.first.text, sp.split, tq.first.split, m)) {
    if (overlapMerge(sp.text, tq.second.text, sp.split, tq.second.split, m)) return 0;
    // The pieces are on Q's opposite strand here. Turning them back also swaps their order: before
    // AC and from GGT become before ACC and from GT. The old fromB has to be converted first,
    // since the next line overwrites it.
    std::string before = reverseComplement(m.fromB);
    m.fromB = reverseComplement(m.beforeB);
    m.beforeB = std::move(before);
  }
  int32_t g = p.groupIndex >= 0 ? p.groupIndex : q.groupIndex;
  if (g < 0) {
    g = int32_t(groups.size());
    groups.emplace_back();
  }
  auto rebuild = [&](PointMtStruct& r, const std::string& before, const std::string& after,
                     const std::string& contig, int index) {
    // The clipped bases lie before the junction on side L and after it on side R, and packSequence
    // takes the clipped piece first.
    if (r.side == 'L') packSequence(r, before, after, pool);
    else packSequence(r, after, before, pool);
    // A record already in the group gets its new sequence but no second member entry, which would
    // count its support twice in GroupSupport.
    if (r.groupIndex != g) {
      groups[size_t(g)].members.emplace_back(contig, index);
      r.groupIndex = g;
    }
  };
  rebuild(p, m.beforeA, m.fromA, pContig, pIndex);
  rebuild(q, m.beforeB, m.fromB, qContig, qIndex);
  return 1;
}

}  // namespace

int MergeOverlappingBreakpoints(PointMtStruct& p, PointMtStruct& q, std::vector<PMUGroup>& groups,
                                const std::pair<std::string, int>& pMember,
                                const std::pair<std::string, int>& qMember, SequenceWordPool& pool) {
  // Repeats the test in mergeTexts so that a hopeless pair is turned away before either text is
  // unpacked.
  if (p.groupIndex >= 0 && q.groupIndex >= 0) return 0;
  return mergeTexts(p, wholeAndReverse(p), pMember.first, pMember.second, q, wholeAndReverse(q), qMember.first,
                    qMember.second, groups, pool);
}

void GroupDuplicates(BreakpointTable& table, std::vector<PMUGroup>& groups, SequenceWordPool& pool, bool debug) {
  // Every pair is offered, so the texts are unpacked once per breakpoint and
  // again only when a merge rewrites it.
  std::map<std::string, std::vector<Texts>> texts;
  for (auto& c : table) {
    auto& t = texts[c.first];
    t.reserve(c.second.size());
    for (const PointMtStruct& p : c.second) t.push_back(wholeAndReverse(p));
  }
  for (auto a = table.begin(); a != table.end(); ++a) {
    if (debug) fprintf(stderr, "\rDedup %s........              ", a->first.c_str());
    std::vector<PointMtStruct>& va = a->second;
    std::vector<Texts>& ta = texts[a->first];
    for (size_t i = 0; i < va.size(); ++i) {
      for (auto b = a; b != table.end(); ++b) {
        std::vector<PointMtStruct>& vb = b->second;
        std::vector<Texts>& tb = texts[b->first];
        // Within one contig j starts after i, and b never precedes a, so each pair is offered once
        // and no record meets itself.
        for (size_t j = b == a ? i + 1 : 0; j < vb.size(); ++j) {
          if (!mergeTexts(va[i], ta[i], a->first, int(i), vb[j], tb[j], b->first, int(j), groups, pool))
            continue;
          // Later pairs must be compared with the merged text, and a stale copy would also make
          // the next merge rebuild the record from its old sequence.
          ta[i] = wholeAndReverse(va[i]);
          tb[j] = wholeAndReverse(vb[j]);
        }
      }
    }
  }
}

std::map<std::string, int> BuildContigIndex(const std::vector<Contig>& reference, std::vector<Contig>& out,
                                            const BreakpointTable& table) {
  std::map<std::string, const Contig*> byName;
  for (const Contig& c : reference) byName.emplace(c.name, &c);
  std::map<std::string, int> index;
  for (const auto& entry : table) {
    auto found = byName.find(entry.first);
    if (found == byName.end()) continue;
    // The number is the slot the contig is about to take in out, so it must be read before the
    // push. Name order is text order: chr1, chr10, chr2 get 0, 1, 2 when out starts empty.
    index[entry.first] = int(out.size());
    out.push_back(*found->second);
  }
  return index;
}

uint64_t CountBreakpoints(const BreakpointTable& table) {
  uint64_t n = 0;
  for (const auto& c : table) n += c.second.size();
  return n;
}

uint32_t GroupSupport(const std::vector<PMUGroup>& groups, const BreakpointTable& table,
                      std::initializer_list<const PointMtStruct*> records) {
  uint32_t total = 0;
  std::set<int32_t> seen;
  for (const PointMtStruct* p : records) {
    if (!p) continue;
    // An ungrouped record counts each time it is passed, whereas group indices are collected first
    // so that a group adds its members once. Two records of a group with supports 4 and 6, plus an
    // ungrouped 3, give 13.
    if (p->groupIndex < 0) total += uint32_t(p->support);
    else seen.insert(p->groupIndex);
  }
  for (int32_t g : seen) {
    if (size_t(g) >= groups.size()) continue;
    for (const auto& member : groups[size_t(g)].members) {
      auto c = table.find(member.first);
      if (c != table.end() && member.second >= 0 && size_t(member.second) < c->second.size())
        total += uint32_t(c->second[size_t(member.second)].support);
    }
  }
  return total;
}

bool IsJunctionPair(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups,
                    uint32_t gap) {
  if (i + 1 >= records.size()) return false;
  const PointMtStruct &a = records[i], &b = records[i + 1];
  // The subtraction is unsigned, so a second record lying before the first wraps to a huge
  // distance and fails: 1001 then 1004 gives 3, the reverse 4294967293.
  return isActive(a, groups) && isActive(b, groups) && uint32_t(b.position - a.position) <= gap &&
         a.side != b.side;
}

void Deactivate(PointMtStruct& p, std::vector<PMUGroup>& groups) {
  p.active = false;
  // For a grouped record isActive reads the group's flag and ignores the record's own, so clearing
  // p.active alone would leave it live.
  if (p.groupIndex >= 0 && size_t(p.groupIndex) < groups.size()) groups[size_t(p.groupIndex)].active = false;
}

// Support 0 yields infinity or not-a-number here, so callers need a nonzero support for a usable
// mean.
double MeanMappingQuality(const PointMtStruct& p) { return double(p.mapqSum) / double(p.support); }

}  // namespace sv
