#ifndef DRIVER_ALGO_SV_SVSEARCH_H
#define DRIVER_ALGO_SV_SVSEARCH_H

// The loops that decide which breakpoints of the table are offered to which
// test, and in what order: the inversion search and the deletion and
// duplication passes over neighbouring breakpoints, the k-mer index of the
// breakpoints that the breakend connection search starts from, and the
// pairing of adjacent breakpoints into insertion candidates.
//
// The tests are passed in, so that each loop's order of offers can be seen
// on its own. A test that takes its breakpoints retires them, and later
// offers of the same loop see that.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/Breakpoint.h"
#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SvCandidates.h"

class thread_coop;

namespace sv {

// Offers (i, j) of one contig's vector in a shape with a greatest junction
// gap; true when it took them.
using InversionTry = std::function<bool(size_t i, size_t j, InversionShape shape, int gap)>;

// Three loops over one contig: junction pairs (gap `gaptolinit`) with later
// junction pairs; a live breakpoint with a later adjacent pair; an adjacent
// pair with a later breakpoint. The length is re-read after every offer.
void SearchInversions(const std::vector<PointMtStruct>& records, const std::vector<PMUGroup>& groups,
                      int gaptolinit, const InversionTry& offer);

// Offers (first, second, type) of one contig; true when it took them.
using DelDupTry =
    std::function<bool(const std::string& contig, PointMtStruct& first, PointMtStruct& second, const char* type)>;

// The deletion pass over every contig (each live breakpoint with each later
// one), then the duplication pass (each live breakpoint with each earlier
// one, nearest first).
void SearchDeletionsDuplications(BreakpointTable& table, const std::vector<PMUGroup>& groups, const DelDupTry& offer);

// The k-mer size of the breakend index: minMatchLen capped at 20, rounded up
// to a multiple of 4.
unsigned FusionKmerSize(int minMatchLen);

// The breakpoints the connection search starts from, per contig in table
// order, each with its centre k-mer set.
struct FusionIndex {
  unsigned k = 0;
  std::map<std::string, std::vector<PointMtStruct*>> entries;
  uint64_t count = 0;
  size_t maxWords = 0;      // largest ceil(length / 32) indexed
  uint64_t totalPairs = 0;  // count * (count - 1) / 2
};

// Sets every breakpoint's k-mer offset (-1 when it is too short to seed) and
// indexes those with support above `minSupport`.
FusionIndex BuildFusionIndex(BreakpointTable& table, int minMatchLen, int minSupport);

// Runs search(contig, p) for every indexed breakpoint: one pool task each,
// awaited together, or one after another without a pool.
void RunConnectionSearch(const FusionIndex& index, thread_coop* pool,
                         const std::function<void(const std::string& contig, size_t p)>& search);

// Insertion pairs: contig -> index of the first breakpoint -> the pairs made.
using InsertionPairs = std::map<std::string, std::map<size_t, std::vector<BNDIndex>>>;
using InsertionTry = std::function<bool(const PointMtStruct& a, const PointMtStruct& b, int contigNumber,
                                        std::vector<BNDIndex>& out)>;

// Offers each adjacent junction pair (i - 1, i) of every numbered contig.
void PairInsertions(const BreakpointTable& table, const std::map<std::string, int>& contigNumbers,
                    const std::vector<PMUGroup>& groups, const InsertionTry& offer, InsertionPairs& pairs);

}  // namespace sv

#endif
