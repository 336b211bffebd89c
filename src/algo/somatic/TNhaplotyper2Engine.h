#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H

// TNhaplotyper2::Engine: one per Walker, reused for every shard it takes;
// TNhaplotyper2's strategy on the region pipeline (calling/RegionPipeline.h),
// which scans, queues and orders the regions:
//
//   what is active   loci with somatic-looking tumour evidence, filtered by
//                    the normal, a germline resource (tumour only) and panels
//                    of normals (scoreLoci, TNhaplotyper2Regions.cpp);
//   which reads      mapping quality 20 and length 30 at least; clips with
//                    adapter overhangs cut;
//   how to assemble  the assemblers of assemble_mode over the padded piece,
//                    then the trimming (assembleTask);
//   how to call      candidate events, pair-HMM likelihoods, realignment, and
//                    per site downsampling, mate overlap and the somatic
//                    allele model (callRegion, TNhaplotyper2Calling.cpp).
//
// Reads are kept 600 bases past the shard (beyond the tracker's reach), so
// that a region beginning in the shard can be completed past its end.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its own copies of the germline and panel-of-normals readers
// and the algorithm's pair-HMM. Assemblies run on the task pool and read only
// their task, the option block and the algorithm's trimming settings; the
// pair-HMM chunks of large regions run there too.

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/RegionAssembly.h"
#include "algo/calling/ReadRealignment.h"
#include "algo/calling/RealignedRead.h"
#include "algo/calling/RegionPipeline.h"
#include "algo/calling/VarMap.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/somatic/TNhaplotyper2.h"
#include "algo/somatic/TNhaplotyper2Loci.h"
#include "algo/tn/SiteReads.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class TNhaplotyper2::Engine final : public VariantCallAlgo::Engine, private RegionStrategy {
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
  RegionPipeline& pipeline() { return pipeline_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  VCFCache* germlineCache() const { return germlineCache_.get(); }
  const std::vector<std::unique_ptr<VCFCache>>& ponCaches() const { return ponCaches_; }

  // Evidence and status of the last scan range (index = locus - its begin).
  const std::vector<tnhaplotyper2::LocusEvidence>& tumorEvidence() const { return tumorEvidence_; }
  const std::vector<tnhaplotyper2::LocusEvidence>& normalEvidence() const { return normalEvidence_; }
  const std::vector<int>& locusStatus() const { return locusStatus_; }

 private:
  // A region task: its padded piece's reference haplotype lives with it.
  class Task final : public RegionTask {
   public:
    explicit Task(const Engine* engine) : engine_(engine) {}
    std::unique_ptr<Haplotype> refHaplotype;

   protected:
    void assemble() override { engine_->assembleTask(*this); }

   private:
    const Engine* engine_;
  };

  // The strategy (TNhaplotyper2Regions.cpp, callRegion in
  // TNhaplotyper2Calling.cpp).
  LocusScores scoreLoci(const LocusBatch& batch) override;
  bool admitRead(const Read& read) const override;
  std::unique_ptr<RegionTask> newTask() override;
  bool prepareTask(RegionTask& task) override;
  void callRegion(RegionTask& task) override;

  // Status of the scanned loci from the evidence.
  void lociCalcActivity(uint32_t from);
  // Assembly and trimming of a task (on a pool thread: reads the task, the
  // option block and the algorithm's trimming settings only).
  void assembleTask(Task& task) const;

  // Region calling (TNhaplotyper2Calling.cpp).
  void calcRegion(const Interval& piece, const Interval& region, const Interval& paddedRegion,
                  const Haplotype& refHaplotype, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                  const std::list<Read*>& reads);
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
  std::unique_ptr<VCFCache> germlineCache_;
  std::vector<std::unique_ptr<VCFCache>> ponCaches_;
  int tumorIndex_;
  int normalIndex_;
  HapBamShard bamShard_;
  ActiveRegionTrimmer trimmer_;
  RegionAssembly assembly_;  // points into param_ and trimmer_

  // Scan state, reused from range to range.
  std::vector<char> refWindow_;  // the reference of the region being called
  std::vector<char> intervalMask_;
  std::vector<tnhaplotyper2::LocusEvidence> tumorEvidence_;
  std::vector<tnhaplotyper2::LocusEvidence> normalEvidence_;
  std::vector<int> locusStatus_;
  std::vector<double> activity_;
  std::vector<int32_t> spread_;
  std::vector<int32_t> depth_;
  std::vector<const VCFEvent*> events_;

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
  tn::SiteAlleles site_;
  std::vector<double> alleleLikelihoods_;
  std::vector<char> alleleBuffer_;
  size_t alleleCursor_ = 0;
  // Last: its queued tasks read the members above until it is destroyed.
  RegionPipeline pipeline_;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
