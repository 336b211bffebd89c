#ifndef DRIVER_ALGO_SV_SVBREAKENDS_H
#define DRIVER_ALGO_SV_SVBREAKENDS_H

// Breakends and insertions found by sequence, turned into either records of
// the detector's output or read-pair intervals: the windows in which read
// pairs that support a junction are looked for later.
//
//   side 'L' at j:   [j - 21, j + 499]          reads clipped on their left
//   other side at j: [j - margin - 500, j + 20]  reads clipped on their right
//
// Every operation walks its map in order (contig name, breakpoint index,
// vector) and passes over an entry unless both its breakpoints are still
// live. Writing an entry retires both breakpoints, so each breakpoint takes
// part in one record at most, whichever pass or operation writes it first.
//
// Records go through the run's SvOutput, whose writes are checked. All of
// this runs on one thread, never while connection-search tasks still fill
// the maps.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/Breakpoint.h"
#include "algo/sv/QualScore.h"
#include "algo/sv/SvConnect.h"
#include "algo/sv/SvSearch.h"
#include "readdata/reference/Contig.h"

class FAHandle;

namespace sv {

class SvOutput;

// One read-pair window: the owning breakpoint's upper bound and its
// partner's window.
struct RPRangeStruct {
  uint32_t upper = 0;
  uint32_t partnerLower = 0;
  uint32_t partnerUpper = 0;
  BNDIndex* bnd = nullptr;
};

// contig number -> window lower bound -> windows.
using RangeSlot = std::map<int, std::map<uint32_t, std::vector<RPRangeStruct>>>;

// Classes: 0 a breakend whose sides face each other, 1 a breakend of two
// equal sides, 2 an insertion. Slot 0 when the owning breakpoint has side
// 'L', else 1.
struct ReadPairIntervals {
  RangeSlot slots[3][2];
  bool empty() const;
};

// Slot 0 side 'L', slot 1 any other side: contig -> junction -> breakends
// written there with a score that reached the mark threshold.
using CalledTally = std::array<std::map<std::string, std::map<uint32_t, unsigned>>, 2>;

// The window of a breakpoint of side `side` whose junction is at j.
void ReadPairWindow(char side, uint32_t j, uint32_t margin, uint32_t& lower, uint32_t& upper);

// What the writing operations share.
struct BreakendRecords {
  const std::vector<Contig>* contigs = nullptr;  // names by contig number
  std::vector<PMUGroup>* groups = nullptr;
  const QualScore* score = nullptr;
  double markThreshold = 30.0;
  double passThreshold = 30.0;
  int divisorFlag = 0;
  CalledTally* tally = nullptr;
  SvOutput* output = nullptr;
  bool twoSample = false;
  FAHandle* reference = nullptr;  // may be null: bases come from the breakpoints
  int* insertions = nullptr;      // <INS> records written
  PairDistanceTerm distanceTerm = kPairDistanceTerm;
};

// The score of a breakend from its nine features (tumour and normal read-pair
// counts and whether both ends lie on one contig given by the caller).
// `distance`: how far the nearest called breakpoint of the other side lies
// (none: 2147483647).
double BreakendScore(const QualScore& score, int divisorFlag, const BNDIndex& b, uint64_t tumourPairs,
                     uint64_t normalPairs, bool sameContig, double distance = 2147483647.0);

// The breakend form: in interval mode (non-zero) returns the windows of each
// walked entry and the largest window span; in record mode writes each
// walked entry as a breakend pair (tallied when `mark` is set).
ReadPairIntervals GenerateIntervalsFromConnectedBNDs(const ConnectedBreakends& map, int mode, uint32_t margin,
                                                     bool mark, const BreakendRecords& records,
                                                     uint32_t& largestSpan);

// The insertion form: in interval mode adds both breakpoints' windows to
// class 2 of `intervals` and raises the largest span; in record mode writes
// one <INS> record per walked entry.
void GenerateIntervalsFromConnectedBNDs(InsertionPairs& map, int mode, bool mark, const BreakendRecords& records,
                                        ReadPairIntervals& intervals, uint32_t margin, uint32_t& largestSpan);

// After the read pairs were counted. First pass (`firstPass`): a pair the
// insert size explains is written untallied, any other only when a tumour
// read pair supports it; second pass: every live pair, untallied.
void ResolveBNDsWithReadPairs(const ConnectedBreakends& map, int leastGap, int greatestGap, int gapMargin,
                              const BreakendRecords& records, bool firstPass);

// First pass: an insertion with more than one normal read, or fewer than
// `leastTumour` tumour reads in either direction, waits; second pass: every
// live insertion is written.
void ResolveINSsWithReadPairs(InsertionPairs& map, const BreakendRecords& records, unsigned leastTumour,
                              bool firstPass);

// An insertion candidate of two breakpoints of opposite sides, both with
// support above `leastSupport` and clipped texts of 20 bases or more: A the
// 'L' breakpoint, B the 'R' one, at min(R position, L position - 1). True
// when one was appended.
bool MakeInsCandidate(const PointMtStruct& p, const PointMtStruct& q, int value, int leastSupport,
                      std::vector<BNDIndex>& out);

// The last chance of breakends that no read pair supports (tumour read-pair
// count 0): written, untallied, when A's junction (else B's) lies within
// `limit` of a called breakpoint of the other side; the distance enters the
// score.
void ResolveBNDsNearCalls(const ConnectedBreakends& map, const BreakendRecords& records, uint32_t limit);

// Insertions written, untallied, unless a direction has fewer than
// `leastCount` tumour reads and no called breakpoint of the matching side
// within `limit`: 'L' calls before the junction for the forward reads, 'R'
// calls after it for the reverse ones. The insertion's contig is its first
// contig number.
void ResolveINSsNearCalls(InsertionPairs& map, const BreakendRecords& records, uint32_t limit, unsigned leastCount);

// Releases every record of the map (the contig and index keys stay).
// Pointers into it, such as the read-pair windows, must not be used after.
void FreeBndIndexMap(ConnectedBreakends& map);

}  // namespace sv

#endif
