#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H

// TNhaplotyper2::Engine: one per Walker, reused for every shard it takes.
//
// The shard is widened for look-ahead: reads are kept from the tracker's
// reach (at least 100 bases) before the shard to that reach plus 600 bases
// past its end (never past the contig), so that a region beginning in the
// shard can be completed past its end.
//
// Per shard the engine
//   1. scans the loci 100 bases behind the Walker's step for somatic-looking
//      tumour evidence, filtered by the normal, a germline resource (tumour
//      only) and panels of normals (scanActivity, TNhaplotyper2Regions.cpp);
//   2. pops the finished active regions, cuts them into pieces of at most
//      300 bases, assembles and trims each piece (processRegion);
//   3. calls the trimmed region: candidate events, pair-HMM likelihoods,
//      realignment, and per site downsampling, mate overlap and the somatic
//      allele model (calcRegion and call_region, TNhaplotyper2Calling.cpp).
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its own copies of the germline and panel-of-normals readers
// and the algorithm's pair-HMM. Only the pair-HMM chunks of large regions
// run on the task pool.

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/ActiveRegionTracker.h"
#include "algo/calling/ActivityWindows.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/ReadRealignment.h"
#include "algo/calling/RealignedRead.h"
#include "algo/calling/VarMap.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/somatic/TNhaplotyper2.h"
#include "algo/somatic/TNhaplotyper2Region.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class TNhaplotyper2::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, TNhaplotyper2* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  const Param& param() const { return param_; }
  // The widened range of the current shard.
  uint32_t scanBegin() const { return spanBegin_; }
  uint32_t scanEnd() const { return spanEnd_; }
  const ActiveRegionTracker& tracker() const { return tracker_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  VCFCache* germlineCache() const { return germlineCache_.get(); }
  const std::vector<std::unique_ptr<VCFCache>>& ponCaches() const { return ponCaches_; }

  // The loci [from, to) of the current contig: evidence, status and the
  // tracker's activity.
  void scanActivity(uint32_t from, uint32_t to);
  // Evidence and status of the last scan range (index = locus - its begin).
  const std::vector<tnhaplotyper2::LocusEvidence>& tumorEvidence() const { return tumorEvidence_; }
  const std::vector<tnhaplotyper2::LocusEvidence>& normalEvidence() const { return normalEvidence_; }
  const std::vector<int>& locusStatus() const { return locusStatus_; }
  // The pieces processed in the current shard, in order (for tests).
  const std::vector<Interval>& processedPieces() const { return processed_; }

 private:
  // Region pipeline (TNhaplotyper2Regions.cpp).
  void lociCalcActivity(uint32_t from);
  void processRegions();
  void processRegion(const Interval& piece);
  bool fetchRegion(const Interval& interval, std::list<Read*>& reads);
  void assembleRegion(const Interval& padded, const Haplotype& refHaplotype, const std::vector<ReadClip>& clips,
                      AssemblyResultSet& result, int32_t depth, int debugLevel);

  // Region calling (TNhaplotyper2Calling.cpp).
  void calcRegion(const Interval& piece, const Interval& region, const Interval& paddedRegion,
                  const Haplotype& refHaplotype, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                  const std::list<Read*>& reads);
  void buildVariants(const Haplotype& refHaplotype, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                     VarMap& varMap);
  void pairhmm(const Interval& region, const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel);
  void callRegion(const Interval& region, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                  const std::list<Read*>& reads, int debugLevel, VarMap& varMap);
  bool siteAlleleLikelihoods(uint32_t pos, std::vector<VarEntry>& entries, int haplotypeCount, int debugLevel);
  void contaminationDownsampleSite(int debugLevel);

  // The input sample index of a read (-1 without a read group).
  static int sampleOf(const Read& read);
  bool isTumor(const Read& read) const { return sampleOf(read) == tumorIndex_; }

  Param param_;
  TNhaplotyper2* algo2_;
  const PairHMM* pairHmm_;
  ActiveRegionTracker tracker_;
  DepthWindow depthWindow_;
  uint32_t lastPieceBegin_ = 0;
  uint32_t lastPieceEnd_ = 0;
  uint32_t runStart_ = 0;       // begin of the active stretch popped last
  uint32_t lastPoppedEnd_ = 0;  // end of the region popped last
  std::unique_ptr<VCFCache> germlineCache_;
  std::vector<std::unique_ptr<VCFCache>> ponCaches_;
  int tumorIndex_;
  int normalIndex_;
  std::unique_ptr<HapBamWriter> bamWriter_;
  std::string bamPath_;

  // Scan state, reused from range to range.
  std::vector<char> refWindow_;
  std::vector<Read*> scanReads_;
  std::vector<tnhaplotyper2::LocusEvidence> tumorEvidence_;
  std::vector<tnhaplotyper2::LocusEvidence> normalEvidence_;
  std::vector<int> locusStatus_;
  std::vector<double> activity_;
  std::vector<int32_t> spread_;
  std::vector<int32_t> depth_;
  std::vector<const VCFEvent*> events_;
  std::vector<Interval> pieces_;
  std::vector<Interval> processed_;

  // Region calling, reused from region to region.
  std::vector<ReadClip> clips_;
  std::vector<ReadClip> realClips_;
  std::vector<std::unique_ptr<RealignedRead>> realigned_;
  std::vector<int> clipStatus_;
  std::vector<int> mates_;
  std::vector<char> clipIsTumor_;
  std::vector<double> matrix_;
  ReadLikelihoodInputs likelihoodInputs_;
  std::vector<Event> hapEvents_;

  // Per-site state.
  tnhaplotyper2::SiteAlleles site_;
  std::vector<double> alleleLikelihoods_;
  std::vector<char> alleleBuffer_;
  size_t alleleCursor_ = 0;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
