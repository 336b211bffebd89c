#ifndef DRIVER_ALGO_SV_SVEVIDENCE_H
#define DRIVER_ALGO_SV_SVEVIDENCE_H

// The evidence scan of one "TNsv" step: read-pair evidence, soft-clip
// records of tumour reads, their consensus per junction and side, the check
// of each consensus against the other reads, and the breakpoint lines.
//
// A left clip (side 0) sits at the read start, its clipped bases before the
// junction; a right clip (side 1) at the read end:
//
//   left, position 100:   cccccc|AAAAAAAAAA      (c clipped, A anchored)
//   right, position 110:  AAAAAAAAAA|cccccc
//
// Clip records point into the bases of reads borrowed from the read cache;
// nothing here outlives one step. Functions are called by one engine thread,
// except checkConsensus, which only writes its own consensus.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/TNsv.h"
#include "readdata/reads/Read.h"

class thread_coop;

namespace sv {

struct ClipRecord {
  Locus position = 0;  // 0-based junction
  const char* clip = nullptr;
  uint32_t clipLength = 0;
  const char* anchor = nullptr;
  uint32_t anchorLength = 0;
  int side = 0;  // 0 left clip, 1 right clip
  uint32_t readCount = 0;
  uint32_t mapqSum = 0;
  uint32_t shift = 0;
  uint32_t supported = 0;
  int state = 0;  // 0 usable, 1 merged or checked, 2 excluded
};

using ClipMap = std::map<Locus, std::array<std::vector<ClipRecord>, 2>>;

// Low and high reference ends covered by the left and by the right records
// of one clip-map key.
struct ClipSpan {
  uint32_t low[2] = {2147483647u, 2147483647u};
  uint32_t high[2] = {0, 0};
};

struct BreakpointRecord {
  Locus position = 0;
  Locus end = 0;
  char type = 'L';
  std::string ref, alt;
  uint32_t readCount = 0, mapqSum = 0, depth = 0;
};

// Narrows [begin, end) to the read, then to its fragment when the read and
// its mapped mate face each other with a non-zero insert size.
void fragmentWindow(const Read& read, Locus& begin, Locus& end);

// Read-pair evidence type of a read whose start lies in the scan window:
// 2 mate unmapped, 1 both on one strand, 0 facing but outside
// (min_isize, max_isize) or mates on two contigs; -1 no evidence.
int pairEvidenceType(const Read& read, const TNsv::OncoSVAlgoParam& param);

// Clip records of one tumour read. Returns true when the read has a clipped
// end (kept or not).
bool collectClips(const Read& read, Locus scanBegin, Locus scanEnd, std::vector<ClipRecord>& out);

// Files a record under the first key within max_locus_gap of its position,
// or under its own position.
void insertClip(ClipMap& map, const ClipRecord& record, int gap);

// One consensus per key and side (left first).
using ConsensusMap = std::map<Locus, std::vector<ClipRecord>>;
void buildConsensus(ClipMap& clips, const TNsv::OncoSVAlgoParam& param, ConsensusMap& consensus,
                    std::map<Locus, ClipSpan>& spans);

// The read offset of reference position p inside a match block, or -1.
struct MatchTriple {
  Locus refBegin, refEnd;
  int readBegin;
};
int refToReadOffset(Locus p, const std::vector<MatchTriple>& triples);

// Checks a consensus against the reads without clip records: a normal read
// carrying the junction excludes it, tumour reads carrying it add support,
// reads that follow part of the clip move the junction (shift).
void checkConsensus(const std::vector<const Read*>& others, ClipRecord& consensus, const ClipSpan& span,
                    int minMutLen, int tumourId);

// checkConsensus for every consensus of the map: on the pool, one task each,
// when there are more than 100 and a pool is given; else in map order.
void checkConsensuses(ConsensusMap& consensus, std::map<Locus, ClipSpan>& spans,
                      const std::vector<const Read*>& others, int minMutLen, int tumourId, thread_coop* pool);

bool isTumourRead(const Read& read, int tumourId);

// The surviving consensuses as breakpoint lines, sorted by position; depth is
// the tumour depth per position of the fetch window starting at fetchBegin.
std::vector<BreakpointRecord> breakpointRecords(const ConsensusMap& consensus, const TNsv::OncoSVAlgoParam& param,
                                                const std::vector<uint64_t>& depth, Locus fetchBegin);

std::string dataLine(const char* contig, const BreakpointRecord& r);

}  // namespace sv

#endif
