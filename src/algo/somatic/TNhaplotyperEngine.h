#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H

// TNhaplotyper::Engine: one per Walker, reused for every shard it takes;
// TNhaplotyper's strategy on the region pipeline (calling/RegionPipeline.h),
// which scans, queues and orders the regions and hands each active stretch
// to the shard it begins in:
//
//   what is active   loci passing the tumour fraction, tumour LOD and normal
//                    cascade (TNhaplotyperLoci.h) inside the run's intervals;
//   which reads      every read of the read mask; a region's clips keep
//                    min_base_qual bases and mapping quality min_map_qual;
//   how to assemble  the assemblers of assemble_mode over the padded piece,
//                    then the trimming (calling/RegionAssembly.h);
//   how to call      candidate events, chunked pair-HMM likelihoods,
//                    realignment to the best haplotype, the area-info line
//                    and the haplotype BAM records (calcRegion,
//                    TNhaplotyperRegions.cpp), then per site the somatic
//                    genotyping and the records (TNhaplotyperCalling.cpp).
//
// Reads are kept 600 bases past the shard beyond the tracker's reach (a
// look-ahead of 700), so that a region beginning in the shard can be
// completed past its end.
//
// It owns the shard's temporary VCF (through its base), the shard's
// area-info file and the shard's haplotype BAM, and copies of the known-site
// readers.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy and the algorithm's shared read-only objects (trimmer,
// pair-HMM). Assemblies run on the task pool and read only their task and
// the assembly settings; so do the reads of an untraced region that follow
// them (clips, pair-HMM likelihoods, realignment), which also read the
// region calling's settings; the pair-HMM chunks of large regions run there
// too.

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Event.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/ReadRealignment.h"
#include "algo/calling/RealignedRead.h"
#include "algo/calling/RegionAssembly.h"
#include "algo/calling/RegionPipeline.h"
#include "algo/calling/VarMap.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/somatic/TNRegionCalling.h"
#include "algo/somatic/TNhaplotyper.h"
#include "algo/somatic/TNhaplotyper2Region.h"
#include "algo/somatic/TNhaplotyperAnnotators.h"
#include "algo/somatic/TNhaplotyperLoci.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class TNhaplotyper::Engine final : public VariantCallAlgo::Engine, private RegionStrategy, public TNRegionCalling {
 public:
  Engine(AlgoContext* ctx, TNhaplotyper* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  const Param& param() const { return param_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  RegionPipeline& pipeline() { return pipeline_; }
  // The loci of the last scanned batch.
  const tnhaplotyper::LocusCascade& loci() const { return scan_.cascade(); }
  // The region pieces called in the engine's life, in order.
  const std::vector<Interval>& pieces() const { return pieces_; }

 private:
  class Task final : public RegionTask {
   public:
    explicit Task(const Engine* engine) : engine_(engine) {}
    std::unique_ptr<Haplotype> refHaplotype;
    RegionReads regionReads;

   protected:
    void assemble() override { engine_->assembleTask(*this); }

   private:
    const Engine* engine_;
  };

  LocusScores scoreLoci(const LocusBatch& batch) override;
  bool admitRead(const Read& read) const override;
  std::unique_ptr<RegionTask> newTask() override;
  bool prepareTask(RegionTask& task) override;
  void callRegion(RegionTask& task) override;

  void assembleTask(Task& task) const;
  // Region calling (TNRegionCalling.h): both samples' area statistics.
  bool areaStatistics(size_t haplotypes, tnhaplotyper::AreaInfo& area) override;
  // Somatic genotyping of a called region (TNhaplotyperCalling.cpp): its
  // records are written; the phaser's span is added to phaseSpan.
  void genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel, VarMap& varMap,
                      int& phaseSpan) override;
  // The alleles of one site and the read-by-allele likelihoods, traced.
  void siteAlleles(uint32_t pos, std::vector<VarEntry>& entries, size_t haplotypes, int debugLevel);
  // Contamination downsampling and one read per overlapping mate pair.
  void readFilters(uint32_t pos, int debugLevel);
  // Marks the reads the annotators see at a site (kClipAnnotate): over the
  // site, well modelled or left out by the read selection, and overlapping
  // [pos, pos + refLength).
  void markAnnotationReads(uint32_t pos, int refLength, size_t width, int debugLevel);
  // Runs the annotators on the record of the called alternate calledAlt
  // (0-based): the other alternates are dropped and the clips not marked
  // lose their row; what the filters need goes to out.
  void annotateSite(uint32_t pos, const Haplotype& refHaplotype, VCFRecord& record, size_t calledAlt,
                    tnhaplotyper::SiteAnnotations& out);
  // Trace lines of the clips (TNhaplotyperCalling.cpp).
  void traceClip(size_t clip, bool sampleMark, size_t width) const;
  void traceClips(const char* prefix, int need, int without, size_t width) const;
  void strandBias(VCFRecord& record, size_t call, double af, size_t alleles, int debugLevel);
  // A dbSNP record and no COSMIC record starts at pos.
  bool isGermlineAtRisk(uint32_t pos, int debugLevel);
  // The dbSNP ID and DB of a record whose alleles match a dbSNP record at pos.
  void markDbsnp(uint32_t pos, VCFRecord& record, const Allele& longestRef, const Allele& alt);

  Param param_;
  TNhaplotyper* tn_;
  int tumorIndex_;
  int normalIndex_;
  std::unique_ptr<VCFCache> cosmic_;
  std::unique_ptr<VCFCache> pon_;
  ShardOutputs outputs_;
  RegionAssembly assembly_;  // points into param_ and the algorithm's trimmer

  tnhaplotyper::LocusScan scan_;  // reused from batch to batch

  std::vector<Interval> pieces_;

  // Per-site state.
  std::vector<const VCFCache::Event*> knownEvents_;
  // Last: its queued tasks read the members above until it is destroyed.
  RegionPipeline pipeline_;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H
