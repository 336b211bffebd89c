#include "algo/somatic/TNhaplotyper.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/KmerSizeList.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/tn/TNAnnotators.h"
#include "base/Logger.h"
#include "base/NumericUtils.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"

namespace {

const OptionChoice kPcrIndelModels[] = {
    {"NONE", 0}, {"HOSTILE", 1}, {"AGGRESSIVE", 2}, {"CONSERVATIVE", 3}, {nullptr, 0}};

// Made during start-up with the other components' loggers; Ondrisk's unit
// makes a second one of the same tag.
Logger zuro2DoraLogger("Zuro2Dora");

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

}  // namespace

using Row = OptionRows<TNhaplotyper>;
using T = TNhaplotyper;
using P = TNhaplotyper::Param;
using FG = FeatureGraphAssemblerParam;

// The rows in the order the usage lists them; rows without help text are left
// out of the usage. Numbers are whole base-10 values: a typo is refused, never
// read as 0 (which would turn a filter off).
const OptionDef TNhaplotyper::kOptions[] = {
    Row::number<&T::given_, &Given::min_base_qual>("min_base_qual", "Minimum base quality to consider (default: 10)")
        .range(0, 255)
        .rangeText("{owner}: invalid min_base_qual {value}")
        .byDefault("10"),
    Row::choice<&T::param_, &P::pcr_indel_model>(
        "pcr_indel_model", kPcrIndelModels,
        "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)")
        .ignoreCase()
        .invalidText("{owner}: invalid PCR indel model {value}"),
    // On when not 0.
    Row::number<&T::given_, &Given::phasing>("phasing", "Disable/enable phasing: 0 or 1 (default: 1)").byDefault("1"),
    // 0 or less: the likelihood matrix is never split.
    Row::number<&T::param_, &P::phmm_chunk_size>("phmm_chunk_size").byDefault("12800"),
    Row::number<&T::param_, &P::prune_factor>("prune_factor", "Pruning factor in the kmer graph (default: 2)")
        .atLeast(0)
        .byDefault("2"),
    // The bit of value 8 picks the multi-k-mer assembler, the rest the
    // assemblers that run: a mode without a meaning of its own runs none.
    Row::number<&T::param_, &P::assemble_mode>("assemble_mode").byDefault("1"),
    Row::number<&T::param_, &P::resample_depth>("resample_depth").atLeast(0).byDefault("10000"),
    // The width of the depth window: 0 would divide by zero.
    Row::number<&T::param_, &P::resample_read_len>("resample_read_len")
        .atLeast(1)
        .rangeText("{owner}: invalid resample_read_len {value}")
        .byDefault("100"),
    Row::number<&T::param_, &P::fg, &FG::fg_min_base_qual>("fg_min_base_qual")
        .range(0, 255)
        .rangeText("{owner}: invalid fg_min_base_qual {value}")
        .byDefault("15"),
    Row::number<&T::param_, &P::fg, &FG::fg_min_depth>("fg_min_depth").atLeast(0).byDefault("0"),
    Row::number<&T::param_, &P::fg, &FG::fg_min_indel_support>("fg_min_indel_support").atLeast(0).byDefault("2"),
    // Shares of a position's depth.
    Row::number<&T::param_, &P::fg, &FG::fg_min_indel_ratio>("fg_min_indel_ratio").range(0.0, 1.0).byDefault("0.01"),
    Row::number<&T::param_, &P::fg, &FG::fg_min_snp_support>("fg_min_snp_support").atLeast(0).byDefault("2"),
    Row::number<&T::param_, &P::fg, &FG::fg_min_snp_ratio>("fg_min_snp_ratio").range(0.0, 1.0).byDefault("0.01"),
    Row::number<&T::param_, &P::fg, &FG::fg_min_scaffold_support>("fg_min_scaffold_support").atLeast(0).byDefault("0"),
    Row::number<&T::param_, &P::fg, &FG::fg_max_haplotype>("fg_max_haplotype").atLeast(0).byDefault("128"),
    // On exactly when 1.
    Row::number<&T::given_, &Given::fg_extend_softclip>("fg_extend_softclip").byDefault("1"),
    // A score per clipped base, which may be below 0 (the default is -10).
    Row::number<&T::param_, &P::fg, &FG::fg_extend_softclip_thresh>("fg_extend_softclip_thresh").byDefault("-10"),
    Row::text<&T::normalName_>("normal_sample", "Normal sample name"),
    Row::text<&T::tumorName_>("tumor_sample", "Tumor sample name"),
    Row::text<&T::dbsnpPath_>("dbsnp", "dbSNP file").letter('d').input(),
    // One file each: a repeated option keeps its last value.
    Row::text<&T::cosmicPath_>("cosmic", "Cosmic file").input(),
    Row::text<&T::ponPath_>("pon", "Panel-of-normal file").input(),
    Row::flag<&T::param_, &P::detect_pon>("detect_pon", "Turn on PON VCF generation mode"),
    // Log-odds thresholds: a log-odds, and so a threshold, may lie below 0.
    Row::number<&T::param_, &P::min_init_tumor_lod>("min_init_tumor_lod",
                                                    "Minimum tumorLOD for candidate selection (default: 4.0)")
        .byDefault("4"),
    Row::number<&T::param_, &P::min_init_normal_lod>("min_init_normal_lod",
                                                     "Minimum normalLOD for candidate selection (default: 0.5)")
        .byDefault("0.5"),
    Row::number<&T::param_, &P::min_tumor_lod>("min_tumor_lod", "Minimum tumorLOD (default: 6.3)").byDefault("6.3"),
    Row::number<&T::param_, &P::min_normal_lod>("min_normal_lod", "Minimum normalLOD (default: 2.2)")
        .byDefault("2.2000000476837158"),
    Row::number<&T::param_, &P::min_dbsnp_normal_lod>("min_dbsnp_normal_lod",
                                                      "Minimum normalLOD at dbSNP site (default: 5.5)")
        .byDefault("5.5"),
    Row::number<&T::param_, &P::max_normal_alt_cnt>("max_normal_alt_cnt").atLeast(0).byDefault("1"),
    Row::number<&T::param_, &P::max_normal_alt_qsum>("max_normal_alt_qsum").atLeast(0).byDefault("20"),
    Row::number<&T::param_, &P::max_normal_alt_frac>("max_normal_alt_frac").range(0.0, 1.0).byDefault("0.03"),
    Row::number<&T::param_, &P::min_tumor_allele_frac>("min_tumor_allele_frac").range(0.0, 1.0).byDefault("0.00001"),
    // Shares of reads that are removed: outside [0, 1] they mean nothing.
    Row::number<&T::param_, &P::tumor_contamination_frac>("tumor_contamination_frac",
                                                          "Estimated tumor contamination fraction (default: 0.)")
        .range(0.0, 1.0)
        .byDefault("0"),
    Row::number<&T::param_, &P::normal_contamination_frac>("normal_contamination_frac",
                                                           "Estimated normal contamination fraction (default: 0.)")
        .range(0.0, 1.0)
        .byDefault("0"),
    // 0: the first reads of an allele go; any other value: reads drawn.
    Row::number<&T::param_, &P::contamination_downsample_mode>("contamination_downsample_mode").byDefault("1"),
    Row::call<&T::setKmerSizes>("kmer_sizes", 1),
    Row::number<&T::param_, &P::min_map_qual>("min_map_qual").range(0, 255).byDefault("20"),
    // Switches: bit 0 of the value turns them on.
    Row::number<&T::given_, &Given::no_mapq_cap>("no_mapq_cap").byDefault("0"),
    Row::number<&T::given_, &Given::ignore_normal_lod_loc>("ignore_normal_lod_loc").byDefault("0"),
    Row::number<&T::given_, &Given::filter_str_contraction>("filter_str_contraction").byDefault("1"),
    Row::number<&T::given_, &Given::filter_clustered_read_position>(
        "filter_clustered_read_position", "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)")
        .byDefault("0"),
    Row::number<&T::param_, &P::min_pir_median>(
        "min_pir_median", "Threshold of median read position for clustered \nread position filter (default: 10.)")
        .atLeast(0.0)
        .byDefault("10"),
    Row::number<&T::param_, &P::min_pir_mad>(
        "min_pir_mad", "Threshold of MAD read position for clustered read \nposition filter (default: 3.)")
        .atLeast(0.0)
        .byDefault("3"),
    Row::number<&T::given_, &Given::filter_strand_bias>("filter_strand_bias",
                                                        "Disable/enable strand bias filter: 0 or 1 (default: 0)")
        .byDefault("0"),
    Row::number<&T::param_, &P::min_strand_bias_lod>("min_strand_bias_lod", "Minimum strand bias LOD (default: 2.0)")
        .byDefault("2"),
    Row::number<&T::param_, &P::min_strand_bias_power>("min_strand_bias_power",
                                                       "Minimum strand bias power (default: 0.9)")
        .range(0.0, 1.0)
        .byDefault("0.9"),
    Row::call<&T::refuseOriginalNames>("output_original_names", 0),
    Row::number<&T::param_, &P::max_error_per_read>("max_error_per_read").atLeast(0.0).byDefault("2"),
    // On when not 0.
    Row::number<&T::given_, &Given::clip_by_minbq>("clip_by_minbq").byDefault("0"),
    Row::number<&T::param_, &P::filter_t_alt_frac>("filter_t_alt_frac").range(0.0, 1.0).byDefault("0"),
    Row::number<&T::param_, &P::min_normalLOD_active>("min_normalLOD_active").byDefault("1"),
    Row::number<&T::param_, &P::max_normalAlt_active>("max_normalAlt_active").atLeast(0).byDefault("4"),
    Row::text<&T::areaInfoPath_>("area_info").output(),
    Row::flag<&T::given_, &Given::merge>("merge").files(),
    Row::text<&T::given_, &Given::read_flag_mask>("read_flag_mask"),
    Row::text<&T::bamOutput_>("bam_output").output(),
    Row::flag<&T::given_, &Given::trim_soft_clip>("trim_soft_clip", "Trim off soft-clipped bases"),
    endOfOptions("{owner}: unknown option "),
};


