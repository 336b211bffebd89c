#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER_H

// TNhaplotyper: the assembly-based caller of somatic SNVs and short indels in
// a tumour sample against an optional matched normal, in the same inputs.
//
// Active loci come from tumour and normal base counts (a tumour LOD test
// with a normal check), active regions are assembled into haplotypes, the
// reads of both samples are scored against them with the tumour-normal
// pair-HMM, and every candidate site gets a tumour and a normal LOD, filters
// and annotations. The two samples are told apart by the SM tags of the
// inputs' read groups; the tumour is the first output column, the normal
// (when named) the second.
//
// Outputs: the VCF; with area_info a table of read support per called region
// (one line per region, in genome order); with bam_output a BAM of the
// assembled haplotypes and realigned reads. "--merge" joins the partial VCFs
// of sharded runs during construction.
//
// Option and set-up errors are std::invalid_argument texts that begin with
// the algorithm name ("TNhaplotyper: invalid min_base_qual 300"); file errors
// are std::runtime_error.
//
// Thread-safety: construction, init(), finish() and merge() run one at a
// time (merge() on the Merger thread). Engines copy the option block and the
// known-site readers and share, read-only, the pair-HMM, the priors, the
// power table and the debug regions.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/FeatureGraphParam.h"
#include "algo/tn/PowerTables.h"
#include "algo/tn/TNAssemblyCaller.h"

class Logger;

class TNhaplotyper : public TNAssemblyCaller {
 public:
  class Engine;

  // The option block; every engine keeps its own copy.
  struct Param {
    // Settings of the feature-graph assembler (its minimum mapping quality
    // is min_map_qual).
    FeatureGraphAssemblerParam fg;
    // Base-quality threshold of the locus stage and of read clipping, and
    // the one of assembly and region calculation; min_base_qual sets both.
    int32_t min_base_qual = 10;
    int32_t region_min_base_qual = 10;
    int32_t pcr_indel_model = 1;  // none, hostile, aggressive, conservative
    bool phasing = true;
    int32_t phmm_chunk_size = 12800;
    int32_t prune_factor = 2;
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;  // width of the depth window, >= 1
    bool detect_pon = false;
    float min_init_tumor_lod = 4.0f;
    double min_init_normal_lod = 0.5;
    float min_tumor_lod = 6.3f;
    // Held as the single-precision value widened: 2.200000047683716.
    double min_normal_lod = static_cast<double>(2.2f);
    float min_dbsnp_normal_lod = 5.5f;
    int32_t max_normal_alt_cnt = 1;
    int32_t max_normal_alt_qsum = 20;
    double max_normal_alt_frac = 0.03;
    float min_tumor_allele_frac = 0.00001f;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int32_t contamination_downsample_mode = 1;
    std::vector<int32_t> kmer_sizes{10, 25};  // never empty, every size >= 1
    // Tumour reads of the locus stage, read clips of a region, tumour reads
    // of the likelihoods (and the feature-graph block's copy).
    int32_t min_map_qual = 20;
    // The filter switches (kSwitch... bits).
    uint32_t switches = kSwitchStrContraction;
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double max_error_per_read = 2.0;
    bool clip_by_minbq = false;
    double filter_t_alt_frac = 0;
    double min_normalLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    // Over (status bits << 16 | SAM flag): mapping quality 255, duplicate,
    // QC fail, secondary and unmapped dropped; the locked bits (status N, QC
    // fail, unmapped) stay whatever read_flag_mask says.
    uint32_t read_flag_drop = 0x40704;
    uint32_t read_flag_locked = 0x40204;
    // Bit 0 clips reads to their aligned bases (trim_soft_clip), bit 1 clips
    // short-insert pairs at the mate.
    int32_t clip_flags = 2;
    // The strand-bias power table: the single-precision 0.001 widened.
    double power_error_rate = static_cast<double>(0.001f);
    int32_t power_max_depth = 1024;

    static constexpr uint32_t kSwitchNoMapqCap = 1;
    static constexpr uint32_t kSwitchIgnoreNormalLodLoc = 2;
    static constexpr uint32_t kSwitchStrContraction = 4;
    static constexpr uint32_t kSwitchClusteredReadPosition = 8;
    static constexpr uint32_t kSwitchStrandBias = 16;
    bool noMapqCap() const { return switches & kSwitchNoMapqCap; }
    bool ignoreNormalLodLoc() const { return switches & kSwitchIgnoreNormalLodLoc; }
    bool filterStrContraction() const { return switches & kSwitchStrContraction; }
    bool filterClusteredReadPosition() const { return switches & kSwitchClusteredReadPosition; }
    bool filterStrandBias() const { return switches & kSwitchStrandBias; }
  };

  // argv[0] is the algorithm's name; the rest are its options and outputs.
  TNhaplotyper(AlgoContext* ctx, int argc, char** argv);
  ~TNhaplotyper() override;

  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  void initHeader() override;

  const Param& param() const { return param_; }
  // The active-region trimmer: padding 150 with indels, else 50, extension
  // 25, indel zones marked with bit 3 of assemble_mode.
  const ActiveRegionTrimmer& trimmer() const { return trimmer_; }
  const std::string& cosmicPath() const { return cosmicPath_; }
  const std::string& ponPath() const { return ponPath_; }
  VCFCache* cosmic() const { return cosmic_.get(); }
  VCFCache* pon() const { return pon_.get(); }
  const DetectionPowerTable& strandPower() const { return strandPower_; }
  // The "Zuro2Dora" logger of the caller's assembly traces.
  static Logger& logger();

  static const OptionDef kOptions[];

 private:
  // Option values that set more than one field, or whose meaning is settled
  // after every option was read.
  struct Given {
    int32_t min_base_qual = 10;
    int32_t fg_extend_softclip = 1;
    int32_t phasing = 1;
    int32_t clip_by_minbq = 0;
    int32_t no_mapq_cap = 0;
    int32_t ignore_normal_lod_loc = 0;
    int32_t filter_str_contraction = 1;
    int32_t filter_clustered_read_position = 0;
    int32_t filter_strand_bias = 0;
    bool kmer_sizes_given = false;
    std::string kmer_sizes;
    std::string read_flag_mask;
    bool trim_soft_clip = false;
    bool merge = false;
  };

  void setKmerSizes(const char* text);
  void refuseOriginalNames(const char* text);
  void applyGiven();
  void setUp();
  void openKnownSites() override;

  Param param_;
  Given given_;
  ActiveRegionTrimmer trimmer_;
  DetectionPowerTable strandPower_;
  std::string cosmicPath_;
  std::string ponPath_;
  std::unique_ptr<VCFCache> cosmic_;
  std::unique_ptr<VCFCache> pon_;
  std::string bamCommandLine_;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER_H
