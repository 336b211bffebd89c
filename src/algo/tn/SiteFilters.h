#ifndef DRIVER_ALGO_TN_SITEFILTERS_H
#define DRIVER_ALGO_TN_SITEFILTERS_H

// The first-stage FILTER values of a tumour-normal call, from its LODs, its
// allele fractions, the normal's alternate support and what the annotators
// found (tandem repeat, position in the tumour reads):
//
//   t_lod_fstar               TLOD below minTumorLod
//   low_t_alt_frac            tumour AF below minTumorAltFrac
//   panel_of_normals          a panel record starts at the site
//   alt_allele_in_normal      the normal's alternate count or fraction over
//                             its maximum, with a quality sum over its own
//   str_contraction           one unit fewer of a repeat of units of 2 or more
//   clustered_read_position   the variant sits at a fixed distance from one
//                             end of the tumour reads (median and MAD small)
//
// A caller fills the thresholds from its own options once.
//
// Thread-safety: plain functions over their arguments.

#include <set>
#include <string>

#include "algo/tn/TNAnnotators.h"

namespace tn {

struct SiteFilterThresholds {
  double minTumorLod = 6.3;
  double minTumorAltFrac = 0;
  int maxNormalAltCount = 1;
  double maxNormalAltFrac = 0.03;
  int maxNormalAltQualSum = 20;
  // The normal's count and fraction fail at their maximum already, and only
  // where there is a normal; otherwise above it.
  bool normalLimitsInclusive = false;
  bool strContraction = true;
  bool clusteredReadPosition = false;
  double minPirMedian = 10.0;
  double minPirMad = 3.0;
  // Panel-of-normals mode: the two tumour filters only.
  bool ponMode = false;
};

// What the site filters of a record read.
struct SiteFilterInput {
  double tlod = 0;
  double tumorAF = 0;
  double normalAF = 0;  // 0 without informative normal reads
  bool hasNormal = false;
  bool inPon = false;   // a panel-of-normals record starts at the site
  SiteAnnotations annotations;
};

// The thresholds from a caller's option block with the usual option names
// (min_tumor_lod, filter_t_alt_frac, max_normal_alt_cnt,
// max_normal_alt_frac, max_normal_alt_qsum, min_pir_median, min_pir_mad);
// the switches are the caller's to set. A float threshold is compared as
// the float it is stored as.
template <class Param>
SiteFilterThresholds siteFilterThresholdsOf(const Param& p) {
  SiteFilterThresholds t;
  t.minTumorLod = static_cast<double>(p.min_tumor_lod);
  t.minTumorAltFrac = p.filter_t_alt_frac;
  t.maxNormalAltCount = p.max_normal_alt_cnt;
  t.maxNormalAltFrac = p.max_normal_alt_frac;
  t.maxNormalAltQualSum = p.max_normal_alt_qsum;
  t.minPirMedian = p.min_pir_median;
  t.minPirMad = p.min_pir_mad;
  return t;
}

// Adds the filters the record fails to filters.
void addSiteFilters(const SiteFilterThresholds& t, const SiteFilterInput& in, std::set<std::string>& filters);

}  // namespace tn

#endif  // DRIVER_ALGO_TN_SITEFILTERS_H
