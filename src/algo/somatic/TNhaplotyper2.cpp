#include "algo/somatic/TNhaplotyper2.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/KmerSizeList.h"
#include "algo/pairhmm/PairHMM.h"
#include "base/Logger.h"
#include "base/OptionTable.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reference/Interval.h"

namespace {

const OptionChoice kPcrIndelModels[] = {
    {"NONE", 0}, {"HOSTILE", 1}, {"AGGRESSIVE", 2}, {"CONSERVATIVE", 3}, {nullptr, 0}};

}  // namespace

// The option rows, in the order the usage lists them; rows without help
// text are left out of the usage. Numbers are whole base-10 values; the
// ranges keep out the values that would divide by zero, empty the tumour of
// its reference reads or make a probability of something that is none.
using Row = OptionRows<TNhaplotyper2>;
using P = TNhaplotyper2::Param;
using FG = FeatureGraphAssemblerParam;
const OptionDef TNhaplotyper2::kOptions[] = {
    Row::number<&TNhaplotyper2::param_, &P::min_base_qual>("min_base_qual",
                                                           "Minimum base quality to consider (default: 10)")
        .range(0, 255)
        .message("{owner}: invalid min_base_qual {value}"),
    Row::choice<&TNhaplotyper2::param_, &P::pcr_indel_model>(
        "pcr_indel_model", kPcrIndelModels,
        "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)")
        .ignoreCase()
        .message("{owner}: invalid PCR indel model {value}"),
    // On when not 0.
    Row::number<&TNhaplotyper2::phasingValue_>("phasing"),
    // 0 or less: the likelihood matrix is never split.
    Row::number<&TNhaplotyper2::param_, &P::phmm_chunk_size>("phmm_chunk_size"),
    Row::number<&TNhaplotyper2::param_, &P::prune_factor>("prune_factor",
                                                          "Pruning factor in the kmer graph (default: 2)")
        .atLeast(0),
    // The bit of value 8 picks the multi-k-mer assembler, the rest the
    // assemblers that run: a mode without a meaning of its own runs none.
    Row::number<&TNhaplotyper2::param_, &P::assemble_mode>("assemble_mode"),
    Row::number<&TNhaplotyper2::param_, &P::resample_depth>("resample_depth").atLeast(0),
    // The width of the depth window, which divides the window's sum.
    Row::number<&TNhaplotyper2::param_, &P::resample_read_len>("resample_read_len")
        .atLeast(1)
        .message("{owner}: invalid resample_read_len {value}"),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_min_base_qual>("fg_min_base_qual")
        .range(0, 255)
        .message("{owner}: invalid fg_min_base_qual {value}"),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_min_depth>("fg_min_depth").atLeast(0),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_min_indel_support>("fg_min_indel_support").atLeast(0),
    // Shares of a position's depth.
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_min_indel_ratio>("fg_min_indel_ratio").range(0.0, 1.0),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_min_snp_support>("fg_min_snp_support").atLeast(0),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_min_snp_ratio>("fg_min_snp_ratio").range(0.0, 1.0),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_min_scaffold_support>("fg_min_scaffold_support").atLeast(0),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_max_haplotype>("fg_max_haplotype").atLeast(0),
    // On exactly when 1.
    Row::number<&TNhaplotyper2::extendSoftclipValue_>("fg_extend_softclip"),
    // A score per clipped base, which may be below 0 (the default is -10).
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::fg_extend_softclip_thresh>("fg_extend_softclip_thresh"),
    Row::text<&TNhaplotyper2::normalName_>("normal_sample", "Normal sample name"),
    Row::text<&TNhaplotyper2::tumorName_>("tumor_sample", "Tumor sample name"),
    Row::text<&TNhaplotyper2::germlinePath_>("germline_vcf", "Germline VCF file contains allele frequency").input(),
    Row::number<&TNhaplotyper2::param_, &P::default_af>(
        "default_af", "Default af value if allele is not found in \ngermline vcf (default: 0.001)")
        .range(0.0, 1.0),
    Row::number<&TNhaplotyper2::param_, &P::max_germline_af>(
        "max_germline_af", "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)")
        .range(0.0, 1.0),
    Row::text<&TNhaplotyper2::ponPath_>("pon", "Panel-of-normal file").input(),
    Row::flag<&TNhaplotyper2::param_, &P::call_pon_sites>("call_pon_sites",
                                                          "Whether to call candidates even in the PoN"),
    Row::flag<&TNhaplotyper2::param_, &P::detect_pon>("detect_pon"),
    // Log-odds thresholds: a log-odds, and so a threshold, may lie below 0.
    Row::number<&TNhaplotyper2::param_, &P::min_init_tumor_lod>(
        "min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 2.0)"),
    Row::number<&TNhaplotyper2::param_, &P::min_tumor_lod>("min_tumor_lod", "Minimum tumorLOD (default: 3.0)"),
    Row::number<&TNhaplotyper2::param_, &P::min_normal_lod>("min_normal_lod", "Minimum normalLOD (default: 2.2)"),
    Row::number<&TNhaplotyper2::param_, &P::max_normal_alt_cnt>("max_normal_alt_cnt").atLeast(0),
    Row::number<&TNhaplotyper2::param_, &P::max_normal_alt_qsum>("max_normal_alt_qsum").atLeast(0),
    Row::number<&TNhaplotyper2::param_, &P::max_normal_alt_frac>("max_normal_alt_frac").range(0.0, 1.0),
    Row::number<&TNhaplotyper2::param_, &P::min_tumor_allele_frac>("min_tumor_allele_frac").range(0.0, 1.0),
    Row::number<&TNhaplotyper2::param_, &P::tumor_contamination_frac>(
        "tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)")
        .range(0.0, 1.0),
    Row::number<&TNhaplotyper2::param_, &P::normal_contamination_frac>(
        "normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)")
        .range(0.0, 1.0),
    // 0: the first reads of an allele go; any other value: reads drawn.
    Row::number<&TNhaplotyper2::param_, &P::contamination_downsample_mode>("contamination_downsample_mode"),
    Row::text<&TNhaplotyper2::kmerSizesTexts_>("kmer_sizes"),
    Row::number<&TNhaplotyper2::param_, &P::fg, &FG::minMappingQuality>("min_map_qual").range(0, 255),
    Row::call<&TNhaplotyper2::refuseOriginalNames>("output_original_names", 0),
    // A read is well modelled when its best haplotype explains it within this
    // many errors (4 log10 units each): 0 would leave no read to call with.
    Row::number<&TNhaplotyper2::param_, &P::max_error_per_read>("max_error_per_read").above(0.0),
    // On when not 0.
    Row::number<&TNhaplotyper2::clipByMinbqValue_>("clip_by_minbq"),
    Row::number<&TNhaplotyper2::param_, &P::filter_t_alt_frac>("filter_t_alt_frac").range(0.0, 1.0),
    Row::flag<&TNhaplotyper2::merge_>("merge").files(),
    Row::text<&TNhaplotyper2::param_, &P::read_flag_mask>("read_flag_mask"),
    Row::text<&TNhaplotyper2::bamOutput_>("bam_output").output(),
    Row::flag<&TNhaplotyper2::trimSoftClip_>("trim_soft_clip", "Trim off soft-clipped bases"),
    endOfOptions("{owner}: unknown option "),
};

