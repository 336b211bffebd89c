#include "algo/vcall/Genotyper.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/genotype/GenotypeRoom.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/vcall/GenotyperEngine.h"
#include "algo/vcall/GenotyperLookup.h"
#include "base/ErrorFormat.h"
#include "base/RunCost.h"
#include "base/OptionTable.h"
#include "readdata/reads/FlagFilter.h"

namespace {

const OptionChoice kVariantTypes[] = {{"SNP", kVariantSnp},
                                      {"INDEL", kVariantIndel},
                                      {"BOTH", kVariantSnp | kVariantIndel},
                                      {"ALL", kVariantSnp | kVariantIndel},
                                      {nullptr, 0}};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

}  // namespace

// In usage order; rows without help text are accepted but not listed.
// Option names are spelled in full.
using Row = OptionRows<Genotyper>;
using P = Genotyper::Param;
const OptionDef Genotyper::kOptions[] = {
    Row::call<&Genotyper::addAnnotationItems>("annotation", 1, "Annotations to include, or exclude using '!' prefix"),
    Row::text<&Genotyper::dbsnpPath_>("dbsnp", "dbSNP file").letter('d').files(),
    Row::choice<&Genotyper::param_, &P::var_type>("var_type", kVariantTypes,
                                                  "Variant type to call: snp, indel or both (default: snp)")
        .ignoreCase()
        .message("{owner}: unknown variant type {value}"),
    // Phred-scaled confidences.
    Row::number<&Genotyper::callConf_>("call_conf", "Call confidence level (default: 30)").atLeast(0.0).byDefault("30"),
    Row::number<&Genotyper::emitConf_>("emit_conf", "Emit confidence level (default: 30)").atLeast(0.0).byDefault("30"),
    Row::choice<&Genotyper::emitMode_>("emit_mode", kEmitModesNoGvcf,
                                       "Emit mode: variant, confident or all (default: variant)")
        .ignoreCase()
        .message("{owner}: unknown emit mode {value}"),
    Row::number<&Genotyper::param_, &P::min_base_qual>("min_base_qual", "Minimum base quality to consider (default: 17)")
        .range(0, 255)
        .byDefault("17")
        .message("{owner}: invalid min_base_qual {value}"),
    // The SNP tables and every engine's pileup sums grow with the cube of
    // the ploidy (bounded by their memory once the samples are known).
    Row::number<&Genotyper::param_, &P::ploidy>("ploidy", "Sample ploidy (default: 2)")
        .atLeast(1)
        .byDefault("2")
        .message("{owner}: invalid ploidy {value}"),
    Row::text<&Genotyper::givenPath_>("given", "Call only the variants given in a vcf file").files(),
    Row::flag<&Genotyper::merge_>("merge").files(),
    Row::converted<readFlagMaskOption, &Genotyper::param_, &P::read_flag_mask>("read_flag_mask")
        .value(0x40204),
    Row::call<&Genotyper::addSampleItems>("sample", 1),
    endOfOptions(nullptr, kOptionFullNames),
};

Genotyper::Genotyper(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  OptionTable table(kOptions);
  table.parse(name_, argc, argv, this);
  setOutputArguments(argc - optind, argv + optind, merge_, table);
  if (merge_) return;

  requireReferenceAndReads(ctx, false);
  variantTypes_ = param_.var_type;
  if (!givenPath_.empty()) setGivenAlleles(givenPath_);
  if (!sampleItems_.empty()) selectSampleList(sampleItems_);
  checkPloidyMemory(*ctx);
  if (!annotationItems_.empty()) setAnnotations(annotationItems_);

  pairHmm_ = PairHMM::makeIndel(45, 10);
}

const Genotyper::Lookup* Genotyper::lookup() const {
  std::call_once(lookupMade_, [this] {
    lookup_.reset(new Lookup);
    lookup_->init(param_.ploidy, param_.min_base_qual);
  });
  return lookup_.get();
}

size_t Genotyper::pricedSiteAlts() const {
  // A SNP site has at most the three other bases.
  return size_t(std::max(3, givenMostAlts()));
}

Genotyper::~Genotyper() = default;

double Genotyper::memoryBytes(int ploidy, size_t samples, uint32_t positions, int threads, size_t siteAlts) {
  const double sums = double(samples) * double(positions) * double(Lookup::rowLength(ploidy)) * sizeof(double);
  const double site = double(samples) * genotypeCount(siteAlts, ploidy) * kGenotypeBytes;
  return double(Lookup::tableBytes(ploidy)) + double(std::max(threads, 1)) * (sums + site);
}

void Genotyper::checkPloidyMemory(const AlgoContext& ctx) const {
  const int threads = std::max(ctx.threadCount, 1);
  const size_t samples = outputSamples_.size(), alts = pricedSiteAlts();
  std::string each = "pileup sums of them over " + std::to_string(ctx.stepSize) + " positions of " +
                     std::to_string(samples) + (samples == 1 ? " sample" : " samples");
  if (alts > 3)
    each += " and sites of " + formatOptionNumber(genotypeCount(alts, param_.ploidy)) + " genotypes (" +
            std::to_string(alts) + " alternate alleles of the given records)";
  priceMemory("ploidy", memoryBytes(param_.ploidy, samples, ctx.stepSize, threads, alts),
              threadedMemoryUse("ploidy", std::to_string(param_.ploidy), threads,
                                "genotype tables of " + std::to_string(Lookup::genotypeCount(param_.ploidy)) +
                                    " genotypes a row",
                                each));
}

std::unique_ptr<Algo::Engine> Genotyper::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<Genotyper> registerGenotyper("Genotyper");
}  // namespace
