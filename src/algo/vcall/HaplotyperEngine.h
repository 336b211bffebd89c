#ifndef DRIVER_ALGO_VCALL_HAPLOTYPERENGINE_H
#define DRIVER_ALGO_VCALL_HAPLOTYPERENGINE_H

// Haplotyper::Engine: one per Walker, reused for every shard it takes; the
// Haplotyper's (and Pelidrax') strategy on the region pipeline
// (calling/RegionPipeline.h), which scans, queues and orders the regions:
//
//   what is active   a pileup-level screen of every covered base: the
//                    allele-count posterior that a position is not
//                    reference (scoreLoci, ActivityScan.cpp);
//   which reads      of called samples, with mapping quality of at least
//                    min_map_qual; their clips over the window, short-tandem-
//                    repeat errors clipped, and the given alleles
//                    (prepareTask, RegionQueue.cpp);
//   how to assemble  Haplotyper::AssemblyTask (AssemblyTask.h);
//   how to call      region calling turns each assembled task into records
//                    (callRegion, RegionCalling.cpp); in gVCF mode the
//                    stretches between regions get reference confidence
//                    (callInactive, RefConfidence.cpp), accumulated in the
//                    pool task of the region (or stretch) they precede, and
//                    so do the region's own positions (RegionConfidence);
//                    the engine's thread only hands them to the bands. Above
//                    ploidy 64 the engine's thread accumulates them too, in
//                    its batch arrays, so that no task in flight holds rows.
//
// The activity scan scores a batch kScanPositions positions at a time, in
// one block of likelihood rows.
//
// Reads are kept 2 * max_region_size past the shard (beyond the tracker's
// reach), so that a region beginning in the shard can be completed past its
// end.
//
// Records reach the base's shard file through writeRecord (the engine's
// record sink), which holds them back while region calling phases a region.
//
// Thread-safety: used by its Walker thread only. Assembly tasks run on pool
// threads and read only their task, the engine's Param copy and the
// algorithm's shared objects, which do not change while they run; their
// calling inputs (prepareCalling) read, besides, only engine members set at
// construction.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/calling/HapBamWriter.h"
#include "algo/calling/ReadRealignment.h"
#include "algo/calling/RealignedRead.h"
#include "algo/calling/RegionPipeline.h"
#include "algo/calling/SpareBuffers.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/genotype/GenotypeRoom.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/vcall/AssemblyTask.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/SiteGenotyper.h"

class BaseLikelihoodTable;
class PairHMM;
class Read;

