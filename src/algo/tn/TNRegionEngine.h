#ifndef DRIVER_ALGO_TN_TNREGIONENGINE_H
#define DRIVER_ALGO_TN_TNREGIONENGINE_H

// TNRegionEngine: the engine of the assembly-based tumour-normal callers on
// the region pipeline (calling/RegionPipeline.h), one per Walker, reused for
// every shard it takes; the callers (TNhaplotyper, TNhaplotyper2, Ondrisk's
// small-variant engine) add their genotyping and area statistics
// (TNRegionCalling's virtual steps) and, where they differ, their settings:
//
//   what is active   loci passing the tumour fraction, tumour LOD and normal
//                    cascade (LocusCascade.h), and with given alleles
//                    every given allele's start; without the cascade's
//                    thresholds the caller scores the loci itself
//                    (scoreLoci);
//   which reads      every read of the read mask with the least mapping
//                    quality and length; a region piece keeps the clips
//                    with min_base_qual bases and mapping quality
//                    min_map_qual, overlapping mates linked when asked;
//                    with given alleles it files them and a piece without a
//                    usable one is dropped;
//   how to assemble  the assemblers of assemble_mode over the padded piece
//                    (seeded with the given alleles), then the trimming
//                    (calling/RegionAssembly.h);
//   how to call      the region calling (TNRegionCalling.h) with the known-
//                    site readers moved to the padded call span.
//
// Per shard it moves the known-site readers (dbSNP and the caller's) to the
// shard's contig and opens the shard's parts of the side outputs (area-info
// table, haplotype BAM); finish() completes them with the shard's VCF.
//
// Thread-safety: used by its Walker thread only. The locus scan of an
// untraced batch runs on the task pool (LocusScan::run, reading only the
// batch's reads, their bases decoded beforehand, and its reference) while
// the engine calls earlier regions and the Walker loads the next step.
// Assemblies, with the clips of their reads before them, run on the task
// pool and read only their task, the clip settings and the assembly
// settings, which point into the algorithm's option block and trimmer (both
// outlive the engines and are read-only during a run); so do the reads of an
// untraced region that follow them with Settings::readAhead (clips,
// pair-HMM likelihoods, realignment: TNRegionCalling::readRegionAhead), which
// also read the region calling's settings; the pair-HMM chunks of large
// regions run there too.

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/calling/RegionAssembly.h"
#include "algo/calling/RegionPipeline.h"
#include "algo/calling/VariantCallAlgo.h"
#include "algo/tn/TNAssemblyCaller.h"
#include "algo/tn/TNRegionCalling.h"
#include "algo/tn/LocusCascade.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"
#include "readdata/vcf/VCFCache.h"

class TNRegionEngine : public VariantCallAlgo::Engine, private RegionStrategy, public TNRegionCalling {
 public:
  struct Settings {
    TNRegionCalling::Settings calling;  // its minBaseQual/minMapQual cut the pieces' clips too
    RegionPipeline::Settings pipeline;
    // The locus cascade's thresholds; none: the caller scores the loci.
    std::optional<tn::LocusThresholds> loci;
    // The reads a region fetch takes (of those passing the read mask).
    int minReadMapq = 0;
    int minReadLength = 0;
    // Points into the algorithm's option block and trimmer.
    RegionAssembly assembly;
    int clipFlags = 0;  // of the pieces' clips (makeReadClips)
    // The pieces' clips of overlapping mates are linked (linkOverlappingMates).
    bool linkMates = false;
    // The reads of an untraced region are read with its assembly, ahead of
    // its calling (TNRegionCalling::readRegionAhead); otherwise when it is
    // called, on the engine's thread.
    bool readAhead = true;
    // The run's given alleles (if any) make loci active and are filed into
    // the pieces, a piece without one being dropped.
    bool givenAlleles = false;
  };

  // The pipeline settings from a caller's option block (read_flag_drop,
  // resample_read_len): reads kept 600 bases past the shard, pieces of at
  // most 300 bases.
  template <class Param>
  static RegionPipeline::Settings pipelineSettingsOf(const Param& p) {
    RegionPipeline::Settings s;
    s.readMask = p.read_flag_drop;
    s.lookAhead = 600;
    s.maxRegionSize = 300;
    s.depthWidth = p.resample_read_len;
    return s;
  }

