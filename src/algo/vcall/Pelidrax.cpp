#include "algo/vcall/Pelidrax.h"

#include "algo/AlgoBuilder.h"
#include "base/Logger.h"
#include "base/OptionTable.h"

namespace {

// The option rows, in the order the usage lists them; rows without help
// text are left out of the usage.
const OptionDef kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file", true},
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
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
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_adaptor", 0, 0, "Trim off adaptor bases"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"trim_str_errors", 1, 0, nullptr},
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
    {"min_base_qual_asm", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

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
    : Haplotyper(ctx, argc, argv, Rules{kOptions, true, false, true, true}, defaults()) {}

namespace {
TemplateAlgoBuilder<Pelidrax> registerPelidrax("Pelidrax");
}  // namespace
