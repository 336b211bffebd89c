/*
 * Turns alternative and reference read counts of heterozygous sites into allele fractions, cuts
 * the sites into segments, and fits a reference-bias model with one minor fraction per segment.
 * Sites are grouped by contig first, then prepared, which sets up the optimizer and the per-site
 * lists that run parallel to them. After that segmentSnps alternates segmentation and parameter
 * fitting, each fitted mean bias feeding the next segmentation. Segments are half-open index
 * ranges into the site list, so whatever removes a site must shorten the parallel lists and
 * rebuild the ranges. Likelihoods are cached per segment and checked against the current counts
 * before reuse.
 */
#include "algo/cnv/AllelicFraction.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>

#include <unistd.h>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/Segments.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/coop.h"

namespace {

// Values that are not numbers propagate instead of throwing.
using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>>;

}  // namespace

double logGamma(double x) { return boost::math::lgamma(x, QuietPolicy()); }

double siteLogLikelihood(int32_t a, int32_t r, double lambda, double f) {
  const double ad = a, rd = r, n = ad + rd;
  const double lf = std::log(f), lg = std::log(1 - f), ll = std::log(lambda);
  const double l1 = (lg + ll) * rd + lf * ad - n * std::log((1 - f) * lambda + f);
  const double l2 = (lf + ll) * rd + lg * ad - n * std::log(f * lambda + (1 - f));
  const double hi = std::max(l1, l2), lo = std::min(l1, l2);
  // The larger log is factored out, so the exponent is at most zero and cannot overflow, and large
  // counts do not underflow both terms to zero.
  return hi + std::log(std::exp(lo - hi) + 1);
}

namespace {

// The integrated likelihood after its first two terms, alpha ln beta -
// lnGamma(alpha), which depend on the prior alone: a segment's sites share
// them. Adding them first keeps the sum's order. logF and logOneMinusF are
// ln f and ln(1 - f), the same for every site of a segment.
double biasIntegratedWithPrior(double priorTerms, int32_t a, int32_t r, double alpha, double beta, double f,
                               double logF, double logOneMinusF) {
  const double ad = a, rd = r, n = ad + rd;
  // The integrand over the bias is lambda^(alpha+r-1) e^(-beta lambda) / (f + (1-f) lambda)^n.
  // Setting the derivative of its log to zero gives a quadratic, and lambda0 is its positive root,
  // the peak. For a = r = 10, alpha = beta = 10 and f = 0.5, w is 5.5 and lambda0 is (14.84 - 5.5)
  // / 10 = 0.934. The division needs beta above 0 and f below 1.
  const double w = (ad - alpha + 1) * (1 - f) + beta * f;
  const double lambda0 = (std::sqrt(w * w + 4 * beta * f * (1 - f) * (alpha + rd - 1)) - w) / (2 * beta * (1 - f));
  const double y = (1 - f) / (f + (1 - f) * lambda0);
  // Kappa is the second derivative of the log integrand at lambda0, negative at a peak.
  const double kappa = n * y * y - (alpha + rd - 1) / (lambda0 * lambda0);
  // Rho and tau are the shape and rate of a gamma curve with the same peak position and curvature
  // as the integrand. Its area is known in closed form, so the return value is the integrand's
  // height relative to that curve at lambda0, plus the log of the area, lnGamma(rho) - rho
  // ln(tau).
  const double rho = 1 - kappa * lambda0 * lambda0;
  const double tau = -kappa * lambda0;
  return priorTerms + ad * logF + rd * logOneMinusF +
         (rd + alpha - rho) * std::log(lambda0) + (tau - beta) * lambda0 - n * std::log(f + (1 - f) * lambda0) +
         logGamma(rho) - rho * std::log(tau);
}

}  // namespace

// Evaluates one site with the alternative allele at fraction f, the bias integrated over a gamma
// prior of shape alpha and rate beta. segmentLogLikelihood computes the prior's terms once and
// calls the helper directly.
double biasIntegratedLogLikelihood(int32_t a, int32_t r, double alpha, double beta, double f) {
  return biasIntegratedWithPrior(alpha * std::log(beta) - logGamma(alpha), a, r, alpha, beta, f, std::log(f),
                                 std::log(1 - f));
}

AllelicFraction::AllelicFraction() { mergeRandom.seed = 0; }

AllelicFraction::~AllelicFraction() = default;