namespace {

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Made during start-up with the other components' loggers.
Logger tnhaplotyper2Logger("TNhaplotyper2");

}  // namespace

Logger& TNhaplotyper2::logger() { return tnhaplotyper2Logger; }

TNhaplotyper2::Param TNhaplotyper2::defaults() { return Param(); }

TNhaplotyper2::TNhaplotyper2(AlgoContext* ctx, int argc, char** argv) : TNAssemblyCaller(ctx, argv[0]) {
  // The haplotype BAM's @PG line records the whole segment.
  bamCommandLine_ = algoCommandLine(ctx, argc, argv);
  setCommandLine(argc, argv);

  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  parseOptions(argc, argv);
  setOutputArguments(argc - optind, argv + optind, merge_, OptionTable(kOptions));
  trimmer_.markIndelZones = (param_.assemble_mode & 8) != 0;
  if (merge_) return;
  setUp();
  declareSideOutputs();
  // The tags span padded pieces, which overlap their neighbours.
  createHapBamWriter(bamCommandLine_, true);
}

TNhaplotyper2::~TNhaplotyper2() = default;

void TNhaplotyper2::parseOptions(int argc, char** argv) {
  OptionTable table(kOptions);
  table.parse(name_, argc, argv, this);
  Param& p = param_;
  p.region_min_base_qual = p.min_base_qual;
  p.phasing = phasingValue_ != 0;
  p.clip_by_minbq = clipByMinbqValue_ != 0;
  p.fg.fg_extend_softclip = extendSoftclipValue_ == 1;
  if (trimSoftClip_) p.clip_flags |= 1;
  // A repeated pon names one file: the last.
  if (!ponPath_.empty()) ponPaths_.push_back(ponPath_);
  if (!kmerSizesTexts_.empty()) {
    // The last list given, its sizes appended to the defaults after a "+";
    // an empty item and a size below 1 are refused.
    readKmerSizes(name_, kmerSizesTexts_.back().c_str(), &p.kmer_sizes);
  }
  if (!germlinePath_.empty()) checkKnownSites(germlinePath_.c_str());
}