Logger& TNhaplotyper::logger() { return zuro2DoraLogger; }

TNhaplotyper::TNhaplotyper(AlgoContext* ctx, int argc, char** argv) : TNAssemblyCaller(ctx, argv[0]) {
  // The haplotype BAM's @PG line records the whole segment.
  bamCommandLine_ = algoCommandLine(ctx, argc, argv);
  setCommandLine(argc, argv);

  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  std::vector<std::string> positional = table.parse(name_, argc, argv, this);
  applyGiven();
  trimmer_.markIndelZones = (param_.assemble_mode & 8) != 0;

  if (!given_.merge) {
    // Known-site files are checked against the reference before any work,
    // so that a mismatch is a set-up error.
    for (const std::string* path : {&dbsnpPath_, &cosmicPath_, &ponPath_})
      if (!path->empty()) checkKnownSites(path->c_str());
    declareSideOutputs();
  }
  std::vector<char*> args;
  for (std::string& p : positional) args.push_back(&p[0]);
  // With merge the partial files are merged here, and nothing else runs.
  setOutputArguments(static_cast<int>(args.size()), args.data(), given_.merge, table);
  if (given_.merge) return;
  setUp();
  createHapBamWriter(bamCommandLine_);
}

TNhaplotyper::~TNhaplotyper() = default;

