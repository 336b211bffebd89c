#include "algo/somatic/TNhaplotyperRegion.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

namespace tnhaplotyper {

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
    const double f = static_cast<double>(c) / total;
    entropy -= f * std::log(f);
  }
  // Each poor read is a class of its own.
  if (info.poorReadCnt > 0) entropy += info.poorReadCnt * std::log(static_cast<double>(total)) / total;
  info.entropy = entropy;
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

void findBestTwo(const double* row, int n, int& best, int& second) {
  best = second = -1;
  for (int i = 0; i < n; ++i) {
    if (best < 0 || row[i] > row[best] + 1e-6) {
      second = best;
      best = i;
    } else if (second < 0 || row[i] > row[second] + 1e-6) {
      second = i;
    }
  }
}

int informativeAllele(const double* row, int n) {
  int best, second;
  findBestTwo(row, n, best, second);
  if (best < 0 || second < 0) return -1;
  return row[best] - row[second] > 0.2 ? best : -1;
}

void dumpReadClip(FILE* out, int i, const Read& read, uint32_t sloc, int32_t soff, int32_t eoff, const uint8_t* quals,
                  int normalIndex) {
  const bool normal = read.readGroup && read.readGroup->sampleId == normalIndex;
  std::fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", i, normal ? 'N' : 'T', read.name, sloc + 1, read.mapq,
               static_cast<int>(read.filterMask()));
  if (eoff > soff) std::fwrite(read.bases() + soff, 1, static_cast<size_t>(eoff - soff), out);
  if (quals) {
    std::fputc('\t', out);
    for (int32_t k = soff; k < eoff; ++k) std::fputc(quals[k] + 33, out);
  }
  std::fputc('\n', out);
}

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips, int normalIndex) {
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    dumpReadClip(out, static_cast<int>(i), *c.read, c.sloc, c.soff, c.eoff, c.read->quals(), normalIndex);
  }
}

}  // namespace tnhaplotyper
