#include "algo/vcall/Pelidrax.h"

#include "algo/AlgoBuilder.h"
#include "base/Logger.h"
#include "base/OptionTable.h"

// The option rows, in the order the usage lists them (the Haplotyper's runs
// of rows with the Pelidrax's own between them); rows without help text are
// left out of the usage.
using Row = OptionRows<Haplotyper>;
using P = Haplotyper::Param;
void Pelidrax::addOptions(OptionTable* table) {
  table->add(kInputRows);
  table->add(Row::call<&Haplotyper::setVariantTypes>(
      "var_type", 1, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"));
  table->add(kConfidenceRows);
  // On when not 0.
  table->add(Row::number<&Haplotyper::filterChimericValue_>("filter_chimeric_reads",
                                                            "Filter out chimeric reads during genotyping"));
  table->add(kCallingRows);
  // On when not 0; below 0 (the default -1), on for diploid samples only.
  table->add(Row::number<&Haplotyper::param_, &P::phasing>(
      "phasing", "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"));
  table->add(kGraphRows);
  table->add(Row::flag<&Haplotyper::trimAdaptor_>("trim_adaptor", "Trim off adaptor bases"));
  table->add(Row::flag<&Haplotyper::trimSoftClip_>("trim_soft_clip", "Trim off soft-clipped bases"));
  // 0 or less off; 1 the assembly clips; 2 or more the calling clips as well.
  table->add(Row::number<&Haplotyper::param_, &P::trim_str_errors>("trim_str_errors"));
  table->add(Row::number<&Haplotyper::param_, &P::min_base_qual_asm>("min_base_qual_asm")
                 .range(0, 255)
                 .message("{owner}: invalid min_base_qual_asm {value}"));
  table->add(kSharedOptions);
}

namespace {

// Made during start-up with the other components' loggers.
Logger pelidraxLogger("Pelidrax");

}  // namespace

Haplotyper::Param Pelidrax::defaults() {
  Param p;
  p.assemble_mode = 8;
  p.min_base_qual_asm = 6;
  p.clip_flags = 0;
  p.trim_widen_deletions = true;
  // The haplotype records' own mapping quality.
  p.hap_bam_mapq_cap = 60;
  p.logger = &pelidraxLogger;
  return p;
}

Pelidrax::Pelidrax(AlgoContext* ctx, int argc, char** argv)
    : Haplotyper(ctx, argc, argv, Rules{&Pelidrax::addOptions, true, false, true, true}, defaults()) {}

namespace {
TemplateAlgoBuilder<Pelidrax> registerPelidrax("Pelidrax");
}  // namespace
