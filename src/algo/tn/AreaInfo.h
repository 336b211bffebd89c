#ifndef DRIVER_ALGO_TN_AREAINFO_H
#define DRIVER_ALGO_TN_AREAINFO_H

// The read support of a called region, one line of the area-info table
// ("--area_info") per region: how many of the region's reads its haplotypes
// explain, how they spread over the haplotypes and how far its calls were
// phased.
//
// Thread-safety: plain functions over their arguments.

#include <cstddef>
#include <cstdio>
#include <vector>

#include "readdata/reference/Interval.h"

namespace tn {

// The read-support statistics of one region.
struct AreaInfo {
  int totReadCnt = 0;      // reads considered
  int poorReadCnt = 0;     // of those, not well modelled
  int diploidReadCnt = 0;  // reads given to the two best-supported haplotypes
  int hapCnt = 0;
  int phaseSpan = 0;       // reported back by the genotyping
  double entropy = 0.0;    // of the reads' haplotype assignment, natural log
};

// Fills info from the realigned clips of a region (matrix: clips x
// haplotypes, log10; order: the haplotypes by decreasing score). A clip of
// the tumour (isTumor[i]) is considered with useTumor, any other with
// useNormal; a clip whose first cell is NaN is not. A considered clip
// without kClipWellModeled counts as poor, any other supports its best
// haplotype (a later one in order wins by more than 1e-6). False, with info
// untouched beyond the counts, when no clip was considered.
bool calcAreaInfo(size_t haplotypes, const std::vector<int>& order, const double* matrix,
                  const std::vector<int>& status, const std::vector<char>& isTumor, bool useTumor, bool useNormal,
                  AreaInfo& info);

// The area-info row of a region: contig, 1-based begin, end, the counts,
// the two ratios, the entropy, the haplotype count and the phase span.
void writeAreaInfo(FILE* out, const Interval& region, const AreaInfo& info);

}  // namespace tn

#endif  // DRIVER_ALGO_TN_AREAINFO_H
