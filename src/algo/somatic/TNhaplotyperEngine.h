#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H

// TNhaplotyper::Engine: TNhaplotyper's engine on the tumour-normal engine
// shell (TNRegionEngine.h): the locus cascade without given alleles, the
// region pieces' clips with clip_flags, the assemblers of assemble_mode and
// the algorithm's trimmer; then per site the somatic genotyping and the
// records (TNhaplotyperCalling.cpp).
//
// Reads are kept 600 bases past the shard beyond the tracker's reach (a
// look-ahead of 700), so that a region beginning in the shard can be
// completed past its end.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its copies of the known-site readers and the algorithm's
// shared read-only objects (trimmer, pair-HMM).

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
#include "algo/somatic/TNhaplotyper.h"
#include "algo/tn/LocusCascade.h"
#include "algo/tn/SiteFilters.h"
#include "algo/tn/SiteReads.h"
#include "algo/tn/TNAnnotators.h"
#include "algo/tn/TNRegionCalling.h"
#include "algo/tn/TNRegionEngine.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class TNhaplotyper::Engine final : public TNRegionEngine {
 public:
  Engine(AlgoContext* ctx, TNhaplotyper* algo);
  ~Engine() override;

  const Param& param() const { return param_; }

 private:
  // Somatic genotyping of a called region (TNhaplotyperCalling.cpp): its
  // records are written; the phaser's span is added to phaseSpan.
  void genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel, VarMap& varMap,
                      int& phaseSpan) override;
  // Contamination downsampling and one read per overlapping mate pair.
  void readFilters(uint32_t pos, int debugLevel);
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
  const tn::SiteFilterThresholds filterThresholds_;
  // The engine's copies (TNRegionEngine::addKnownSites); COSMIC as the
  // list the shared germline-risk test reads, none or one reader.
  std::vector<VCFCache*> cosmics_;
  VCFCache* pon_;

  // Per-site state.
  std::vector<const VCFCache::Event*> knownEvents_;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H
