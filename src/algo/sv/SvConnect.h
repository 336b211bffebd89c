#ifndef DRIVER_ALGO_SV_SVCONNECT_H
#define DRIVER_ALGO_SV_SVCONNECT_H

// The breakend connection search: each indexed breakpoint looks, forward
// through the breakpoint index, for the first breakpoint whose bases join
// its own reverse complement, and records the pair as a breakend.
//
//   P (side R):  ref ======|alt ~~~~        reverse complement of P
//   Q:                 ~~~~|=======         continues in Q
//
// One call per indexed breakpoint, on any number of pool threads at once:
// the index, the groups and the contig numbers are only read; the map of
// connected breakends and the progress counter are written under their own
// locks. Each thread keeps a scratch buffer for the reverse complement,
// grown when a breakpoint needs more words than it holds.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/sv/Breakpoint.h"
#include "algo/sv/SvSearch.h"

namespace sv {

// Contig name -> index of the searching breakpoint in its index entry ->
// the breakend it found (one).
using ConnectedBreakends = std::map<std::string, std::map<size_t, std::vector<std::unique_ptr<BNDIndex>>>>;

using BreakpointIndex = std::map<std::string, std::vector<PointMtStruct*>>;

// The search of the breakpoint at `p` of the index entry `entry`. The pairs
// it tests (or, after a hit, passes over) are added to `done`, and a
// progress line goes to standard error at each 5% of `totalPairs` crossed.
void FindConnectedBNDs(BreakpointIndex::const_iterator entry, size_t p, const std::vector<PMUGroup>& groups,
                       int minSupport, unsigned minMatchLen, unsigned k, const BreakpointIndex& index,
                       unsigned minDistance, unsigned maxDistance, unsigned minArm, int shiftRange,
                       ConnectedBreakends& connected, const std::map<std::string, int>& contigNumbers,
                       uint64_t totalPairs, uint64_t& done, double startSeconds, uint64_t scratchWords);

// The map as text, one line per searching breakpoint in map order:
//
//   contigA  indexA  positionA  sideA  contigB  indexB  positionB  sideB  junctionA  junctionB  offset  left  right
//
// index* is the breakpoint's place in its entry of `index`, position* and
// side* its own; junction* the breakend's junction positions, offset its
// junction offset, left and right the matched arm lengths. For checks and
// debugging; a breakpoint not in `index` shows index -1.
std::string DumpConnectedBreakends(const ConnectedBreakends& connected, const BreakpointIndex& index);

// Current and peak resident size of the process, in bytes.
void ResidentMemory(uint64_t& current, uint64_t& peak);

// The lock of the detector's progress lines (connection search and read-pair
// clustering); taken alone.
std::mutex& SvProgressLock();

// Wall-clock seconds.
double WallSeconds();

}  // namespace sv

#endif
