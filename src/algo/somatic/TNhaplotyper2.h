#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2_H

// TNhaplotyper2: the assembly-based caller of somatic SNVs and indels in a
// tumour sample against an optional matched normal.
//
// The two samples come from the inputs' read groups (SM tags). Active
// regions are found, assembled and scored as in the germline assembly
// callers; each candidate site then gets a tumour LOD, a normal LOD and a
// normal-artifact LOD from the somatic allele model
// (SomaticLikelihoodModel.h), and the alternates that pass tumour LOD 3.0
// (and, with a normal, min_normal_lod) are written with their allele
// fractions, panel-of-normals flag, population allele frequency and germline
// posterior (TNhaplotyper2Calling.cpp).
//
// Outputs: the VCF (one column, or two ordered by name with a normal) and,
// with bam_output, a BAM of the assembled haplotypes and realigned reads.
// "--merge" joins partial VCFs of sharded runs.
//
// The caller is one of the tumour-normal assembly callers (tn/
// TNAssemblyCaller.h, tn/TNRegionEngine.h): the samples, side outputs,
// region pipeline and region calling are theirs; its own are the locus
// stage, the read selection and the per-site model (TNhaplotyper2Engine.h).
//
// Construction errors are std::invalid_argument texts that begin with the
// algorithm name ("TNhaplotyper2: invalid min_base_qual 300").
//
// Thread-safety: construction, init(), finish() and merge() run one at a
// time (merge() on the Merger thread); engines read the option block, the
// trimmer, the pair-HMM and the debug regions without locks and keep their
// own copies of the germline and panel-of-normals readers.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/FeatureGraphParam.h"
#include "algo/tn/TNAssemblyCaller.h"
#include "base/OptionTable.h"

class Logger;
struct Interval;

class TNhaplotyper2 : public TNAssemblyCaller {
 public:
  class Engine;

  // Every option, each engine keeps its own copy. Fields marked "kept" are
  // accepted and stored but change nothing in the calls.
  struct Param {
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    std::vector<int32_t> kmer_sizes{10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;  // width of the depth window
    FeatureGraphAssemblerParam fg;
    bool detect_pon = false;
    float min_tumor_allele_frac = 0.00001f;  // kept
    float min_init_tumor_lod = 2.0f;
    float min_tumor_lod = 6.3f;  // kept
    // Held as the single-precision value widened: 2.200000047683716.
    double min_normal_lod = static_cast<double>(2.2f);
    int32_t max_normal_alt_cnt = 1;      // kept
    double max_normal_alt_frac = 0.03;   // kept
    int32_t max_normal_alt_qsum = 20;    // kept
    // Over (status bits << 16 | SAM flag): unmapped, secondary, QC-failed,
    // duplicate and mapping quality 255 dropped; the locked bits stay.
    uint32_t read_flag_drop = 0x40704;
    uint32_t read_flag_locked = 0x40204;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int32_t contamination_downsample_mode = 1;
    double emit_tumor_lod = 3.0;
    double default_af = 0.001;
    double log10_somatic_prior = -6.0;
    int32_t region_min_base_qual = 10;  // min_base_qual of the region pipeline
    int32_t phmm_chunk_size = 12800;
    int32_t pcr_indel_model = 3;  // none, hostile, aggressive, conservative
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0;  // kept
    bool clip_by_minbq = false;
    bool phasing = true;
    std::string read_flag_mask;
    bool call_pon_sites = false;
    double max_germline_af = 0.01;
    // Bit 0 clips reads to their aligned bases (trim_soft_clip), bit 1 clips
    // short-insert pairs at the mate.
    int32_t clip_flags = 2;
  };

  // argv[0] is the algorithm's name; the rest are its options and outputs.
  TNhaplotyper2(AlgoContext* ctx, int argc, char** argv);
  ~TNhaplotyper2() override;

  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  // Declares the algorithm's header lines and output samples.
  void initHeader() override;

  const Param& param() const { return param_; }
  // The active-region trimmer: padding 150 with indels, else 20, extension
  // 25, indel zones marked with bit 3 of assemble_mode.
  const ActiveRegionTrimmer& trimmer() const { return trimmer_; }
  const std::string& germlinePath() const { return germlinePath_; }
  const std::vector<std::string>& ponPaths() const { return ponPaths_; }
  VCFCache* germline() const { return germline_.get(); }
  const std::vector<std::unique_ptr<VCFCache>>& pons() const { return pons_; }

  // The "TNhaplotyper2" logger.
  static Logger& logger();

  // The option defaults in force when the options are applied.
  static Param defaults();

 private:
  // The option rows (TNhaplotyper2.cpp): each names its destination below.
  static const OptionDef kOptions[];

  void parseOptions(int argc, char** argv);
  void refuseOriginalNames(const char* value);
  void setUp();
  void openKnownSites() override;

  Param param_;
  // Option values that reach the option block only after every option is
  // read: integers that stand for flags, texts applied to the defaults, and
  // the last of the repeated panel-of-normals paths.
  int32_t phasingValue_ = 1;
  int32_t clipByMinbqValue_ = 0;
  int32_t extendSoftclipValue_ = 1;
  bool trimSoftClip_ = false;
  bool merge_ = false;
  std::vector<std::string> kmerSizesTexts_;
  std::string ponPath_;
  ActiveRegionTrimmer trimmer_;
  std::string germlinePath_;
  std::unique_ptr<VCFCache> germline_;
  std::vector<std::string> ponPaths_;
  std::vector<std::unique_ptr<VCFCache>> pons_;
  std::string bamCommandLine_;
};

// The debug level of a region under dbgloc: the level when a listed region
// is "*" or overlaps the interval (half-open), else 0.
int debugLevelAt(const Interval& interval);

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2_H