void TNhaplotyper::setKmerSizes(const char* text) {
  given_.kmer_sizes_given = true;
  given_.kmer_sizes = text;
}

void TNhaplotyper::refuseOriginalNames(const char*) {
  // Listed for compatibility of command lines, but not supported.
  std::perror("output_original_names");
  throw std::invalid_argument(name_ + ": unknown option");
}

void TNhaplotyper::applyGiven() {
  Param& p = param_;
  const Given& g = given_;
  p.min_base_qual = p.region_min_base_qual = g.min_base_qual;
  p.fg.minMappingQuality = p.min_map_qual;
  p.fg.fg_extend_softclip = g.fg_extend_softclip == 1;
  p.phasing = g.phasing != 0;
  p.clip_by_minbq = g.clip_by_minbq != 0;
  // A switch is on when bit 0 of its value is: 2 leaves it off.
  p.switches = 0;
  if (g.no_mapq_cap & 1) p.switches |= Param::kSwitchNoMapqCap;
  if (g.ignore_normal_lod_loc & 1) p.switches |= Param::kSwitchIgnoreNormalLodLoc;
  if (g.filter_str_contraction & 1) p.switches |= Param::kSwitchStrContraction;
  if (g.filter_clustered_read_position & 1) p.switches |= Param::kSwitchClusteredReadPosition;
  if (g.filter_strand_bias & 1) p.switches |= Param::kSwitchStrandBias;
  if (g.trim_soft_clip) p.clip_flags |= 1;
  if (g.kmer_sizes_given) {
    // A leading "+" adds to the defaults; the assembly reads the smallest
    // size, so the list may hold no empty item and no size below 1.
    readKmerSizes(name_, g.kmer_sizes.c_str(), &p.kmer_sizes);
  }
}

