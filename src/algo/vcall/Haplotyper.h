#ifndef DRIVER_ALGO_VCALL_HAPLOTYPER_H
#define DRIVER_ALGO_VCALL_HAPLOTYPER_H

// Haplotyper: the germline caller that assembles haplotypes in active
// regions ("--algo Haplotyper").
//
// The algorithm object parses the options into Param, builds what all its
// engines share read-only (the pair-HMM, the per-quality likelihood table,
// the k-mer coverage model inside Param) and sums the engines' assembly
// histograms. Each Walker gets a Haplotyper::Engine (HaplotyperEngine.h),
// which scans its shards for activity, cuts active regions, assembles them
// on the task pool and calls them in region order; the records go through the
// variant-calling base's per-shard files and ordered merge.
//
// Construction errors are std::invalid_argument texts that begin with the
// algorithm name ("Haplotyper: invalid ploidy 0"); the driver prints them and
// exits with status 1.
//
// Thread-safety: construction, init(), finish() and merge() run one at a time
// (merge() on the Merger thread); between them, engines on any thread read
// the parameters, the pair-HMM and the table without locking.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphParam.h"
#include "algo/assembler/KmerCoverageModel.h"
#include "algo/calling/VarMap.h"
#include "algo/calling/VariantCallAlgo.h"
#include "algo/vcall/AssemblyMetrics.h"

class HapBamWriter;

class BaseLikelihoodTable;
class Logger;
class PairHMM;

class Haplotyper : public VariantCallAlgo {
 public:
  class Engine;
  class AssemblyTask;
  class Result;
  using VarMap = ::VarMap;

  // Every tunable value; each engine keeps its own copy.
  struct Param {
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    int32_t min_map_qual = 20;
    int32_t max_alt_alleles = 0;  // 0 until computed from the ploidy
    int32_t ploidy = 2;
    int32_t phasing = -1;  // -1 automatic; resolved by the emit mode
    int32_t phmm_chunk_size = 12800;
    int32_t pcr_indel_model = 3;  // none, hostile, aggressive, conservative
    std::string phmm_param;
    // Reads whose filter mask shares a bit with this take no part in calling
    // (mate on another contig).
    uint32_t calc_read_mask = 0x10000;
    // Read-clip flags: bit 0 trims soft clips (trim_soft_clip), bit 1 cuts
    // adapter overhangs of pairs (always on).
    int32_t clip_flags = 2;
    // Drops unmapped, secondary, QC-failed and duplicate reads and reads of
    // mapping quality 255; the locked bits stay whatever the option says.
    uint32_t read_flag_mask = 0x40704;
    uint32_t read_flag_mask_locked = 0x40204;
    int32_t assemble_qlen = -1;  // -1: twice the pool's threads; 0: no pool tasks
    int32_t refconf_margin = 20;
    std::vector<int32_t> kmer_sizes{10, 25};
    double kmer_missing_rate = 1e-9;
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;
    int32_t max_region_size = 300;
    bool output_assemble_metric = false;
    bool clean_nocall_base = false;
    bool coalign_hap = false;
    int32_t expect_dcov_MK = 1000;
    int32_t min_base_qual_asm = 10;
    // Short-tandem-repeat error clipping: from 1 the assembly clips of a
    // region, from 2 its calling clips as well.
    int32_t trim_str_errors = 0;
    // The trimmer widens a callable span over the deletions of its events.
    bool trim_widen_deletions = false;
    // Mapping quality cap of the haplotype BAM's read records (0: the
    // writer's default rule).
    int32_t hap_bam_mapq_cap = 0;
    // The assembly trace's logger; null for the Haplotyper's own.
    Logger* logger = nullptr;
    FeatureGraphAssemblerParam fg;
    KmerCoverageModel kmerModel;
  };

  // argv[0] is the algorithm's name; the rest are its options and outputs.
  Haplotyper(AlgoContext* ctx, int argc, char** argv);
  ~Haplotyper() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const Param& param() const { return param_; }
  // The alternate alleles of the sites priced at set-up: with given alleles
  // the most the given records put at one site, at most max_alt_alleles;
  // otherwise one. <NON_REF> adds one in gVCF mode. A site found in the
  // reads with more draws what it takes at run time (GenotypeRoom).
  int pricedSiteAlts() const;
  // Null in help and merge mode.
  const PairHMM* pairHmm() const { return pairHmm_.get(); }
  // Made at the first call (by the first engine), once the run's prices
  // have all been checked; any thread.
  const BaseLikelihoodTable* likelihoods() const;
  const AssemblyMetrics& metrics() const { return metrics_; }
  const std::string& bamOutput() const { return bamOutput_; }
  // The haplotype BAM's main writer; null without bam_output.
  const HapBamWriter* hapBamWriter() const { return bamWriter_.get(); }
  // What --annotation asked for, in order (applied at construction).
  const std::vector<std::string>& annotationItems() const { return annotationItems_; }

  // The option rows (the algorithm's own, then those it shares with the
  // other assembly callers built on this class).
  static void addOptions(OptionTable* table);

  // The "Haplotyper" logger.
  static Logger& logger();

