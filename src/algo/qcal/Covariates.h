#ifndef DRIVER_ALGO_QCAL_COVARIATES_H
#define DRIVER_ALGO_QCAL_COVARIATES_H

// The covariates of base-quality recalibration shared by counting and
// application: sequencing platforms, read-group keys, machine cycles and
// sequence contexts.
//
// Cycle. The cycle of a base is its 1-based place in sequencing order,
// negated for the second read of a pair. Tables index cycles through a
// range [minCycle, maxCycle]: a cycle v has index v - minCycle inside it and
// the extra `invalid` index outside it. The counting collector uses
// [-m, m] with invalid 2m + 1 (m = maximum_cycle_value); an applied table
// uses the range of the cycles it holds.
//
// Context. The context of a base is the k bases ending with it in sequencing
// order, packed 2 bits a base with the earliest-sequenced base lowest. For a
// forward read with k = 2, "ACGT" gives
//     invalid, A+C*4 = 4, C+G*4 = 9, G+T*4 = 14;
// the same bases on a reverse read are sequenced from the end as complements:
//     T*4+G = 14, G*4+C = 9, C*4+A = 4, invalid.
// Code 4^k is the invalid context (too near the end of the kept bases, or an
// N inside the window).
//
// All functions are pure and safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr int kPlatformIllumina = 0;
constexpr int kPlatformSolid = 1;
constexpr int kPlatformPacbio = 2;
constexpr int kPlatformComplete = 3;

// Platform name -> index, ordered by name (the order of the searches below).
const std::map<std::string, int>& platformIndexMap();

// The index of the first platform name (in name order) found anywhere in the
// upper-cased text; -1 when none (or text is null).
int platformIndexOf(const char* text);

// "PU" + platform unit when the read group has a non-empty one, else "RG" +
// its ID.
std::string makeReadGroupKey(const char* id, const char* platformUnit);

// Where cycles go in a table.
struct CycleIndexing {
  int32_t minCycle;
  int32_t maxCycle;
  int32_t invalid;        // index of a cycle outside [minCycle, maxCycle]
  int32_t maxCycleValue;  // longest read of the discrete platforms
  // 4 rows of maxCycleValue indexes: forward first-of-pair cycles 1 .. m;
  // reverse first m .. 1; forward second -1 .. -m; reverse second -m .. -1.
  const int32_t* rows;
};

// The 4 x m index rows of CycleIndexing for m = maxCycleValue.
std::vector<int32_t> makeCycleRows(int32_t maxCycleValue, int32_t minCycle, int32_t maxCycle, int32_t invalid);

// The cycle indexes of the `length` bases of one read (in storage order)
// into mismatch[length] and indel[length].
// Platforms 0 to 3 (and negative ones): base i of a forward read has cycle
// i + 1, of a reverse read length - i, negated for the second read of a pair;
// indel cycles are invalid on the first and last 4 bases. A read longer than
// maxCycleValue throws std::invalid_argument ("Error: cycle N exceeding the
// maximum allowed: M, ...").
// Flow platforms 5 to 9: the cycle counts flows of T, A, C, G in sequencing
// order, one value for mismatches and indels; a base that is none of ACGT
// takes the next flow. Reads of any length are accepted.
// Other platforms throw std::invalid_argument.
void computeCycles(const char* bases, int length, int platform, bool secondOfPair, bool reverse,
                   const CycleIndexing& indexing, int32_t* mismatch, int32_t* indel);

// The context codes of `length` bases into out[length]; only the bases
// [tailStart, tailStart + keptLength) can have a valid code.
void computeContexts(int length, int k, int32_t* out, const char* bases, int tailStart, int keptLength,
                     bool reverse);

// The context as k letters, the lowest bits first.
std::string contextText(int32_t code, int k);

#endif
