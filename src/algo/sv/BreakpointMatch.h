#ifndef DRIVER_ALGO_SV_BREAKPOINTMATCH_H
#define DRIVER_ALGO_SV_BREAKPOINTMATCH_H

// The two pairwise breakpoint matchers that join a searching breakpoint P to
// a candidate Q as a breakend (`BNDIndex`), and the k-mer gate in front of
// the expensive one.
//
// Both compare Q's packed bases with RC, the reverse complement of P's packed
// bases (reverseComplementPacked): a junction of P read backwards that
// continues into Q. Positions in RC count from its first real base, after
// the filler. The matchers only read their inputs and allocate only the
// record they return; they may run on several threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/sv/Breakpoint.h"

namespace sv {

// P's reverse-complemented words.
struct ReversedBases {
  const uint64_t* words = nullptr;
  int length = 0;     // real bases
  unsigned filler = 0;
};

// The inserted texts of a breakend: min(len, start + total - b) bases of the
// packed sequence from index b (after the filler), each text
// reverse-complemented when its flag is set; both empty unless len > 0 and
// start + total - b > 0.
void junctionStrings(int len, const ReversedBases& rc, int start, int b, int total, bool reverseA, bool reverseB,
                     std::string& outA, std::string& outB);

// k-mer value -> start offsets in RC, highest offset first.
using KmerTable = std::unordered_map<uint64_t, std::vector<int>>;

struct KmerMatchQuery {
  const KmerTable* table = nullptr;
  const PointMtStruct* p = nullptr;
  ReversedBases rc;
  const PointMtStruct* q = nullptr;
  int contigP = 0;
  int contigQ = 0;
  bool sideL = false;  // P's side is 'L'
  long minDistance = 0;
  long maxDistance = 0;
  int minTotal = 0;  // M
  int minArm = 10;   // m0
  unsigned k = 0;
  int refLengthP = 0;
};

// Seeds at Q's centre k-mer, extends both ways along RC and accepts the first
// seed offset whose arms are long enough. Null when no offset is accepted.
std::unique_ptr<BNDIndex> matchByKmers(const KmerMatchQuery& query);

struct ShiftMatchQuery {
  const PointMtStruct* p = nullptr;
  ReversedBases rc;  // P's reversed bases; filler is the buffer offset
  const PointMtStruct* q = nullptr;
  int contigP = 0;
  int contigQ = 0;
  int minOverlap = 0;
  int minMatch = 10;
  int shiftRange = 60;  // r; negative tests nothing
};

// Tries the shifts 0, -1, ..., -r, then 1, ..., r; the first that matches
// (and places P's junction at a position above 0) gives the record.
std::unique_ptr<BNDIndex> matchByShift(const ShiftMatchQuery& query);

struct PairGateQuery {
  const PointMtStruct* p = nullptr;
  const PointMtStruct* q = nullptr;
  const std::vector<PMUGroup>* groups = nullptr;
  ReversedBases rc;
  int contigP = 0;
  int contigQ = 0;
  long minDistance = 0;
  long maxDistance = 0;
  int minLength = 0;
  const std::unordered_set<uint64_t>* kmers = nullptr;
  unsigned k = 0;
  int seedBase = 10;
  int shiftRange = 60;
};

// Runs the shift matcher only for active pairs in reach that share a k-mer
// with the seed set; null otherwise.
std::unique_ptr<BNDIndex> pairGate(const PairGateQuery& query);

}  // namespace sv

#endif