// Groups the sites by contig in string order, so chr10 comes before chr2, while contigOrder keeps
// the order of first appearance. Within a contig the input order stays as it was; positions are
// not sorted here.
void AllelicFraction::sortSitesByContig() {
  contigOrder.clear();
  std::map<std::string, std::vector<size_t>> byContig;
  for (size_t i = 0; i < inputSites.size(); ++i) {
    auto it = byContig.find(inputSites[i].contig);
    if (it == byContig.end()) {
      contigOrder.push_back(inputSites[i].contig);
      it = byContig.emplace(inputSites[i].contig, std::vector<size_t>()).first;
    }
    it->second.push_back(i);
  }
  sortedContigs = contigOrder;
  std::sort(sortedContigs.begin(), sortedContigs.end());
  sites.clear();
  sites.reserve(inputSites.size());
  for (const std::string& contig : sortedContigs) {
    for (size_t i : byContig[contig]) sites.push_back(inputSites[i]);
  }
}

void AllelicFraction::prepareSites() {
  siteTargets.clear();
  siteTargets.reserve(sites.size());
  siteConstants_.clear();
  siteConstants_.reserve(sites.size());
  for (const HetPileupRecord& site : sites) {
    // The target borrows the characters of the site's contig name, so moving or reallocating the
    // sites breaks the pointer unless it is set again, as segmentSites does after dropping sites.
    siteTargets.push_back(std::unique_ptr<SiteTarget>(new SiteTarget{
        site.contig.c_str(), site.position, site.position + 1, 0, site.contig + "_" + std::to_string(site.position)}));
    const double a = site.altCount, r = site.refCount;
    siteConstants_.push_back(SiteConstants{logGamma(a + 1), logGamma(r + 1), logGamma(a + r + 2)});
  }
  // Must precede the call below, which searches with this optimizer.
  optimizer = BrentOptimizer(1000, 0.001, 0.001);
  const std::vector<double> fractions = estimateSiteFractions(cacheBias);
  siteFractionCache.insert(siteFractionCache.end(), fractions.begin(), fractions.end());
  mergeRandom.setSeed(42);
}

std::vector<double> AllelicFraction::estimateSiteFractions(double bias) {
  // The stored fractions hold for one bias only. For any other bias each site is searched again,
  // and the new values are not stored.
  if (!siteFractionCache.empty() && std::fabs(bias - cacheBias) < 1e-8) {
    return std::vector<double>(siteFractionCache.begin(), siteFractionCache.begin() + sites.size());
  }
  std::vector<double> out;
  out.reserve(sites.size());
  for (const HetPileupRecord& site : sites) {
    const int32_t a = site.altCount, r = site.refCount;
    const double c = double(a) / double(a + r);
    // The site likelihood is unchanged when f and 1 - f are swapped, so searching up to 0.5 loses
    // nothing and the start is folded into that half: 30 alternative and 10 reference reads give
    // 0.75, which becomes 0.25.
    const double start = c < 0.5 ? c : 1 - c;
    out.push_back(optimizer
                      .optimize([a, r, bias](double f) { return siteLogLikelihood(a, r, bias, f); }, false, 0, 0.5,
                                start)
                      .first);
  }
  return out;
}

