// InbreedingAnnotator: how the heterozygosity the diploid samples' genotype
// likelihoods imply compares with Hardy-Weinberg expectation.
//
//   InbreedingCoeff     1 - observed / expected heterozygosity, from the
//                       samples' genotype probabilities (ten samples or more)
//   AS_InbreedingCoeff  the same per ALT
//   ExcessHet           phred of the exact test for an excess of
//                       heterozygotes over the called genotypes' counts
//
// A coefficient whose expected heterozygosity is 0 (or not a number) is left
// out ("." for one ALT of AS_InbreedingCoeff).

#include "algo/annotator/InbreedingAnnotator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/genotype/AlleleCount.h"
#include "base/NumericUtils.h"

// Works with weights relative to the mode, which is set to 1; dividing by their sum at the end
// makes them probabilities, so no factorials are needed. For (8, 2, 0), rare is 2, common 18 and
// mid 2; p[2] = 1 and p[0] = 2 / 36, giving 0.5 / 1.0556 = 0.4737.
double excessHetPValue(int64_t homRef, int64_t het, int64_t homAlt) {
  const int64_t rareHom = std::min(homRef, homAlt), commonHom = std::max(homRef, homAlt);
  const int64_t rare = 2 * rareHom + het, common = 2 * commonHom + het, n = rareHom + het + commonHom;
  // With fewer than two rare copies only one heterozygote count is possible, and half of its
  // probability 1 is 0.5.
  if (rare < 2) return 0.5;
  // Heterozygote counts have the parity of rare; start at the mode.
  int64_t mid = static_cast<int64_t>(std::floor(double(rare) * double(common) / double(2 * n - 1)));
  // The remainder is -1 when mid is below rare, so the test is against 0 and not 1.
  if ((mid - rare) % 2 != 0) ++mid;
  mid = std::min(mid, rare);
  std::vector<double> p(static_cast<size_t>(rare) + 1, 0.0);
  p[static_cast<size_t>(mid)] = 1;
  for (int64_t h = mid; h + 2 <= rare; h += 2)
    p[static_cast<size_t>(h + 2)] =
        p[static_cast<size_t>(h)] * double(rare - h) * double(common - h) / (double(h + 1) * double(h + 2));
  for (int64_t h = mid; h - 2 >= 0; h -= 2)
    p[static_cast<size_t>(h - 2)] =
        p[static_cast<size_t>(h)] * double(h) * double(h - 1) / (double(rare - h + 2) * double(common - h + 2));
  double sum = 0, tail = 0;
  for (int64_t h = rare % 2; h <= rare; h += 2) {
    sum += p[static_cast<size_t>(h)];
    if (h > het) tail += p[static_cast<size_t>(h)];
  }
  const double observed = het <= rare ? p[static_cast<size_t>(het)] : 0;
  return (observed / 2 + tail) / sum;
}

namespace {

// Compared with the diploid samples that had complete likelihoods, not with all called ones.
// ExcessHet has no such minimum.
constexpr int kMinSamplesForCoefficient = 10;

class InbreedingAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;

  static std::unique_ptr<RawData> newRawData(const std::string&) { return nullptr; }

