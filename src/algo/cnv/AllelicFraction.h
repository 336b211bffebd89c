#ifndef DRIVER_ALGO_CNV_ALLELICFRACTION_H
#define DRIVER_ALGO_CNV_ALLELICFRACTION_H

// AllelicFraction: the tumour's heterozygous sites of one "TNcnv" run and
// the allele-fraction model fitted on them.
//
// At a site that is heterozygous in the normal, the tumour's reads split
// between the two alleles in the ratio of their copy numbers, distorted by
// an allelic bias (the reference allele is seen lambda times as efficiently
// as the alternative) and by occasional outlying sites. lambda has a gamma
// prior of mean meanBias and variance biasVariance; a site is an outlier
// with probability outlierProbability, its counts then uniform over all
// fractions. Each SNP segment has one minor-allele fraction f in [0, 1/2].
//
// Life of an object: sites come in (inputSites), sortSitesByContig groups
// them by contig (contigs in byte order of their names, sites in input order),
// prepareSites makes one target per site and the per-site fractions at bias
// 1, and seeds mergeRandom. The SNP segmentation then sets snpSegments, and
// estimateParameters fits the model. Every one-dimensional estimate is a
// maximisation by `optimizer` (1000 iterations, tolerances 0.001).
//
// Reproducible: the optimizer and mergeRandom are members, so two runs in
// one process neither share nor race on them.
//
// Thread-safety: none; one thread uses an object at a time. Given a pool,
// logLikelihood spreads its segments over it, each segment on one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/BrentOptimizer.h"
#include "algo/cnv/HetPileup.h"
#include "base/Lcg48Random.h"
#include "algo/cnv/SegmentMergeScores.h"
#include "readdata/reference/IntervalList.h"

class Segments;
class thread_coop;
struct JointSegment;

class AllelicFraction {
 public:
  // One target per site: [position, position + 1) named "<contig>_<pos>"
  // with the 0-based position; its contig points at the site's own text.
  using SiteTarget = IntervalList::Entry;
  // A SNP segment: the sites [firstSite, endSite) of `sites`.
  struct SnpSegment {
    int32_t firstSite;
    int32_t endSite;
  };

  AllelicFraction();
  virtual ~AllelicFraction();
  AllelicFraction(const AllelicFraction&) = delete;
  AllelicFraction& operator=(const AllelicFraction&) = delete;

  void sortSitesByContig();
  void prepareSites();

  // One maximum-likelihood estimate of the minor fraction per site at the
  // given bias (from the cache when bias is within 1e-8 of cacheBias).
  std::vector<double> estimateSiteFractions(double bias);
  // The log-likelihood of the sites of segment s. Uses scratch space of the
  // object: not for concurrent calls.
  double segmentLogLikelihood(int32_t s, double meanBias, double biasVariance, double outlierProbability,
                              double f) const;
  // Sum over all SNP segments at the stored minorFractions, in segment
  // order; with a pool of two threads or more and at least kParallelSites
  // sites, the segments are evaluated on the pool (same result, bit for
  // bit).
  static constexpr size_t kParallelSites = 4096;
  double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;
  double estimateMeanBias();
  double estimateBiasVariance();
  double estimateOutlierProbability();
  std::vector<double> estimateMinorFractions();
  void initialMinorFractions();
  void resetParameters();
  // One segmentation pass at the current meanBias: the per-site fractions,
  // log2-transformed and smoothed, cut by circular binary segmentation;
  // replaces snpSegmentation and snpSegments. Sites whose estimate is not a
  // positive number are removed first (with their targets and cached
  // fractions), with a warning. Throws std::runtime_error naming
  // sampleName when no site is left. Virtual (as is estimateParameters) so
  // that tests can script the passes of segmentSnps.
  virtual void segmentSites();
  // Alternates segmentation passes and fits until a breakpoint list repeats
  // (then one more pass) or maxIterations passes ran (no fit after the
  // last); returns the number of passes. With debug output on, writes each
  // pass's signal and segments beside debugOutputName and lists the result
  // on standard error.
  int32_t segmentSnps(int32_t maxIterations);
  // Every SNP segment's end site but the last's.
  std::vector<int32_t> breakpoints() const;

