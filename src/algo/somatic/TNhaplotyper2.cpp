#include "algo/somatic/TNhaplotyper2.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/KmerSizeList.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/somatic/TNhaplotyper2Engine.h"
#include "algo/somatic/TumorNormalSamples.h"
#include "base/Logger.h"
#include "base/NumericUtils.h"
#include "base/OptionTable.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Interval.h"

namespace {

// The option rows, in the order the usage lists them; rows without help
// text are left out of the usage.
const OptionDef kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, nullptr},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"germline_vcf", 1, 0, "Germline VCF file contains allele frequency", true},
    {"default_af", 1, 0, "Default af value if allele is not found in \ngermline vcf (default: 0.001)"},
    {"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)"},
    {"pon", 1, 0, "Panel-of-normal file", true},
    {"call_pon_sites", 0, 0, "Whether to call candidates even in the PoN"},
    {"detect_pon", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 2.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 3.0)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"merge", 0, 0, nullptr, true},
    {"read_flag_mask", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr, true},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Numeric option values: base-10 integers and decimal numbers, 0 for text
// that is no number.
long intValue(const char* text) { return std::strtol(text, nullptr, 10); }
double doubleValue(const char* text) { return std::strtod(text, nullptr); }

// Made during start-up with the other components' loggers.
Logger tnhaplotyper2Logger("TNhaplotyper2");

}  // namespace

Logger& TNhaplotyper2::logger() { return tnhaplotyper2Logger; }

TNhaplotyper2::Param TNhaplotyper2::defaults() { return Param(); }

TNhaplotyper2::TNhaplotyper2(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  // The haplotype BAM's @PG line records the whole segment.
  bamCommandLine_ = ctx ? ctx->commandLine : std::string();
  bamCommandLine_ += " --algo";
  for (int i = 0; i < argc; ++i) bamCommandLine_ += std::string(" ") + argv[i];
  setCommandLine(argc, argv);

  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  bool merge = false;
  parseOptions(argc, argv, &merge);
  setOutputArguments(argc - optind, argv + optind, merge);
  if (!merge) setUp();
  trim_.assembleModeBit3 = (param_.assemble_mode & 8) != 0;
  if (!merge && !bamOutput_.empty()) {
    if (bamOutput_ == "-") throw std::invalid_argument(name_ + ": Don't support using \"-\" as bam_output");
    BamHeaderSource source = headerSourceOf(ctx->reads->header());
    BamHeaderBuilder builder(source);
    builder.addProgram("kelmaron-" + name_, bamCommandLine_, "");
    bamWriter_.reset(new HapBamWriter(builder, WriterOptions()));
  }
}

TNhaplotyper2::~TNhaplotyper2() = default;

