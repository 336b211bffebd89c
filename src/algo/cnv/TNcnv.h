#ifndef DRIVER_ALGO_CNV_TNCNV_H
#define DRIVER_ALGO_CNV_TNCNV_H

// "TNcnv" (hidden; traversal only): allele-specific copy number of a tumour
// against its matched normal, on top of the copy-ratio segments of a "CNV"
// run for the same tumour.
//
// During the traversal every worker counts, at each reference position
// inside a target of the interval list, the A, C, G, T and N bases of the
// tumour's and the normal's reads; where the normal looks heterozygous
// (binomial test) both samples' reference and alternative counts are kept.
// The merge joins the shards' sites in shard order, which is genome order.
// finish writes them as OUT_normal.het and OUT_tumor.het, segments the
// tumour's allele fractions, joins those segments with the copy-ratio
// segments, fits copy ratio and minor-allele fraction per segment by MCMC,
// merges similar neighbours and refits (fitAndMergeSimilarSegments), and
// writes OUT.seg, OUT.af.param and OUT.cr.param.
//
// Without read input the tumour's counts come from a het file of an earlier
// run (--tumor_het) and the traversal does nothing.
//
// Inputs: --tan_normal, the tangent-normalised coverage table of the "CNV"
// run (its targets are put in reference order; a contig's targets must form
// one run of lines), --cnv, that run's segment file.
//
// Threads: the constructor, init, merge and finish run one at a time;
// engines read the settings and per-contig targets, which init fixes.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/HetPileup.h"
#include "algo/cnv/HetSiteCounts.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TargetWeightMatrix.h"

// What the similar-segment merging loop needs of a model of the segments.
class SegmentModel {
 public:
  virtual ~SegmentModel() = default;
  virtual void fitModel() = 0;
  virtual void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold) = 0;
  virtual size_t segmentCount() const = 0;
};

struct MergeLoopSettings {
  int32_t iterations = 2;              // at most; none when <= 0
  int32_t resampleAfterIterations = 1; // refit after every iteration it divides; 0: never in between
  double copyRatioThreshold = 2.0;
  double alleleFractionThreshold = 2.0;
};

// One fit, then merging passes i = 1 .. iterations: a pass that changes
// nothing is followed by a final fit and ends the loop; the last pass is
// followed by a final fit; any other pass i by a fit when
// resampleAfterIterations divides i. Progress lines with cnvDebugLevel set.
void fitAndMergeSimilarSegments(SegmentModel& model, const MergeLoopSettings& settings);

class TNcnv final : public Algo {
 public:
  class Engine;
  class Result;

  TNcnv(AlgoContext* ctx, int argc, char** argv);
  ~TNcnv() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // The targets of a contig, sorted by begin; null when it has none.
  const std::vector<TargetSpan>* contigTargets(const std::string& contig) const;
  const HetCountSettings& countSettings() const { return counting_; }
  uint32_t readFlagMask() const { return readFlagMask_; }
  bool noReadInput() const { return noReadInput_; }

  static const OptionDef kOptions[];

 private:
  void setUp();
  // Refuses chains whose kept samples over segments of segmentTargets
  // targets each would pass the memory budget (ACNVModeller::chainBytes);
  // atLeast: the segments are the fewest the run can model (one a contig),
  // the segments of the model once they are known.
  void checkChainMemory(const std::vector<int64_t>& segmentTargets, bool atLeast) const;
  void orderTangentTargets();

  std::string outputPath_;
  std::string tumorHetPath_;
  std::string tanNormalPath_;
  std::string cnvPath_;
  HetCountSettings counting_;
  uint32_t readFlagMask_ = 0xF04;
  bool noReadInput_ = false;
  bool mergeNeutral_ = true;
  int32_t maxSnpIterations_ = 25;
  int32_t minSnpWidth_ = 3;
  int32_t numCopyRatioSamples_ = 100;
  int32_t numCopyRatioBurnin_ = 50;
  int32_t numAlleleFractionSamples_ = 200;
  int32_t numAlleleFractionBurnin_ = 100;
  MergeLoopSettings mergeLoop_;

  std::map<std::string, std::vector<TargetSpan>> contigTargets_;
  std::unique_ptr<TargetWeightMatrix> tangent_;
  Segments::TargetList orderedTargets_;
  std::vector<double> tumorValues_;
  std::unique_ptr<Segments> cnvSegments_;
  std::vector<HetPileupRecord> normalSites_;
  std::vector<HetPileupRecord> tumorSites_;
  AllelicFraction alleleFraction_;
};

#endif
