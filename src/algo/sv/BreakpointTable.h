#ifndef DRIVER_ALGO_SV_BREAKPOINTTABLE_H
#define DRIVER_ALGO_SV_BREAKPOINTTABLE_H

// The breakpoint table of the structural-variant detector: every soft-clip
// breakpoint of the SV data file, per contig in file order, and what is asked
// of it before the searches run: how many there are, how many reads support
// a set of them, which neighbours form a junction, and (in syn mode) which
// ones are one breakpoint seen twice.
//
//   table["chr1"] = { L@1001, R@1004, L@5000, ... }   (positions ascending)
//
// A breakpoint merged with others takes its activity from its group, so
// clearing the group retires every copy at once. Everything here runs on the
// detector's thread.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/Breakpoint.h"
#include "algo/sv/SequenceWordPool.h"
#include "readdata/reference/Contig.h"

class VCFCache;
struct VCFEvent;

namespace sv {

using BreakpointTable = std::map<std::string, std::vector<PointMtStruct>>;

// What loading the SV data file counted.
struct TableLoadCounts {
  uint64_t linesRead = 0;   // every line read once, kept or not
  uint64_t incomplete = 0;  // lines lacking one of the six keys, skipped
};

// Fills `record` from one data line (position, end, side, texts, numbers);
// false when one of type, ref, alt, tmapq, rct or rd is missing.
bool parseBreakpointLine(const VCFEvent& event, PointMtStruct& record, std::string& ref, std::string& alt);

// Whether a breakpoint passes the mapping-quality filter: syn mode keeps
// all; otherwise tmapq / rct (unsigned, single precision) must be strictly
// above the threshold (rct 0 with tmapq 0 gives no number and is dropped).
bool passesMappingQuality(uint32_t mapqSum, uint32_t support, bool synMode, float threshold);

// Reads the contigs of `contigs` in 1000-base windows, each line once (in the
// window holding its start), into `table`. A line without one of the six
// keys is skipped and counted; the first such line is named in one warning.
void LoadBreakpointTable(VCFCache& cache, const std::vector<Contig>& contigs, bool synMode, float mapqThreshold,
                         SequenceWordPool& pool, BreakpointTable& table, TableLoadCounts& counts);

// Breakpoints whose support is strictly above `minSupport`.
uint64_t CountSupported(const BreakpointTable& table, int minSupport);

// The automatic read-support threshold for `wellSupported` breakpoints with
// support above 3 (3 for an empty table).
int AutomaticReadSupport(const BreakpointTable& table, uint64_t wellSupported);

// Offers every ordered pair of breakpoints (earlier contig or index first) to
// MergeOverlappingBreakpoints. Quadratic; syn mode only.
void GroupDuplicates(BreakpointTable& table, std::vector<PMUGroup>& groups, SequenceWordPool& pool, bool debug);

// Numbers the contigs of the table that the reference knows, in name order,
// appending each to `out`; the others get no number.
std::map<std::string, int> BuildContigIndex(const std::vector<Contig>& reference, std::vector<Contig>& out,
                                            const BreakpointTable& table);

uint64_t CountBreakpoints(const BreakpointTable& table);

// rct of each given breakpoint without a group, plus rct of every member of
// each distinct group among the others (a group counts once). Nulls skipped.
uint32_t GroupSupport(const std::vector<PMUGroup>& groups, const BreakpointTable& table,
                      std::initializer_list<const PointMtStruct*> records);

// Merges P and Q into one group when their texts overlap (Q possibly
// reverse-complemented), rewriting both sequences as the merged text cut at
// each one's junction. 1 when merged; 0 when both already have groups or the
// texts do not overlap.
int MergeOverlappingBreakpoints(PointMtStruct& p, PointMtStruct& q, std::vector<PMUGroup>& groups,
                                const std::pair<std::string, int>& pMember,
                                const std::pair<std::string, int>& qMember, SequenceWordPool& pool);

// Records i and i + 1 both live, on different sides, at most `gap` bases
// apart (the second not before the first).
bool IsJunctionPair(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups,
                    uint32_t gap = 10);

// Retires a breakpoint (and its group, which stands for it).
void Deactivate(PointMtStruct& p, std::vector<PMUGroup>& groups);

// tmapq / rct as a double.
double MeanMappingQuality(const PointMtStruct& p);

}  // namespace sv

#endif
