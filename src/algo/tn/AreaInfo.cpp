/*
 * Scores how well a region's haplotypes explain its read clips and prints the result as one
 * tab-separated row. Each well-modelled clip votes for a single haplotype, and the votes feed both
 * the entropy and the diploid count. The row divides by totReadCnt, so it has meaning only after
 * calcAreaInfo has returned true.
 */
#include "algo/tn/AreaInfo.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "algo/tn/ClipStatus.h"

namespace tn {

bool calcAreaInfo(size_t haplotypes, const std::vector<int>& order, const double* matrix,
                  const std::vector<int>& status, const std::vector<char>& isTumor, bool useTumor, bool useNormal,
                  AreaInfo& info) {
  std::vector<int> support(haplotypes, 0);
  int well = 0;
  for (size_t i = 0; i < status.size(); ++i) {
    if (!(isTumor[i] ? useTumor : useNormal)) continue;
    const double* row = matrix + i * haplotypes;
    if (haplotypes == 0 || std::isnan(row[0])) continue;
    ++info.totReadCnt;
    if (!(status[i] & kClipWellModeled)) continue;
    ++well;
    double best = -std::numeric_limits<double>::infinity();
    int bestHap = -1;
    for (int h : order) {
      // The margin keeps a near tie with the earlier haplotype in order: -3.0 followed by
      // -2.9999995 stays with the first.
      if (row[h] - 1e-6 > best) {
        best = row[h];
        bestHap = h;
      }
    }
    if (bestHap >= 0) ++support[bestHap];
  }
  if (info.totReadCnt == 0) return false;
  const int total = info.totReadCnt;
  info.poorReadCnt = total - well;
  info.hapCnt = static_cast<int>(haplotypes);
  double entropy = 0.0;
  for (int c : support) {
    if (c <= 0) continue;
    // Dividing by all considered reads leaves the poor ones their share: votes of 2 and 1 plus one
    // poor read give 0.5 ln 2 + 0.25 ln 4 + 0.25 ln 4, about 1.04.
    const double f = static_cast<double>(c) / total;
    entropy -= f * std::log(f);
  }
  // Each poor read is a class of its own.
  if (info.poorReadCnt > 0) entropy += info.poorReadCnt * std::log(static_cast<double>(total)) / total;
  info.entropy = entropy;
  // With one haplotype the two-element sort would run past the vector.
  if (haplotypes > 2) {
    std::vector<int> sorted(support);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<int>());
    info.diploidReadCnt = sorted[0] + sorted[1];
  } else {
    info.diploidReadCnt = total - info.poorReadCnt;
  }
  return true;
}

void writeAreaInfo(FILE* out, const Interval& region, const AreaInfo& info) {
  const double total = info.totReadCnt;
  std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", region.contig, static_cast<int>(region.begin + 1),
               static_cast<int>(region.end), info.totReadCnt, info.diploidReadCnt, info.poorReadCnt,
               info.diploidReadCnt / total, info.poorReadCnt / total, info.entropy, info.hapCnt, info.phaseSpan);
}

}  // namespace tn
