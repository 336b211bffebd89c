#ifndef DRIVER_ALGO_TN_RANKSUMPERSAMPLE_H
#define DRIVER_ALGO_TN_RANKSUMPERSAMPLE_H

// The per-sample rank sums of the tumour-normal records (BaseQRankSumPS,
// ClippingRankSumPS, MQRankSumPS, ReadPosRankSumPS, ReadPosEndDistPS,
// NBQPS): the values one sample's informative reads give at the record's
// position, and the six statistics of them.
//
// A read at position p, 100 bases long, clipped to offsets [3, 98):
//
//   clipping value      3 + (100 - 98) = 5, for every read of a group;
//   offset o of p       through its match and deletion blocks over its
//                       fragment; inside a deletion the base before it;
//   read position       o when o < 50, else 99 - o;
//   NBQ (alternates)    the qualities of offsets o - 5 .. o + 5.
//
// Thread-safety: plain functions over their arguments.

#include <cstdint>

#include "algo/annotator/RankSumAnnotator.h"

class Read;

namespace tn {

// Adds one informative read of a sample (alt: for the record's allele, else
// for the reference) whose clip spans read offsets [soff, eoff): its
// clipping value, and where it has an offset at pos its base quality,
// mapping quality and read position.
void addRankSumRead(const Read& read, int32_t soff, int32_t eoff, uint32_t pos, bool alt, RankSumLists& lists);

// The six statistics, NaN where not defined: the rank-sum z of the
// alternate against the reference values (continuity towards -1; NaN with
// an empty group) and the two means (NaN without a read counted).
struct PerSampleRankSums {
  double baseQ, clipping, mq, readPos;
  double endDist, nbq;
};
PerSampleRankSums perSampleRankSums(const RankSumLists& lists);

}  // namespace tn

#endif  // DRIVER_ALGO_TN_RANKSUMPERSAMPLE_H
