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
// given alleles (with a given file, a piece without one is dropped). The
// assembly and the region calling come with the caller's genotyping; until
// then the pieces are recorded (pieces()) and shards write no record.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its own copies of the known-site readers and the algorithm's
// pair-HMM, priors and tables.

#include <memory>
#include <string>
#include <vector>

#include "algo/calling/RegionPipeline.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/somatic/TNhaplotyperLoci.h"
#include "readdata/reference/Interval.h"

class TNhaplotyperNovoBase::Engine : public VariantCallAlgo::Engine, private RegionStrategy {
 public:
  Engine(AlgoContext* ctx, TNhaplotyperNovoBase* algo, bool spreadWeighting);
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

 private:
  class Task;

  // The strategy.
  LocusScores scoreLoci(const LocusBatch& batch) override;
  bool admitRead(const Read& read) const override;
  std::unique_ptr<RegionTask> newTask() override;
  bool prepareTask(RegionTask& task) override;
  void callRegion(RegionTask& task) override;

  NovoParam param_;
  TNhaplotyperNovoBase* algo_;
  const PairHMM* pairHmm_;
  int tumorIndex_;
  int normalIndex_;
  std::vector<std::unique_ptr<VCFCache>> cosmics_;
  std::vector<std::unique_ptr<VCFCache>> pons_;
  ShardOutputs outputs_;
  tnhaplotyper::LocusScan scan_;
  std::vector<const VCFCache::Event*> givenEvents_;
  std::vector<Interval> pieces_;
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