class Haplotyper::Engine final : public VariantCallAlgo::Engine, private RegionStrategy {
 public:
  Engine(AlgoContext* ctx, Haplotyper* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;
  // The record sink: writes at once, or holds the record while phasing
  // (holdRecords()), taking its contents. A held reference-confidence record
  // gets a one-base REF copied out of the reference window, which changes
  // before it is written.
  void writeRecord(VCFRecord& record) override;
  // Band lines behind held records are held too, in their order.
  void writeBandLine(const char* line, size_t length, uint32_t begin, uint32_t end) override;
  // Writes the held records and band lines in order and stops holding.
  void writePendingRecords();

  // The batch arrays of the last scan (or reference-confidence stretch):
  // per position, the depth, the spread width and the activity given to the
  // tracker.
  const int32_t* batchDepth() const { return batchDepth_.data(); }
  const int32_t* batchSpread() const { return batchSpread_.data(); }
  const double* batchActivity() const { return batchActivity_.data(); }
  // Sample s's likelihood block: rowLength doubles per position.
  const double* batchLikelihoods(size_t sample) const { return batchLikelihoods_.data() + sample * batchStride_; }

  RegionPipeline& pipeline() { return pipeline_; }
  const RegionPipeline& pipeline() const { return pipeline_; }
  const Param& param() const { return param_; }

  bool holdRecords() const { return holdRecords_; }
  void setHoldRecords(bool hold) { holdRecords_ = hold; }
  std::vector<VCFRecord>& pendingRecords() { return pendingRecords_; }

  // The assemblers of the region tasks (the default set unless a test
  // substitutes its own; it must outlive the engine).
  void setAssemblers(const RegionAssemblers* assemblers) { assemblers_ = assemblers; }
  // The pool chunks of likelihoods and of realignment in this engine's
  // life.
  size_t likelihoodChunks() const { return likelihoodChunks_; }
  size_t realignChunks() const { return realignChunks_; }
  // The calling clips and the read-by-haplotype matrix of the last region
  // called (for tests and diagnostics).
  const std::vector<ReadClip>& lastCallClips() const { return callClips_; }
  const std::vector<double>& lastMatrix() const { return matrix_; }
  // gVCF reference confidence of the inactive stretch [begin, end) of the
  // current contig: reads and reference of the stretch widened by 100,
  // accumulated into the batch arrays (index = position - begin); the part
  // of the stretch in the shard is handed to the base's bands.
  void calcInactive(uint32_t begin, uint32_t end);
  // The same accumulation for a piece prepared by prepareInactive, into its
  // own arrays (index = position - piece.begin). Reads only the piece and
  // constants of the engine, so it may run on any thread.
  void accumulateInactive(const Interval& piece, InactiveConfidence& out) const;
  // Region calling up to the records (RegionCallInputs): candidate events,
  // calling clips, the pair-HMM matrix (in pool tasks of about
  // phmm_chunk_size cells when large) and the realigned clips. Reads only
  // the task and constants of the engine, so it may run on any thread while
  // the engine goes on.
  void prepareCalling(AssemblyTask& task) const;
  // gVCF: the region's own reference confidence (task.confidence) when its
  // calling inputs say which variant the engine will need (see
  // RegionConfidence). Reads only the task and constants of the engine.
  void prepareRegionConfidence(AssemblyTask& task) const;

 private:
  // The strategy.
  LocusScores scoreLoci(const LocusBatch& batch) override;
  bool admitRead(const Read& read) const override;
  std::unique_ptr<RegionTask> newTask() override;
  bool prepareTask(RegionTask& task) override;
  void callRegion(RegionTask& task) override;
  bool prepareInactive(RegionTask& task) override;
  void callInactive(RegionTask& task, size_t piece) override;

  // Sizes the batch arrays for n positions, the likelihood rows (rowLength
  // values per sample and position) for the first min(n, rows) of them, and
  // zeroes them.
  void prepareBatch(uint32_t n, int rowLength, uint32_t rows = UINT32_MAX);
  // Adds every read's bases over [from, end), a part of the scanned batch
  // beginning scanFrom_ positions into it, to the likelihood rows (index =
  // position - from) and the batch's per-position arrays.
  void accumulatePileup(uint32_t from, uint32_t end, const char* ref, const std::vector<Read*>& reads);
  // Turns the likelihoods of the part's positions with non-reference
  // evidence into activity and spread (index = position - from).
  void computeActivity(uint32_t from, uint32_t end, double* activity, int32_t* spread);
  // The calling of a region with haplotypes: its calling inputs (prepared
  // unless the task did) and the genotyping of every candidate position
  // inside the trimmed region.
  void callHaplotypes(AssemblyTask& task);
  // One candidate position into at most one record; true when a record with
  // alternate alleles was emitted.
  bool genotypeSite(uint32_t pos, const std::vector<VarEntry>& entries, int haplotypeCount);
  // Realigns the copied clips of in, in pool tasks of 200 clips when more;
  // returns the number of pool tasks.
  size_t realignClips(const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const Haplotype& refHaplotype,
                      int debugLevel, RegionCallInputs& in) const;
  // The BNDHAP values of the site just genotyped into bndhap_; false when
  // it has no breakend ALT.
  bool breakendValues(int haplotypeCount);

  // gVCF reference confidence (RefConfidence.cpp).
  // Adds the evidence of clips to the batch arrays (index = position - base)
  // for the positions [from, to); the reference window is read up to
  // windowEnd.
  void accumulateRefConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t windowEnd,
                               const std::vector<ReadClip>& clips);
  // The same into the arrays given, with the reference window ref of
  // [refBegin, refEnd); only constants of the engine are read.
  struct RefConfidenceArrays {
    double* cells;
    int32_t* depth;
    int32_t* spread;
  };
  void accumulateRefConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t windowEnd,
                               const std::vector<ReadClip>& clips, const char* ref, uint32_t refBegin,
                               uint32_t refEnd, const RefConfidenceArrays& out) const;
  // A called region's arrays: its left flank (fresh clips of the task's
  // reads, made in flankClips), the trimmed region (callClips, the calling
  // clips before realignment) and its right flank, with the region's
  // reference window ref of [refBegin, refEnd).
  void accumulateRegionRefConfidence(const AssemblyTask& task, const std::vector<ReadClip>& callClips,
                                     std::vector<ReadClip>& flankClips, const char* ref, uint32_t refBegin,
                                     uint32_t refEnd, const RefConfidenceArrays& out) const;
  // Hands [from, to) of the batch arrays (index = position - base) to the
  // base's bands, with the reference window's bases.
  void handRefConfidence(uint32_t base, uint32_t from, uint32_t to);
  void handRefConfidence(uint32_t base, uint32_t from, uint32_t to, const int32_t* depth, const double* cells);
  // Reference confidence of a region left without records: one accumulation
  // over all of it from the task's clips (or the task's kWhole arrays), then
  // the hand-over of what no record covered.
  void regionRefConfidence(AssemblyTask& task, uint32_t windowEnd);
  // Sizes the batch arrays for the region and makes them the region's.
  RefConfidenceArrays regionBatch(const Interval& region);

  // The output column of a read, or -1 when its sample is not called.
  int outputSample(const Read& read) const;

  Param param_;
  const PairHMM* pairHmm_;
  const BaseLikelihoodTable* likelihoods_;

  // Batch arrays, reused from batch to batch (they only grow).
  std::vector<double> batchLikelihoods_;
  std::vector<int32_t> batchDepth_;
  std::vector<int32_t> batchSpread_;
  std::vector<double> batchActivity_;
  size_t batchStride_ = 0;
  int batchRowLength_ = 0;
  uint32_t scanFrom_ = 0;  // the scanned part's first position, from the batch's

  std::vector<Allele> activityAlleles_;
  std::vector<GenotypeLikelihoods> sampleLikelihoods_;
  std::vector<char> intervalMask_;  // of the scanned batch
  std::vector<const VCFCache::Event*> givenEvents_;

  const RegionAssemblers* assemblers_;
  size_t likelihoodChunks_ = 0;
  size_t realignChunks_ = 0;

  // Region calling, reused from region to region.
  std::vector<char> regionRef_;  // the reference window of the region being called
  std::vector<ReadClip> callClips_;
  std::vector<ReadClip> realClips_;
  std::vector<std::unique_ptr<RealignedRead>> realigned_;
  // Realigned reads of called regions, handed to the tasks queued next
  // (prepareTask): their realignment reuses them instead of making one per
  // read on a pool thread for this thread to free. keepRealigned empties
  // reads into it, up to a bound.
  std::vector<std::unique_ptr<RealignedRead>> spareRealigned_;
  void keepRealigned(std::vector<std::unique_ptr<RealignedRead>>& reads);
  // The calling buffers a called region leaves in its task, handed to the
  // tasks queued next: keepCallingBuffers keeps them, giveCallingBuffers
  // hands them to a new task's inputs.
  struct SpareCalling {
    SpareBuffers<std::unique_ptr<RealignedRead>> realigned;
    SpareBuffers<ReadClip> callClips, realClips;
    SpareBuffers<int> clipHaplotypes, clipSamples;
    SpareBuffers<double> matrix;
    // f(spare, buffer) for each kind of buffer of the inputs.
    template <typename F>
    void pair(RegionCallInputs& in, F f) {
      f(realigned, in.realigned);
      f(callClips, in.callClips);
      f(realClips, in.realClips);
      f(clipHaplotypes, in.clipHaplotypes);
      f(clipSamples, in.clipSamples);
      f(matrix, in.matrix);
    }
  } spareCalling_;
  void keepCallingBuffers(RegionCallInputs& in);
  void giveCallingBuffers(RegionCallInputs& in);
  // The shard's part of the haplotype BAM (null without bam_output).
  HapBamShard bamShard_;
  std::vector<int> clipHaplotypes_;
  std::vector<int> clipSamples_;
  std::vector<double> matrix_;
  SiteGenotyper genotyper_;
  // The room of the sites' genotype lists (sampleLikelihoods_ and their PL
  // values) in the run's memory.
  GenotypeRoom genotypeRoom_;
  // Throws the refusal of a site at pos whose genotypes the run's memory
  // cannot hold.
  [[noreturn]] void refuseSite(uint32_t pos, double genotypes) const;
  std::string bndhap_;

  // gVCF reference confidence of the region being called: the next position
  // no record or block covers yet, and whether its arrays are filled.
  AssemblyTask* callTask_ = nullptr;
  uint32_t refConfNext_ = 0;
  bool regionAccumulated_ = false;
  // The region's arrays once accumulated: the batch arrays or the task's.
  const int32_t* regionDepth_ = nullptr;
  const double* regionCells_ = nullptr;
  std::vector<char> inactiveRef_;
  std::vector<Read*> inactiveReads_;
  std::vector<ReadClip> inactiveClips_;

  AssemblyMetrics metrics_;
  bool holdRecords_ = false;
  std::vector<VCFRecord> pendingRecords_;
  // Held band lines: each goes before pendingRecords_[before] (after the
  // last record when before is their number); their text is one string.
  struct HeldBand {
    size_t before, offset, length;
    uint32_t begin, end;
  };
  std::vector<HeldBand> heldBands_;
  std::string heldBandText_;
  // Last: its queued tasks read the members above until it is destroyed.
  RegionPipeline pipeline_;
};

#endif  // DRIVER_ALGO_VCALL_HAPLOTYPERENGINE_H