namespace {

uint64_t countsKey(const HetPileupRecord& site) {
  // Each count fills its own 32 bits, so different pairs cannot share a key. The inner casts stop
  // a negative count from spreading its sign into the other half.
  return (uint64_t(uint32_t(site.altCount)) << 32) | uint32_t(site.refCount);
}

// Compares representation rather than value, so 0.0 and -0.0 differ and a not-a-number value
// matches itself. Cached integrals are thus reused only for exactly the same inputs.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Reduces a segment's sites to its distinct count pairs, with pairOf mapping each site back to its
// pair. Sites with counts (3,5), (2,2), (3,5) give two pairs and the mapping 0, 1, 0.
void AllelicFraction::indexSegmentCounts(SegmentCounts& cache, int32_t firstSite, int32_t endSite) const {
  cache.firstSite = firstSite;
  cache.endSite = endSite;
  cache.siteKeys.clear();
  cache.pairOf.clear();
  cache.pairs.clear();
  cache.haveIntegrals = false;
  const int32_t count = endSite - firstSite;
  // The table size is a power of two, so the mask can replace a remainder, and at least twice the
  // number of sites, so probing for a new key always reaches an empty slot.
  size_t capacity = 16;
  while (capacity < 2 * size_t(std::max(count, 0))) capacity *= 2;
  std::vector<int32_t> table(capacity, -1);
  const size_t mask = capacity - 1;
  // Stored constants are used only when there is one per site; otherwise they are computed for
  // each new pair.
  const bool cached = siteConstants_.size() == sites.size();
  for (int32_t i = firstSite; i < endSite; ++i) {
    const HetPileupRecord& site = sites[size_t(i)];
    const uint64_t key = countsKey(site);
    cache.siteKeys.push_back(key);
    size_t h = size_t((key * 0x9E3779B97F4A7C15ULL) >> 40) & mask;
    while (table[h] >= 0 && cache.pairs[size_t(table[h])].key != key) h = (h + 1) & mask;
    if (table[h] < 0) {
      const double a = site.altCount, r = site.refCount;
      SegmentCounts::Pair pair;
      pair.key = key;
      pair.altCount = site.altCount;
      pair.refCount = site.refCount;
      pair.constants = cached ? siteConstants_[size_t(i)]
                              : SiteConstants{logGamma(a + 1), logGamma(r + 1), logGamma(a + r + 2)};
      table[h] = int32_t(cache.pairs.size());
      cache.pairs.push_back(pair);
    }
    cache.pairOf.push_back(uint32_t(table[h]));
  }
}

double AllelicFraction::segmentLogLikelihood(int32_t s, double mu, double variance, double pi, double f) const {
  const SnpSegment& segment = snpSegments[size_t(s)];
  // Shape and rate of the gamma prior with mean mu and the given variance: mu = 1 and variance 0.1
  // give alpha = beta = 10.
  const double alpha = mu * mu / variance;
  const double beta = mu / variance;
  const double logPi = std::log(pi);
  // The probability of not being an outlier is split evenly between the two allele assignments, so
  // pi = 0.01 gives each 0.495.
  const double logHalfIn = std::log((1 - pi) / 2);
  const double priorTerms = alpha * std::log(beta) - logGamma(alpha);

  // A site's term depends on its counts alone, and its two bias integrals
  // not on the outlier probability: the terms are formed once per distinct
  // count pair of the segment, the integrals kept while mu, the variance
  // and f stay, and the sum still runs over the sites in order, so every
  // bit is as if each site were evaluated on its own.
  if (segmentCounts_.size() <= size_t(s)) segmentCounts_.resize(size_t(s) + 1);
  SegmentCounts& cache = segmentCounts_[size_t(s)];
  bool current = cache.firstSite == segment.firstSite && cache.endSite == segment.endSite &&
                 cache.siteKeys.size() == size_t(std::max(segment.endSite - segment.firstSite, 0)) &&
                 siteConstants_.size() == cache.constantsFor;
  // An equal range is not proof enough, because dropped sites shift others into the same indices.
  // Each site's counts are therefore compared with the stored keys.
  for (int32_t i = segment.firstSite; current && i < segment.endSite; ++i) {
    current = cache.siteKeys[size_t(i - segment.firstSite)] == countsKey(sites[size_t(i)]);
  }
  if (!current) {
    indexSegmentCounts(cache, segment.firstSite, segment.endSite);
    cache.constantsFor = siteConstants_.size();
  }
  const double g = 1 - f;
  // ln(1 - g) is taken afresh instead of reusing ln f, since 1 - (1 - f) can differ from f in the
  // last bits.
  const double logF = std::log(f), logG = std::log(g), logOneMinusG = std::log(1 - g);
  const bool reuse = cache.haveIntegrals && sameBits(cache.mu, mu) && sameBits(cache.variance, variance) &&
                     sameBits(cache.f, f);
  for (SegmentCounts::Pair& pair : cache.pairs) {
    if (!reuse) {
      pair.inF = biasIntegratedWithPrior(priorTerms, pair.altCount, pair.refCount, alpha, beta, f, logF, logG);
      pair.inOneMinusF =
          biasIntegratedWithPrior(priorTerms, pair.altCount, pair.refCount, alpha, beta, g, logG, logOneMinusG);
    }
    const SiteConstants& k = pair.constants;
    // An outlier's allele fraction is taken as uniform, which integrates to Gamma(a+1) Gamma(r+1)
    // / Gamma(a+r+2). With one read of each allele that is 1/6. When pi is 0 this log is minus
    // infinity and adds nothing to the sum below.
    const double lo = logPi + k.lgA1 + k.lgR1 - k.lgN2;
    const double l1 = logHalfIn + pair.inF;
    const double l2 = logHalfIn + pair.inOneMinusF;
    const double m = std::max(std::max(l1, lo), l2);
    pair.term = m + std::log((std::exp(lo - m) + std::exp(l1 - m)) + std::exp(l2 - m));
  }
  cache.haveIntegrals = true;
  cache.mu = mu;
  cache.variance = variance;
  cache.f = f;
  // A segment without sites yields 0, so a record without SNPs leaves the total unchanged.
  double sum = 0;
  for (uint32_t p : cache.pairOf) sum += cache.pairs[p].term;
  return sum;
}

double AllelicFraction::logLikelihood(double mu, double variance, double pi) const {
  // Grown before any task starts. If segmentLogLikelihood had to resize the shared vector from a
  // task, it would race with the others and invalidate their cache references. Each task then
  // touches only its own segments' entries.
  if (segmentCounts_.size() < snpSegments.size()) segmentCounts_.resize(snpSegments.size());
  const size_t threads = pool ? pool->threadCount() : 0;
  if (threads > 1 && sites.size() >= kParallelSites && snpSegments.size() > 1) {
    // Segments are independent: evaluate runs of them on the pool, then add
    // the segments' values in segment order, as the serial loop does.
    std::vector<double> values(snpSegments.size());
    // Aims at about four tasks per thread, to even out uneven segments: 100000 sites on 8 threads
    // give 100000 / 32 + 1 = 3126 sites per task.
    const size_t share = sites.size() / (4 * threads) + 1;
    std::vector<std::future<void>> tasks;
    for (size_t first = 0; first < snpSegments.size();) {
      size_t end = first, held = 0;
      // The first segment is taken whatever its size, so a segment larger than the share, or a run
      // of empty ones, still moves the loop forward.
      while (end < snpSegments.size() && (end == first || held < share)) {
        held += size_t(std::max(snpSegments[end].endSite - snpSegments[end].firstSite, 0));
        ++end;
      }
      tasks.push_back(pool->submit([this, first, end, mu, variance, pi, &values] {
        for (size_t s = first; s < end; ++s) {
          values[s] = segmentLogLikelihood(int32_t(s), mu, variance, pi, minorFractions[s]);
        }
      }));
      first = end;
    }
    // The tasks write into the local values by reference, so they must finish before the sum is
    // formed and the function returns.
    pool->waitAll(tasks.begin(), tasks.end());
    double sum = 0;
    for (double v : values) sum += v;
    return sum;
  }
  double sum = 0;
  for (size_t s = 0; s < snpSegments.size(); ++s) {
    sum += segmentLogLikelihood(int32_t(s), mu, variance, pi, minorFractions[s]);
  }
  return sum;
}

// Searches one parameter while the others stay at their member values. The result is returned, not
// stored, so that estimateParameters decides when it takes effect; the two functions below work
// the same way.
double AllelicFraction::estimateMeanBias() {
  return optimizer
      .optimize([this](double mu) { return logLikelihood(mu, biasVariance, outlierProbability); }, false, 0, 5,
                meanBias)
      .first;
}

double AllelicFraction::estimateBiasVariance() {
  return optimizer
      .optimize([this](double v) { return logLikelihood(meanBias, v, outlierProbability); }, false, 0, 1,
                biasVariance)
      .first;
}

// Only pi varies here, so after the first evaluation segmentLogLikelihood reuses its bias
// integrals and recomputes just the mixture, which makes this search cheaper than the other two.
double AllelicFraction::estimateOutlierProbability() {
  return optimizer
      .optimize([this](double pi) { return logLikelihood(meanBias, biasVariance, pi); }, false, 0, 0.1,
                outlierProbability)
      .first;
}

// With the shared parameters fixed, segments do not influence each other, so each fraction is a
// search of its own. minorFractions must already hold one start value per segment.
std::vector<double> AllelicFraction::estimateMinorFractions() {
  std::vector<double> out;
  out.reserve(snpSegments.size());
  for (size_t s = 0; s < snpSegments.size(); ++s) {
    const int32_t index = int32_t(s);
    out.push_back(optimizer
                      .optimize(
                          [this, index](double f) {
                            return segmentLogLikelihood(index, meanBias, biasVariance, outlierProbability, f);
                          },
                          false, 0, 0.5, minorFractions[s])
                      .first);
  }
  return out;
}

void AllelicFraction::initialMinorFractions() {
  minorFractions.clear();
  for (const SnpSegment& segment : snpSegments) {
    if (segment.endSite <= segment.firstSite) {
      minorFractions.push_back(0.5);
      continue;
    }
    double m = 0, n = 0;
    for (int32_t i = segment.firstSite; i < segment.endSite; ++i) {
      const double a = sites[size_t(i)].altCount, r = sites[size_t(i)].refCount;
      // p is the probability that the alternative fraction lies below one half, given the counts
      // and a uniform prior. It weights which allele's reads count as minor.
      const double p = boost::math::ibeta(a + 1, r + 1, 0.5, QuietPolicy());
      m += (1 - p) * r + p * a;
      n += a + r;
    }
    // The added 1 and 2 keep the start strictly between 0 and 1. A single site with a = 1 and r =
    // 9 has p = 0.994, so m = 1.047 and the start is 2.047 / 12 = 0.171.
    minorFractions.push_back((m + 1) / (n + 2));
  }
}

void AllelicFraction::resetParameters() {
  biasVariance = 0.1;
  cacheBias = 1.0;
  outlierProbability = 0.01;
  meanBias = 1.0;
}

// Repeats rounds of one-parameter searches until the log-likelihood moves by less than 0.5, or for
// 50 rounds, and returns the last change. Totals of -1000, -990 and -989.7 stop it in round 3 with
// 0.3. A total that is not a number fails the test each time and runs to the limit.
double AllelicFraction::estimateParameters(int32_t* iterations) {
  resetParameters();
  initialMinorFractions();
  double last = 0;
  for (int32_t i = 1;; ++i) {
    const double mu = estimateMeanBias();
    const double variance = estimateBiasVariance();
    const double pi = estimateOutlierProbability();
    // Stored only after all three searches, so each of them saw the previous round's values; the
    // minor fractions below already use the new ones.
    meanBias = mu;
    biasVariance = variance;
    outlierProbability = pi;
    minorFractions = estimateMinorFractions();
    const double l = logLikelihood(meanBias, biasVariance, outlierProbability);
    if (i >= 2) {
      const double change = std::fabs(l - last);
      if (change < 0.5 || i == 50) {
        if (iterations) *iterations = i;
        return change;
      }
    }
    last = l;
  }
}

namespace {

// A debug file NAME.<kind>_XXXXXX beside the output (six unique characters,
// created exclusively), filled by write. It is the user's to keep: not a
// temporary file of the run, which the run removes when it ends.
template <class Write>
void writeDebugFile(const std::string& outputName, const char* kind, Write write) {
  std::string path = outputName + "." + kind + "_XXXXXX";
  const int fd = OutputFiles::run().makeUnique(&path[0], 0);
  if (fd < 0) {
    // Saved at once, because the calls that follow may overwrite errno.
    const int err = errno;
    throwFileFailure(path, err, formatError("Failed to open file %s: %s\n", path.c_str(), std::strerror(err)));
  }
  FILE* f = fdopen(fd, "w");
  if (!f) {
    const int err = errno;
    close(fd);
    throwFileFailure(path, err, formatError("Failed to open file %s: %s\n", path.c_str(), std::strerror(err)));
  }
  write(f);
  // Read before fclose, which ends the stream's life. Both results count, since buffered data may
  // fail to reach the disk only on closing.
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) {
    throwFileFailure(path, errno, formatError("Failed to close file %s: %s\n", path.c_str(), std::strerror(errno)));
  }
}

}  // namespace

