#include "algo/vcall/Haplotyper.h"

#include <strings.h>

#include <algorithm>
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
#include "algo/genotype/GenotypeRoom.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/OptionTable.h"
#include "base/RunCost.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"

namespace {

const OptionChoice kPcrIndelModels[] = {
    {"NONE", 0}, {"HOSTILE", 1}, {"AGGRESSIVE", 2}, {"CONSERVATIVE", 3}, {nullptr, 0}};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

}  // namespace

// The option rows, in the order the usage lists them; rows without help
// text are left out of the usage. Numbers are whole base-10 values. The
// runs of rows the assembly callers list alike are shared; each caller's
// addOptions puts its own rows between them.
using Row = OptionRows<Haplotyper>;
using P = Haplotyper::Param;
using FG = FeatureGraphAssemblerParam;
const OptionDef Haplotyper::kInputRows[] = {
    Row::call<&Haplotyper::addAnnotationItems>("annotation", 1, "Annotations to include, or exclude using '!' prefix"),
    Row::text<&Haplotyper::dbsnpPath_>("dbsnp", "dbSNP file").letter('d').input(),
    endOfOptions(),
};
const OptionDef Haplotyper::kConfidenceRows[] = {
    // Phred-scaled confidences.
    Row::number<&Haplotyper::callConf_>("call_conf", "Call confidence level (default: 30)")
        .atLeast(0.0)
        .byDefault("30"),
    Row::number<&Haplotyper::emitConf_>("emit_conf", "Emit confidence level (default: 30)")
        .atLeast(0.0)
        .byDefault("30"),
    Row::choice<&Haplotyper::emitMode_>("emit_mode", kEmitModes,
                                        "Emit mode: variant, confident, all or gvcf\n(default: variant)")
        .ignoreCase()
        .message("{owner}: unknown emit mode {value}"),
    endOfOptions(),
};
const OptionDef Haplotyper::kCallingRows[] = {
    Row::text<&Haplotyper::givenPath_>("given", "Call only the variants given in a vcf file").input(),
    Row::call<&Haplotyper::setGqBands>("gq_bands", 1, "GQ band thresholds (default: 1-60,60-99/10,99)"),
    Row::number<&Haplotyper::param_, &P::min_base_qual>("min_base_qual",
                                                        "Minimum base quality to consider (default: 10)")
        .range(0, 255)
        .byDefault("10")
        .message("{owner}: invalid min_base_qual {value}"),
    Row::choice<&Haplotyper::param_, &P::pcr_indel_model>(
        "pcr_indel_model", kPcrIndelModels,
        "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)")
        .ignoreCase()
        .message("{owner}: invalid PCR indel model {value}"),
    endOfOptions(),
};
const OptionDef Haplotyper::kGraphRows[] = {
    // Likelihood rows and genotype work grow with the ploidy (bounded by
    // their memory after parsing).
    Row::number<&Haplotyper::param_, &P::ploidy>("ploidy", "Sample ploidy (default: 2)")
        .atLeast(1)
        .byDefault("2")
        .message("{owner}: invalid ploidy {value}"),
    // Its depth search, slow with the ploidy for a large factor, is
    // announced after parsing.
    Row::number<&Haplotyper::param_, &P::prune_factor>("prune_factor", "Pruning factor in the kmer graph (default: 2)")
        .atLeast(0)
        .byDefault("2"),
    endOfOptions(),
};

