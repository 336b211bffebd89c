/*
 * Collects one sample's read values into lists indexed by allele, 0 for reference and 1 for
 * alternate, then reduces the filled lists to rank-sum scores and means.
 */
#include "algo/tn/RankSumPerSample.h"

#include <limits>

#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace tn {

namespace {

constexpr int kContinuityDirection = -1;

}  // namespace

void addRankSumRead(const Read& read, int32_t soff, int32_t eoff, uint32_t pos, bool alt, RankSumLists& lists) {
  const int n = read.len;
  // Pushed before the offset check, so a read without an offset at pos still adds its clipping
  // value but nothing else.
  lists.clipping[alt].push_back(soff + (n - eoff));
  const int o = offsetAtSite(read, pos, BLOCK_MATCH | BLOCK_DELETION, DeletionOffset::kBefore);
  if (o < 0) return;
  const uint8_t* quals = read.quals();
  lists.addPosition(alt, o, n, [quals](int offset) -> int { return quals[offset]; });
  lists.mq[alt].push_back(read.mapq);
}

PerSampleRankSums perSampleRankSums(const RankSumLists& lists) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The alternate group goes first, which fixes the sign of z; swapping the two would reverse it.
  auto z = [](const std::vector<int>* groups) { return rankSumTest(kContinuityDirection, groups[1], groups[0]); };
  PerSampleRankSums out;
  out.baseQ = z(lists.baseQ);
  out.clipping = z(lists.clipping);
  out.mq = z(lists.mq);
  out.readPos = z(lists.readPos);
  out.endDist = lists.endDistCount ? double(lists.endDistSum) / double(lists.endDistCount) : nan;
  out.nbq = lists.nbqCount ? double(lists.nbqSum) / double(lists.nbqCount) : nan;
  return out;
}

}  // namespace tn
