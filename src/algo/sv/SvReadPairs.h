#ifndef DRIVER_ALGO_SV_SVREADPAIRS_H
#define DRIVER_ALGO_SV_SVREADPAIRS_H

// Read-pair evidence of one window: which reads are the usable first read of
// a discordant pair, which seeds and read-pair windows a read reaches, and
// the insertion candidates made of two clusters of reads whose mate is
// unmapped.
//
// A discordant pair is seen from its earlier read. The later read left a
// line in the mate file at the earlier read's position:
//
//   mate file:  chr1  1001  NAME  *  *  <flag of the later read>  *
//               AR=0;TN=1;OR=0;aprrname=chr1;aprpos=5400;aprmapq=60;aprend=5550
//   window:     read NAME at 1000 (0-based), mate at 5400
//
// AR says how the pair lies (0 facing another way, 1 same strand), TN whether
// the line comes from the tumour sample; both are checked against the read
// itself, so a line is taken only when the pair's two reads agree on them.
//
// Everything here only reads shared data, except CountPairSupport, which adds
// to the counters of the records its window ranges reach: the caller gives
// each task window ranges whose records no other task counts at once.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/sv/SvBreakends.h"
#include "readdata/reads/Read.h"

struct VCFEvent;

namespace sv {

// One mate-file line, its keys parsed. A line missing AR, TN, aprpos, aprend
// or aprmapq, or with a number that does not parse, is kept (it still counts
// as a line of its read) but never accepted.
struct MateLine {
  std::string_view contig;
  uint32_t start = 0;  // 0-based
  bool wellFormed = false;
  int flag = 0;  // SAM flag of the read that wrote the line
  int64_t ar = 0, tn = 0, aprpos = 0, aprmapq = 0, aprend = 0;
  std::string_view aprrname;
};

// Parses an event; false when the line is malformed (see MateLine).
bool ParseMateLine(const VCFEvent& event, MateLine& out);

// Read name -> the window's lines of it. The texts point into the mate
// reader's window and live until its next setWindow.
using MateLines = std::unordered_map<std::string_view, std::vector<MateLine>>;

struct MateEvidence {
  int type = 0;  // 0 facing another way, 1 same orientation, 2 mate unmapped
  bool sample = false;   // the read is of the given sample
  bool forward = false;  // flag 0x10 clear
  uint32_t readPos = 0, readEnd = 0;
  uint32_t matePos = 0, mateEnd = 2147483647u;
  std::string_view mateContig;
};

// The read's name when it is the usable first read of a pair whose first
// read lies in [begin, end) of `contig`, else null. Refused: mapping quality
// 255 or below `leastMapq`; not paired or unmapped; secondary or
// supplementary. A read with an unmapped mate is type 2 without a lookup;
// otherwise exactly one well-formed line of its name at its position must
// agree with it, and the mate must lie later (a later contig by name, or a
// later position on this one).
const char* FindMateEvidence(const Read& read, Locus begin, Locus end, std::string_view contig,
                             const MateLines& lines, int sample, int leastMapq, MateEvidence& out);

// Keys of `map` in [max(a + 1, lo), min(hi, a + span + 1)): `first` and `end`
// delimit them; false when there are none.
template <typename Map>
bool FindKeysInWindow(const Map& map, typename Map::const_iterator& end, typename Map::const_iterator& first,
                      uint64_t a, uint64_t lo, uint64_t hi, uint64_t span) {
  const uint64_t low = std::max(a + 1, lo);
  const uint64_t top = std::min(hi, a + span + 1);
  if (low >= top) return false;
  end = top > 0xffffffffull ? map.end() : map.lower_bound(typename Map::key_type(top));
  if (end == map.begin()) return false;
  first = map.lower_bound(typename Map::key_type(low));
  return first != end;
}

// The read-pair windows a window's reads can fall in, per class and slot.
using RangeMap = std::map<uint32_t, std::vector<RPRangeStruct>>;
struct WindowRange {
  bool nonEmpty = false;
  RangeMap::const_iterator first, end;
};
using WindowRanges = std::array<std::array<WindowRange, 2>, 3>;

// Adds a read at `a` whose mate lies at `b` on contig number `mateContig` to
// every record of the [cls][slot] range whose own window holds a (and, for
// breakends, whose partner window holds b on that contig): tumour or normal
// read-pair count for breakends; for insertions the forward (slot 1) and
// reverse (slot 0) read counts of the sample.
void CountPairSupport(const WindowRanges& ranges, int mateContig, uint32_t a, int cls, bool sample, int slot,
                      uint32_t b);

// Joins two clusters of reads with an unmapped mate (A their seed; the first
// counter their tumour reads, the third their normal reads) into an
// insertion at the pair's junction, appended to out[position]. Returns 1 to
// stop the caller's scan (y lies more than `maxDistance` past x), else 0;
// `made` says whether a candidate was appended.
int JoinInsCandidates(const BNDIndex& x, const BNDIndex& y, int value, uint32_t maxDistance, unsigned leastCount,
                      std::map<size_t, std::vector<BNDIndex>>& out, bool order, bool* made = nullptr);

}  // namespace sv

#endif
