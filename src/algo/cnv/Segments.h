#ifndef DRIVER_ALGO_CNV_SEGMENTS_H
#define DRIVER_ALGO_CNV_SEGMENTS_H

// Circular binary segmentation of one sample's per-probe signal (log2 copy
// ratios of capture targets, or log2 allele fractions of SNPs) into runs of
// constant level.
//
// Use: construct over the probes and their values, setParameters,
// prepare (contig runs, outlier smoothing, noise level, stopping boundary),
// segment, then callSegments and writeSegmentFile; or readSegmentFile.
//
// On each contig (contigs taken in byte order of their names) the arc whose
// mean differs most from the rest is tested by permutation (the hybrid
// method shortens long segments with a tail approximation and a sequential
// stopping boundary) and the pieces are segmented again until no
// significant change is left.
//
// Every segment() call draws from its own generator seeded with 25, so the
// same input gives the same segments in any order and on any thread. The
// stopping boundaries are shared, one per (permutations, alpha, eta), built
// under a lock the first time each is asked for. Debug lines go to standard
// error, gated by cnvDebugLevel.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/IntervalList.h"

class MTRandom;
class Segments;
struct JointSegment;

struct SegmentParameters {
  int32_t minWidth = 2;
  double alpha = 0.01;
  int32_t nperm = 10000;
  std::string pMethod = "hybrid";  // anything else: brute-force permutations
  int32_t kmax = 25;
  int32_t nmin = 200;
  double eta = 0.05;
  double trim = 0.025;
  double undoPrune = 0.05;
  int32_t undoSD = 3;
};

// One segment: the probes [start, end) of its owner.
struct Segment {
  std::string contig;
  const Segments* owner = nullptr;
  int32_t start = 0;
  int32_t end = 0;
  int32_t n = 0;
  double statistic = -1;  // T of an arc
  double tss = 0;         // sum of squares of the centred values
  std::vector<double> values;  // working copy, centred by the recursion
  double mean = 0;        // linear copy ratio: 2^(mean log2 value)
  double sum = 0;
  double median = 0;
  SegmentParameters params;
  bool hybrid = false;
  double delta = 0;
  int32_t gridPoints = 100;
  double tolerance = 1e-6;
  int32_t call = 0;  // -1 loss, 0 neutral, +1 gain

  // The value of probe i (start <= i < end). Throws std::invalid_argument
  // outside the range or when the segment holds no values.
  double valueAt(int32_t i) const;
};

class Segments {
 public:
  using TargetList = std::vector<const IntervalList::Entry*>;

  struct ContigRun {
    std::string name;
    int32_t count;
  };

  // values (one per target) are copied; null leaves the object without
  // values until the caller fills values().
  Segments(const TargetList& targets, const double* values);
  virtual ~Segments();
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  // undoSD is truncated to an integer.
  void setParameters(int32_t minWidth, int32_t nperm, int32_t kmax, int32_t nmin, const std::string& undoMethod,
                     double alpha, double eta, double trim, double undoPrune, double undoSD);

  // Throws std::runtime_error "no probe left to segment" when no probe is
  // left (all of them dropped by the log transform, or none given).
  void prepare(bool smooth, bool logTransform);
  void segment();

  // The preparation steps, for tests and for callers that need one alone.
  void logTransform();
  void smoothOutliers();
  // trim < 0: the object's trim; 0: no difference left out. Throws
  // std::domain_error for a trim outside [0, 1].
  double trimmedStandardDeviation(double trim) const;

  // Calls every segment: -1 when log2(mean) < -t, +1 when above t, else 0.
  // t is the standard deviation of the neutral pool (the values given at
  // construction of the segments whose log2(mean) is below outlierCutoff)
  // without the values neutralThreshold standard deviations off its mean.
  // When fewer than two values survive that filter a warning names the
  // sample and the unfiltered pool's deviation serves (all neutral when the
  // pool itself has fewer than two values).
  void callSegments(double outlierCutoff, double neutralThreshold, const std::string& sample = "");
  // Joins neighbouring neutral segments of one contig (the first one's mean
  // and call are kept).
  void mergeNeutralSegments();
  // One segment per joint segment, in order, over its SNP range; a joint
  // segment without SNPs gives an empty segment so that indexes stay
  // aligned.
  void rebuildFromJointSegments(const std::vector<JointSegment>& joint);

  // The undo steps applied per contig by segment() when undoMethod is
  // "prune" or "sdundo".
  void pruneSegments(std::vector<std::unique_ptr<Segment>>& list) const;
  void sdUndoSegments(std::vector<std::unique_ptr<Segment>>& list) const;

  const TargetList& targets() const { return targets_; }
  int32_t probeCount() const { return probeCount_; }
  std::vector<double>& values() { return values_; }
  const std::vector<double>& values() const { return values_; }
  // The caller's array given at construction (null when none).
  const double* externalValues() const { return externalValues_; }
  const SegmentParameters& parameters() const { return params_; }
  SegmentParameters& parameters() { return params_; }
  const std::string& undoMethod() const { return undoMethod_; }
  double trimmedSD() const { return trimmedSD_; }
  const std::vector<ContigRun>& contigRuns() const { return contigRuns_; }
  std::vector<std::unique_ptr<Segment>>& segments() { return segments_; }
  const std::vector<std::unique_ptr<Segment>>& segments() const { return segments_; }
  const std::string& componentName() const { return componentName_; }

  // A segment over [start, end) of this object's values.
  std::unique_ptr<Segment> makeSegment(const std::string& contig, int32_t start, int32_t end) const;

