/*
 * Computes a site's allele counts, tumour fractions and genotype likelihoods, and later judges how
 * the region's records lie relative to each other. The counts come first because the tumour
 * likelihoods mix reference and alternate at the counted fraction.
 */
#include "algo/somatic/TNhaplotyperRegion.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "algo/tn/ClipStatus.h"
#include "algo/tn/SiteReads.h"
#include "base/NumericUtils.h"
#include "readdata/reads/Read.h"

namespace tnhaplotyper {

using tn::informativeAllele;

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
  // The fraction ignores reads of the other alternates: counts of 6, 2 and 4 give 0.25 and 0.4.
  for (size_t a = 1; a < width; ++a)
    if (out.counts[0] + out.counts[a] > 0) out.f[a] = double(out.counts[a]) / (out.counts[0] + out.counts[a]);
  out.tGL.assign(width, 0.0);
  out.nGL.assign(width, 0.0);
  for (size_t z = 0; z < n; ++z) {
    if (!used(z)) continue;
    const double* r = rows + z * width;
    if (isTumor[z]) {
      out.tGL[0] += r[0];
      // At fraction 0 the alternate term is minus infinity, so the sum falls back to r[0] and the
      // allele's LOD is 0.
      for (size_t a = 1; a < width; ++a)
        out.tGL[a] += approxLog10SumLog10(r[a] + std::log10(out.f[a]), r[0] + std::log10(1 - out.f[a]));
      continue;
    }
    int mapq = clips[z].read->mapq;
    const int m = mates[z];
    if (m >= 0 && static_cast<size_t>(m) > z && (status[m] & kClipPassBaseFilter)) mapq = clips[m].read->mapq;
    if (mapq == 0) continue;
    out.nGL[0] += r[0];
    // A read that fits both alleles equally adds log10 2 in the sum and loses it again, leaving
    // the LOD unchanged.
    for (size_t a = 1; a < width; ++a) out.nGL[a] += approxLog10SumLog10(r[a], r[0]) - kLog10Two;
  }
}

EventDistances eventDistances(const std::vector<int32_t>& positions) {
  EventDistances d;
  d.count = static_cast<int>(positions.size());
  for (size_t j = 1; j < positions.size(); ++j) {
    const int e = positions[j] - positions[0];
    d.minEd = j == 1 ? e : std::min(d.minEd, e);
    d.maxEd = j == 1 ? e : std::max(d.maxEd, e);
  }
  // Positions 100 and 102 are not clustered; 100 and 103 are.
  d.clustered = d.count > 1 && d.maxEd > 2;
  return d;
}

void addRegionFilters(const EventDistances& d, int normalAltCount, std::set<std::string>& filters) {
  // With no alternate reads in the normal, two events add nothing here and three add
  // homologous_mapping_event.
  if (d.count > 1 && !filters.count("alt_allele_in_normal")) {
    if (normalAltCount > 0)
      filters.insert("multi_event_alt_allele_in_normal");
    else if (d.count > 2)
      filters.insert("homologous_mapping_event");
  }
  if (d.clustered) filters.insert("clustered_events");
}

}  // namespace tnhaplotyper
