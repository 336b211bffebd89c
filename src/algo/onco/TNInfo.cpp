/*
 * Turns the read-by-allele likelihoods of one position into the normal's genotype, the tumour's
 * allele fractions and the log10 likelihood sums of both sides. calcTNInfo goes over the reads
 * three times, each pass feeding the next: normal reads choose the genotype, the genotype sets the
 * background that tumour reads are counted against, and the counts give the fractions that weigh
 * the final sums. applyContaminationDownsampling fills in the settings for tn::downsampleSite,
 * which updates the status words, so it has to run before calcTNInfo when the latter's mask asks
 * for kClipPassDownsample.
 */
#include "algo/onco/TNInfo.h"

#include <algorithm>
#include <cmath>

#include "algo/tn/ClipStatus.h"
#include "algo/tn/SiteReads.h"
#include "base/NumericUtils.h"

namespace novo {

namespace {

constexpr double kLog10Two = 0.3010299956639812;

// log10 of the likelihood of a read drawn from allele a with probability
// 10^logA and from b otherwise.
double mixture(double logA, double a, double logB, double b) { return approxLog10SumLog10(logA + a, logB + b); }

void printValues(FILE* out, const char* label, const std::vector<double>& values) {
  std::fputs(label, out);
  for (double v : values) std::fprintf(out, "\t%.6f", v);
  std::fputc('\n', out);
}

}  // namespace

// Overwrites every field, so one TNInfo can serve position after position without carrying counts
// over.
void TNInfo::reset(size_t nAlt) {
  besti = bestj = 0;
  allelicFraction.assign(nAlt, 0.0);
  backgroundCounts.assign(nAlt, 0);
  altCounts.assign(nAlt, 0);
  tumorGLs.assign(nAlt + 1, 0.0);
  normalGLs.assign(nAlt + 1, 0.0);
  normalGLFs.assign(nAlt + 1, 0.0);
}

void calcTNInfo(const PositionReads& reads, const std::vector<int>& status, int mask, FractionFloors floors,
                TNInfo& info, FILE* trace) {
  const size_t n = reads.alleles, nReads = reads.reads();
  // With no alleles, n - 1 would wrap to a huge size_t.
  const size_t nAlt = n > 0 ? n - 1 : 0;
  info.reset(nAlt);
  const std::vector<char>& isTumor = *reads.isTumor;
  // All bits of mask must be set, so a mask of 0 selects every read.
  auto selected = [&](size_t r) { return (status[r] & mask) == mask; };

  // The normal's diploid genotype: per allele pair, the reads' likelihoods
  // with both alleles sampled equally.
  std::vector<double> g(n * n, 0.0);
  for (size_t r = 0; r < nReads; ++r) {
    if (isTumor[r] || !selected(r)) continue;
    const double* row = reads.row(r);
    for (size_t a = 0; a < n; ++a)
      for (size_t b = a; b < n; ++b) g[a * n + b] += approxLog10SumLog10(row[a] - kLog10Two, row[b] - kLog10Two);
  }
  // Only cells with a <= b are filled and searched; the others stay 0, which would beat any
  // negative sum. Starting from {0, 0} with a strict comparison keeps the earlier pair on ties. A
  // read with -1 and -5 at two alleles adds about -1.3 to their mixed pair but -1 to the first
  // allele's homozygous pair.
  double bestL = n > 0 ? g[0] : 0.0;
  for (size_t a = 0; a < n; ++a)
    for (size_t b = a; b < n; ++b)
      if (g[a * n + b] > bestL) {
        bestL = g[a * n + b];
        info.besti = static_cast<int>(a);
        info.bestj = static_cast<int>(b);
      }
  if (trace) std::fprintf(trace, "besti=%d bestj=%d bestL=%f\n", info.besti, info.bestj, bestL);

  // A tumour read's background: the reference, or the normal's genotype
  // where that is not homozygous reference.
  const bool germline = info.besti != 0 || info.bestj != 0;
  auto background = [&](const double* row) {
    if (!germline) return row[0];
    if (info.besti == info.bestj) return row[info.besti];
    return approxLog10SumLog10(row[info.besti] - kLog10Two, row[info.bestj] - kLog10Two);
  };

  // Kept per read for the last pass; entries of normal or unselected reads stay 0 and are not used
  // there.
  std::vector<double> bgs(nReads, 0.0);
  for (size_t r = 0; r < nReads; ++r) {
    if (!isTumor[r] || !selected(r)) continue;
    const double* row = reads.row(r);
    const double bg = bgs[r] = background(row);
    for (size_t k = 1; k < n; ++k) {
      // A read whose two likelihoods differ by less than 0.1 counts for neither side. With a
      // background of -5 and -1 for the allele, d is -4 and altCounts grows; three background
      // reads and one such read give a fraction of 0.25.
      const double d = bg - row[k];
      // A NaN difference (both minus infinity) fails the test too.
      if (!(std::fabs(d) >= 0.1)) continue;
      ++(bg > row[k] ? info.backgroundCounts : info.altCounts)[k - 1];
    }
  }
  for (size_t k = 0; k < nAlt; ++k) {
    const int total = info.backgroundCounts[k] + info.altCounts[k];
    if (total > 0) info.allelicFraction[k] = static_cast<double>(info.altCounts[k]) / total;
  }

  // The fractions' logarithms, once: log10 0 is minus infinity, which leaves
  // the other term of a mixture alone.
  std::vector<double> logT(nAlt), logNotT(nAlt), logN(nAlt), logNotN(nAlt);
  for (size_t k = 0; k < nAlt; ++k) {
    // Both sides use the tumour's fraction, each with its own floor: at 0.05 and the default
    // floors, tumour reads are weighed 0.05 to 0.95 and normal reads 0.2 to 0.8.
    const double f = std::max(info.allelicFraction[k], floors.tumor);
    const double m = std::max(info.allelicFraction[k], floors.normal);
    logT[k] = std::log10(f);
    logNotT[k] = std::log10(1 - f);
    logN[k] = std::log10(m);
    logNotN[k] = std::log10(1 - m);
  }
  for (size_t r = 0; r < nReads; ++r) {
    if (!selected(r)) continue;
    const double* row = reads.row(r);
    if (isTumor[r]) {
      const double bg = bgs[r];
      info.tumorGLs[0] += bg;
      for (size_t k = 1; k < n; ++k) info.tumorGLs[k] += mixture(logT[k - 1], row[k], logNotT[k - 1], bg);
      continue;
    }
    const bool mapped = (*reads.mapq)[r] != 0;
    if (mapped) info.normalGLs[0] += row[0];
    info.normalGLFs[0] += row[0];
    for (size_t k = 1; k < n; ++k) {
      // Normal reads are compared with the reference column, not with the background; subtracting
      // log10 2 gives both alleles a weight of one half.
      if (mapped) info.normalGLs[k] += approxLog10SumLog10(row[k], row[0]) - kLog10Two;
      info.normalGLFs[k] += mixture(logN[k - 1], row[k], logNotN[k - 1], row[0]);
    }
  }
  if (trace) {
    printValues(trace, "Calculated allelic fraction :", info.allelicFraction);
    printValues(trace, "Calculated tumorGLs :", info.tumorGLs);
    printValues(trace, "Calculated normalGLs :", info.normalGLs);
    printValues(trace, "Calculated normalGLFs :", info.normalGLFs);
  }
}

void applyContaminationDownsampling(const PositionReads& reads, const std::vector<std::pair<std::string, int>>& names,
                                    const ContaminationDownsampling& how, std::vector<int>& status, FILE* trace) {
  tn::SiteDownsampling site;
  site.normalFraction = how.normalFraction;
  site.tumorFraction = how.tumorFraction;
  site.mode = how.mode;
  site.mask = kClipPassBaseFilter | kClipWellModeled | kClipAtSite;
  site.passBit = kClipPassDownsample;
  site.tieTolerance = 1e-6;
  site.normalName = how.normalName;
  site.tumorName = how.tumorName;
  // kNoClips has no entry per read, so the trace is switched off when clips is null.
  site.trace = reads.clips ? trace : nullptr;
  site.listOrderTable = true;
  static const std::vector<ReadClip> kNoClips;  // read by the trace only
  tn::downsampleSite(*reads.likelihoods, names, reads.clips ? *reads.clips : kNoClips, *reads.isTumor, site,
                                status);
}

}  // namespace novo
