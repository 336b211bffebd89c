#ifndef DRIVER_ALGO_ONCO_NOVOPARAM_H
#define DRIVER_ALGO_ONCO_NOVOPARAM_H

// The settings of Ondrisk's small-variant caller (TNhaplotyperNovo): the
// engine block every worker copies, the extra fields of the Ondrisk block,
// the syn thresholds and the file settings. Filled once by the "Ondrisk"
// command line (OndriskOptions.h); plain values, copied freely.
//
// Fields named after an option hold that option's value; the others keep
// the values shown and are used where the calling code says so (fixed
// settings that no code of this caller reads are left out). Thresholds
// kept in single precision are compared widened to double (6.3 is compared
// as 6.300000190734863).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/FeatureGraphParam.h"

// PCR indel error models of the pair-HMM, as pcr_indel_model numbers them.
enum PcrIndelModel : int32_t { kPcrNone = 0, kPcrHostile = 1, kPcrAggressive = 2, kPcrConservative = 3 };

// The Param flags byte.
enum NovoFlag : uint8_t {
  kNovoNoMapqCap = 1,               // no_mapq_cap
  kNovoIgnoreNormalLodLoc = 2,      // ignore_normal_lod_loc
  kNovoFilterStrContraction = 4,    // filter_str_contraction
  kNovoFilterClusteredReadPos = 8,  // no option: always off
  kNovoFilterStrandBias = 16,       // no option: always off
};

struct NovoParam {
  // The feature-graph assembler's settings; minMappingQuality is
  // min_map_qual.
  FeatureGraphAssemblerParam fg;
  bool detect_pon = false;
  float min_tumor_allele_frac = 0.03f;
  float min_init_tumor_lod = 4.0f;
  float min_tumor_lod = 6.3f;
  float min_dbsnp_normal_lod = 5.5f;
  double min_normal_lod = static_cast<double>(2.2f);
  double min_pir_median = 10.0;
  double min_pir_mad = 3.0;
  float min_strand_bias_lod = 2.0f;
  float min_strand_bias_power = 0.9f;
  // Error rate of the detection-power table.
  double power_error_rate = static_cast<double>(0.001f);
  int32_t max_normal_alt_cnt = 1;
  double max_normal_alt_frac = 0.03;
  int32_t max_normal_alt_qsum = 20;
  int32_t power_table_depth = 1024;
  // Over (status bits << 16 | SAM flag): unmapped, secondary, QC-failed,
  // duplicate and mapping quality 255 dropped; the locked bits stay.
  uint32_t read_flag_drop = 0x40704;
  uint32_t read_flag_locked = 0x40204;
  double min_init_normal_lod = 0.5;
  double tumor_contamination_frac = 0;
  double normal_contamination_frac = 0;
  int32_t contamination_downsample_mode = 1;
  int32_t min_map_qual = 20;  // second copy (region reads)
  double min_normalLOD_active = 1.0;
  int32_t max_normalAlt_active = 4;
  double max_fisher_pv_active = 0;
  uint8_t flags = 0;  // NovoFlag bits
  int32_t prune_factor = 2;
  int32_t min_base_qual = 15;
  int32_t min_base_qual_asm = 20;
  // Third copy: the mapping quality of the read-overlap test of a region.
  int32_t overlap_min_map_qual = 20;
  int32_t phmm_chunk_size = 12800;
  int32_t pcr_indel_model = kPcrConservative;
  std::vector<int32_t> kmer_sizes{10, 25};
  int32_t assemble_mode = 1;
  int32_t resample_depth = 10000;
  int32_t resample_read_len = 100;
  double max_error_per_read = 2.0;
  double filter_t_alt_frac = 0.015;
  bool clip_by_minbq = false;
  bool rank_sum_per_sample = true;
  bool phasing = true;
  bool ann_entropy = false;
  std::string read_flag_mask;
  // Bit 0 clips reads to their aligned bases (trim_soft_clip).
  int32_t soft_clip = 2;

  bool flag(NovoFlag f) const { return (flags & f) != 0; }
};

// One syn threshold set ("snv:", "indel:", "snv:chrx:", "indel:chrx:"), in
// option order.
struct SynThresholdSet {
  double syn_min_tlod_lowmq;
  double syn_min_taf_lowmq;
  double syn_min_nlodf_lowmq;
  double syn_min_nlod_lowmq_db;
  double syn_max_pv;
  double syn_max_pv2;
  double syn_alt_in_normal_qss;
  double syn_alt_in_normal_nafhc_lowmq;
  double syn_alt_in_normal_nhc_lowmq;
  double syn_cluster_ecnt;
  double syn_cluster_min_ed;
  double syn_homologuous_ecnt;
  double syn_multievents_alt_in_normal_ecnt;
  double syn_multievents_alt_in_normal_nhc_lowmq;
};

constexpr int kSynThresholdCount = 14;

// The four sets; read by the syn filters at syn level 4.
struct SynThresholds {
  SynThresholdSet snv{16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5};
  SynThresholdSet indel{20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5};
  SynThresholdSet snvChrx{12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5};
  SynThresholdSet indelChrx{20.3, 0, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 0, 4.5, 1.5, 0.5};
};

// The Ondrisk block: the engine block and what TNhaplotyperNovo adds.
struct OndriskParam : NovoParam {
  double factor = 0.5;
  double tumor_af_floor = 0;
  double normal_af_floor = 0.2;
  int32_t syn_level = 0;  // 0 .. 4
  SynThresholds syn;
};

// The string settings of the small-variant caller.
struct NovoFileParam {
  std::string normal_sample;
  std::string tumor_sample;
  std::string dbsnp;
  std::string area_info;
  std::string pre_output;  // the caller's VCF output path
  std::string bam_output;
  std::vector<std::string> cosmic;
  std::vector<std::string> pon;
  std::string command_line;  // quoted, for the header
  std::string given;
  // Without pre_output: the name the caller's temporary VCF is made after.
  std::string temp_name;
  // Header lines (key and value) of the job's record of what it read, for
  // a later run that reads the VCF (Ondrisk's solver).
  std::vector<std::pair<std::string, std::string>> job_record;
};

#endif  // DRIVER_ALGO_ONCO_NOVOPARAM_H
