#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H

// TNhaplotyper2::Engine: TNhaplotyper2's engine on the tumour-normal engine
// (tn/TNRegionEngine.h), which scans, queues, assembles and reads the
// regions; what is its own:
//
//   what is active   loci with somatic-looking tumour evidence, filtered by
//                    the normal, a germline resource (tumour only) and panels
//                    of normals (scoreLoci, TNhaplotyper2Regions.cpp);
//   which reads      mapping quality 20 and length 30 at least; the pieces'
//                    clips cut at adapter overhangs, overlapping mates
//                    linked; every clip with a base takes part in the
//                    likelihoods, realigned without the other callers'
//                    left-alignment of several indels, when the region is
//                    called (no read-ahead: with every Walker busy, reading
//                    ahead on the pool costs this caller more than it saves);
//   how to call      per candidate site the contamination downsampling, one
//                    read per overlapping mate pair and the somatic allele
//                    model, then the region's records phased and written
//                    with ECNT (genotypeRegion, TNhaplotyper2Calling.cpp).
//
// Reads are kept 600 bases past the shard (beyond the tracker's reach), so
// that a region beginning in the shard can be completed past its end.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its own copies of the germline and panel-of-normals readers
// and the algorithm's shared read-only objects (trimmer, pair-HMM).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/calling/RegionPipeline.h"
#include "algo/calling/VarMap.h"
#include "algo/somatic/TNhaplotyper2.h"
#include "algo/somatic/TNhaplotyper2Loci.h"
#include "algo/tn/TNRegionEngine.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"
#include "readdata/vcf/VCFEvent.h"

class TNhaplotyper2::Engine final : public TNRegionEngine {
 public:
  Engine(AlgoContext* ctx, TNhaplotyper2* algo);
  ~Engine() override;

  const Param& param() const { return param_; }

  // Evidence and status of the last scan range (index = locus - its begin).
  const std::vector<tnhaplotyper2::LocusEvidence>& tumorEvidence() const { return tumorEvidence_; }
  const std::vector<tnhaplotyper2::LocusEvidence>& normalEvidence() const { return normalEvidence_; }
  const std::vector<int>& locusStatus() const { return locusStatus_; }

 private:
  // The locus stage (TNhaplotyper2Regions.cpp), on the engine's thread.
  LocusScores scoreLoci(const LocusBatch& batch) override;
  bool prepareLociAhead(const LocusBatch& batch) override;
  // Status of the scanned loci from the evidence.
  void lociCalcActivity(uint32_t from);
  void traceTaskReads(FILE* trace, const RegionTask& task) const override;

  // Region calling (TNhaplotyper2Calling.cpp).
  void selectReads(const std::vector<ReadClip>& clips, std::vector<int>& status, double* matrix,
                   size_t haplotypes) const override;
  void traceRegionClips(FILE* trace, const RegionReads& reads) const override;
  void traceSelectedClips(FILE* trace, const RegionReads& reads, size_t haplotypes) const override;
  void genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel, VarMap& varMap,
                      int& phaseSpan) override;
  void contaminationDownsampleSite(int debugLevel);

  // The input sample index of a read (-1 without a read group).
  static int sampleOf(const Read& read);

  Param param_;
  TNhaplotyper2* algo2_;
  // The engine's copies (TNRegionEngine::addKnownSites), their windows
  // moved by the locus stage.
  VCFCache* germlineCache_;
  std::vector<VCFCache*> ponCaches_;

  // Scan state, reused from range to range.
  std::vector<char> intervalMask_;
  std::vector<tnhaplotyper2::LocusEvidence> tumorEvidence_;
  std::vector<tnhaplotyper2::LocusEvidence> normalEvidence_;
  std::vector<int> locusStatus_;
  std::vector<double> activity_;
  std::vector<int32_t> spread_;
  std::vector<int32_t> depth_;
  std::vector<const VCFEvent*> events_;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
