/*
 * Turns a matrix of log10 likelihoods into the scores, allele choice and VCF record of one somatic
 * site. The matrix is row-major with nAlt + 1 columns, the reference in column 0 and alt a in
 * column a + 1. LODs are computed first and thresholded into a list of kept alt indices; trimming,
 * allele fractions and the record then work through that list. Population frequencies feed the
 * germline posterior written with each kept allele. The functions pass their data through
 * arguments and keep no state between calls.
 */
#include "algo/somatic/TNhaplotyper2Site.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/somatic/SomaticLikelihoodModel.h"
#include "algo/tn/ClipStatus.h"
#include "base/NumericUtils.h"

namespace {

constexpr double kLog10Two = 0.3010299956639812;

// A row takes part only if its status has the overlap bit and its reference entry is a number; NaN
// in column 0 rules out the whole row.
bool counts(const std::vector<double>& matrix, const std::vector<int>& status, size_t c, size_t width) {
  return (status[c] & kClipPassOverlap) && !std::isnan(matrix[c * width]);
}

// Text of a VCF allele, with "<...>" replaced by its one-byte symbolic code.
Allele vcfAllele(const char* text, int length) {
  if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = lookupSymbolicAllele(text, length);
    // An empty code gives an allele of length 0, which the matching and selection code below
    // passes over.
    return Allele{code, code[0] ? 1 : 0};
  }
  return Allele{text, length};
}

}  // namespace

void computeSomaticLods(size_t nClip, size_t nAlt, const std::vector<double>& matrix, const std::vector<int>& status,
                        const std::vector<char>& isTumor, bool hasNormal, SomaticSiteLods& out) {
  const size_t width = nAlt + 1;
  std::vector<double> tumorRows, normalRows;
  std::vector<double> d(width, 0.0);
  size_t nTumor = 0, nNormal = 0;
  for (size_t c = 0; c < nClip; ++c) {
    if (!counts(matrix, status, c, width)) continue;
    const double* row = matrix.data() + c * width;
    if (isTumor[c]) {
      tumorRows.insert(tumorRows.end(), row, row + width);
      ++nTumor;
      continue;
    }
    // Normal rows are collected even when hasNormal is false, because the artifact LOD is computed
    // from them either way; only the normal LOD then stays 0.
    normalRows.insert(normalRows.end(), row, row + width);
    ++nNormal;
    if (!hasNormal) continue;
    d[0] += row[0];
    // Each row is scored as a half-and-half mix of reference and alt, log10((ref + alt) / 2). With
    // ref -1 and alt -5 the mix is about -1.30, so the row adds about 0.30 to the normal LOD; with
    // the two swapped it takes away about 3.70.
    for (size_t a = 0; a < nAlt; ++a) d[a + 1] += approxLog10SumLog10(row[a + 1], row[0]) - kLog10Two;
  }
  SomaticLikelihoodModel::alleleLods(nTumor, width, tumorRows, out.tumor);
  out.normal.assign(nAlt, 0.0);
  if (hasNormal)
    for (size_t a = 0; a < nAlt; ++a) out.normal[a] = d[0] - d[a + 1];
  SomaticLikelihoodModel::alleleLods(nNormal, width, normalRows, out.normalArtifact);
}

std::vector<int> selectSomaticAlleles(const SomaticSiteLods& lods, const std::vector<Allele>& alts, bool hasNormal,
                                      double emitTumorLod, double minNormalLod) {
  std::vector<int> kept;
  for (size_t a = 0; a < alts.size(); ++a) {
    if (alts[a].length <= 0) continue;
    // The negated comparison also drops an allele whose LOD is NaN.
    if (!(lods.tumor[a] >= emitTumorLod)) continue;
    if (hasNormal && !(lods.normal[a] >= minNormalLod)) continue;
    kept.push_back(static_cast<int>(a));
  }
  return kept;
}

int trimSharedAppendedBases(int refLength, std::vector<Allele>& alts, const std::vector<int>& kept) {
  // flags holds how many trailing bases an allele can lose. The smallest count among the kept
  // non-symbolic alleles wins, capped so that one reference base remains. With refLength 5 and
  // flags 3 and 2, m is 2: both alts lose two bases and 3 is returned. Alleles outside kept are
  // left untouched.
  int m = refLength - 1;
  for (int a : kept)
    if (!alts[a].isSymbolic()) m = std::min(m, static_cast<int>(alts[a].flags));
  if (m <= 0) return refLength;
  for (int a : kept) {
    if (alts[a].isSymbolic()) continue;
    alts[a].length -= m;
    alts[a].flags = 0;
  }
  return refLength - m;
}

// Compares, in log10, a germline variant with the alternatives of a somatic variant or none; s is
// the log10 somatic prior and must be below 0. The germline prior sums heterozygous and homozygous
// carriers: f = 0.001 gives 0.001998 + 0.000001 = 0.001999. A high normal LOD lowers the germline
// term.
double germlineLog10Posterior(double f, double tlod, double nlod, double s) {
  const double a = std::log10(1 - std::pow(10.0, s));
  const double g = std::log10(2 * f * (1 - f) + f * f) + a + tlod - nlod;
  const double notAlt = 2 * std::log10(1 - f);
  const double somatic = approxLog10SumLog10(tlod + notAlt + s, notAlt + a);
  return g - approxLog10SumLog10(g, somatic);
}