void AllelicFraction::segmentSites() {
  std::vector<double> v = estimateSiteFractions(meanBias);
  // The log2 signal has no place for a fraction that is not positive: such
  // sites leave every per-site list together, so indices stay aligned.
  size_t kept = 0;
  for (size_t i = 0; i < sites.size(); ++i) {
    // Written as a negation so that a not-a-number fraction is dropped too. The removal is
    // lasting: later rounds of segmentSnps work on the shortened lists.
    if (!(v[i] > 0)) continue;
    if (kept != i) {
      sites[kept] = std::move(sites[i]);
      siteTargets[kept] = std::move(siteTargets[i]);
      v[kept] = v[i];
      if (i < siteFractionCache.size()) siteFractionCache[kept] = siteFractionCache[i];
      if (i < siteConstants_.size()) siteConstants_[kept] = siteConstants_[i];
    }
    ++kept;
  }
  if (kept != sites.size()) {
    std::fprintf(stderr, "TNcnv: Warning: %zu heterozygous sites of %s without an allele-fraction estimate are left out.\n",
                 sites.size() - kept, sampleName.c_str());
    sites.resize(kept);
    siteTargets.resize(kept);
    v.resize(kept);
    if (siteFractionCache.size() > kept) siteFractionCache.resize(kept);
    if (siteConstants_.size() > kept) siteConstants_.resize(kept);
    // Moving a short string relocates its characters, so each kept target must point at its site's
    // new name.
    for (size_t i = 0; i < kept; ++i) siteTargets[i]->contig = sites[i].contig.c_str();
  }
  if (sites.empty()) {
    throw std::runtime_error("TNcnv: the tumor sample " + sampleName + " has no heterozygous site to segment");
  }
  if (cnvDebugLevel) {
    writeDebugFile(debugOutputName, "segmentation_signal", [&](FILE* f) {
      for (size_t i = 0; i < sites.size(); ++i) {
        std::fprintf(f, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, v[i]);
      }
    });
  }
  Segments::TargetList targets;
  targets.reserve(siteTargets.size());
  for (const auto& t : siteTargets) targets.push_back(t.get());
  // The segmentation gets plain pointers, and siteTargets keeps ownership.
  snpSegmentation.reset(new Segments(targets, v.data()));
  snpSegmentation->prepare(true, true);
  snpSegmentation->segment();
  snpSegments.clear();
  for (const auto& segment : snpSegmentation->segments()) snpSegments.push_back(SnpSegment{segment->start, segment->end});
  if (cnvDebugLevel) {
    writeDebugFile(debugOutputName, "segments", [&](FILE* f) {
      for (const SnpSegment& s : snpSegments) {
        std::fprintf(f, "%s\t%u\t%u\t%d\n", sites[size_t(s.firstSite)].contig.c_str(),
                     sites[size_t(s.firstSite)].position, sites[size_t(s.endSite - 1)].position,
                     s.endSite - s.firstSite);
      }
    });
  }
}