  // Parsing rules shared with the tests.
  //
  // phmm_param: "key=value,key=value"; later keys win. False when an item has
  // no '=', no value, or a value that is not entirely a number; a comma at
  // the very end is accepted only with trailingComma.
  static bool parsePhmmParams(const std::string& text, std::map<std::string, double>* params,
                              bool trailingComma = false);
  // The largest n >= 1 with C(n + ploidy, ploidy) <= 1000000 (genotypes of
  // n + 1 alleles): 999999 for ploidy 1, 1412 for 2, 1 from 1413 on.
  static int32_t maxAltAllelesFor(int32_t ploidy);
  // The positions whose likelihood rows the activity scan holds at once.
  static constexpr uint32_t kScanPositions = 1000;

 protected:
  // What sets apart the assembly callers built on this class at
  // construction; the engines follow the Param block alone.
  struct Rules {
    void (*addOptions)(OptionTable*);  // the caller's option rows, in usage order
    bool phaseEveryMode;        // phasing in every emit mode, not only gVCF
    bool baseQualSetsAssembly;  // min_base_qual also sets min_base_qual_asm
    bool positiveKmerSizes;     // a k-mer size below 1 is an option error
    bool phmmTrailingComma;     // phmm_param may end with a comma
  };
  Haplotyper(AlgoContext* ctx, int argc, char** argv, const Rules& rules, const Param& defaults);

  // What the ploidy makes a run hold, in bytes: the likelihood table, shared,
  // and in each of threads engines its batch of likelihood rows (those of the
  // activity scan, kScanPositions positions of max(P, 2) + 1 values a sample;
  // in gVCF mode those of a region or of a piece of the stretch before it,
  // up to max_region_size positions of P + 1 values, when more) and the
  // genotype likelihoods of a site of siteAlts alternate alleles (<NON_REF>
  // among them in gVCF mode), with the PL values its record may write
  // (genotypeBytes).
  static double memoryBytes(const Param& param, size_t samples, int threads, bool gvcf, int siteAlts);
 private:
  // The callers built on this class name its members in their rows.
  friend class Pelidrax;

  // Runs of rows that the callers built on this class list alike.
  static const OptionDef kInputRows[];       // annotation, dbsnp
  static const OptionDef kConfidenceRows[];  // call_conf, emit_conf, emit_mode
  static const OptionDef kCallingRows[];     // given, gq_bands, min_base_qual, pcr_indel_model
  static const OptionDef kGraphRows[];       // ploidy, prune_factor
  // Rows of every caller built on this class, after its own; none is listed
  // in the usage.
  static const OptionDef kSharedOptions[];

  void parseOptions(int argc, char** argv);
  // Refuses a ploidy whose memory (memoryBytes, with the run's threads) is
  // past the budget, naming the ploidy, the threads and the size.
  void checkPloidyMemory(const AlgoContext& ctx) const;
  // Option handlers.
  // gq_bands: "<name>: invalid GQ bands <text>" when parseGQBands refuses it.
  void setGqBands(const char* text);
  // kmer_sizes: the list (or "+" sizes added to the current ones); a size
  // below 1 is refused under positiveKmerSizes.
  void setKmerSizes(const char* text);
  // phmm_param: every occurrence adds its items.
  void addPhmmParam(const char* text);
  // var_type: snp, indel and bnd, case-insensitive and comma-separated, or
  // the single word all; throws "<name>: unknown variant type <item>".
  void setVariantTypes(const char* text);
  // MQ0 off, the --annotation list, then what the emit mode and phasing
  // need (gVCF drops AC, AF, AN and QD; phasing adds PID and PGT).
  void applyAnnotationRules();

  Param param_;
  std::unique_ptr<PairHMM> pairHmm_;
  mutable std::once_flag likelihoodsMade_;
  mutable std::unique_ptr<BaseLikelihoodTable> likelihoods_;
  std::string bamOutput_;
  std::string bamCommandLine_;  // the @PG command line of the haplotype BAM
  std::unique_ptr<HapBamWriter> bamWriter_;
  std::string givenPath_;
  AssemblyMetrics metrics_;
  Rules rules_;
  int filterChimeric_ = -1;  // filter_chimeric_reads; -1 when not given
  // Option values as given, read into Param after parsing: a number that
  // is not 0 (or, for fg_extend_softclip, that is 1) turns the setting on.
  bool merge_ = false;
  bool trimSoftClip_ = false;
  bool trimAdaptor_ = false;
  int32_t filterChimericValue_ = 0;
  int32_t extendSoftclipValue_ = 1;
  int32_t cleanNocallBaseValue_ = 0;
  int32_t coalignHapValue_ = 0;
};

// One shard's output: the base's temporary VCF, the haplotype BAM of the
// shard (empty without bam_output) and the shard's histograms (null when
// it counted nothing: a run of many small contigs holds many shards'
// results at once, most without an assembled region).
class Haplotyper::Result final : public Algo::Result {
 public:
  uint64_t size() const override {
    return (vcf ? vcf->size() : Algo::Result::size()) + (bam ? bam->memoryBytes() : 0);
  }

  std::unique_ptr<Algo::Result> vcf;
  std::unique_ptr<ShardPart> bam;  // null without bam_output
  std::unique_ptr<AssemblyMetrics> metrics;
};

#endif  // DRIVER_ALGO_VCALL_HAPLOTYPER_H