  TNRegionEngine(AlgoContext* ctx, TNAssemblyCaller* algo, const Settings& settings);
  ~TNRegionEngine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  // Completes the shard's parts; std::runtime_error "NAME: Failed to close
  // file PATH: REASON" when its area-info part cannot be completed.
  std::unique_ptr<Algo::Result> finish() override;

  RegionPipeline& pipeline() { return pipeline_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  // The widened range of the current shard the reads are kept for.
  uint32_t scanBegin() const { return spanBegin_; }
  uint32_t scanEnd() const { return spanEnd_; }
  // The shard's area-info part and haplotype-BAM writer.
  const TNAssemblyCaller::ShardOutputs& outputs() const { return outputs_; }
  // The loci of the last batch the cascade scanned (with Settings::loci).
  const tn::LocusCascade& loci() const { return scan_->cascade(); }
  // The region pieces called in the engine's life, in order.
  const std::vector<Interval>& pieces() const { return pieces_; }

 protected:
  // This engine's copy of a known-site reader (null for none), moved to the
  // shard's contig and, with regionWindows, to each region's padded span (a
  // caller that reads it elsewhere moves its windows itself); it lives as
  // long as the engine.
  VCFCache* addKnownSites(const VCFCache* source, bool regionWindows = true);
  // What the annotators' context of any site of this shard holds: the two
  // samples' genotype rows (genotypes, kept by the caller), the contig, the
  // output columns and the header. setSiteContext adds the site.
  void startAnnotationContext(AnnotationContext& context, std::vector<GenotypeLikelihoods>& genotypes);
  // Marks the reads the annotators see at a call over [begin, end)
  // (kClipAnnotate, cleared on the others): reads at the site that the
  // selection left out (their rows are NaN, which the annotators pass over)
  // or that are well modelled, overlapping [begin, end).
  void markAnnotationReads(uint32_t begin, uint32_t end);
  // Runs the annotators on record, the call of the site's alternate
  // calledAlt (0-based) at pos: they see the site's other alternates as
  // dropped and the rows of the clips without kClipAnnotate as left out, on
  // copies, so that the site's alleles and rows stay whole for its next
  // call. What the caller's filters need goes to out.
  void annotateCall(uint32_t pos, size_t calledAlt, const Haplotype& refHaplotype, VCFRecord& record,
                    tn::SiteAnnotations& out);
  // The site's alleles as the last annotateCall showed them.
  const std::vector<Allele>& annotationAlts() const { return annotationAlts_; }

  // The strategy's locus scoring: the cascade (with the given alleles'
  // starts), scored on the pool where it can be.
  LocusScores scoreLoci(const LocusBatch& batch) override;
  bool prepareLociAhead(const LocusBatch& batch) override;
  void scoreLociAhead() override;
  LocusScores scoredLociAhead(const LocusBatch& batch) override;
  bool admitRead(const Read& read) const override;
  // The reads of a task's assembly trace (debug bit 2): "org reads" and the
  // reads ('N' the normal's, 'T' the others'), then its clips. On the
  // thread that assembles the task.
  virtual void traceTaskReads(FILE* trace, const RegionTask& task) const;

  int tumorIndex_;
  int normalIndex_;

 private:
  class Task;

  // The scanned batch's scores with the given alleles' starts made active.
  LocusScores withGivenSites(const LocusBatch& batch);
  std::unique_ptr<RegionTask> newTask() override;
  bool prepareTask(RegionTask& task) override;
  void callRegion(RegionTask& task) override;

  const RegionAssembly assembly_;
  const int clipFlags_;
  const bool linkMates_;
  const bool readAhead_;
  const int minReadMapq_;
  const int minReadLength_;
  const bool givenAlleles_;
  TNAssemblyCaller::ShardOutputs outputs_;
  std::unique_ptr<tn::LocusScan> scan_;  // reused from batch to batch; null without the cascade
  struct KnownSites {
    std::unique_ptr<VCFCache> cache;
    bool regionWindows;
  };
  std::vector<KnownSites> knownSites_;
  std::vector<const VCFCache::Event*> givenEvents_;
  // annotateCall's copies of the site's alleles and rows.
  std::vector<Allele> annotationAlts_;
  std::vector<double> annotationRows_;
  std::vector<Interval> pieces_;
  // Last: its queued tasks read the members above until it is destroyed.
  RegionPipeline pipeline_;
};

#endif  // DRIVER_ALGO_TN_TNREGIONENGINE_H