// Lists where each segment but the last ends: [0,40), [40,90), [90,100) give 40 and 90. Writing
// the test as s + 1 avoids unsigned wrap-around when there are no segments.
std::vector<int32_t> AllelicFraction::breakpoints() const {
  std::vector<int32_t> out;
  for (size_t s = 0; s + 1 < snpSegments.size(); ++s) out.push_back(snpSegments[s].endSite);
  return out;
}

// Returns the number of segmentation passes, 0 for a limit of zero or less. Both ways out end on a
// segmentation, so any parameters fitted here belong to the segments of an earlier round.
int32_t AllelicFraction::segmentSnps(int32_t maxIterations) {
  int32_t passes = 0;
  std::vector<std::vector<int32_t>> seen;
  for (int32_t i = 1; maxIterations > 0; ++i) {
    segmentSites();
    ++passes;
    const std::vector<int32_t> b = breakpoints();
    // Compared with every earlier round, not just the last, so a cycle between several partitions
    // ends the loop as well. The closing pass counts too: a repeat found in round 2 returns 3.
    if (std::find(seen.begin(), seen.end(), b) != seen.end()) {
      segmentSites();
      ++passes;
      break;
    }
    seen.push_back(b);
    // Leaves before the fit, whose mean bias would have no further segmentation to feed.
    if (i == maxIterations) break;
    estimateParameters();
  }
  if (cnvDebugLevel) {
    std::fprintf(stderr, "SNP segmentation result:\n");
    for (size_t s = 0; s < snpSegments.size(); ++s) {
      const HetPileupRecord& first = sites[size_t(snpSegments[s].firstSite)];
      const HetPileupRecord& last = sites[size_t(snpSegments[s].endSite - 1)];
      std::fprintf(stderr, "%zu: %s %u -> %u\n", s, first.contig.c_str(), first.position, last.position + 1);
    }
  }
  return passes;
}