// Rows of every assembly caller built on this class, none in the usage.
const OptionDef Haplotyper::kSharedOptions[] = {
    // The heterozygosities are prior probabilities of a variant allele.
    Row::number<&Haplotyper::indelHeterozygosity_>("indel_heterozygosity").range(0.0, 1.0),
    Row::call<&Haplotyper::setKmerSizes>("kmer_sizes", 1),
    // The coverage model searches for a depth that meets this error.
    Row::number<&Haplotyper::param_, &P::kmer_missing_rate>("kmer_missing_rate")
        .above(0.0)
        .below(1.0)
        .message("{owner}: invalid kmer_missing_rate {value}"),
    Row::flag<&Haplotyper::merge_>("merge").files(),
    // 0: as many as the ploidy allows.
    Row::number<&Haplotyper::param_, &P::max_alt_alleles>("max_alt_alleles")
        .atLeast(0)
        .message("{owner}: invalid max_alt_alleles {value}"),
    Row::number<&Haplotyper::param_, &P::min_map_qual>("min_map_qual")
        .range(0, 255)
        .message("{owner}: invalid min_map_qual {value}"),
    // 0 or less: the likelihood matrix is never split.
    Row::number<&Haplotyper::param_, &P::phmm_chunk_size>("phmm_chunk_size"),
    Row::call<&Haplotyper::addPhmmParam>("phmm_param", 1),
    Row::number<&Haplotyper::param_, &P::refconf_margin>("refconf_margin").atLeast(0),
    Row::number<&Haplotyper::snpHeterozygosity_>("snp_heterozygosity").range(0.0, 1.0),
    Row::call<&Haplotyper::addSampleItems>("sample", 1),
    // The bit of value 8 picks the multi-k-mer assembler, the rest the
    // assemblers that run: a mode without a meaning of its own runs none.
    Row::number<&Haplotyper::param_, &P::assemble_mode>("assemble_mode"),
    // Below 0 (the default -1): twice the pool's threads; 0: every region
    // assembled in its engine.
    Row::number<&Haplotyper::param_, &P::assemble_qlen>("assemble_qlen"),
    Row::number<&Haplotyper::param_, &P::resample_depth>("resample_depth").atLeast(0),
    // The width of the depth window: the mean depth divides by it.
    Row::number<&Haplotyper::param_, &P::resample_read_len>("resample_read_len")
        .atLeast(1)
        .message("{owner}: invalid resample_read_len {value}"),
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_min_base_qual>("fg_min_base_qual")
        .range(0, 255)
        .message("{owner}: invalid fg_min_base_qual {value}"),
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_min_depth>("fg_min_depth").atLeast(0),
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_min_indel_support>("fg_min_indel_support").atLeast(0),
    // Shares of a position's depth.
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_min_indel_ratio>("fg_min_indel_ratio").range(0.0, 1.0),
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_min_snp_support>("fg_min_snp_support").atLeast(0),
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_min_snp_ratio>("fg_min_snp_ratio").range(0.0, 1.0),
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_min_scaffold_support>("fg_min_scaffold_support").atLeast(0),
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_max_haplotype>("fg_max_haplotype").atLeast(0),
    // On exactly when 1.
    Row::number<&Haplotyper::extendSoftclipValue_>("fg_extend_softclip"),
    // A score per clipped base, which may be below 0 (the default is -10).
    Row::number<&Haplotyper::param_, &P::fg, &FG::fg_extend_softclip_thresh>("fg_extend_softclip_thresh"),
    Row::text<&Haplotyper::bamOutput_>("bam_output").output(),
    // Regions are cut at this length; 0 would never end one.
    Row::number<&Haplotyper::param_, &P::max_region_size>("max_region_size")
        .atLeast(1)
        .message("{owner}: invalid max_region_size {value}"),
    // Reads per read length of a region the multi-k-mer assembler keeps; 0
    // or less keeps one read of each start, and skips the coverage model.
    Row::number<&Haplotyper::param_, &P::expect_dcov_MK>("expect_dcov_MK"),
    Row::flag<&Haplotyper::param_, &P::output_assemble_metric>("output_assemble_metric"),
    // Switches on when not 0.
    Row::number<&Haplotyper::cleanNocallBaseValue_>("clean_nocall_base"),
    Row::converted<readFlagMaskOption, &Haplotyper::param_, &P::read_flag_mask>("read_flag_mask").value(0x40204),
    Row::number<&Haplotyper::coalignHapValue_>("coalign_hap"),
    endOfOptions(),
};

void Haplotyper::addOptions(OptionTable* table) {
  table->add(kInputRows);
  table->add(kConfidenceRows);
  table->add(kCallingRows);
  // On when not 0; below 0 (the default -1), on for diploid samples only.
  table->add(Row::number<&Haplotyper::param_, &P::phasing>(
      "phasing", "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"));
  table->add(kGraphRows);
  table->add(Row::flag<&Haplotyper::trimSoftClip_>("trim_soft_clip", "Trim off soft-clipped bases"));
  table->add(Row::ignored("model", 1).input());  // read before parsing (loadModel)
  table->add(kSharedOptions);
}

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
  size_t n = 2;
  while (genotypeCount(n, ploidy) <= 1000000) ++n;
  return static_cast<int32_t>(n - 1);
}

Haplotyper::Haplotyper(AlgoContext* ctx, int argc, char** argv)
    : Haplotyper(ctx, argc, argv, Rules{&Haplotyper::addOptions, false, true, false, false}, Param()) {}

