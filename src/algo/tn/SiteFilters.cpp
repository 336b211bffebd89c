/*
 * Compares one record's values with the thresholds and inserts a name for each failed test,
 * leaving names already in the set alone.
 */
#include "algo/tn/SiteFilters.h"

namespace tn {

void addSiteFilters(const SiteFilterThresholds& t, const SiteFilterInput& in, std::set<std::string>& filters) {
  if (t.minTumorLod > in.tlod) filters.insert("t_lod_fstar");
  if (t.minTumorAltFrac > in.tumorAF) filters.insert("low_t_alt_frac");
  if (t.ponMode) return;
  const SiteAnnotations& a = in.annotations;
  if (in.inPon) filters.insert("panel_of_normals");
  // With a maximum count of 1, one alternate read is over the limit in inclusive mode, while the
  // other mode needs two. The quality sum below must exceed its maximum in both.
  const bool overLimits = t.normalLimitsInclusive
                              ? in.hasNormal && (a.normalAltCount >= t.maxNormalAltCount ||
                                                 in.normalAF >= t.maxNormalAltFrac)
                              : a.normalAltCount > t.maxNormalAltCount || in.normalAF > t.maxNormalAltFrac;
  if (overLimits && a.normalAltQualSum > t.maxNormalAltQualSum) filters.insert("alt_allele_in_normal");
  if (t.strContraction && a.repeatUnitLength > 1 && a.repeatCountRef - a.repeatCountAlt == 1)
    filters.insert("str_contraction");
  // Negative values mean no measurement, as medianAndMad returns for an empty list, and must not
  // pass as small distances.
  auto near = [&](double median, double mad) {
    return median >= 0 && median <= t.minPirMedian && mad >= 0 && mad <= t.minPirMad;
  };
  if (t.clusteredReadPosition &&
      (near(a.medianLeftOffset, a.madLeftOffset) || near(a.medianRightOffset, a.madRightOffset)))
    filters.insert("clustered_read_position");
}

}  // namespace tn
