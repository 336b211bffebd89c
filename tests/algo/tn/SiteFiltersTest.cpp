// The first-stage site filters of the tumour-normal callers, each at its
// threshold.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "algo/tn/SiteFilters.h"

namespace {

using namespace tn;

// The site filters of a record.
TEST(SiteFilters, EachFilterAtItsThreshold) {
  // An input that passes every filter under the default thresholds, so a row's result comes only
  // from what the row changes.
  auto base = [] {
    SiteFilterInput in;
    in.tlod = 20;
    in.tumorAF = 0.3;
    return in;
  };
  struct Case {
    const char* what;
    std::function<void(SiteFilterThresholds&, SiteFilterInput&)> set;
    // The expected names in alphabetical order, parted by single spaces, as the set yields them.
    const char* filters;
  };
  const Case cases[] = {
      {"nothing", [](auto&, auto&) {}, ""},
      {"TLOD 6.3 is below the float 6.3", [](auto&, auto& in) { in.tlod = 6.3; }, "t_lod_fstar"},
      {"TLOD 6.31", [](auto&, auto& in) { in.tlod = 6.31; }, ""},
      {"filter_t_alt_frac 0 never fires", [](auto&, auto& in) { in.tumorAF = 0; }, ""},
      {"filter_t_alt_frac", [](auto& p, auto& in) { p.minTumorAltFrac = 0.1; in.tumorAF = 0.05; }, "low_t_alt_frac"},
      {"panel of normals", [](auto&, auto& in) { in.inPon = true; }, "panel_of_normals"},
      {"two normal alternates of quality 21",
       [](auto&, auto& in) { in.annotations.normalAltCount = 2; in.annotations.normalAltQualSum = 21; },
       "alt_allele_in_normal"},
      {"two normal alternates of quality 20",
       [](auto&, auto& in) { in.annotations.normalAltCount = 2; in.annotations.normalAltQualSum = 20; }, ""},
      {"a normal fraction above 0.03",
       [](auto&, auto& in) { in.normalAF = 0.05; in.annotations.normalAltQualSum = 25; }, "alt_allele_in_normal"},
      {"one CA fewer",
       [](auto&, auto& in) {
         // A contraction is exactly one repeat unit lost (6 to 5) with a unit longer than one
         // base. The next two rows break one condition each.
         in.annotations.repeatUnitLength = 2;
         in.annotations.repeatCountRef = 6;
         in.annotations.repeatCountAlt = 5;
       },
       "str_contraction"},
      {"one T fewer",
       [](auto&, auto& in) {
         in.annotations.repeatUnitLength = 1;
         in.annotations.repeatCountRef = 6;
         in.annotations.repeatCountAlt = 5;
       },
       ""},
      {"two CA fewer",
       [](auto&, auto& in) {
         in.annotations.repeatUnitLength = 2;
         in.annotations.repeatCountRef = 6;
         in.annotations.repeatCountAlt = 4;
       },
       ""},
      {"str_contraction off",
       [](auto& p, auto& in) {
         // The filter is on by default, as the first contraction row shows, so the same counts
         // must now pass.
         p.strContraction = false;
         in.annotations.repeatUnitLength = 2;
         in.annotations.repeatCountRef = 6;
         in.annotations.repeatCountAlt = 5;
       },
       ""},
      {"left offsets at the limits",
       [](auto& p, auto& in) {
         // Both limits are inclusive: a median of 10 with a deviation of 3 still fires.
         p.clusteredReadPosition = true;
         in.annotations.medianLeftOffset = 10;
         in.annotations.madLeftOffset = 3;
       },
       "clustered_read_position"},
      {"left median past the limit",
       [](auto& p, auto& in) {
         p.clusteredReadPosition = true;
         in.annotations.medianLeftOffset = 10.5;
         // The smallest possible deviation, so only the median of 10.5 can clear the site.
         in.annotations.madLeftOffset = 0;
       },
       ""},
      {"right offsets",
       [](auto& p, auto& in) {
         // Either end of the read is enough: the left offsets stay unset here.
         p.clusteredReadPosition = true;
         in.annotations.medianRightOffset = 2;
         in.annotations.madRightOffset = 1;
       },
       "clustered_read_position"},
      {"no offsets", [](auto& p, auto&) { p.clusteredReadPosition = true; }, ""},
      {"clustered_read_position off",
       [](auto&, auto& in) {
         // Values that would fire if the filter were on; it is off by default.
         in.annotations.medianLeftOffset = 1;
         in.annotations.madLeftOffset = 1;
       },
       ""},
      {"a normal count at the maximum, inclusive limits",
       [](auto& p, auto& in) {
         p.normalLimitsInclusive = true;
         in.hasNormal = true;
         // One alternate read fires only with inclusive limits; the row "a normal count at the
         // maximum" has the same numbers without the switch and passes. The quality sum of 21 is
         // just above the 20 that passes.
         in.annotations.normalAltCount = 1;
         in.annotations.normalAltQualSum = 21;
       },
       "alt_allele_in_normal"},
      {"a normal fraction at the maximum, inclusive limits",
       [](auto& p, auto& in) {
         p.normalLimitsInclusive = true;
         in.hasNormal = true;
         // Exactly at the maximum fraction, where the earlier row needed a value above it.
         in.normalAF = 0.03;
         in.annotations.normalAltQualSum = 21;
       },
       "alt_allele_in_normal"},
      {"inclusive limits need a normal",
       [](auto& p, auto& in) {
         // hasNormal is left unset, and that alone keeps three alternate reads from firing under
         // this switch.
         p.normalLimitsInclusive = true;
         in.annotations.normalAltCount = 3;
         in.annotations.normalAltQualSum = 21;
       },
       ""},
      {"a normal count at the maximum",
       [](auto&, auto& in) {
         in.hasNormal = true;
         in.annotations.normalAltCount = 1;
         in.annotations.normalAltQualSum = 21;
       },
       ""},
      {"panel-of-normals mode keeps the tumour filters only",
       [](auto& p, auto& in) {
         // The values below would also set off the panel, normal, contraction and read-position
         // filters. Only the two that judge the tumour's own evidence may remain.
         p.ponMode = true;
         p.clusteredReadPosition = true;
         p.minTumorAltFrac = 0.5;
         in.tlod = 6.3;
         in.inPon = true;
         in.normalAF = 0.5;
         in.annotations.normalAltCount = 5;
         in.annotations.normalAltQualSum = 100;
         in.annotations.repeatUnitLength = 2;
         in.annotations.repeatCountRef = 6;
         in.annotations.repeatCountAlt = 5;
         in.annotations.medianLeftOffset = 1;
         in.annotations.madLeftOffset = 1;
       },
       "low_t_alt_frac t_lod_fstar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SiteFilterThresholds thresholds;
    // The float nearest 6.3 is about 6.3000002 as a double, so a TLOD of exactly 6.3 falls below
    // the limit and is filtered.
    thresholds.minTumorLod = static_cast<double>(6.3f);  // as a float option holds it
    SiteFilterInput in = base();
    // Runs after the defaults are in place, so a row can override thresholds as well as input.
    c.set(thresholds, in);
    std::set<std::string> filters;
    addSiteFilters(thresholds, in, filters);
    std::string names;
    // The separator is added only once names has text, so a site without filters gives an empty
    // string.
    for (const std::string& f : filters) names += (names.empty() ? "" : " ") + f;
    EXPECT_EQ(c.filters, names);
  }
}

}  // namespace