void TNhaplotyper::setUp() {
  if (!given_.read_flag_mask.empty())
    param_.read_flag_drop = parseReadFlagMask(param_.read_flag_drop, given_.read_flag_mask.c_str(),
                                              param_.read_flag_locked);
  requireReferenceAndReads(ctx_, false);
  strandPower_.init(param_.power_max_depth, param_.power_error_rate, 0.0, param_.min_strand_bias_lod, 0.0);
  loadDebugLocations();

  resolveSamples(param_.detect_pon);

  createAreaInfo();

  pairHmm_ = PairHMM::makeTumorNormal(param_.pcr_indel_model, normalIndex_);
  if (param_.noMapqCap()) pairHmm_->setParams({{"tumor:mapQualCap", 60.0}});
  emitMode_ = kEmitVariant;
  removeDefaultInfoAnnotations();
  trimmer_.snpPadding = 50;
}

void TNhaplotyper::openKnownSites() {
  if (!cosmicPath_.empty()) cosmic_ = openVcf(cosmicPath_);
  if (!ponPath_.empty()) pon_ = openVcf(ponPath_);
}

void TNhaplotyper::initHeader() {
  addFilterLines();
  addDefinitions(true);
  // Served by the caller's own annotators where they exist.
  requestAnnotations();
  requestPhasing(param_.phasing);
  setTumorNormalColumns();

  if (param_.filterClusteredReadPosition()) {
    addFilter("clustered_read_position", "Evidence for somatic variant clusters near the ends of reads");
    for (const char* id : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
      addInfoAnnotation(id);
  }
  if (param_.filterStrandBias()) {
    addFilter("strand_artifact", "Evidence for alt allele comes from one read direction only");
    header_.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
    header_.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
    header_.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
    header_.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
  }
}

namespace {

// TNhaplotyper's own annotators, ahead of the general ones of the same IDs;
// its header never requests the per-sample rank sums.
tn::AnnotatorRegistrations<TNhaplotyper> registerAnnotators;

}  // namespace

TemplateAlgoBuilder<TNhaplotyper> registerTNhaplotyper("TNhaplotyper");
