#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPERREGION_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPERREGION_H

// TNhaplotyper's per-region helpers: the read-support statistics of a called
// region (its area-info line) and the read-clip listing of its traces.
//
// Thread-safety: plain functions over their arguments.

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "algo/somatic/TNhaplotyper.h"
#include "algo/somatic/TNhaplotyper2Region.h"
#include "algo/somatic/TNhaplotyper2Site.h"
#include "algo/somatic/TNhaplotyperAnnotators.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class Read;

namespace tnhaplotyper {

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

// The best and second entries of row (n entries): a later entry replaces an
// earlier one only when larger by more than 1e-6; a NaN never replaces one,
// but fills an empty place. Both -1 for n = 0.
void findBestTwo(const double* row, int n, int& best, int& second);

// The allele a read is informative for (its best entry leads the second by
// more than 0.2), or -1.
int informativeAllele(const double* row, int n);

// The per-site status of every clip and its read-by-allele likelihoods at
// a site pos with the alleles of site: the status keeps its two region bits
// (pass base filter, well modelled) and gets kClipAtSite when the read's
// whole span (soft clips included) widened by 2 bases overlaps [pos, pos +
// site.refLength); out gets one row of site.alts.size() + 1 values per clip
// from matrix (clips x haplotypes): NaN unless the clip has all three bits
// and a number in its first cell, else per allele the best of its
// haplotypes (NaN cells passed over, -infinity for none).
void siteReadLikelihoods(uint32_t pos, const tnhaplotyper2::SiteAlleles& site, const std::vector<ReadClip>& clips,
                         const double* matrix, size_t haplotypes, std::vector<int>& status, std::vector<double>& out);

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

// What the site filters of a record read.
struct SiteFilterInput {
  double tlod = 0;
  double tumorAF = 0;
  double normalAF = 0;  // 0 without informative normal reads
  bool inPon = false;   // a panel-of-normals record starts at the site
  SiteAnnotations annotations;
};

// The site filters of a record: t_lod_fstar, low_t_alt_frac and, outside
// panel-of-normals mode, panel_of_normals, alt_allele_in_normal,
// str_contraction and clustered_read_position. The float thresholds are
// compared as the floats they are stored as.
void addSiteFilters(const TNhaplotyper::Param& param, const SiteFilterInput& in, std::set<std::string>& filters);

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

// One clip line of the traces: "R<i>", N (read of normalIndex) or T, name,
// sloc + 1, mapping quality, status << 16 | flag, the clip's bases and,
// with quals, a tab and its qualities + 33.
void dumpReadClip(FILE* out, int i, const Read& read, uint32_t sloc, int32_t soff, int32_t eoff, const uint8_t* quals,
                  int normalIndex);
// Every clip in order, with its read's qualities.
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips, int normalIndex);

}  // namespace tnhaplotyper

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPERREGION_H
