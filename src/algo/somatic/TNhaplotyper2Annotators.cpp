#include "algo/somatic/TNhaplotyper2Annotators.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

#include "algo/annotator/RawData.h"
#include "algo/somatic/TNhaplotyper2.h"
#include "algo/tn/TNAnnotators.h"
#include "base/NumericUtils.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace tnhaplotyper2 {

using tn::forEachColumn;
using tn::isF1R2;

const AnnotationFieldDef kCoverageFields[] = {
    {kInfoField, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationFieldDef kStrandArtifactFields[] = {
    {kFormatField, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {kFormatField, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationFieldDef kOxoGFields[] = {
    {kFormatField, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {kFormatField, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

namespace {

constexpr double kLog10E = 0.4342944819032518;

int sampleOf(const Read& read) { return read.readGroup ? read.readGroup->sampleId : -1; }

}  // namespace

int supportedAllele(const AnnotationContext& context, size_t i, int sampleIndex) {
  const ReadClip& clip = (*context.readClips)[i];
  const double* r = context.likelihoodRow(i);
  if (std::isnan(r[0]) || !clip.read || sampleOf(*clip.read) != sampleIndex) return -1;
  if (clip.read->mapq < 1 || clip.read->mapq > 254) return -1;
  int e = 0, f = -1;
  const int n = context.alleleCount();
  for (int j = 1; j < n; ++j) {
    if (context.dropped(j)) continue;
    if (r[j] > r[e] + 0.0001) {
      f = e;
      e = j;
    } else if (f < 0 || r[j] > r[f] + 0.0001) {
      f = j;
    }
  }
  if (f < 0) return -1;
  return r[e] - r[f] > 0.2 ? e : -1;
}

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  if (!context.readClips || !context.readLikelihoods) return;
  int dp = 0;
  for (size_t i = 0; i < context.readClips->size(); ++i)
    if (!std::isnan(context.likelihoodRow(i)[0])) ++dp;
  setInfo(record, "DP", "%d", dp);
}

void AlleleDepthAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  if (!context.readClips || !context.readLikelihoods) return;
  const int n = context.alleleCount();
  forEachColumn(context, [&](const std::string& name, int sample) {
    std::vector<int> counts(n, 0);
    for (size_t i = 0; i < context.readClips->size(); ++i) {
      const int e = supportedAllele(context, i, sample);
      if (e >= 0) ++counts[e];
    }
    for (int k = 0; k < n; ++k)
      if (!context.dropped(k)) setFormat(record, name, "AD", "%d", counts[k]);
  });
}

void OxoGReadCountsAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  if (!context.readClips || !context.readLikelihoods) return;
  const int n = context.alleleCount();
  forEachColumn(context, [&](const std::string& name, int sample) {
    std::vector<int> f1r2(n, 0), f2r1(n, 0);
    for (size_t i = 0; i < context.readClips->size(); ++i) {
      const int e = supportedAllele(context, i, sample);
      if (e < 0) continue;
      if (isF1R2((*context.readClips)[i].read->flag))
        ++f1r2[e];
      else
        ++f2r1[e];
    }
    for (int k = 0; k < n; ++k) {
      if (context.dropped(k)) continue;
      setFormat(record, name, "F1R2", "%d", f1r2[k]);
      setFormat(record, name, "F2R1", "%d", f2r1[k]);
    }
  });
}

void StrandArtifactAnnotator::annotate(VCFRecord& record, const AnnotationContext& context) const {
  if (!context.readClips || !context.readLikelihoods) return;
  const auto& c = dynamic_cast<const AnnotationContextMutect2&>(context);
  if (!c.readColumn || c.tumorIndex < 0 || static_cast<size_t>(c.tumorIndex) >= c.readColumn->size()) return;
  const int column = (*c.readColumn)[c.tumorIndex];
  if (column < 0 || !c.sampleNames || static_cast<size_t>(column) >= c.sampleNames->size()) return;
  computeStrandArtifact(record, c, c.tumorIndex, (*c.sampleNames)[column]);
}

void StrandArtifactAnnotator::computeStrandArtifact(VCFRecord& record, const AnnotationContext& context,
                                                    int sampleIndex, const std::string& sampleName) const {
  // The alternate under test: the first one with the largest TLOD.
  int best = -1;
  double bestLod = 0;
  auto tlod = record.info.find("TLOD");
  if (tlod != record.info.end()) {
    for (size_t i = 0; i < tlod->second.size(); ++i) {
      const double v = std::strtod(tlod->second[i].c_str(), nullptr);
      if (best < 0 || v > bestLod) {
        best = static_cast<int>(i);
        bestLod = v;
      }
    }
  }
  if (best < 0) best = 0;
  int d = 0;
  for (int a = 0, seen = 0; a < static_cast<int>(context.alts->size()); ++a) {
    if ((*context.alts)[a].length == 0) continue;
    if (seen++ == best) {
      d = a;
      break;
    }
  }
  int nf = 0, xf = 0, nr = 0, xr = 0;
  for (size_t i = 0; i < context.readClips->size(); ++i) {
    const int e = supportedAllele(context, i, sampleIndex);
    if (e < 0) continue;
    const bool alt = e == d + 1;
    if ((*context.readClips)[i].read->flag & 0x10) {
      ++nr;
      xr += alt;
    } else {
      ++nf;
      xf += alt;
    }
  }
  const Result r = compute(nf, xf, nr, xr);
  if (r.hasPosterior)
    for (double p : r.posterior) setFormat(record, sampleName, "SA_POST_PROB", "%.3f", p);
  // Without an informative read the allele fraction of all reads is 0/0:
  // a missing value, not "nan".
  for (double f : r.mapAf) {
    if (std::isnan(f))
      setFormat(record, sampleName, "SA_MAP_AF", "%s", ".");
    else
      setFormat(record, sampleName, "SA_MAP_AF", "%.3f", f);
  }
}

StrandArtifactAnnotator::Result StrandArtifactAnnotator::compute(int nf, int xf, int nr, int xr) {
  const int n = nf + nr;
  const int orderF = std::min(n / 2 + 1, 100);
  const int orderB = std::min((n + 5) / 2 + 1, 100);
  const std::vector<double>& xF = Gauss_Legendre::get_abscissa(orderF);
  const std::vector<double>& wF = Gauss_Legendre::get_weight(orderF);
  const std::vector<double>& xB = Gauss_Legendre::get_abscissa(orderB);
  const std::vector<double>& wB = Gauss_Legendre::get_weight(orderB);

  // Artifact rate prior Beta(1, 6) at the B points.
  const double log10Beta16 = (std::lgamma(1.0) + std::lgamma(6.0) - std::lgamma(7.0)) * kLog10E;
  std::vector<double> eps(orderB), beta(orderB);
  for (int k = 0; k < orderB; ++k) {
    eps[k] = 0.5 * xB[k] + 0.5;
    beta[k] = 5 * std::log10(1 - eps[k]) - log10Beta16;
  }
  // The forward and reverse binomials at one probability share its
  // logarithms and their coefficients: the values of
  // log10BinomialProbability(trials, x, log10(p)), computed once per p.
  const double cf = log10Binomial(nf, xf), cr = log10Binomial(nr, xr);
  auto term = [](double c, int trials, int x, double lp, double q) {
    const double successes = x == 0 ? 0.0 : x * lp;
    const double failures = trials == x ? 0.0 : (trials - x) * q;
    return c + successes + failures;
  };
  auto bins = [&](double p, double& bf, double& br) {
    const double lp = std::log10(p);
    if (lp > 1e-18) {
      bf = br = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double q = lp > 0 ? 0.0 : std::log10(1.0 - std::pow(10.0, lp));
    bf = term(cf, nf, xf, lp, q);
    br = term(cr, nr, xr, lp, q);
  };

  double none = 0, fwd = 0, rev = 0;
  for (int j = 0; j < orderF; ++j) {
    const double f = 0.5 * xF[j] + 0.5;
    double bf, br, gf, gr;
    bins(f, bf, br);
    none += 0.5 * wF[j] * std::pow(10.0, bf + br);
    for (int k = 0; k < orderB; ++k) {
      bins(f + (1 - f) * eps[k], gf, gr);
      fwd += 0.25 * wF[j] * wB[k] * std::pow(10.0, gf + br + beta[k]);
      rev += 0.25 * wF[j] * wB[k] * std::pow(10.0, bf + gr + beta[k]);
    }
  }
  Result r;
  const double pf = 0.025 * fwd, pr = 0.025 * rev, pn = 0.95 * none;
  const double total = pf + pr + pn;
  if (total > 0) {
    r.hasPosterior = true;
    r.posterior[0] = pf / total;
    r.posterior[1] = pr / total;
    r.posterior[2] = pn / total;
  }
  // MAP allele fractions on a grid of 1001 points: the first maximum of each
  // curve, where a value that is not a number never wins (and index 0 stays
  // when its own value is not a number).
  //
  // Each curve is one strand's binomial at f times the other strand's
  // binomial integrated over the artifact rate, and most of the grid lies
  // where the first factor is decades below the peak. The integral is
  // bounded by the other strand's binomial at its peak, or at f itself once
  // f is past that peak (the rate only raises the probability above f, where
  // the binomial falls); a point whose bound is below a value already found
  // cannot be the first maximum and is not integrated. The values at the points that are integrated, and so the
  // result, are those of the full scan. A probe at the fraction the first
  // factor favours gives the bound a high value to beat from the start.
  double logS = 0;  // log10 of the integral of the prior over the B points
  {
    double s = 0;
    for (int k = 0; k < orderB; ++k) s += 0.5 * wB[k] * std::pow(10.0, beta[k]);
    logS = std::log10(s);
  }
  // The largest value of a binomial's log10 likelihood over p, at p = x / n.
  auto peak = [&](double c, int trials, int x) {
    if (trials == 0) return c;
    const double p = static_cast<double>(x) / trials;
    return term(c, trials, x, x == 0 ? 0.0 : std::log10(p), x == trials ? 0.0 : std::log10(1 - p));
  };
  // Rounding in the binomial terms near p = 1 stays far below this margin
  // (in decades) for any realistic read count.
  const double kMargin = 0.01;
  const double peakF = peak(cf, nf, xf), peakR = peak(cr, nr, xr);
  auto curves = [&](int i, bool wantF, bool wantR, double bf, double br, double& mf, double& mr) {
    const double f = i / 1000.0;
    double gf, gr;
    mf = mr = 0;
    for (int k = 0; k < orderB; ++k) {
      bins(f + (1 - f) * eps[k], gf, gr);
      if (wantF) mf += 0.5 * wB[k] * std::pow(10.0, gf + br + beta[k]);
      if (wantR) mr += 0.5 * wB[k] * std::pow(10.0, bf + gr + beta[k]);
    }
  };
  auto at = [&](int i, bool wantF, bool wantR, double& mf, double& mr) {
    double bf, br;
    bins(i / 1000.0, bf, br);
    curves(i, wantF, wantR, bf, br, mf, mr);
  };
  double bestF = 0, bestR = 0;
  at(0, true, true, bestF, bestR);
  int iF = 0, iR = 0;
  // A curve whose value at 0 is not a number keeps index 0.
  bool scanF = !std::isnan(bestF), scanR = !std::isnan(bestR);
  // The values to beat: the best so far or the probe's, whichever is larger.
  double beatF = bestF, beatR = bestR;
  auto probe = [](int trials, int x) { return trials == 0 ? 0 : static_cast<int>(std::lround(1000.0 * x / trials)); };
  {
    double mf, mr, unused;
    if (scanF) {
      at(probe(nr, xr), true, false, mf, unused);
      if (mf > beatF) beatF = mf;
    }
    if (scanR) {
      at(probe(nf, xf), false, true, unused, mr);
      if (mr > beatR) beatR = mr;
    }
  }
  double logBeatF = std::log10(beatF), logBeatR = std::log10(beatR);
  for (int i = 1; i <= 1000; ++i) {
    double bf, br;
    bins(i / 1000.0, bf, br);
    // Written so that a bound that is not a number integrates the point.
    const double integralF = static_cast<long>(i) * nf >= 1000L * xf ? bf : peakF;
    const double integralR = static_cast<long>(i) * nr >= 1000L * xr ? br : peakR;
    const bool wantF = scanF && !(br + integralF + logS + kMargin < logBeatF);
    const bool wantR = scanR && !(bf + integralR + logS + kMargin < logBeatR);
    if (!wantF && !wantR) continue;
    double mf, mr;
    curves(i, wantF, wantR, bf, br, mf, mr);
    if (wantF && mf > bestF) {
      bestF = mf;
      iF = i;
      if (mf > beatF) {
        beatF = mf;
        logBeatF = std::log10(beatF);
      }
    }
    if (wantR && mr > bestR) {
      bestR = mr;
      iR = i;
      if (mr > beatR) {
        beatR = mr;
        logBeatR = std::log10(beatR);
      }
    }
  }
  r.mapAf[0] = iF / 1000.0;
  r.mapAf[1] = iR / 1000.0;
  r.mapAf[2] = static_cast<double>(xf + xr) / n;
  return r;
}

namespace {

struct GaussLegendreTable {
  std::mutex mutex;
  std::vector<double> abscissas[100];
  std::vector<double> weights[100];
};

GaussLegendreTable& gaussLegendreTable() {
  static GaussLegendreTable* t = new GaussLegendreTable;
  return *t;
}

// Fills order n; the caller holds the table's mutex.
void computeLocked(GaussLegendreTable& t, int n) {
  std::vector<double>& x = t.abscissas[n - 1];
  std::vector<double>& w = t.weights[n - 1];
  x.assign(n, 0.0);
  w.assign(n, 0.0);
  const int m = (n + 1) / 2;
  for (int i = 0; i < m; ++i) {
    double z = std::cos(3.141592653589793 * (i + 0.75) / (n + 0.5));
    double z1, pp;
    while (true) {
      double p1 = 1, p2 = 0;
      for (int j = 1; j <= n; ++j) {
        const double p3 = p2;
        p2 = p1;
        p1 = ((2 * j - 1) * z * p2 - (j - 1) * p3) / j;
      }
      pp = n * (z * p1 - p2) / (z * z - 1);
      z1 = z - p1 / pp;
      if (std::fabs(z1 - z) > 2.220446049250313e-16) {
        z = z1;
        continue;
      }
      break;
    }
    x[i] = -z1;
    x[n - 1 - i] = z1;
    w[i] = w[n - 1 - i] = 2 / ((1 - z1 * z1) * pp * pp);
  }
}

// Order n, computed first when needed; the entry never changes afterwards.
const GaussLegendreTable& entry(int n) {
  GaussLegendreTable& t = gaussLegendreTable();
  assert(n >= 1 && n <= 100 && "n <= abscissa_weights.size()");
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.abscissas[n - 1].size() != static_cast<size_t>(n)) computeLocked(t, n);
  return t;
}

}  // namespace

const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(int n) {
  return entry(n).abscissas[n - 1];
}

const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_weight(int n) {
  return entry(n).weights[n - 1];
}

void StrandArtifactAnnotator::Gauss_Legendre::compute_abscissa_weight(int n) {
  GaussLegendreTable& t = gaussLegendreTable();
  assert(n >= 1 && n <= 100 && "n <= abscissa_weights.size()");
  std::lock_guard<std::mutex> lock(t.mutex);
  // Recomputing an order that readers may hold would move its storage.
  if (t.abscissas[n - 1].size() != static_cast<size_t>(n)) computeLocked(t, n);
}

// These serve TNhaplotyper2 (and its subclasses) ahead of the general
// annotators of the same IDs.
AlgoSpecificAnnotatorBuilder<CoverageAnnotator, TNhaplotyper2> registerCoverage(kCoverageFields);
AlgoSpecificAnnotatorBuilder<AlleleDepthAnnotator, TNhaplotyper2> registerAlleleDepth(tn::kDepthPerAlleleFields);
AlgoSpecificAnnotatorBuilder<StrandArtifactAnnotator, TNhaplotyper2> registerStrandArtifact(kStrandArtifactFields);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, TNhaplotyper2> registerOxoG(kOxoGFields);

}  // namespace tnhaplotyper2
