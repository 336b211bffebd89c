#ifndef DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVOENGINE_H
#define DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVOENGINE_H

// TNhaplotyperNovo::Engine: the small-variant caller's engine on the
// tumour-normal engine (tn/TNRegionEngine.h), which keeps reads from the
// tracker's reach before the shard to 600 bases past its end, moves the
// known-site readers and writes the shard's parts of the side outputs
// (area-info table, haplotype BAM).
//
// A locus is active where the tumour shows enough evidence of a change and
// the normal does not (the locus cascade, tn/LocusCascade.h, with
// max_fisher_pv_active), and where a given allele starts; a region piece
// keeps the clips of its reads with min_base_qual (soft_clip) and
// min_map_qual and files its given alleles (with a given file, a piece
// without one is dropped). Its assembly runs the assemblers of
// assemble_mode with min_base_qual_asm, or the read-threading one seeded
// with the given alleles, and trims the piece to the span of their events;
// the trimmed region is called by the tumour-normal region calling
// (tn/TNRegionCalling.h): candidate events (only at given sites in given
// mode), chunked pair-HMM likelihoods (every clip of 30 read bases or more
// at syn levels 1 to 4, whatever its sample, mapping quality or mate),
// realignment, the well-modelled mark and the haplotype BAM, whose reads
// show as realigned only when well modelled; then the genotyping below.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its own copies of the known-site readers and the algorithm's
// pair-HMM, trimmer, priors and tables.

#include <memory>
#include <string>
#include <vector>

#include "algo/calling/VarMap.h"
#include "algo/onco/OndriskGenotyping.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/tn/SiteFilters.h"
#include "algo/tn/TNRegionEngine.h"
#include "readdata/reference/Interval.h"
#include "readdata/vcf/VCFCache.h"

// The somatic genotyping of the called regions and their records
// (OndriskRecord.cpp): per candidate position, downsampling, the reads that
// count (one per overlapping mate pair at syn level 0, by mapping quality
// otherwise), tumour and normal likelihoods, the candidate test and per
// passing allele a record with its counts, annotations, first-stage filters,
// dbSNP ID and QUAL; per region the phasing, the syn post-pass, ECNT,
// MIN_ED, MAX_ED and FILTER, then the records are written.
class TNhaplotyperNovo::Engine final : public TNRegionEngine {
 public:
  // The tracker spreads each locus's activity over at most 50 bases.
  Engine(AlgoContext* ctx, TNhaplotyperNovo* algo);
  ~Engine() override;

  const OndriskParam& param() const { return param_; }

 private:
  struct Call;

  void genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel, VarMap& varMap,
                      int& phaseSpan) override;
  // The reads that count at pos: CLIP_ALLELE_PASS_OVERLAP (and _LOWMQ).
  void setPassBits(uint32_t pos, size_t width, int debugLevel);
  // The record of alternate k at pos, or false when it makes none.
  bool makeCall(uint32_t pos, size_t k, int numPass, double normalThreshold, bool germlineRisk, const Haplotype& ref,
                int debugLevel, Call& call);
  // The syn post-pass over the region's calls; drops screened-out ones.
  void synPostPass(std::vector<VCFRecord>& records, std::vector<novo::SomaticCallInfo>& infos);
  // The debug lines of a clip: "name\tstart\tlength\tCIGAR\tT|N", with
  // width its row's cells on the next line.
  void traceClipLine(size_t z, size_t width) const;

  OndriskParam param_;
  TNhaplotyperNovo* algo_;
  const tn::SiteFilterThresholds filterThresholds_;
  // The engine's copies (TNRegionEngine::addKnownSites).
  std::vector<VCFCache*> cosmics_;
  std::vector<VCFCache*> pons_;
  std::vector<int> clipMapq_;
  std::vector<const VCFCache::Event*> knownEvents_;
};

#endif  // DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVOENGINE_H
