/*
 * Scores pairs of breakpoints and writes them as breakend or insertion records, or files their
 * read-pair windows for a later count. The generating and resolving operations go through walk,
 * which hands a visitor only pairs whose two breakpoints are live. Visitors that write end in
 * writeBreakend or writeInsertion, which retire both breakpoints, build the record and may tally
 * its junctions. The order of calls therefore shapes the output: windows come before the read-pair
 * counts, the WithReadPairs operations use those counts, and the NearCalls ones search the tally
 * that earlier writes filled.
 */
#include "algo/sv/SvBreakends.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SvBases.h"
#include "algo/sv/SvCandidates.h"
#include "algo/sv/SvVcfRecords.h"
#include "readdata/reference/FAHandle.h"

namespace sv {

bool ReadPairIntervals::empty() const {
  for (const auto& c : slots)
    for (const RangeSlot& s : c)
      if (!s.empty()) return false;
  return true;
}

// The lower bound is unsigned and would wrap below zero, so it is clamped first. With margin 200,
// an 'R' junction at 1000 gives 300 to 1020, and one at 600 gives 0 to 620.
void ReadPairWindow(char side, uint32_t j, uint32_t margin, uint32_t& lower, uint32_t& upper) {
  if (side == 'L') {
    lower = j < 21 ? 0 : j - 21;
    upper = j + 499;
  } else {
    lower = j < margin + 500 ? 0 : j - margin - 500;
    upper = j + 20;
  }
}

namespace {

bool live(const BNDIndex& b, const std::vector<PMUGroup>& groups) {
  return b.a && b.b && isActive(*b.a, groups) && isActive(*b.b, groups);
}

// The breakpoints live in the run's table; the records only point at them.
void retire(const PointMtStruct* p, std::vector<PMUGroup>& groups) {
  // The cast is well defined only as long as the breakpoint object itself is not const.
  Deactivate(const_cast<PointMtStruct&>(*p), groups);
}

double meanMapq(const PointMtStruct& p) { return p.support > 0 ? MeanMappingQuality(p) : 0.0; }

// Missing contigs, a number out of range and a null name all give an empty string, so callers need
// no check of their own.
std::string contigName(const BreakendRecords& r, int number) {
  if (!r.contigs || number < 0 || size_t(number) >= r.contigs->size()) return std::string();
  const char* name = (*r.contigs)[size_t(number)].name;
  return name ? name : "";
}

// The reference base at 1-based `position`, or, without a reference or past
// its end, the breakpoint's own base at `index` (read in forward direction).
char referenceBase(FAHandle* reference, const std::string& contig, int position, const PointMtStruct& own,
                   size_t index) {
  const char own0 = index >= size_t(own.length()) ? 'N' : baseOfRecord(own.bases, index, own.side);
  return svReferenceBase(reference, contig, position, own0);
}

void count(CalledTally* tally, char side, const std::string& contig, int position) {
  if (tally) ++(*tally)[side == 'L' ? 0 : 1][contig][uint32_t(position)];
}

void writeBreakend(const BNDIndex& b, const BreakendRecords& r, bool tally, uint64_t tumourPairs,
                   uint64_t normalPairs, bool sameContig, double distance = INT_MAX) {
  // The score, support and depth are read after this, so Deactivate has to leave those fields as
  // they are.
  retire(b.a, *r.groups);
  retire(b.b, *r.groups);
  BndPair pair;
  pair.score = BreakendScore(*r.score, r.divisorFlag, b, tumourPairs, normalPairs, sameContig, distance);
  pair.threshold = r.passThreshold;
  pair.contigA = contigName(r, b.contigA);
  pair.contigB = contigName(r, b.contigB);
  // Score and mark are both rounded before they are compared, so a score slightly under the mark
  // is still tallied when the two round to the same value.
  if (tally && roundScore(pair.score) >= roundScore(r.markThreshold)) {
    count(r.tally, b.a->side, pair.contigA, b.positionA);
    count(r.tally, b.b->side, pair.contigB, b.positionB);
  }
  pair.aJoinsBefore = b.a->side == 'L';
  pair.bJoinsAfter = b.b->side == 'R';
  pair.insA = b.junctionA;
  pair.insB = b.junctionB;
  pair.posA = b.positionA;
  pair.posB = b.positionB;
  pair.refA = referenceBase(r.reference, pair.contigA, b.positionA, *b.a, b.a->altLength);
  pair.refB = referenceBase(r.reference, pair.contigB, b.positionB, *b.b, b.b->altLength);
  pair.rctA = b.a->support;
  pair.rdA = b.a->depth;
  pair.rctB = b.b->support;
  pair.rdB = b.b->depth;
  std::string line;
  PrintBndPair(line, r.twoSample, pair);
  r.output->write(line);
}

// The same 2147483647 that tallyDistance returns when it finds no call.
const int64_t kNoDistances[2] = {INT_MAX, INT_MAX};

// `endBase`: a breakpoint of side other than 'L' gives the last base of its
// text instead of the one at its alt length.
void writeInsertion(const BNDIndex& b, const std::string& contig, const BreakendRecords& r, bool tally,
                    const uint64_t normal[2], const uint64_t tumour[2], bool endBase,
                    const int64_t distances[2] = kNoDistances) {
  retire(b.a, *r.groups);
  retire(b.b, *r.groups);
  const PointMtStruct& A = *b.a;
  const PointMtStruct& B = *b.b;
  InsRecord rec;
  // Qualities, lengths and supports enter as the lower value of the two breakpoints, so a strong
  // end cannot hide a weak one: supports of 12 and 3 count as 3.
  rec.score = r.score->pairScore(normal, tumour, distances, std::min(meanMapq(A), meanMapq(B)),
                                 std::min(A.refLength, B.refLength), std::min(A.altLength, B.altLength),
                                 std::min(A.support, B.support), std::abs(double(A.position) - double(B.position)),
                                 r.distanceTerm);
  rec.threshold = r.passThreshold;
  if (tally && roundScore(rec.score) >= roundScore(r.markThreshold)) {
    count(r.tally, A.side, contig, b.positionA);
    // An insertion has one junction, and MakeInsCandidate sets only positionA, so both sides are
    // tallied there.
    count(r.tally, B.side, contig, b.positionA);
  }
  size_t index = endBase && A.side != 'L' ? size_t(A.length() - 1) : size_t(A.altLength);
  rec.contig = contig;
  rec.pos = b.positionA;
  rec.refBase = referenceBase(r.reference, contig, b.positionA, A, index);
  rec.rctA = A.support;
  rec.rdA = A.depth;
  rec.rctB = B.support;
  rec.rdB = B.depth;
  std::string line;
  // Takes the counter's place when r.insertions is null, so that a null pointer is not
  // dereferenced.
  int ignored = 0;
  PrintInsRecord(line, r.twoSample, rec, r.insertions ? *r.insertions : ignored);
  r.output->write(line);
}

// The walk's element access for the two map kinds.
BNDIndex& deref(const std::unique_ptr<BNDIndex>& p) { return *p; }
// Records held by value are mutable only through a non-const map, which is why the insertion
// operations take theirs that way. Records behind a unique_ptr can be changed even through a const
// map.
BNDIndex& deref(BNDIndex& b) { return b; }

template <typename Map, typename Visit>
void walk(Map& map, const std::vector<PMUGroup>& groups, Visit visit) {
  for (auto& contig : map)
    for (auto& entry : contig.second)
      for (auto& item : entry.second) {
        BNDIndex& b = deref(item);
        // Liveness is tested right before each visit, not once up front, because an earlier visit
        // may have retired a breakpoint that this entry shares. A visitor must not add to or
        // remove from the vector being walked.
        if (live(b, groups)) visit(contig.first, b);
      }
}

}  // namespace

// candidateScore receives the nine values by position, so their order must not change. Ends on
// different contigs have no distance between them and get INT_MAX instead.
double BreakendScore(const QualScore& score, int divisorFlag, const BNDIndex& b, uint64_t tumourPairs,
                     uint64_t normalPairs, bool sameContig, double distance) {
  const PointMtStruct& A = *b.a;
  const PointMtStruct& B = *b.b;
  // Features 6 and 7 are taken negated by the score.
  const double x[9] = {std::min(meanMapq(A), meanMapq(B)),
                       double(std::min(A.refLength, B.refLength)),
                       double(std::min(b.counts[0], b.counts[1])),
                       double(normalPairs),
                       double(tumourPairs),
                       distance,
                       sameContig ? std::abs(double(b.positionA) - double(b.positionB)) : double(INT_MAX),
                       double(std::min(A.support, B.support)),
                       double(b.junctionOffset)};
  return score.candidateScore(divisorFlag, x);
}

ReadPairIntervals GenerateIntervalsFromConnectedBNDs(const ConnectedBreakends& map, int mode, uint32_t margin,
                                                     bool mark, const BreakendRecords& records,
                                                     uint32_t& largestSpan) {
  // Starts from zero, while the insertion form only raises the value it is given. If both share
  // one variable, this form has to run first.
  largestSpan = 0;
  ReadPairIntervals intervals;
  walk(map, *records.groups, [&](const std::string&, BNDIndex& b) {
    if (mode == 0) {
      // Record mode has no read-pair counts to use, so the score is given INT_MAX tumour pairs and
      // no normal ones.
      writeBreakend(b, records, mark, INT_MAX, 0, b.contigA == b.contigB);
      return;
    }
    const PointMtStruct& A = *b.a;
    const PointMtStruct& B = *b.b;
    uint32_t lowA, upA, lowB, upB;
    // For a side other than 'L' the junction is one below the stored position. With margin 200,
    // position 1000 gives 979 to 1499 for 'L' and 299 to 1019 for 'R'.
    ReadPairWindow(A.side, A.side == 'L' ? A.position : A.position - 1, margin, lowA, upA);
    ReadPairWindow(B.side == 'R' ? 'R' : 'L', B.side == 'L' ? B.position : B.position - 1, margin, lowB, upB);
    int cls = (A.side == 'L') == (B.side == 'R') ? 0 : 1;
    // Only A owns a window here, with B's stored as its partner, while the insertion form files
    // both ends. The entry keeps a plain pointer into the map, so the map's records must outlive
    // the intervals.
    intervals.slots[cls][A.side == 'L' ? 0 : 1][b.contigA][lowA].push_back({upA, lowB, upB, &b});
    // An unclamped window spans 520 for 'L' and margin + 520 for any other side.
    largestSpan = std::max(largestSpan, upA - lowA);
  });
  return intervals;
}

void GenerateIntervalsFromConnectedBNDs(InsertionPairs& map, int mode, bool mark, const BreakendRecords& records,
                                        ReadPairIntervals& intervals, uint32_t margin, uint32_t& largestSpan) {
  static const uint64_t none[2] = {0, 0};
  static const uint64_t unlimited[2] = {INT_MAX, INT_MAX};
  walk(map, *records.groups, [&](const std::string& contig, BNDIndex& b) {
    if (mode == 0) {
      writeInsertion(b, contig, records, mark, none, unlimited, false);
      return;
    }
    const uint32_t n = uint32_t(b.positionA);
    uint32_t lowA, upA, lowB, upB;
    ReadPairWindow(b.a->side, n, margin, lowA, upA);
    ReadPairWindow(b.b->side, n, margin, lowB, upB);
    RangeSlot* cls = intervals.slots[2];
    cls[b.a->side == 'L' ? 0 : 1][b.contigA][lowA].push_back({upA, lowB, upB, &b});
    largestSpan = std::max(largestSpan, upA - lowA);
    // The same insertion is filed again under its other breakpoint. For one 'L' and one 'R'
    // breakpoint the two entries land in slots 0 and 1, so a search of either slot reaches it.
    cls[b.b->side == 'L' ? 0 : 1][b.contigA][lowB].push_back({upB, lowA, upA, &b});
    largestSpan = std::max(largestSpan, upB - lowB);
  });
}

void ResolveBNDsWithReadPairs(const ConnectedBreakends& map, int leastGap, int greatestGap, int gapMargin,
                              const BreakendRecords& records, bool firstPass) {
  walk(map, *records.groups, [&](const std::string&, BNDIndex& b) {
    const std::string nameA = contigName(records, b.contigA);
    const bool sameContig = nameA == contigName(records, b.contigB);
    // For a breakend, slots 2 and 3 hold the tumour and normal pairs. An insertion uses the same
    // four slots by sample and direction, so the two must not be read alike.
    const uint64_t tumour = b.counts[2], normal = b.counts[3];
    if (!firstPass) {
      writeBreakend(b, records, false, tumour, normal, sameContig);
      return;
    }
    const bool aLeft = b.a->side == 'L';
    bool explained = false;
    if (sameContig && aLeft == (b.b->side == 'R')) {
      // Whichever end is A, x is the 'R' position and y the 'L' position. With x = 1000, y = 1300,
      // greatestGap 400 and gapMargin 50, d is 300 and within 450, so the insert size explains the
      // pair. With x = 1300, y = 1000 and leastGap -200, d is -300 and below -250, so it does not.
      uint32_t x = aLeft ? b.b->position : b.a->position;
      uint32_t y = aLeft ? b.a->position : b.b->position;
      int32_t d = int32_t(y - x);
      explained = (y < x && d >= leastGap - gapMargin) || (y >= x && d <= greatestGap + gapMargin);
    }
    if (explained) writeBreakend(b, records, false, tumour, normal, sameContig);
    else if (tumour > 0) writeBreakend(b, records, true, tumour, normal, sameContig);
  });
}

void ResolveINSsWithReadPairs(InsertionPairs& map, const BreakendRecords& records, unsigned leastTumour,
                              bool firstPass) {
  walk(map, *records.groups, [&](const std::string& contig, BNDIndex& b) {
    // Tumour forward and reverse, normal forward and reverse.
    const uint32_t* c = b.counts;
    // The sum is taken in 64 bits so that two large counts cannot wrap round to a small one.
    // Returning here keeps both breakpoints live for a later operation.
    if (firstPass && (uint64_t(c[2]) + c[3] > 1 || c[0] < leastTumour || c[1] < leastTumour)) return;
    const uint64_t normal[2] = {c[3], c[2]};
    const uint64_t tumour[2] = {c[1], c[0]};
    writeInsertion(b, contig, records, true, normal, tumour, true);
  });
}

bool MakeInsCandidate(const PointMtStruct& p, const PointMtStruct& q, int value, int leastSupport,
                      std::vector<BNDIndex>& out) {
  // Only p's side is looked at, so the caller must pass q with the opposite side. The candidate
  // keeps the addresses of both breakpoints, which must therefore outlive it.
  const PointMtStruct& r = p.side == 'R' ? p : q;
  const PointMtStruct& l = p.side == 'R' ? q : p;
  if (leastSupport >= l.support || leastSupport >= r.support) return false;
  if (l.altLength < 20 || r.altLength < 20) return false;
  BNDIndex b;
  b.a = &l;
  b.b = &r;
  b.contigA = value;
  // R at 105 and L at 101 give 100, and R at 98 with the same L gives 98.
  b.positionA = int(std::min(r.position, l.position - 1));
  out.push_back(std::move(b));
  return true;
}

namespace {

constexpr uint32_t kFar = 2147483647u;

// How far the nearest tallied position lies from `junction`: looking up
// (first tallied position at or after it) or down (last one at or before).
uint32_t tallyDistance(const CalledTally& tally, int slot, const std::string& contig, uint32_t junction, bool up) {
  // Uses find rather than operator[], so a lookup adds no empty contig to the tally.
  auto m = tally[size_t(slot)].find(contig);
  if (m == tally[size_t(slot)].end()) return kFar;
  const std::map<uint32_t, unsigned>& positions = m->second;
  if (up) {
    auto it = positions.lower_bound(junction);
    return it == positions.end() ? kFar : it->first - junction;
  }
  // upper_bound followed by one step back finds the last call at or below the junction, and a call
  // on the junction itself gives 0. With calls at 100 and 250, junction 120 is 20 away looking
  // down and 130 looking up.
  auto it = positions.upper_bound(junction);
  if (it == positions.begin()) return kFar;
  --it;
  return junction - it->first;
}

// A breakpoint of side 'L' looks for called 'R' breakpoints after its
// junction, any other side for called 'L' ones before it.
uint32_t nearCallDistance(const CalledTally& tally, const PointMtStruct& p, const std::string& contig, int junction) {
  const bool left = p.side == 'L';
  return tallyDistance(tally, left ? 1 : 0, contig, uint32_t(junction), left);
}

}  // namespace

void ResolveBNDsNearCalls(const ConnectedBreakends& map, const BreakendRecords& records, uint32_t limit) {
  walk(map, *records.groups, [&](const std::string&, BNDIndex& b) {
    if (b.counts[2] != 0) return;
    const std::string nameA = contigName(records, b.contigA);
    uint32_t distance = nearCallDistance(*records.tally, *b.a, nameA, b.positionA);
    // B is tried only when A finds nothing within the limit. With limit 500, distances of 400 for
    // A and 10 for B put 400 into the score.
    if (distance >= limit) distance = nearCallDistance(*records.tally, *b.b, contigName(records, b.contigB), b.positionB);
    if (distance >= limit) return;
    // Left out of the tally, so a breakend written for its nearness to a call does not pull in
    // further ones.
    writeBreakend(b, records, false, 0, 0, b.contigA == b.contigB, double(distance));
  });
}

void ResolveINSsNearCalls(InsertionPairs& map, const BreakendRecords& records, uint32_t limit, unsigned leastCount) {
  walk(map, *records.groups, [&](const std::string&, BNDIndex& b) {
    const std::string contig = contigName(records, b.contigA);
    const uint32_t n = uint32_t(b.positionA);
    const uint32_t d0 = tallyDistance(*records.tally, 0, contig, n, false);
    const uint32_t d1 = tallyDistance(*records.tally, 1, contig, n, true);
    // Each direction needs either enough reads or a near call. With leastCount 3 and limit 500,
    // counts of 5 and 1 pass when d1 is 200, even if d0 is kFar.
    if ((b.counts[0] < leastCount && d0 >= limit) || (b.counts[1] < leastCount && d1 >= limit)) return;
    static const uint64_t none[2] = {0, 0};
    const uint64_t tumour[2] = {b.counts[0], b.counts[1]};
    const int64_t distances[2] = {d0, d1};
    writeInsertion(b, contig, records, false, none, tumour, true, distances);
  });
}

void FreeBndIndexMap(ConnectedBreakends& map) {
  for (auto& contig : map)
    for (auto& entry : contig.second) entry.second.clear();
}

}  // namespace sv
