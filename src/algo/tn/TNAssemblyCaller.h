#ifndef DRIVER_ALGO_TN_TNASSEMBLYCALLER_H
#define DRIVER_ALGO_TN_TNASSEMBLYCALLER_H

// TNAssemblyCaller: what the assembly-based tumour-normal callers share
// around their own locus, assembly and genotyping stages: the two samples
// (told apart by the SM tags of the inputs' read groups), the pair-HMM the
// subclass builds, the genotype priors, the common header lines, and the
// side outputs: with an area-info path a table of read support per called
// region, with a haplotype-BAM path a BAM of the assembled haplotypes.
//
// A subclass constructor reads its options, then calls
//   resolveSamples(...)      the sample names and indexes
//   declareSideOutputs()     the side outputs are put in place only when
//                            the run succeeds; none is left by a failed run
//   createAreaInfo()         the final area-info file with its header line
//   createHapBamWriter(...)  the haplotype-BAM writer, @PG "kelmaron-NAME"
// and builds pairHmm_. init() opens the known sites (dbSNP, then
// openKnownSites()), computes the priors, runs initHeader() and the
// annotators and opens the outputs; engines keep their shard's parts in a
// ShardOutputs, which merge() appends in shard order; finish() completes
// the VCF and both side outputs, so that a failure to complete one ends the
// run as an error.
//
// Thread-safety: construction, init(), finish() and merge() run one at a
// time (merge() on the Merger thread). Engines share, read-only, the
// pair-HMM, the priors and the haplotype-BAM writer's header.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/calling/HapBamWriter.h"
#include "algo/calling/VariantCallAlgo.h"

class PairHMM;

class TNAssemblyCaller : public VariantCallAlgo {
 public:
  class Result;
  class ShardOutputs;

  TNAssemblyCaller(AlgoContext* ctx, const std::string& name);
  ~TNAssemblyCaller() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;

  // Declares the caller's header lines, annotations and sample columns.
  virtual void initHeader() = 0;

  const std::string& tumorName() const { return tumorName_; }
  const std::string& normalName() const { return normalName_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  const PairHMM* pairHmm() const { return pairHmm_.get(); }
  // log10 priors of the alternate allele count, index 0 for total ploidy 2
  // (3 entries), 1 for ploidy 4 (5 entries); filled by init().
  const std::vector<std::vector<double>>& snpPriors() const { return snpPriors_; }
  const std::vector<std::vector<double>>& indelPriors() const { return indelPriors_; }
  const std::string& areaInfoPath() const { return areaInfoPath_; }
  const std::string& bamOutput() const { return bamOutput_; }
  const HapBamWriter* hapBamWriter() const { return bamWriter_.get(); }

 protected:
  // Finds the samples named by tumorName_ and normalName_ (with ponMode the
  // first sample is the tumour); std::invalid_argument texts of
  // resolveTumorNormalSamples.
  void resolveSamples(bool ponMode);
  // Declares the area-info file and the haplotype BAM with its index as
  // outputs of the run; std::invalid_argument for a haplotype BAM "-".
  void declareSideOutputs();
  // Creates the declared area-info file with its header line;
  // std::runtime_error "NAME: failed to create area info file.".
  void createAreaInfo();
  // The haplotype-BAM writer (opened by init()), its @PG line recording
  // commandLine; dropRepeatsOnly as HapBamWriter::setDropRepeatsOnly.
  void createHapBamWriter(const std::string& commandLine, bool dropRepeatsOnly = false);
  // Opens the caller's known-site files other than dbSNP (init()).
  virtual void openKnownSites() {}

  // Common header parts, in the order a caller's initHeader() uses them:
  // the eleven FILTER lines; FORMAT AF (and DP with depth), the standard GQ,
  // GT and PL, INFO DB to TLOD; the requests of the somatic read-count,
  // orientation and tandem-repeat annotations; PID and PGT requested with
  // phasing, else removed; the columns, tumour then normal.
  void addFilterLines();
  void addDefinitions(bool depth);
  void requestAnnotations();
  void requestPhasing(bool phasing);
  void setTumorNormalColumns();
  // One FILTER definition.
  void addFilter(const char* id, const char* description);

  std::string tumorName_;
  std::string normalName_;
  int tumorIndex_ = -1;
  int normalIndex_ = -1;
  std::unique_ptr<PairHMM> pairHmm_;
  std::string areaInfoPath_;
  std::string bamOutput_;

 private:
  std::vector<std::vector<double>> snpPriors_;
  std::vector<std::vector<double>> indelPriors_;
  FILE* areaInfo_ = nullptr;
  std::unique_ptr<HapBamWriter> bamWriter_;
};

// One shard's outputs: the temporary VCF, the shard's area-info part and
// its byte count (empty path without an area-info file) and the shard's
// haplotype BAM (empty without one).
class TNAssemblyCaller::Result final : public Algo::Result {
 public:
  uint64_t size() const override;

  std::unique_ptr<Algo::Result> vcf;
  std::unique_ptr<ShardPart> areaInfo;  // null without an area-info file
  int64_t areaInfoBytes = -1;
  std::unique_ptr<ShardPart> bam;  // null without bam_output
};

// An engine's parts of the side outputs for the shard it works on.
class TNAssemblyCaller::ShardOutputs {
 public:
  // algo must outlive this.
  explicit ShardOutputs(const TNAssemblyCaller* algo);
  ~ShardOutputs();
  ShardOutputs(const ShardOutputs&) = delete;
  ShardOutputs& operator=(const ShardOutputs&) = delete;

  // Opens the shard's parts (temporary files of engine); std::runtime_error
  // "NAME: Failed to open areainfo file PATH" when the area-info part cannot
  // be made.
  void open(const Algo::Engine& engine);
  // Completes both parts into r; std::runtime_error "NAME: Failed to close
  // file PATH: REASON" when the area-info part cannot be completed.
  void close(Result& r);

  // The open area-info part's stream (null without one).
  FILE* areaInfo() const { return areaInfo_; }
  // The shard's haplotype-BAM writer; null without one.
  HapBamWriter* bamWriter() const { return bam_.writer(); }

 private:
  const TNAssemblyCaller* algo_;
  std::unique_ptr<ShardPart> areaInfoPart_;
  FILE* areaInfo_ = nullptr;
  HapBamShard bam_;
};

#endif  // DRIVER_ALGO_TN_TNASSEMBLYCALLER_H