  // For tests: called with each contig's segments before the undo step.
  using BeforeUndoHook = void (*)(void* context, const std::vector<std::unique_ptr<Segment>>& list);
  void setBeforeUndoHook(BeforeUndoHook hook, void* context) {
    beforeUndo_ = hook;
    beforeUndoContext_ = context;
  }

 private:
  std::string componentName_ = "CNV";
  int32_t probeCount_ = 0;
  TargetList targets_;
  const double* externalValues_ = nullptr;
  std::vector<double> values_;
  SegmentParameters params_;
  int32_t outlierSDScale_ = 4;
  int32_t smoothSDScale_ = 2;
  int32_t smoothRegion_ = 10;
  double trimmedSD_ = 0;
  std::string undoMethod_;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::vector<ContigRun> contigRuns_;
  BeforeUndoHook beforeUndo_ = nullptr;
  void* beforeUndoContext_ = nullptr;
};

// A segment of the tumour-normal model: a genomic range with the ranges of
// copy-ratio targets and of SNPs it holds (half-open; -1, -1 when none).
struct JointSegment {
  std::string contig;
  uint32_t start = 0;
  uint32_t end = 0;
  int32_t length = 0;
  const Segments* targetSource = nullptr;
  const Segments* snpSource = nullptr;
  int32_t numTargets = 0;
  int32_t numSnps = 0;
  int32_t firstTarget = -1;
  int32_t endTarget = -1;
  int32_t firstSnp = -1;
  int32_t endSnp = -1;

  JointSegment() = default;
  // copyRatio, alleleFraction: the segments whose probes fall in
  // [start, end); either may be null.
  JointSegment(const std::string& contig, uint32_t start, uint32_t end, const Segment* copyRatio,
               const Segment* alleleFraction);
  void findTargets(const Segment* copyRatio);
  void findSnps(const Segment* alleleFraction);
  // Narrows start and end to the targets held, then widens them to the
  // SNPs held.
  void fitToData();
};

// Throws std::runtime_error "Cannot merge two segements on two contigs."
// when the contigs differ.
JointSegment mergeJointSegments(const JointSegment& left, const JointSegment& right);

// The segment file: a header, then one line per segment with the sample,
// contig, 1-based start, end, probe count, mean (linear ratio) and call
// ("+", "-" or "0"); contigs in the given order. Throws std::runtime_error
// naming the path on a failure to open, write or close.
void writeSegmentFile(const Segments& segments, const std::string& path, const std::string& sample,
                      const std::vector<std::string>& contigOrder);
// Reads a segment file of `sample` back over the same targets (in probe
// order) and values. Throws std::invalid_argument when the file cannot be
// opened, std::runtime_error for a line that is ill-formed, of another
// sample, or off the targets.
std::unique_ptr<Segments> readSegmentFile(const std::string& sample, const std::string& path,
                                          const Segments::TargetList& targets, const double* values);

// The pieces of the segmentation, exposed for tests.
namespace cbs {

struct Arc {
  int32_t i = 0;  // the arc covers values i+1 .. j
  int32_t j = 0;
  double z = 0;
  double t = 0;
};

// T of a score z over n values with sum of squares tss; strict selects the
// short-arc rule (tss < z + 0.0001) over the maximal-arc rule (<=).
double tStatistic(double z, double tss, int32_t n, bool strict);
// The maximal arc of n centred values (lengths minWidth .. n - minWidth,
// besides the arc between the overall extremes of the partial sums).
Arc maximalArc(const double* x, int32_t n, int32_t minWidth, double tss);
// The largest score of an arc (wrapped around the end or not) of length
// minWidth .. kmax, as T; needs n >= kmax.
double maximalShortArc(const double* x, int32_t n, int32_t minWidth, int32_t kmax, double tss);
// The tail probability of a maximal statistic b over arcs longer than kmax.
double tailProbability(double b, int32_t n, double delta, int32_t gridPoints, double tolerance);
// The permutation p-value of n1 values against the next n2 of x.
double twoSamplePermutationP(const double* x, int32_t n1, int32_t n2, int32_t nperm, MTRandom& random);
// Copies source into work and shuffles it: n draws.
void permute(const double* source, double* work, int32_t n, MTRandom& random);

// The sequential stopping boundary for (nperm, alpha, eta): floor(nperm *
// alpha) + 1 rows, row r holding r counts from index r (r - 1) / 2. Shared
// and immutable once built.
//
// Its table grows with the square of the rows and its search with their
// cube: 101 rows (the defaults) take some 0.1 s, 1001 rows 4 s and 2 MB,
// 2001 rows 30 s, 5001 rows minutes.
std::shared_ptr<const std::vector<int32_t>> stoppingBoundary(int32_t nperm, double alpha, double eta);
// The bytes that the boundary of (nperm, alpha) holds, with the log10 and
// log10-factorial tables it is computed from: rows (rows + 1) / 2 32-bit
// counts, rows = floor(nperm * alpha) + 1, and two doubles per permutation.
// A double, so that no product overflows.
double stoppingBoundaryBytes(int32_t nperm, double alpha);
// Above this many rows a boundary takes more than about half a minute to
// build; the run warns with describeBoundaryTime's rough figure.
constexpr double kSlowStoppingBoundaryRows = 2001;
std::string describeBoundaryTime(double rows);
std::vector<int32_t> buildStoppingBoundary(int32_t nperm, double alpha, double eta);

}  // namespace cbs

#endif
