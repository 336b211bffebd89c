#ifndef DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVOENGINE_H
#define DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVOENGINE_H

// TNhaplotyperNovoBase::Engine: one per Walker, reused for every shard it
// takes; the small-variant caller's strategy on the region pipeline
// (calling/RegionPipeline.h), which scans, queues and orders the regions.
//
// Per shard it keeps reads from the tracker's reach (at least 100 bases)
// before the shard to that reach plus 600 bases past its end (never past the
// contig), moves its known-site readers to the shard's contig and opens the
// shard's parts of the side outputs: the area-info table (one line per
// called region) and the haplotype BAM. finish() completes them and hands
// them to the algorithm's merge with the shard's VCF.
//
// A locus is active where the tumour shows enough evidence of a change and
// the normal does not (the TNhaplotyper locus stage, somatic/
// TNhaplotyperLoci.h), and where a given allele starts; a region piece keeps
// the clips of its reads with min_base_qual and min_map_qual and files its
// given alleles (with a given file, a piece without one is dropped). Its
// assembly (calling/RegionAssembly.h) runs the assemblers of assemble_mode,
// or the read-threading one seeded with the given alleles, and trims the
// piece to the span of their events; the trimmed region is called by the
// tumour-normal region calling (somatic/TNRegionCalling.h): candidate
// events (only at given sites in given mode), chunked pair-HMM likelihoods,
// realignment, the well-modelled mark and the haplotype BAM, whose reads
// show as realigned only when well modelled. Per candidate position the
// alleles and read-by-allele likelihoods (calcAlleleLikelihoods) are where
// the tumour-normal likelihoods and the genotyping take over; until they
// come, regions write no record and no area-info line.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its own copies of the known-site readers and the algorithm's
// pair-HMM, priors and tables. A region's assembly and, when untraced, its
// clips, pair-HMM likelihoods and realignment run on the task pool, reading
// their task and the engine's constant settings.

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/calling/RegionAssembly.h"
#include "algo/calling/RegionPipeline.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/somatic/TNRegionCalling.h"
#include "algo/somatic/TNhaplotyperLoci.h"
#include "readdata/reference/Interval.h"

class TNhaplotyperNovoBase::Engine : public VariantCallAlgo::Engine, private RegionStrategy, public TNRegionCalling {
 public:
  // At syn levels 1 to 4 (synLevel) every clip of 30 read bases or more
  // takes part in the likelihoods, whatever its sample, mapping quality or
  // mate.
  Engine(AlgoContext* ctx, TNhaplotyperNovoBase* algo, bool spreadWeighting, int synLevel = 0);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  // Completes the shard's parts; std::runtime_error "NAME: Failed to close
  // file PATH: REASON" when its area-info part cannot be completed.
  std::unique_ptr<Algo::Result> finish() override;

  const NovoParam& novoParam() const { return param_; }
  RegionPipeline& pipeline() { return pipeline_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  // The shard's area-info part and haplotype-BAM writer.
  const ShardOutputs& outputs() const { return outputs_; }
  // The loci of the last scanned batch.
  const tnhaplotyper::LocusCascade& loci() const { return scan_.cascade(); }
  // The region pieces called in the engine's life, in order.
  const std::vector<Interval>& pieces() const { return pieces_; }

  // The alleles and read-by-allele likelihoods of the candidate position
  // pos of the region being called (TNRegionCalling::siteAlleles); with bit
  // 0x100 of debugLevel they are listed. True when some clip reaches pos.
  bool calcAlleleLikelihoods(uint32_t pos, std::vector<VarEntry>& entries, size_t haplotypes, int debugLevel);

 private:
  class Task;

  // The strategy.
  LocusScores scoreLoci(const LocusBatch& batch) override;
  bool admitRead(const Read& read) const override;
  std::unique_ptr<RegionTask> newTask() override;
  bool prepareTask(RegionTask& task) override;
  void callRegion(RegionTask& task) override;

  // Per position of the call span, the alleles and their read likelihoods.
  void genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel, VarMap& varMap,
                      int& phaseSpan) override;

  NovoParam param_;
  TNhaplotyperNovoBase* algo_;
  int tumorIndex_;
  int normalIndex_;
  std::vector<std::unique_ptr<VCFCache>> cosmics_;
  std::vector<std::unique_ptr<VCFCache>> pons_;
  ShardOutputs outputs_;
  tnhaplotyper::LocusScan scan_;
  std::vector<const VCFCache::Event*> givenEvents_;
  std::vector<Interval> pieces_;
  ActiveRegionTrimmer trimmer_;
  RegionAssembly assembly_;  // points into param_ and trimmer_
  // Last: its queued tasks read the members above until it is destroyed.
  RegionPipeline pipeline_;
};

class TNhaplotyperNovo::Engine final : public TNhaplotyperNovoBase::Engine {
 public:
  // The tracker spreads each locus's activity over at most 50 bases.
  Engine(AlgoContext* ctx, TNhaplotyperNovo* algo);

  const OndriskParam& param() const { return param_; }

 private:
  OndriskParam param_;
};

#endif  // DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVOENGINE_H
