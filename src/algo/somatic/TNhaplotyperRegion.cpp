#include "algo/somatic/TNhaplotyperRegion.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "base/NumericUtils.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

namespace tnhaplotyper {

void siteReadLikelihoods(uint32_t pos, const tnhaplotyper2::SiteAlleles& site, const std::vector<ReadClip>& clips,
                         const double* matrix, size_t haplotypes, std::vector<int>& status, std::vector<double>& out) {
  const int64_t p = pos, L = site.refLength;
  const size_t rows = clips.size(), width = site.alts.size() + 1;
  // The span the whole read would cover, widened by 2 on each side; signed,
  // so that leading soft clips near the contig start cannot wrap it.
  for (size_t z = 0; z < rows; ++z) {
    const ReadClip& c = clips[z];
    int& st = status[z];
    st &= kClipPassBaseFilter | kClipWellModeled;
    const int64_t us = std::max<int64_t>(0, int64_t(c.sloc) - c.soff);
    const int64_t ue = int64_t(c.eloc) + (c.read->len - c.eoff);
    if (us < p + L + 2 && p < ue + 2) st |= kClipAtSite;
  }
  out.assign(rows * width, std::numeric_limits<double>::quiet_NaN());
  const int need = kClipPassBaseFilter | kClipWellModeled | kClipAtSite;
  for (size_t z = 0; z < rows; ++z) {
    const double* row = matrix + z * haplotypes;
    if ((status[z] & need) != need || std::isnan(row[0])) continue;
    for (size_t a = 0; a < width; ++a) {
      double best = -std::numeric_limits<double>::infinity();
      for (int h : site.haplotypes[a])
        if (h >= 0 && static_cast<size_t>(h) < haplotypes && !std::isnan(row[h])) best = std::max(best, row[h]);
      out[z * width + a] = best;
    }
  }
}

void siteGenotypeLikelihoods(const double* rows, size_t width, const std::vector<ReadClip>& clips,
                             const std::vector<char>& isTumor, const std::vector<int>& status,
                             const std::vector<int>& mates, SiteGenotype& out) {
  // log10 2: the normal heterozygote mixes the reference and the allele
  // half and half.
  constexpr double kLog10Two = 0.3010299956639812;
  const size_t n = clips.size();
  auto used = [&](size_t z) { return (status[z] & kClipPassOverlap) != 0; };
  out.counts.assign(width, 0);
  out.normalCounts.assign(width, 0);
  for (size_t z = 0; z < n; ++z) {
    if (!used(z) || (isTumor[z] && clips[z].read->mapq == 0)) continue;
    const int b = informativeAllele(rows + z * width, static_cast<int>(width));
    if (b >= 0) ++(isTumor[z] ? out.counts : out.normalCounts)[b];
  }
  out.f.assign(width, 0.0);
  for (size_t a = 1; a < width; ++a)
    if (out.counts[0] + out.counts[a] > 0) out.f[a] = double(out.counts[a]) / (out.counts[0] + out.counts[a]);
  out.tGL.assign(width, 0.0);
  out.nGL.assign(width, 0.0);
  for (size_t z = 0; z < n; ++z) {
    if (!used(z)) continue;
    const double* r = rows + z * width;
    if (isTumor[z]) {
      out.tGL[0] += r[0];
      for (size_t a = 1; a < width; ++a)
        out.tGL[a] += approxLog10SumLog10(r[a] + std::log10(out.f[a]), r[0] + std::log10(1 - out.f[a]));
      continue;
    }
    int mapq = clips[z].read->mapq;
    const int m = mates[z];
    if (m >= 0 && static_cast<size_t>(m) > z && (status[m] & kClipPassBaseFilter)) mapq = clips[m].read->mapq;
    if (mapq == 0) continue;
    out.nGL[0] += r[0];
    for (size_t a = 1; a < width; ++a) out.nGL[a] += approxLog10SumLog10(r[a], r[0]) - kLog10Two;
  }
}

void addSiteFilters(const TNhaplotyper::Param& param, const SiteFilterInput& in, std::set<std::string>& filters) {
  if (static_cast<double>(param.min_tumor_lod) > in.tlod) filters.insert("t_lod_fstar");
  if (param.filter_t_alt_frac > in.tumorAF) filters.insert("low_t_alt_frac");
  if (param.detect_pon) return;
  const SiteAnnotations& a = in.annotations;
  if (in.inPon) filters.insert("panel_of_normals");
  if ((a.normalAltCount > param.max_normal_alt_cnt || in.normalAF > param.max_normal_alt_frac) &&
      a.normalAltQualSum > param.max_normal_alt_qsum)
    filters.insert("alt_allele_in_normal");
  if (param.filterStrContraction() && a.repeatUnitLength > 1 && a.repeatCountRef - a.repeatCountAlt == 1)
    filters.insert("str_contraction");
  auto near = [&](double median, double mad) {
    return median >= 0 && median <= param.min_pir_median && mad >= 0 && mad <= param.min_pir_mad;
  };
  if (param.filterClusteredReadPosition() &&
      (near(a.medianLeftOffset, a.madLeftOffset) || near(a.medianRightOffset, a.madRightOffset)))
    filters.insert("clustered_read_position");
}

EventDistances eventDistances(const std::vector<int32_t>& positions) {
  EventDistances d;
  d.count = static_cast<int>(positions.size());
  for (size_t j = 1; j < positions.size(); ++j) {
    const int e = positions[j] - positions[0];
    d.minEd = j == 1 ? e : std::min(d.minEd, e);
    d.maxEd = j == 1 ? e : std::max(d.maxEd, e);
  }
  d.clustered = d.count > 1 && d.maxEd > 2;
  return d;
}

void addRegionFilters(const EventDistances& d, int normalAltCount, std::set<std::string>& filters) {
  if (d.count > 1 && !filters.count("alt_allele_in_normal")) {
    if (normalAltCount > 0)
      filters.insert("multi_event_alt_allele_in_normal");
    else if (d.count > 2)
      filters.insert("homologous_mapping_event");
  }
  if (d.clustered) filters.insert("clustered_events");
}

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