double posteriorFrequency(double popAf, double defaultAf) {
  const double f = std::isnan(popAf) ? defaultAf : popAf;
  // The clamp keeps 1 - f from going negative inside the logarithms of the posterior.
  return std::min(1.0, std::max(0.0, f));
}

void populationAlleleFrequencies(const std::vector<const VCFEvent*>& events, uint32_t pos, const Allele& ref,
                                 const std::vector<Allele>& alts, double defaultAf, std::vector<double>& out) {
  out.assign(alts.size(), defaultAf);
  for (const VCFEvent* e : events) {
    if (e->start > pos || e->end <= pos) continue;
    if (!(vcfAllele(e->ref(), static_cast<int>(std::strlen(e->ref()))) == ref)) continue;
    EventFieldIterator it;
    for (it.init(e, -1); it.index >= 0; it.next())
      if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0) break;
    if (it.index < 0 || !it.value) continue;
    const std::string af(it.value, static_cast<size_t>(it.valueLength));
    const char* altText = e->alt();
    const char* afText = af.c_str();
    // ALT and AF are walked in step, so A,T with 0.1,0.2 gives T 0.2. The walk ends with the
    // shorter list, and alts that find no match keep the default. A later matching record
    // overwrites an earlier one.
    while (*altText && *afText) {
      const char* altEnd = std::strchr(altText, ',');
      const int altLength = static_cast<int>(altEnd ? altEnd - altText : std::strlen(altText));
      const Allele alt = vcfAllele(altText, altLength);
      for (size_t a = 0; a < alts.size(); ++a)
        if (alts[a].length > 0 && alt == alts[a]) out[a] = std::strtod(afText, nullptr);
      const char* afEnd = std::strchr(afText, ',');
      if (!altEnd || !afEnd) break;
      altText = altEnd + 1;
      afText = afEnd + 1;
    }
  }
}

bool keptAlleleFractions(size_t nClip, size_t nAlt, const std::vector<double>& matrix, const std::vector<int>& status,
                         const std::vector<char>& inSample, const std::vector<int>& kept, std::vector<double>& out) {
  const size_t width = nAlt + 1;
  std::vector<double> sum(kept.size() + 1, 0.0), v(kept.size() + 1);
  for (size_t c = 0; c < nClip; ++c) {
    if (!inSample[c] || !counts(matrix, status, c, width)) continue;
    const double* row = matrix.data() + c * width;
    v[0] = row[0];
    // Only the reference and kept alts compete for a row, so dropped alts take no share. Two rows
    // with alt shares 0.1 and 0.8 give that alt 0.9 / 2 = 0.45.
    for (size_t j = 0; j < kept.size(); ++j) v[j + 1] = row[kept[j] + 1];
    normalizeLog10(v, false);
    for (size_t j = 0; j < v.size(); ++j) sum[j] += v[j];
  }
  double total = 0;
  for (double x : sum) total += x;
  out.clear();
  // Without a usable row the total is 0, and the caller gets false and an empty result.
  if (!(total > 0)) return false;
  for (size_t j = 0; j < kept.size(); ++j) out.push_back(sum[j + 1] / total);
  return true;
}

// Per-allele values are written in the order of kept, so the j-th value of each field belongs to
// the j-th ALT. LODs and popAf are indexed by the original alt number, whereas tumorAf and
// normalAf are written as they come and must already be in kept order.
void fillSomaticRecord(const SomaticSiteFields& site, VCFRecord& record) {
  const std::vector<int>& kept = *site.kept;
  const SomaticSiteLods& lods = *site.lods;
  record.contig = site.contig;
  record.pos = static_cast<int32_t>(site.pos);
  record.end = static_cast<int32_t>(site.pos) + site.refLength;
  record.ref = Allele{site.refBases, site.refLength};
  for (int a : kept) record.alts.push_back((*site.alts)[a]);
  for (int a : kept) record.setInfo("TLOD", "%.2f", lods.tumor[a]);
  if (site.hasNormal) {
    for (int a : kept) record.setInfo("NLOD", "%.2f", lods.normal[a]);
    for (int a : kept) record.setInfo("N_ART_LOD", "%.4f", lods.normalArtifact[a]);
  }
  // The genotype lists the reference and every kept allele, so two kept alleles give 0/1/2.
  std::string gt = "0";
  for (size_t j = 0; j < kept.size(); ++j) gt += "/" + std::to_string(j + 1);
  record.setFormat(site.tumorName, "GT", "%s", gt.c_str());
  record.setFormat(site.normalName.empty() ? "NORMAL" : site.normalName, "GT", "%s", "0/0");
  if (site.tumorHasAf)
    for (double f : site.tumorAf) record.setFormat(site.tumorName, "AF", "%.3f", f);
  if (site.hasNormal && site.normalHasAf)
    for (double f : site.normalAf)
      record.setFormat(site.normalName.empty() ? "NORMAL" : site.normalName, "AF", "%.3f", f);
  if (site.inPon) record.setInfoFlag("IN_PON", true);
  for (int a : kept) record.setInfo("POP_AF", "%.3f", site.popAf[a]);
  for (int a : kept) {
    // With no normal sample, a LOD of 0 leaves the germline term unchanged.
    const double n = site.hasNormal ? lods.normal[a] : 0.0;
    record.setInfo("P_GERMLINE", "%.3f",
                   germlineLog10Posterior(posteriorFrequency(site.popAf[a], site.defaultAf), lods.tumor[a], n,
                                          site.log10SomaticPrior));
  }
}