  // Fits the three global parameters and the minor fractions, at least 2
  // and at most 50 rounds; returns the last absolute change of the
  // log-likelihood. iterations(), when given, gets the number of rounds.
  virtual double estimateParameters(int32_t* iterations = nullptr);

  // How strongly `middle` belongs to `left` and to `right` (the segment
  // merging's side choice): the allele-fraction scores when one exceeds
  // 0.55, else the copy-ratio scores when one does, else the gaps.
  ScorePair neighbourScores(const JointSegment& left, const JointSegment& middle, const JointSegment& right) const;
  // From the sites' alternative fractions (Kolmogorov-Smirnov) or, when
  // those do not decide, the reciprocal per-site minor fractions
  // (Hodges-Lehmann); (-1, -1) when a record has no site. Throws
  // std::runtime_error "Failed to estimate Alt allele fraction." for a
  // site without reads.
  ScorePair alleleFractionScores(const JointSegment& left, const JointSegment& middle,
                                 const JointSegment& right) const;
  // Hodges-Lehmann scores of the copy-ratio values; (-1, -1) when a record
  // has no target.
  ScorePair copyRatioScores(const JointSegment& left, const JointSegment& middle, const JointSegment& right) const;

  std::vector<HetPileupRecord> sites;
  std::vector<HetPileupRecord> inputSites;
  std::vector<std::string> contigOrder;
  std::vector<std::string> sortedContigs;
  std::vector<std::unique_ptr<SiteTarget>> siteTargets;
  std::vector<SnpSegment> snpSegments;
  std::unique_ptr<Segments> snpSegmentation;  // the segmenter of the last pass
  std::string sampleName;                     // for messages
  std::string debugOutputName;                // where debug files go: NAME.<kind>_XXXXXX
  std::vector<double> minorFractions;
  std::vector<double> siteFractionCache;
  double cacheBias = 1.0;
  double meanBias = 1.0;
  double biasVariance = 0.1;
  double outlierProbability = 0.01;

  BrentOptimizer optimizer{1000, 0.001, 0.001};
  thread_coop* pool = nullptr;  // the run's, borrowed; null: one thread
  Lcg48Random mergeRandom{0};

 private:
  // lnGamma(a + 1), lnGamma(r + 1) and lnGamma(a + r + 2) of every site,
  // made by prepareSites: the outlier term of each likelihood evaluation.
  struct SiteConstants {
    double lgA1;
    double lgR1;
    double lgN2;
  };
  std::vector<SiteConstants> siteConstants_;
  // What segmentLogLikelihood keeps of one segment between calls: the
  // distinct count pairs of its sites (with each site's pair, checked
  // against the sites on every call) and their last bias integrals.
  struct SegmentCounts {
    struct Pair {
      uint64_t key = 0;
      int32_t altCount = 0;
      int32_t refCount = 0;
      SiteConstants constants{};
      double inF = 0;          // bias integral at f
      double inOneMinusF = 0;  // at 1 - f
      double term = 0;
    };
    int32_t firstSite = -1;
    int32_t endSite = -1;
    size_t constantsFor = 0;  // siteConstants_.size() when indexed
    std::vector<uint64_t> siteKeys;
    std::vector<uint32_t> pairOf;
    std::vector<Pair> pairs;
    bool haveIntegrals = false;
    double mu = 0;
    double variance = 0;
    double f = 0;
  };
  void indexSegmentCounts(SegmentCounts& cache, int32_t firstSite, int32_t endSite) const;
  mutable std::vector<SegmentCounts> segmentCounts_;
};

// The log-likelihood of a site's counts (a alternative, r reference reads)
// at bias lambda and minor fraction f, either allele being the minor one.
double siteLogLikelihood(int32_t a, int32_t r, double lambda, double f);

// The site likelihood integrated over the bias with a gamma prior (shape
// alpha, rate beta), by a gamma approximation of the integrand around its
// mode with matching curvature.
double biasIntegratedLogLikelihood(int32_t a, int32_t r, double alpha, double beta, double f);

// lnGamma that returns NaN or infinity instead of throwing (Boost.Math).
double logGamma(double x);

#endif
