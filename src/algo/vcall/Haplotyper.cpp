#include "algo/vcall/Haplotyper.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/KmerSizeList.h"
#include "algo/genotype/BaseLikelihoodTable.h"
#include "algo/genotype/GQBands.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/OptionTable.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"

namespace {

// The option rows, in the order the usage lists them; rows without help
// text are left out of the usage.
const OptionDef kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file", true},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"given", 1, 0, "Call only the variants given in a vcf file", true},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr, true},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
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
    {"bam_output", 1, 0, nullptr, true},
    {"max_region_size", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {"model", 1, 0, nullptr, true},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Numeric option values: base-10 integers and decimal numbers, 0 for text
// that is no number.
long intValue(const char* text) { return std::strtol(text, nullptr, 10); }
double doubleValue(const char* text) { return std::strtod(text, nullptr); }

void splitCommas(const char* text, std::vector<std::string>* out) {
  const char* p = text;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    out->emplace_back(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
    if (!comma) break;
    p = comma + 1;
  }
}

}  // namespace

namespace {

// Made during start-up with the other components' loggers.
Logger haplotyperLogger("Haplotyper");

}  // namespace

Logger& Haplotyper::logger() { return haplotyperLogger; }

bool Haplotyper::parsePhmmParams(const std::string& text, std::map<std::string, double>* params,
                                 bool trailingComma) {
  size_t from = 0;
  for (;;) {
    if (trailingComma && from > 0 && from == text.size()) return true;
    size_t comma = text.find(',', from);
    std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq + 1 == item.size()) return false;
    const char* value = item.c_str() + eq + 1;
    char* end = nullptr;
    double v = std::strtod(value, &end);
    if (end != item.c_str() + item.size()) return false;
    (*params)[item.substr(0, eq)] = v;
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

int32_t Haplotyper::maxAltAllelesFor(int32_t ploidy) {
  const uint64_t p = static_cast<uint64_t>(ploidy);
  // C(n + p, p) exactly: (n + p)(n + p - 1) ... (max(n, p) + 1) / min(n, p)!,
  // dividing as it goes so that every step stays an integer.
  auto genotypes = [p](uint64_t n) {
    const uint64_t lo = n < p ? n : p, hi = n < p ? p : n;
    uint64_t c = 1;
    for (uint64_t i = 1; i <= lo; ++i) {
      c = c * (hi + i) / i;
      if (c > 1000000) return c;
    }
    return c;
  };
  uint64_t n = 2;
  while (genotypes(n) <= 1000000) ++n;
  return static_cast<int32_t>(n - 1);
}

Haplotyper::Haplotyper(AlgoContext* ctx, int argc, char** argv)
    : Haplotyper(ctx, argc, argv, Rules{kOptions, false, true, false, false}, Param()) {}

Haplotyper::Haplotyper(AlgoContext* ctx, int argc, char** argv, const Rules& rules, const Param& defaults)
    : VariantCallAlgo(ctx, argv[0]), param_(defaults), rules_(rules) {
  // The haplotype BAM's own @PG line records the whole segment.
  bamCommandLine_ = ctx ? ctx->commandLine : std::string();
  bamCommandLine_ += " --algo";
  for (int i = 0; i < argc; ++i) bamCommandLine_ += std::string(" ") + argv[i];
  setCommandLine(argc, argv);

  if (helpMode()) {
    OptionTable table(rules_.options);
    printUsage(kUsage, table);
    return;
  }
  loadModel(&argc, &argv, rules_.options);
  bool merge = false;
  parseOptions(argc, argv, &merge);
  setOutputArguments(argc - optind, argv + optind, merge);
  if (merge) return;

  requireReferenceAndReads(ctx, true);
  if (!givenPath_.empty()) {
    if (emitMode_ == kEmitGvcf) throw std::invalid_argument(name_ + ": cannot specify a given vcf in gvcf emit mode");
    setGivenAlleles(givenPath_);
  }
  if (!samples_.empty()) selectSampleList(samples_);
  applyAnnotationRules();

  pairHmm_ = PairHMM::makeHaplo(param_.pcr_indel_model);
  if (!param_.phmm_param.empty()) {
    std::map<std::string, double> params;
    if (!parsePhmmParams(param_.phmm_param, &params, rules_.phmmTrailingComma))
      throw std::invalid_argument(name_ + ": invalid phmm_param format " + param_.phmm_param);
    if (!pairHmm_->setParams(params))
      throw std::invalid_argument(name_ + ": invalid phmm_param settings " + param_.phmm_param);
  }
  if (param_.max_alt_alleles == 0) param_.max_alt_alleles = maxAltAllelesFor(param_.ploidy);
  likelihoods_.reset(new BaseLikelihoodTable(param_.ploidy));
  // Breakend calling needs the reads whose mate lies on another contig.
  const bool filterChimeric =
      filterChimeric_ >= 0 ? filterChimeric_ != 0 : (variantTypes_ & kVariantBreakend) == 0;
  param_.calc_read_mask = filterChimeric ? 0x10000 : 0;
  if (!bamOutput_.empty()) {
    // The index is built beside the file while it is written.
    if (bamOutput_ == "-") throw std::invalid_argument(name_ + ": Don't support using \"-\" as bam_output");
    BamHeaderSource source = headerSourceOf(ctx->reads->header());
    BamHeaderBuilder builder(source);
    builder.addProgram("kelmaron-" + name_, bamCommandLine_, "");
    bamWriter_.reset(new HapBamWriter(builder, WriterOptions()));
  }
  int32_t smallestK = param_.kmer_sizes[0];
  for (int32_t k : param_.kmer_sizes) smallestK = std::min(smallestK, k);
  param_.kmerModel.init(smallestK, param_.prune_factor, 0.5 / param_.ploidy, param_.kmer_missing_rate, 80);
  loadDebugLocations();
}

Haplotyper::~Haplotyper() = default;

void Haplotyper::parseOptions(int argc, char** argv, bool* merge) {
  OptionTable table(rules_.options);
  int index, c;
  while ((c = table.parse(argc, argv, &index)) != -1) {
    if (c != 0 && c != 'd') throw std::invalid_argument(name_ + ": unknown option");
    const std::string opt = c == 'd' ? "dbsnp" : table.name(index);
    const char* v = optarg;
    auto bad = [&](const char* what) { return std::invalid_argument(name_ + ": " + what + " " + v); };
    if (opt == "annotation") {
      splitCommas(v, &annotations_);
    } else if (opt == "dbsnp") {
      setDbsnp(v);
    } else if (opt == "call_conf") {
      callConf_ = doubleValue(v);
    } else if (opt == "emit_conf") {
      emitConf_ = doubleValue(v);
    } else if (opt == "emit_mode") {
      emitMode_ = parseEmitMode(v, true);
      if (emitMode_ < 0) throw bad("unknown emit mode");
    } else if (opt == "given") {
      givenPath_ = v;
    } else if (opt == "gq_bands") {
      if (!parseGQBands(v, gqBands_)) throw bad("invalid GQ bands");
    } else if (opt == "indel_heterozygosity") {
      indelHeterozygosity_ = doubleValue(v);
    } else if (opt == "var_type") {
      variantTypes_ = parseVariantTypes(v);
    } else if (opt == "filter_chimeric_reads") {
      filterChimeric_ = intValue(v) != 0 ? 1 : 0;
    } else if (opt == "kmer_sizes") {
      std::vector<int32_t> sizes = param_.kmer_sizes;
      bool ok = parseKmerSizes(v, &sizes);
      // The coverage model and the assemblers start from the smallest size.
      if (ok && rules_.positiveKmerSizes)
        for (int32_t k : sizes) ok = ok && k > 0;
      if (!ok) throw kmerSizeListError(name_, v);
      param_.kmer_sizes = sizes;
    } else if (opt == "kmer_missing_rate") {
      param_.kmer_missing_rate = doubleValue(v);
      // The coverage model searches for a depth that meets this error.
      if (!(param_.kmer_missing_rate > 0 && param_.kmer_missing_rate < 1)) throw bad("invalid kmer_missing_rate");
    } else if (opt == "merge") {
      *merge = true;
    } else if (opt == "max_alt_alleles") {
      long n = intValue(v);
      if (n < 0 || n > INT32_MAX) throw bad("invalid max_alt_alleles");
      param_.max_alt_alleles = static_cast<int32_t>(n);
    } else if (opt == "min_base_qual") {
      long n = intValue(v);
      if (n < 0 || n > 255) throw bad("invalid min_base_qual");
      param_.min_base_qual = static_cast<int32_t>(n);
      if (rules_.baseQualSetsAssembly) param_.min_base_qual_asm = param_.min_base_qual;
    } else if (opt == "min_base_qual_asm") {
      long n = intValue(v);
      if (n < 0 || n > 255) throw bad("invalid min_base_qual_asm");
      param_.min_base_qual_asm = static_cast<int32_t>(n);
    } else if (opt == "min_map_qual") {
      long n = intValue(v);
      if (n < 0 || n > 255) throw bad("invalid min_map_qual");
      param_.min_map_qual = static_cast<int32_t>(n);
    } else if (opt == "pcr_indel_model") {
      static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
      int model = -1;
      for (int m = 0; m < 4; ++m)
        if (strcasecmp(v, kModels[m]) == 0) model = m;
      if (model < 0) throw bad("invalid PCR indel model");
      param_.pcr_indel_model = model;
    } else if (opt == "phasing") {
      param_.phasing = static_cast<int32_t>(intValue(v));
    } else if (opt == "phmm_chunk_size") {
      param_.phmm_chunk_size = static_cast<int32_t>(intValue(v));
    } else if (opt == "phmm_param") {
      if (!param_.phmm_param.empty()) param_.phmm_param += ',';
      param_.phmm_param += v;
    } else if (opt == "ploidy") {
      long n = intValue(v);
      if (n <= 0 || n > INT32_MAX) throw bad("invalid ploidy");
      param_.ploidy = static_cast<int32_t>(n);
    } else if (opt == "prune_factor") {
      param_.prune_factor = static_cast<int32_t>(intValue(v));
    } else if (opt == "refconf_margin") {
      param_.refconf_margin = static_cast<int32_t>(intValue(v));
    } else if (opt == "snp_heterozygosity") {
      snpHeterozygosity_ = doubleValue(v);
    } else if (opt == "sample") {
      splitCommas(v, &samples_);
    } else if (opt == "trim_soft_clip") {
      param_.clip_flags |= 1;
    } else if (opt == "trim_adaptor") {
      param_.clip_flags |= 2;
    } else if (opt == "trim_str_errors") {
      param_.trim_str_errors = static_cast<int32_t>(intValue(v));
    } else if (opt == "assemble_mode") {
      param_.assemble_mode = static_cast<int32_t>(intValue(v));
    } else if (opt == "assemble_qlen") {
      param_.assemble_qlen = static_cast<int32_t>(intValue(v));
    } else if (opt == "resample_depth") {
      param_.resample_depth = static_cast<int32_t>(intValue(v));
    } else if (opt == "resample_read_len") {
      long n = intValue(v);
      // The width of the depth window: the mean depth divides by it.
      if (n <= 0 || n > INT32_MAX) throw bad("invalid resample_read_len");
      param_.resample_read_len = static_cast<int32_t>(n);
    } else if (param_.fg.setOption(name_, opt, v)) {
      // a setting of the feature-graph assembler
    } else if (opt == "bam_output") {
      bamOutput_ = v;
    } else if (opt == "max_region_size") {
      long n = intValue(v);
      // Regions are cut at this length; 0 would never end one.
      if (n <= 0 || n > INT32_MAX) throw bad("invalid max_region_size");
      param_.max_region_size = static_cast<int32_t>(n);
    } else if (opt == "expect_dcov_MK") {
      param_.expect_dcov_MK = static_cast<int32_t>(intValue(v));
    } else if (opt == "output_assemble_metric") {
      param_.output_assemble_metric = true;
    } else if (opt == "clean_nocall_base") {
      param_.clean_nocall_base = intValue(v) != 0;
    } else if (opt == "read_flag_mask") {
      param_.read_flag_mask = parseReadFlagMask(param_.read_flag_mask, v, param_.read_flag_mask_locked);
    } else if (opt == "coalign_hap") {
      param_.coalign_hap = intValue(v) != 0;
    }
  }
}

int Haplotyper::parseVariantTypes(const char* text) const {
  if (strcasecmp(text, "all") == 0) return kVariantSnp | kVariantIndel | kVariantBreakend;
  std::vector<std::string> items;
  splitCommas(text, &items);
  int mask = 0;
  for (const std::string& item : items) {
    if (strcasecmp(item.c_str(), "snp") == 0)
      mask |= kVariantSnp;
    else if (strcasecmp(item.c_str(), "indel") == 0)
      mask |= kVariantIndel;
    else if (strcasecmp(item.c_str(), "bnd") == 0)
      mask |= kVariantBreakend;
    else
      throw std::invalid_argument(name_ + ": unknown variant type " + item);
  }
  return mask;
}

void Haplotyper::applyAnnotationRules() {
  removeInfoAnnotation("MQ0");
  setAnnotations(annotations_);
  // Phasing needs two haplotypes per sample (and, unless the rules say
  // otherwise, the reference-confidence records of gVCF mode).
  bool phase = false;
  if (emitMode_ == kEmitGvcf) {
    callConf_ = emitConf_ = 0;
    for (const char* id : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(id);
  }
  if (emitMode_ == kEmitGvcf || rules_.phaseEveryMode) {
    if (param_.phasing != 0) {
      if (param_.ploidy == 2) {
        phase = true;
      } else if (param_.phasing > 0) {
        throw std::invalid_argument(name_ + ": phasing is only support for diploid samples");
      } else {
        param_.phasing = 0;
      }
    }
  } else {
    param_.phasing = 0;
  }
  for (const char* id : {"PID", "PGT"}) {
    if (phase)
      addFormatAnnotation(id);
    else
      removeFormatAnnotation(id);
  }
}

void Haplotyper::init() {
  VariantCallAlgo::init();
  if (bamWriter_) bamWriter_->open(bamOutput_);
}

void Haplotyper::finish() {
  VariantCallAlgo::finish();
  if (bamWriter_ && bamWriter_->isOpen()) bamWriter_->close();
  if (param_.output_assemble_metric) {
    metrics_.print(stdout);
    fflush(stdout);
  }
}

void Haplotyper::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  if (!result) return;
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  VariantCallAlgo::merge(shard, std::move(r->vcf));
  if (bamWriter_ && !r->bamPath.empty()) bamWriter_->merge(r->bamPath);
  if (param_.output_assemble_metric) metrics_.add(r->metrics);
}

std::unique_ptr<Algo::Engine> Haplotyper::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<Haplotyper> registerHaplotyper("Haplotyper");
}  // namespace
