#ifndef DRIVER_ALGO_ONCO_ONDRISKGENOTYPING_H
#define DRIVER_ALGO_ONCO_ONDRISKGENOTYPING_H

// The pieces of Ondrisk's somatic genotyping that are plain computations,
// used by the engine's genotypeRegion (OndriskRecord.cpp):
//
//   calcAltRefCnt      high-confidence tumour and normal read counts of one
//                      alternate allele at a position;
//   somaticQual        QUAL from the tumour and normal LOD margins;
//   selectHaplotypes   the haplotypes that the reads of a region need
//                      (seeded by unique support, then greedy), for the
//                      phaser;
//   neighbourDistances ECNT, MIN_ED and MAX_ED of a region's records;
//   synValues          what the syn screening reads of a call's summary.
//
// Likelihood rows are log10, one row of 1 + alternates cells per clip,
// column 0 the reference allele.
//
// Thread-safety: plain functions over their arguments.

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/SynScreening.h"
#include "readdata/reads/ReadClip.h"

namespace novo {

// The read counts of one alternate allele, in the order the traces and the
// record fields name them.
struct AltRefCounts {
  int tumorHcAlt = 0;
  int tumorHcRef = 0;
  int normalAlt = 0;
  int normalRef = 0;
  int normalHcAlt = 0;
  int normalHcRef = 0;
};

// What calcAltRefCnt reads: the position's rows (clips x width), per clip
// its side and status word, and the region's clips for the trace lines.
struct AltRefInput {
  const double* rows = nullptr;
  size_t width = 0;  // 1 + alternates
  const std::vector<char>* isTumor = nullptr;
  const std::vector<int>* status = nullptr;
  const std::vector<ReadClip>* clips = nullptr;  // traces only
  bool hasNormal = true;
};

// The counts of alternate allele k (0-based, column k + 1). Tumour clips
// count whatever their status: with d = alt - ref and m the mean of the
// d >= 0.1, a tumour clip with |d| >= max(m / 2, 0.1) counts for the
// allele (d > 0) or the reference. Normal clips count only with every bit
// of mask: with |d| >= 0.1 as alternate or reference, and with the same
// high-confidence bound as high-confidence alternate or reference. With
// trace, the threshold, the clips counted as alternates with their rows and
// the high-confidence totals.
AltRefCounts calcAltRefCnt(const AltRefInput& in, int mask, size_t k, FILE* trace = nullptr);

// -10 log10 q with a = 10^-tlodMargin and q = a / (1 + a) (tumour only) or
// (a + b) / (1 + a + b) with b = 10^-nlodMargin; when q underflows to 0,
// 10 x tlodMargin. NaN margins give NaN.
double somaticQual(double tlodMargin, double nlodMargin, bool hasNormal);

// Per haplotype 1 when selected, over a clips x haplotypes log10 matrix
// (rows whose first cell is NaN take no part): a clip supports the
// haplotypes within 1e-6 of its best cell; haplotypes with at least
// minReads clips supporting them alone are selected first, in order, then
// greedily the one with most support from clips not yet covered, while
// that support is at least minReads.
std::vector<int> selectHaplotypes(size_t clips, size_t haplotypes, const double* matrix, int minReads);

// The event distances of the records of one region at positions (in
// ascending order): ECNT the count; with one record MIN_ED and MAX_ED are
// "." (0 here); else MAX_ED last - first and MIN_ED of each record the
// distance to its nearer neighbour.
struct NeighbourDistances {
  int count = 0;
  int maxEd = 0;
  std::vector<int> minEd;  // per record
};
NeighbourDistances neighbourDistances(const std::vector<int32_t>& positions);

// The summary kept beside each record of a region until it is written: what
// the syn steps read, and the rest of the record's values.
struct SomaticCallInfo : SynValues {
  int normalAltCount = 0;
  double tlodMargin = 0;
  double nlod = 0, nlodMargin = 0, nlodLowmq = 0;
  int maxEd = 0;
  double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
  int repeatUnitLength = 0;
  std::string repeatUnit;
  int repeatCountRef = 0, repeatCountAlt = 0;
  std::set<std::string> filters;
};

}  // namespace novo

#endif  // DRIVER_ALGO_ONCO_ONDRISKGENOTYPING_H
