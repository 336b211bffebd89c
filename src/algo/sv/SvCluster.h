#ifndef DRIVER_ALGO_SV_SVCLUSTER_H
#define DRIVER_ALGO_SV_SVCLUSTER_H

// Read-pair clustering: the detector's stage that confirms breakends and
// insertions with read pairs, and finds new ones where discordant pairs
// bring two breakpoints together.
//
// Seeds are the well-supported breakpoints of the table. A seed of side 'L'
// is reached by reverse reads up to 499 bases before it, one of side 'R' by
// forward reads up to 19 bases before it (the reads run towards the
// junction):
//
//        ---->             (forward read, reaches R seeds after it)
//   ======R|~~~~     ~~~~|L======
//                          <----  (reverse read, reaches L seeds after it)
//
// Each contig is cut into 1 Mb chunks, one pool task each, walked in
// 1000-base windows. A chunk looks back far enough for reads that reach its
// first seeds and read-pair windows, and owns exactly the seeds and windows
// that start inside it, so no two tasks count into the same record. What a
// chunk finds stays in its own slot until every chunk is done and is then
// merged in chunk order, so the output does not depend on the threads.
// Six resolution passes then write the records on the calling thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/sv/Breakpoint.h"
#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SvBreakends.h"
#include "algo/sv/SvReadPairs.h"
#include "algo/sv/TNsv.h"
#include "readdata/reference/Contig.h"

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;

namespace sv {

// Seed upper bound -> {index of the first seed with it in the seed list,
// number of seeds with it}.
struct SeedEntry {
  uint32_t first = 0;
  uint16_t count = 0;
};
using SeedMap = std::map<uint32_t, SeedEntry>;
// [0] side 'L', [1] side 'R'; one map per contig number.
using SeedMaps = std::array<std::vector<SeedMap>, 2>;

// The upper bound through which reads reach a seed.
inline uint32_t SeedUpperBound(const PointMtStruct& p) { return p.position + (p.side == 'L' ? 499u : 19u); }

// The seed length k: min(minMatchLen, 2 * seedBase) with the two low bits
// cleared, at most 32.
unsigned SeedLength(unsigned minMatchLen, unsigned seedBase);

// Picks the seeds (support at least `leastSupport`, at least k bases), sets
// their k-mers and k-mer offset, and files them by upper bound. Throws
// std::runtime_error when a contig's seeds come out of position order.
void BuildSeeds(BreakpointTable& table, const std::map<std::string, int>& contigNumbers, unsigned leastSupport,
                unsigned k, std::vector<const PointMtStruct*>& seeds, SeedMaps& maps);

// The chunks [s, s + chunkLength) of a contig, from 0 while s < length.
std::vector<std::pair<Locus, Locus>> ContigChunks(uint64_t length, Locus chunkLength);

// The windows a chunk [start, end) walks: from `lookBack` before its start
// (0 at most) in steps of `window`, until one ends at or past end + overrun
// or the contig's length.
std::vector<std::pair<Locus, Locus>> ChunkWindows(Locus start, Locus end, uint64_t length, uint32_t lookBack,
                                                  uint32_t overrun, Locus window);

// What every window of a run reads and nobody writes.
struct ReadPairContext {
  const std::vector<Contig>* contigs = nullptr;  // names by contig number
  const std::map<std::string, int>* contigNumbers = nullptr;
  const ReadPairIntervals* intervals = nullptr;
  uint32_t largestSpan = 0;
  const SeedMaps* seedMaps = nullptr;
  std::array<uint32_t, 2> reach = {520, 620};
  const std::vector<PMUGroup>* groups = nullptr;
  unsigned minDistance = 150;
  unsigned maxDistance = 2147483647u;
  unsigned minSeedLength = 40;
  int seedBase = 10;
  int shiftRange = 60;
  bool pairs = true;       // discordant pairs make and count breakends
  bool unmapped = true;    // reads with an unmapped mate count for insertions
  uint32_t insertionExtension = 490;
  int tumourSampleId = 0;
  uint32_t readMask = 0;
  int leastMapq = 6;
  const std::vector<const PointMtStruct*>* seeds = nullptr;
  unsigned k = 20;
};

// What one chunk keeps across its windows.
struct ReadPairWindowState {
  struct SeedKmers {
    std::vector<uint64_t> words;  // the seed's reverse complement
    unsigned filler = 0;
    int length = 0;
    std::unordered_set<uint64_t> kmers;
  };
  // Per seed while the windows still reach it.
  std::unordered_map<uint32_t, SeedKmers> kmerCache;
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> tried;
  // Seed -> partner seed (higher index) -> the breakend their reads made.
  std::map<uint32_t, std::map<uint32_t, std::unique_ptr<BNDIndex>>> breakends;
  // Per slot (0 side 'L', 1 side 'R'): seed -> reads with an unmapped mate
  // near it (first counter tumour, third normal).
  std::map<uint32_t, BNDIndex> clusters[2];
  // Mate-file lines of the chunk that can never be used.
  uint64_t malformedLines = 0;
  bool rpProcessed = false;   // a window got past its mate lines
  uint64_t matcherCalls = 0;  // junction matcher runs

  // Keeps the per-seed state of the seeds reached at or after `bound` only.
  void release(uint32_t bound, const std::vector<const PointMtStruct*>& seeds);
};

// One window [begin, end) of contig number `contig`. Seeds and read-pair
// windows are taken in [lowerClamp, upperClamp) (seeds of reads with an
// unmapped mate a little further); mate lines that can never be used are
// counted in `state` when they start in that range, so that each is counted
// by one chunk. `reads` may be null.
void ProcessReadPairWindow(VCFCache& mates, ReadCache* reads, Locus begin, Locus end, Locus lowerClamp,
                           Locus upperClamp, int contig, const ReadPairContext& context, ReadPairWindowState& state);

struct ClusterSettings {
  Locus windowLength = 1000;
  uint32_t reachExtension = 100;
  bool fusion = true;
  bool insertion = true;
  Locus chunkLength = 1000000;
  unsigned seedBase = 10;
  int isizeMargin = 500, minIsize = -500, maxIsize = 1000;
  unsigned minSvSize = 150, maxSvSize = 2147483647u, minMatchLen = 40;
  int shiftRange = 60;
  unsigned seedSupport = 2;
  int overrunBase = 10;
  uint32_t pairPassLimit = 300;
  unsigned minReadPairSupport = 10;
  int tumourSampleId = 0;
  const TNsv::OncoSVAlgoParam* evidence = nullptr;
  bool debug = false;
};

// The stage. `reads` may be null (no read is seen; the passes still run).
// Chunks run on `pool`, or inline without one; each thread that runs one
// gets its own clone of `reads` (bound to its own copy of `reference`) for
// this call only. Records go out through `records` (its groups, tally,
// score, thresholds, output and reference). The connected-breakend map's
// records are released after its near-call pass. Throws what a chunk threw,
// after every chunk has ended.
void ClusterPairs(thread_coop* pool, const VCFCache& mates, const ReadCache* reads, const std::vector<Contig>& contigs,
                  BreakpointTable& table, const std::map<std::string, int>& contigNumbers,
                  ConnectedBreakends& connected, InsertionPairs& insertions, const ReadPairIntervals& intervals,
                  uint32_t largestSpan, const BreakendRecords& records, const ClusterSettings& settings);

}  // namespace sv

#endif
