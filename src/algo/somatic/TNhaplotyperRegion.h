#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPERREGION_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPERREGION_H

// TNhaplotyper's own genotyping helpers: the tumour and normal genotype
// likelihoods of a site, and the distances between the events of a region
// with the region filters they decide.
//
// Thread-safety: plain functions over their arguments.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "readdata/reads/ReadClip.h"

namespace tnhaplotyper {

// The genotype likelihoods of one site over the clips that count at it
// (status with kClipPassOverlap; rows: width = alternates + 1 entries per
// clip, the reference first).
struct SiteGenotype {
  std::vector<int> counts;  // informative tumour reads per allele, mapping quality 0 left out
  std::vector<double> f;    // tumour allele fraction per allele, f[0] unused (0)
  std::vector<double> tGL;  // tumour: the reference, then each allele mixed with it at f
  std::vector<double> nGL;  // normal: the reference, then each allele as a heterozygote
  std::vector<int> normalCounts;  // informative normal reads per allele, whatever their mapping quality
};

// A normal clip whose tested mapping quality is 0 takes no part in nGL:
// its own, or its mate's when the mate comes later (mates[i] > i) and
// passed the read selection. Tumour clips of mapping quality 0 count in
// tGL but not in the allele counts.
void siteGenotypeLikelihoods(const double* rows, size_t width, const std::vector<ReadClip>& clips,
                             const std::vector<char>& isTumor, const std::vector<int>& status,
                             const std::vector<int>& mates, SiteGenotype& out);

// The event distances of a region's records at positions (in order): MIN_ED
// and MAX_ED from the first record, clustered when there are several and
// MAX_ED exceeds 2.
struct EventDistances {
  int count = 0;
  int minEd = 0;
  int maxEd = 0;
  bool clustered = false;
};
EventDistances eventDistances(const std::vector<int32_t>& positions);

// The region filters of one record outside panel-of-normals mode:
// multi_event_alt_allele_in_normal or homologous_mapping_event, and
// clustered_events.
void addRegionFilters(const EventDistances& d, int normalAltCount, std::set<std::string>& filters);

}  // namespace tnhaplotyper

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPERREGION_H