Haplotyper::Haplotyper(AlgoContext* ctx, int argc, char** argv, const Rules& rules, const Param& defaults)
    : VariantCallAlgo(ctx, argv[0]), param_(defaults), rules_(rules) {
  // The haplotype BAM's own @PG line records the whole segment.
  bamCommandLine_ = algoCommandLine(ctx, argc, argv);
  setCommandLine(argc, argv);

  if (helpMode()) {
    OptionTable table;
    rules_.addOptions(&table);
    printUsage(kUsage, table);
    return;
  }
  OptionTable table;
  rules_.addOptions(&table);
  loadModel(&argc, &argv, table);
  parseOptions(argc, argv);
  setOutputArguments(argc - optind, argv + optind, merge_, table);
  if (merge_) return;

  requireReferenceAndReads(ctx, true);
  if (!givenPath_.empty()) {
    if (emitMode_ == kEmitGvcf) throw std::invalid_argument(name_ + ": cannot specify a given vcf in gvcf emit mode");
    setGivenAlleles(givenPath_);
  }
  if (!sampleItems_.empty()) selectSampleList(sampleItems_);
  if (param_.max_alt_alleles == 0) param_.max_alt_alleles = maxAltAllelesFor(param_.ploidy);
  checkPloidyMemory(*ctx);
  applyAnnotationRules();

  pairHmm_ = PairHMM::makeHaplo(param_.pcr_indel_model);
  if (!param_.phmm_param.empty()) {
    std::map<std::string, double> params;
    if (!parsePhmmParams(param_.phmm_param, &params, rules_.phmmTrailingComma))
      throw std::invalid_argument(name_ + ": invalid phmm_param format " + param_.phmm_param);
    if (!pairHmm_->setParams(params))
      throw std::invalid_argument(name_ + ": invalid phmm_param settings " + param_.phmm_param);
  }
  // Breakend calling needs the reads whose mate lies on another contig.
  const bool filterChimeric =
      filterChimeric_ >= 0 ? filterChimeric_ != 0 : (variantTypes_ & kVariantBreakend) == 0;
  param_.calc_read_mask = filterChimeric ? 0x10000 : 0;
  if (!bamOutput_.empty()) {
    // The index is built beside the file while it is written; both are put
    // in place with the calls, when the run succeeds.
    HapBamWriter::declareOutput(name_, bamOutput_);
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

const BaseLikelihoodTable* Haplotyper::likelihoods() const {
  std::call_once(likelihoodsMade_, [this] { likelihoods_.reset(new BaseLikelihoodTable(param_.ploidy)); });
  return likelihoods_.get();
}

int Haplotyper::pricedSiteAlts() const {
  const int given = givenPath_.empty() ? 1 : std::max(givenMostAlts(), 1);
  return std::min(given, std::max(param_.max_alt_alleles, 1)) + (emitMode_ == kEmitGvcf ? 1 : 0);
}

double Haplotyper::memoryBytes(const Param& param, size_t samples, int threads, bool gvcf, int siteAlts) {
  const double p = double(param.ploidy), k = double(std::max(param.ploidy, 2));
  // Rows 0 .. 256 of P + 1 values; for P = 1 the scan's 256 rows of three.
  const double table = (257 * (p + 1) + (param.ploidy == 1 ? 256 * 3 : 0)) * sizeof(double);
  double batch = double(samples) * kScanPositions * (k + 1);
  if (gvcf) batch = std::max(batch, double(std::max(param.max_region_size, 1)) * (p + 1));
  const double site = double(samples) * genotypeBytes(genotypeCount(size_t(siteAlts), param.ploidy), param.ploidy);
  return table + double(std::max(threads, 1)) * (batch * sizeof(double) + site);
}

void Haplotyper::checkPloidyMemory(const AlgoContext& ctx) const {
  const int threads = std::max(ctx.threadCount, 1);
  const bool gvcf = emitMode_ == kEmitGvcf;
  const size_t samples = outputSamples_.size();
  const int positions = gvcf ? std::max<int>(kScanPositions, param_.max_region_size) : int(kScanPositions);
  const int alts = pricedSiteAlts();
  std::string site = formatCount(genotypeCount(size_t(alts), param_.ploidy)) + " genotypes";
  std::vector<std::string> also;
  if (!givenPath_.empty() && alts > 1) {
    site += " (" + std::to_string(alts) + " alternate alleles of the given records)";
    also.push_back("max_alt_alleles");
  }
  // What one thread adds tells whether fewer threads would fit.
  const double one = memoryBytes(param_, samples, 1, gvcf, alts);
  const double perThread = memoryBytes(param_, samples, 2, gvcf, alts) - one;
  priceMemory("ploidy", memoryBytes(param_, samples, threads, gvcf, alts),
              threadedMemoryUse("ploidy", std::to_string(param_.ploidy), threads,
                                "a likelihood table of " + std::to_string(param_.ploidy + 1) + " values a row",
                                "likelihood rows of " + std::to_string(samples) +
                                    (samples == 1 ? " sample" : " samples") + " over " + std::to_string(positions) +
                                    " positions and sites of " + site,
                                one - perThread, perThread, also));
}

void Haplotyper::parseOptions(int argc, char** argv) {
  OptionTable table;
  rules_.addOptions(&table);
  table.parse(name_, argc, argv, this);
  if (rules_.baseQualSetsAssembly && table.given("min_base_qual")) param_.min_base_qual_asm = param_.min_base_qual;
  if (table.given("filter_chimeric_reads")) filterChimeric_ = filterChimericValue_ != 0 ? 1 : 0;
  if (table.given("fg_extend_softclip")) param_.fg.fg_extend_softclip = extendSoftclipValue_ == 1;
  if (table.given("clean_nocall_base")) param_.clean_nocall_base = cleanNocallBaseValue_ != 0;
  if (table.given("coalign_hap")) param_.coalign_hap = coalignHapValue_ != 0;
  if (trimSoftClip_) param_.clip_flags |= 1;
  if (trimAdaptor_) param_.clip_flags |= 2;
  const double steps = kmerDepthSearchSteps(param_.prune_factor, param_.ploidy);
  if (steps > kSlowKmerDepthSearch) {
    std::fprintf(stderr,
                 "%s: Warning: --prune_factor %d with --ploidy %d makes the k-mer coverage model's depth search take "
                 "some %s steps, about %s before the run starts; lower --prune_factor or --ploidy for a quicker "
                 "run.\n",
                 name_.c_str(), int(param_.prune_factor), int(param_.ploidy), formatOptionNumber(steps).c_str(),
                 describeDuration(steps * kSecondsPerSearchStep).c_str());
  }
}

void Haplotyper::setGqBands(const char* text) {
  if (!parseGQBands(text, gqBands_)) throw std::invalid_argument(name_ + ": invalid GQ bands " + text);
}

void Haplotyper::setKmerSizes(const char* text) {
  std::vector<int32_t> sizes = param_.kmer_sizes;
  bool ok = parseKmerSizes(text, &sizes);
  // The coverage model and the assemblers start from the smallest size.
  if (ok && rules_.positiveKmerSizes)
    for (int32_t k : sizes) ok = ok && k > 0;
  if (!ok) throw kmerSizeListError(name_, text);
  param_.kmer_sizes = sizes;
}

void Haplotyper::addPhmmParam(const char* text) {
  if (!param_.phmm_param.empty()) param_.phmm_param += ',';
  param_.phmm_param += text;
}

void Haplotyper::setVariantTypes(const char* text) {
  if (strcasecmp(text, "all") == 0) {
    variantTypes_ = kVariantSnp | kVariantIndel | kVariantBreakend;
    return;
  }
  int mask = 0;
  for (const char* p = text;;) {
    const char* comma = std::strchr(p, ',');
    const std::string item(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
    if (strcasecmp(item.c_str(), "snp") == 0)
      mask |= kVariantSnp;
    else if (strcasecmp(item.c_str(), "indel") == 0)
      mask |= kVariantIndel;
    else if (strcasecmp(item.c_str(), "bnd") == 0)
      mask |= kVariantBreakend;
    else
      throw std::invalid_argument(name_ + ": unknown variant type " + item);
    if (!comma) break;
    p = comma + 1;
  }
  variantTypes_ = mask;
}

void Haplotyper::applyAnnotationRules() {
  removeInfoAnnotation("MQ0");
  setAnnotations(annotationItems_);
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
  if (bamWriter_) bamWriter_->open(bamOutput_, ctx_->pool);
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
  if (bamWriter_ && r->bam) bamWriter_->merge(r->bam.get());
  if (param_.output_assemble_metric && r->metrics) metrics_.add(*r->metrics);
}

std::unique_ptr<Algo::Engine> Haplotyper::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<Haplotyper> registerHaplotyper("Haplotyper");
}  // namespace