  void annotate(VCFRecord& record, const AnnotationContext& c) const override {
    if (c.variantMask == 0 || !c.genotypes) return;
    // Kept alleles by allele index; compact genotype (x, y), x >= y over
    // their positions, at x(x+1)/2 + y.
    std::vector<int> kept;
    // Dropped alleles keep -1. The code below takes kept position 0 as REF and higher positions as
    // ALTs.
    std::vector<int> keptIndex(static_cast<size_t>(c.alleleCount()), -1);
    for (int k = 0; k < c.alleleCount(); ++k) {
      if (c.dropped(k)) continue;
      keptIndex[static_cast<size_t>(k)] = static_cast<int>(kept.size());
      kept.push_back(k);
    }
    const size_t nk = kept.size();
    if (nk < 2) return;
    auto at = [](size_t x, size_t y) { return x * (x + 1) / 2 + y; };

    int64_t samples = 0, homRef = 0, het = 0, homAlt = 0, ploidySum = 0;
    double homRefSum = 0, hetSum = 0, homAltSum = 0;
    std::vector<double> hetOf(nk, 0), homOf(nk, 0);  // by kept position
    std::vector<double> prob;
    const std::vector<GenotypeLikelihoods>& gls = *c.genotypes;
    for (size_t s = 0; s < gls.size(); ++s) {
      if (!c.called(s)) continue;
      ploidySum += gls[s].ploidy;
      if (gls[s].ploidy != 2 || s >= c.calledAlleleCounts.size()) continue;
      const std::vector<double>& gl = gls[s].gl;
      prob.assign(nk * (nk + 1) / 2, 0);
      bool complete = true;
      for (size_t x = 0; x < nk; ++x)
        for (size_t y = 0; y <= x; ++y) {
          // Kept alleles are in ascending order, so the larger index stays first. With alleles 0
          // and 2 kept, the three genotypes are read from gl at 0, 3 and 5.
          const size_t i = at(static_cast<size_t>(kept[x]), static_cast<size_t>(kept[y]));
          if (i >= gl.size()) complete = false;
          prob[at(x, y)] = i < gl.size() ? gl[i] : -INFINITY;
        }
      // A sample whose likelihoods do not reach every kept genotype is left out of samples and of
      // the genotype sums.
      if (!complete) continue;
      // Normalizing after the selection spreads the probability over the kept genotypes alone.
      normalizeLog10(prob, false);
      ++samples;
      // The called alleles as kept positions a <= b.
      int a = -1, b = -1;
      const std::vector<int>& counts = c.calledAlleleCounts[s];
      // A dropped allele stores -1, so a stays free for the next copy; if only one kept allele is
      // found, b repeats it below.
      for (size_t k = 0; k < counts.size(); ++k)
        for (int copy = 0; copy < counts[k]; ++copy) (a < 0 ? a : b) = keptIndex[k];
      if (b < 0) b = a;
      // Two different ALTs count as one whole non-reference sample, whatever the probabilities
      // say.
      if (a > 0 && b > 0 && a != b) {
        homAltSum += 1;
        ++homAlt;
      } else {
        // Picks the one ALT to set against REF: a 0/2 call uses genotypes (0,0), (2,0) and (2,2),
        // and a REF-only call uses the first kept ALT.
        const size_t x = a > 0 ? static_cast<size_t>(a) : b > 0 ? static_cast<size_t>(b) : 1;
        const double p00 = prob[at(0, 0)], pHet = prob[at(x, 0)], pHom = prob[at(x, x)];
        homRefSum += p00;
        hetSum += pHet;
        homAltSum += pHom;
        // The coefficient uses the fractional sums, the exact test these rounded counts.
        // Probabilities 0.1, 0.8, 0.1 count as one heterozygote, while 0.4, 0.35, 0.25 add nothing
        // to any count.
        homRef += std::llround(p00);
        het += std::llround(pHet);
        homAlt += std::llround(pHom);
      }
      // A heterozygote adds one copy to both of its alleles and a homozygote two to its own, so
      // hetOf + homOf is the expected number of copies of an allele.
      for (size_t j = 0; j < nk; ++j) {
        for (size_t k = 0; k < j; ++k) {
          hetOf[j] += prob[at(j, k)];
          hetOf[k] += prob[at(j, k)];
        }
        homOf[j] += 2 * prob[at(j, j)];
      }
    }
    if (samples == 0) return;
    if (samples >= kMinSamplesForCoefficient) {
      const double n2 = 2.0 * double(samples);
      // p is the REF frequency. Sums of 6, 2 and 2 over ten samples give p = 0.7, expected = 20 x
      // 0.7 x 0.3 = 4.2 and a coefficient of 1 - 2 / 4.2 = 0.5238.
      const double p = (homRefSum + hetSum / 2) / (homRefSum + hetSum + homAltSum);
      const double expected = n2 * p * (1 - p);
      if (expected != 0 && std::isfinite(expected)) setInfo(record, "InbreedingCoeff", "%.4f", 1 - hetSum / expected);
      if (hasInfo("AS_InbreedingCoeff")) writeAlleleSpecific(record, hetOf, homOf, n2, ploidySum);
    }
    const double pe = excessHetPValue(homRef, het, homAlt);
    // A p of 0 would give infinity, so a large finite number is written in its place. A p of
    // 0.4737 gives 3.2451.
    setInfo(record, "ExcessHet", "%.4f", pe == 0 ? 2147483647.0 : -10.0 * std::log10(pe));
  }

 private:
  // Uses the same formula as InbreedingCoeff, but with the frequency and heterozygotes of each
  // ALT. For one ALT with hetOf 2 and homOf 4 in ten samples, f is 6 / 20 and the value again
  // 0.5238.
  void writeAlleleSpecific(VCFRecord& record, const std::vector<double>& hetOf, const std::vector<double>& homOf,
                           double n2, int64_t ploidySum) const {
    double total = double(ploidySum);
    if (hetOf.size() == 2) total = homOf[0] + hetOf[0] + homOf[1] + hetOf[1];
    std::vector<double> values;
    bool any = false;
    for (size_t j = 1; j < hetOf.size(); ++j) {
      const double f = (homOf[j] + hetOf[j]) / total;
      const double expected = n2 * f * (1 - f);
      const bool ok = expected != 0 && std::isfinite(expected);
      values.push_back(ok ? 1 - hetOf[j] / expected : std::nan(""));
      any = any || ok;
    }
    // Values are gathered before writing so that a site with no usable ALT gets no field rather
    // than a list of dots; otherwise a "." holds the place of an unusable ALT.
    if (!any) return;
    for (double v : values) {
      if (std::isnan(v))
        setInfo(record, "AS_InbreedingCoeff", "%s", ".");
      else
        setInfo(record, "AS_InbreedingCoeff", "%.4f", v);
    }
  }
};

TemplateAnnotatorBuilder<InbreedingAnnotator> registerInbreeding(kInbreedingFields);

}  // namespace