void TNhaplotyper2::parseOptions(int argc, char** argv, bool* merge) {
  OptionTable table(kOptions);
  // A later occurrence of an option replaces an earlier one; the collected
  // options are applied in the order of their names.
  std::map<std::string, const char*> given;
  int index, c;
  while ((c = table.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw std::invalid_argument(name_ + ": unknown option ");
    given[table.name(index)] = optarg;
  }
  param_ = defaults();
  for (const auto& [opt, v] : given) {
    if (opt == "merge")
      *merge = true;
    else
      applyOption(opt, v);
  }
}

void TNhaplotyper2::applyOption(const std::string& opt, const char* v) {
  auto bad = [&](const char* what) { return std::invalid_argument(name_ + ": " + what + " " + v); };
  auto quality = [&](const char* what) {
    const long n = intValue(v);
    if (n < 0 || n > 255) throw bad(what);
    return static_cast<int32_t>(n);
  };
  Param& p = param_;
  if (opt == "min_base_qual") {
    p.min_base_qual = p.region_min_base_qual = quality("invalid min_base_qual");
  } else if (opt == "pcr_indel_model") {
    static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
    int model = -1;
    for (int m = 0; m < 4; ++m)
      if (strcasecmp(v, kModels[m]) == 0) model = m;
    if (model < 0) throw bad("invalid PCR indel model");
    p.pcr_indel_model = model;
  } else if (opt == "phasing") {
    p.phasing = intValue(v) != 0;
  } else if (opt == "phmm_chunk_size") {
    p.phmm_chunk_size = static_cast<int32_t>(intValue(v));
  } else if (opt == "prune_factor") {
    p.prune_factor = static_cast<int32_t>(intValue(v));
  } else if (opt == "assemble_mode") {
    p.assemble_mode = static_cast<int32_t>(intValue(v));
  } else if (opt == "resample_depth") {
    p.resample_depth = static_cast<int32_t>(intValue(v));
  } else if (opt == "resample_read_len") {
    // The width of the depth window: 0 would divide by zero.
    p.resample_read_len = static_cast<int32_t>(intValue(v));
    if (p.resample_read_len <= 0) throw bad("invalid resample_read_len");
  } else if (p.fg.setOption(name_, opt, v)) {
    // a setting of the feature-graph assembler
  } else if (opt == "normal_sample") {
    normalName_ = v;
  } else if (opt == "tumor_sample") {
    tumorName_ = v;
  } else if (opt == "germline_vcf") {
    germlinePath_ = v;
    checkKnownSites(v);
  } else if (opt == "default_af") {
    p.default_af = doubleValue(v);
  } else if (opt == "max_germline_af") {
    p.max_germline_af = doubleValue(v);
  } else if (opt == "pon") {
    ponPaths_.push_back(v);
  } else if (opt == "call_pon_sites") {
    p.call_pon_sites = true;
  } else if (opt == "detect_pon") {
    p.detect_pon = true;
  } else if (opt == "min_init_tumor_lod") {
    p.min_init_tumor_lod = static_cast<float>(doubleValue(v));
  } else if (opt == "min_tumor_lod") {
    p.min_tumor_lod = static_cast<float>(doubleValue(v));
  } else if (opt == "min_normal_lod") {
    p.min_normal_lod = doubleValue(v);
  } else if (opt == "max_normal_alt_cnt") {
    p.max_normal_alt_cnt = static_cast<int32_t>(intValue(v));
  } else if (opt == "max_normal_alt_qsum") {
    p.max_normal_alt_qsum = static_cast<int32_t>(intValue(v));
  } else if (opt == "max_normal_alt_frac") {
    p.max_normal_alt_frac = doubleValue(v);
  } else if (opt == "min_tumor_allele_frac") {
    p.min_tumor_allele_frac = static_cast<float>(doubleValue(v));
  } else if (opt == "tumor_contamination_frac") {
    p.tumor_contamination_frac = doubleValue(v);
  } else if (opt == "normal_contamination_frac") {
    p.normal_contamination_frac = doubleValue(v);
  } else if (opt == "contamination_downsample_mode") {
    p.contamination_downsample_mode = static_cast<int32_t>(intValue(v));
  } else if (opt == "kmer_sizes") {
    std::vector<int32_t> sizes = p.kmer_sizes;
    if (!parseKmerSizes(v, &sizes))
      throw std::invalid_argument(name_ + ": kmer size list " + (v[0] == '+' ? v + 1 : v));
    p.kmer_sizes = sizes;
  } else if (opt == "min_map_qual") {
    p.fg.minMappingQuality = static_cast<int32_t>(intValue(v));
  } else if (opt == "output_original_names") {
    // Listed for compatibility of command lines, but not supported.
    std::perror("output_original_names");
    throw std::invalid_argument(name_ + ": unknown option");
  } else if (opt == "max_error_per_read") {
    p.max_error_per_read = doubleValue(v);
  } else if (opt == "clip_by_minbq") {
    p.clip_by_minbq = intValue(v) != 0;
  } else if (opt == "filter_t_alt_frac") {
    p.filter_t_alt_frac = doubleValue(v);
  } else if (opt == "read_flag_mask") {
    p.read_flag_mask = v;
  } else if (opt == "bam_output") {
    bamOutput_ = v;
  } else if (opt == "trim_soft_clip") {
    p.clip_flags |= 1;
  }
}

void TNhaplotyper2::setUp() {
  if (!param_.read_flag_mask.empty())
    param_.read_flag_drop =
        parseReadFlagMask(param_.read_flag_drop, param_.read_flag_mask.c_str(), param_.read_flag_locked);
  requireReferenceAndReads(ctx_, false);
  loadDebugLocations();

  TumorNormalSamples s{tumorName_, normalName_, -1, -1};
  resolveTumorNormalSamples(name_, ctx_->reads->header(), param_.detect_pon, s);
  tumorName_ = s.tumorName;
  tumorIndex_ = s.tumorIndex;
  normalIndex_ = s.normalIndex;

  pairHmm_ = PairHMM::makeHaplo(param_.pcr_indel_model);
  emitMode_ = kEmitVariant;
  removeDefaultInfoAnnotations();
}

void TNhaplotyper2::init() {
  if (ctx_->runMode == kModeNonTraversal || ctx_->runMode == kModeHelp) return;
  addModes(runModeBit(kModeShardedTraversal) | runModeBit(kModeNonTraversal));
  Algo::init();
  precomputeLog10Tables(5);

  if (!germlinePath_.empty()) germline_ = openVcf(germlinePath_);
  for (const std::string& path : ponPaths_) pons_.push_back(openVcf(path));
  initHeader();
  initAnnotators();

  openOutputWriter();
  if (bamWriter_) bamWriter_->open(bamOutput_);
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
  for (const char* id : {"PID", "PGT"}) {
    if (param_.phasing)
      addFormatAnnotation(id);
    else
      removeFormatAnnotation(id);
  }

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

void TNhaplotyper2::finish() {
  VariantCallAlgo::finish();
  // Closed here rather than at destruction, so that a failure to complete
  // the haplotype BAM ends the run as an error.
  if (bamWriter_ && bamWriter_->isOpen()) bamWriter_->close();
}

void TNhaplotyper2::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  if (!result) return;
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  VariantCallAlgo::merge(shard, std::move(r->vcf));
  if (bamWriter_ && !r->bamPath.empty()) bamWriter_->merge(r->bamPath);
}

std::unique_ptr<Algo::Engine> TNhaplotyper2::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

int debugLevelAt(const Interval& interval) {
  return debugLocations().levelFor(interval.contig, interval.begin, interval.end);
}

TemplateAlgoBuilder<TNhaplotyper2> registerTNhaplotyper2("TNhaplotyper2");