void TNhaplotyper2::refuseOriginalNames(const char*) {
  // Listed for compatibility of command lines, but not supported.
  std::perror("output_original_names");
  throw std::invalid_argument(name_ + ": unknown option");
}

void TNhaplotyper2::setUp() {
  if (!param_.read_flag_mask.empty())
    param_.read_flag_drop =
        parseReadFlagMask(param_.read_flag_drop, param_.read_flag_mask.c_str(), param_.read_flag_locked);
  requireReferenceAndReads(ctx_, false);
  loadDebugLocations();
  resolveSamples(param_.detect_pon);
  pairHmm_ = PairHMM::makeHaplo(param_.pcr_indel_model);
  emitMode_ = kEmitVariant;
  removeDefaultInfoAnnotations();
}

void TNhaplotyper2::openKnownSites() {
  if (!germlinePath_.empty()) germline_ = openVcf(germlinePath_);
  for (const std::string& path : ponPaths_) pons_.push_back(openKnownSitesVcf(path));
}

void TNhaplotyper2::initHeader() {
  header_.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
  for (const char* id : {"GQ", "GT", "PL"}) header_.addStandardFormat(id);
  header_.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
  header_.addInfo("NLOD", "A", "Float", "\"Normal LOD score\"");
  header_.addInfo("N_ART_LOD", "A", "Float", "\"log odds of artifact in normal with same allele fraction as tumor\"");
  header_.addInfo("IN_PON", "0", "Flag", "\"site found in panel of normals\"");
  header_.addInfo("TLOD", "A", "Float", "\"Tumor LOD score\"");
  for (const char* id : {"RPA", "RU", "STR"}) addInfoAnnotation(id);
  header_.addInfo("POP_AF", "A", "Float", "\"population allele frequencies of alt alleles\"");
  header_.addInfo("P_GERMLINE", "A", "Float", "\"Posterior probability for alt allele to be germline variants\"");
  for (const char* id : {"MBQ", "MFRL", "MMQ", "MPOS", "F1R2", "F2R1", "SA_MAP_AF", "SA_POST_PROB"})
    addFormatAnnotation(id);
  requestPhasing(param_.phasing);

  // Output columns: the tumour alone, or both ordered by name.
  const std::string normal = normalName_.empty() ? "NORMAL" : normalName_;
  if (normalIndex_ < 0) {
    setOutputColumns({{tumorName_, tumorIndex_}});
    header_.addMeta("tumor_sample", tumorName_);
  } else {
    if (std::strcmp(normal.c_str(), tumorName_.c_str()) < 0)
      setOutputColumns({{normal, normalIndex_}, {tumorName_, tumorIndex_}});
    else
      setOutputColumns({{tumorName_, tumorIndex_}, {normal, normalIndex_}});
    header_.addMeta("tumor_sample", tumorName_);
    header_.addMeta("normal_sample", normal);
  }
  addInfoAnnotation("DP");
  addFormatAnnotation("AD");
}

int debugLevelAt(const Interval& interval) {
  return debugLocations().levelFor(interval.contig, interval.begin, interval.end);
}

TemplateAlgoBuilder<TNhaplotyper2> registerTNhaplotyper2("TNhaplotyper2");
