#include "algo/vcall/Genotyper.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/vcall/GenotyperEngine.h"
#include "algo/vcall/GenotyperLookup.h"
#include "base/ErrorFormat.h"
#include "base/OptionTable.h"
#include "readdata/reads/FlagFilter.h"

namespace {

// In usage order; rows without help text are accepted but not listed.
const OptionDef kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Numbers read from the start of the text; text that is no number reads 0.
long intValue(const char* text) { return std::strtol(text, nullptr, 10); }

void splitCommas(const char* text, std::vector<std::string>* out) {
  for (const char* p = text;;) {
    const char* comma = std::strchr(p, ',');
    out->emplace_back(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
    if (!comma) return;
    p = comma + 1;
  }
}

// The command-line word of the long option just parsed was its full name:
// option names are not abbreviated.
bool spelledInFull(int argc, char** argv, const char* name) {
  const int i = optarg && optind >= 2 && optind - 1 < argc && optarg == argv[optind - 1] ? optind - 2 : optind - 1;
  if (i < 1 || i >= argc) return true;
  const char* word = argv[i];
  if (std::strncmp(word, "--", 2) != 0) return true;
  const size_t n = std::strlen(name);
  return std::strncmp(word + 2, name, n) == 0 && (word[2 + n] == '\0' || word[2 + n] == '=');
}

}  // namespace

Genotyper::Genotyper(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  bool merge = false;
  parseOptions(argc, argv, &merge);
  setOutputArguments(argc - optind, argv + optind, merge);
  if (merge) return;

  requireReferenceAndReads(ctx, false);
  if (param_.var_type < 1 || param_.var_type > 3) throw std::invalid_argument(name_ + ": invalid variant type");
  variantTypes_ = param_.var_type;
  if (!givenPath_.empty()) setGivenAlleles(givenPath_);
  if (!samples_.empty()) selectSampleList(samples_);
  if (!annotations_.empty()) setAnnotations(annotations_);

  pairHmm_ = PairHMM::makeIndel(45, 10);
  lookup_.reset(new Lookup);
  lookup_->init(param_.ploidy, param_.min_base_qual);
}

Genotyper::~Genotyper() = default;

void Genotyper::parseOptions(int argc, char** argv, bool* merge) {
  OptionTable table(kOptions);
  int index = 0, c;
  while ((c = table.parse(argc, argv, &index)) != -1) {
    if (c != 0 && c != 'd') throw std::invalid_argument(name_ + ": unknown option");
    const char* opt = c == 'd' ? "dbsnp" : table.name(index);
    if (c == 0 && !spelledInFull(argc, argv, opt)) throw std::invalid_argument(name_ + ": unknown option");
    const char* v = optarg;
    auto bad = [&](const char* what) { return std::invalid_argument(name_ + ": " + what + " " + (v ? v : "")); };
    if (!std::strcmp(opt, "annotation")) {
      splitCommas(v, &annotations_);
    } else if (!std::strcmp(opt, "dbsnp")) {
      setDbsnp(v);
    } else if (!std::strcmp(opt, "var_type")) {
      if (!strcasecmp(v, "SNP"))
        param_.var_type = kVariantSnp;
      else if (!strcasecmp(v, "INDEL"))
        param_.var_type = kVariantIndel;
      else if (!strcasecmp(v, "BOTH") || !strcasecmp(v, "ALL"))
        param_.var_type = kVariantSnp | kVariantIndel;
      else
        throw bad("unknown variant type");
    } else if (!std::strcmp(opt, "call_conf")) {
      callConf_ = std::atof(v);
    } else if (!std::strcmp(opt, "emit_conf")) {
      emitConf_ = std::atof(v);
    } else if (!std::strcmp(opt, "emit_mode")) {
      emitMode_ = parseEmitMode(v, false);
      if (emitMode_ < 0) throw bad("unknown emit mode");
    } else if (!std::strcmp(opt, "min_base_qual")) {
      long n = intValue(v);
      if (n < 0 || n > 255) throw bad("invalid min_base_qual");
      param_.min_base_qual = static_cast<int32_t>(n);
    } else if (!std::strcmp(opt, "ploidy")) {
      long n = intValue(v);
      if (n < 1) throw bad("invalid ploidy");
      // The SNP tables grow with the cube of the ploidy.
      if (n > kMaxPloidy)
        throw std::invalid_argument(name_ + ": invalid ploidy " + v + " (at most " + std::to_string(kMaxPloidy) + ")");
      param_.ploidy = static_cast<int32_t>(n);
    } else if (!std::strcmp(opt, "given")) {
      givenPath_ = v;
    } else if (!std::strcmp(opt, "merge")) {
      *merge = true;
    } else if (!std::strcmp(opt, "read_flag_mask")) {
      param_.read_flag_mask = parseReadFlagMask(param_.read_flag_mask, v, param_.read_flag_mask_locked);
    } else if (!std::strcmp(opt, "sample")) {
      splitCommas(v, &samples_);
    }
  }
}

std::unique_ptr<Algo::Engine> Genotyper::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<Genotyper> registerGenotyper("Genotyper");
}  // namespace
