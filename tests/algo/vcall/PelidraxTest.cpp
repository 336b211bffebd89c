// Pelidrax's option table and the values it derives at construction: what
// sets it apart from the Haplotyper it shares its machinery with.

#include "algo/vcall/Pelidrax.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "HaplotyperTestUtil.h"
#include "algo/genotype/BaseLikelihoodTable.h"

namespace {

using hapltest::Inputs;
using Param = Pelidrax::Param;

// Constructs Pelidrax objects in the test process from argument lists and checks either the values
// they hold or the exact text of the std::invalid_argument they throw. A helper turns a list into
// argv, with the algorithm name in front and, unless told otherwise, an output path at the end.
// Two tests walk tables of cases through it, one for the options and one for the output arguments
// and the inputs of the context, and a third looks at the likelihood table built for a ploidy. No
// calling is run here: everything checked is settled once the constructor returns.
std::unique_ptr<Pelidrax> makePelidrax(AlgoContext* ctx, std::vector<std::string> options,
                                       const std::string& output = "out.vcf.gz") {
  // The name takes the argv[0] place, so the options proper start at index 1.
  options.insert(options.begin(), "Pelidrax");
  // An empty output adds nothing, which lets a test pass no positional argument or several of its
  // own.
  if (!output.empty()) options.push_back(output);
  testutil::Argv args(options);
  // args is destroyed on return while the new object lives on, so the object must not keep
  // pointers into argv.
  return std::unique_ptr<Pelidrax>(new Pelidrax(ctx, args.argc(), args.argv()));
}

TEST(PelidraxOptions, EveryRowParsesOrFailsWithItsMessage) {
  // One context serves all rows. It is declared before the objects built on it and so outlives
  // them.
  Inputs in;
  struct Case {
    std::vector<std::string> args;
    const char* error;  // null: construction succeeds and check holds
    // Takes the finished object, so a row can test derived values as well as the parsed fields.
    std::function<bool(const Pelidrax&)> check;
  };
  // The lambdas in the table capture p by reference, which is valid because the loop that calls
  // them is in the same function.
  auto p = [](const Pelidrax& h) -> const Param& { return h.param(); };
  const std::string truth = testutil::dataPath("truth.vcf.gz");
  // Each row constructs its own object, so nothing carries over between rows, and a repeated
  // option shows its effect only within one row. The variant type masks follow from the rows:
  // indel alone is 2, the default snp,indel is 3, so snp is 1; SNP,Bnd is 9, so bnd is 8; and all
  // is 1 + 2 + 8 = 11. The word all is accepted only on its own, not inside a list.
  const Case kCases[] = {
      // Defaults.
      {{}, nullptr,
       [&](const Pelidrax& h) {
         // phasing stays at -1 when it isn't given, which differs from an explicit 0 or 1: a
         // diploid run still gets the PID and PGT annotations, and another ploidy can turn phasing
         // off without an error.
         const Param& q = p(h);
         // The low bits of read_flag_mask are SAM flags: 0x40704 holds 0x4 (unmapped), 0x100
         // (secondary), 0x200 (QC fail) and 0x400 (duplicate) besides 0x40000. The pass=dup row
         // takes 0x400 out, which leaves 0x40304. All defaults form one condition, so a failure
         // names the row but not the field that changed.
         return q.prune_factor == 2 && q.min_base_qual == 10 && q.min_map_qual == 20 && q.ploidy == 2 &&
                q.phasing == -1 && q.phmm_chunk_size == 12800 && q.pcr_indel_model == 3 && q.phmm_param.empty() &&
                q.calc_read_mask == 0x10000 && q.clip_flags == 0 && q.trim_str_errors == 0 &&
                q.read_flag_mask == 0x40704 && q.assemble_qlen == -1 && q.refconf_margin == 20 &&
                q.kmer_sizes == std::vector<int32_t>{10, 25} && q.kmer_missing_rate == 1e-9 &&
                q.assemble_mode == 8 && q.resample_depth == 10000 && q.resample_read_len == 100 &&
                q.max_region_size == 300 && !q.output_assemble_metric && !q.clean_nocall_base && !q.coalign_hap &&
                q.expect_dcov_MK == 1000 && q.min_base_qual_asm == 6 && q.trim_widen_deletions &&
                q.max_alt_alleles == 1412 && q.fg.fg_min_base_qual == 15 && q.fg.fg_extend_softclip &&
                h.callConf() == 30 && h.emitConf() == 30 && h.emitMode() == kEmitVariant &&
                h.variantTypes() == 3 && h.formatAnnotations().count("PID") == 1 &&
                h.formatAnnotations().count("PGT") == 1 && h.infoAnnotations().count("MQ0") == 0;
       }},
      // Variant types: each occurrence rebuilds the mask; breakends keep the
      // reads with a mate on another contig unless asked otherwise.
      {{"--var_type", "all"}, nullptr,
       [&](const Pelidrax& h) { return h.variantTypes() == 11 && p(h).calc_read_mask == 0; }},
      {{"--var_type", "SNP,Bnd"}, nullptr, [](const Pelidrax& h) { return h.variantTypes() == 9; }},
      {{"--var_type", "snp,bnd", "--var_type", "indel"}, nullptr,
       [&](const Pelidrax& h) { return h.variantTypes() == 2 && p(h).calc_read_mask == 0x10000; }},
      {{"--var_type", "snp,sv"}, "Pelidrax: unknown variant type sv", nullptr},
      {{"--var_type", "snp,all"}, "Pelidrax: unknown variant type all", nullptr},
      {{"--var_type", "bnd", "--filter_chimeric_reads", "1"}, nullptr,
       [&](const Pelidrax& h) { return p(h).calc_read_mask == 0x10000; }},
      {{"--filter_chimeric_reads", "0"}, nullptr, [&](const Pelidrax& h) { return p(h).calc_read_mask == 0; }},
      // k-mer sizes: "+" appends, base 0 numbers, every size at least 1.
      {{"--kmer_sizes", "+31"}, nullptr,
       [&](const Pelidrax& h) { return p(h).kmer_sizes == std::vector<int32_t>{10, 25, 31}; }},
      {{"--kmer_sizes", "15,0x1f"}, nullptr,
       [&](const Pelidrax& h) { return p(h).kmer_sizes == std::vector<int32_t>{15, 31}; }},
      {{"--kmer_sizes", "10x"}, "Pelidrax: kmer size list 10x", nullptr},
      {{"--kmer_sizes", "+1x"}, "Pelidrax: kmer size list 1x", nullptr},
      {{"--kmer_sizes", ""}, "Pelidrax: kmer size list ", nullptr},
      {{"--kmer_sizes", "10,,25"}, "Pelidrax: kmer size list 10,,25", nullptr},
      {{"--kmer_sizes", "0"}, "Pelidrax: kmer size list 0", nullptr},
      {{"--kmer_sizes", "+-5"}, "Pelidrax: kmer size list -5", nullptr},
      {{"--kmer_sizes", "90"}, nullptr, [&](const Pelidrax& h) { return p(h).kmer_sizes[0] == 90; }},
      {{"--kmer_missing_rate", "1"}, "Pelidrax: invalid kmer_missing_rate 1", nullptr},
      // Qualities: min_base_qual leaves the assembly floor alone.
      {{"--min_base_qual", "-1"}, "Pelidrax: invalid min_base_qual -1", nullptr},
      {{"--min_base_qual", "256"}, "Pelidrax: invalid min_base_qual 256", nullptr},
      {{"--min_base_qual", "255"}, nullptr,
       [&](const Pelidrax& h) { return p(h).min_base_qual == 255 && p(h).min_base_qual_asm == 6; }},
      {{"--min_base_qual_asm", "256"}, "Pelidrax: invalid min_base_qual_asm 256", nullptr},
      {{"--min_base_qual_asm", "-3"}, "Pelidrax: invalid min_base_qual_asm -3", nullptr},
      {{"--min_base_qual_asm", "12"}, nullptr, [&](const Pelidrax& h) { return p(h).min_base_qual_asm == 12; }},
      {{"--min_map_qual", "300"}, "Pelidrax: invalid min_map_qual 300", nullptr},
      {{"--fg_min_base_qual", "-1"}, "Pelidrax: invalid fg_min_base_qual -1", nullptr},
      {{"--max_alt_alleles", "-1"}, "Pelidrax: invalid max_alt_alleles -1", nullptr},
      {{"--max_alt_alleles", "0"}, nullptr, [&](const Pelidrax& h) { return p(h).max_alt_alleles == 1412; }},
      {{"--max_alt_alleles", "3"}, nullptr, [&](const Pelidrax& h) { return p(h).max_alt_alleles == 3; }},
      {{"--pcr_indel_model", "AGGRESSIVE"}, nullptr, [&](const Pelidrax& h) { return p(h).pcr_indel_model == 2; }},
      {{"--pcr_indel_model", "x"}, "Pelidrax: invalid PCR indel model x", nullptr},
      {{"--ploidy", "-2"}, "Pelidrax: invalid ploidy -2", nullptr},
      {{"--emit_mode", "Gvcf2"}, "Pelidrax: unknown emit mode Gvcf2", nullptr},
      {{"--gq_bands", "x"}, "Pelidrax: invalid GQ bands x", nullptr},
      // Trimming.
      {{"--trim_adaptor"}, nullptr, [&](const Pelidrax& h) { return p(h).clip_flags == 2; }},
      {{"--trim_soft_clip", "--trim_adaptor"}, nullptr, [&](const Pelidrax& h) { return p(h).clip_flags == 3; }},
      {{"--trim_str_errors", "2"}, nullptr, [&](const Pelidrax& h) { return p(h).trim_str_errors == 2; }},
      // phmm_param: appended; a trailing comma is accepted.
      {{"--phmm_param", "insQualCap=30", "--phmm_param", "delQualCap=40,"}, nullptr,
       [&](const Pelidrax& h) { return p(h).phmm_param == "insQualCap=30,delQualCap=40,"; }},
      {{"--phmm_param", "a="}, "Pelidrax: invalid phmm_param format a=", nullptr},
      {{"--phmm_param", "a=1", "--phmm_param", "b=2x"}, "Pelidrax: invalid phmm_param format a=1,b=2x", nullptr},
      {{"--phmm_param", "a=1,,"}, "Pelidrax: invalid phmm_param format a=1,,", nullptr},
      {{"--phmm_param", "mapQualCap=300"}, "Pelidrax: invalid phmm_param settings mapQualCap=300", nullptr},
      // The rest of the block.
      {{"--assemble_mode", "12", "--assemble_qlen", "0", "--resample_depth", "5", "--resample_read_len", "50",
        "--max_region_size", "200", "--expect_dcov_MK", "40", "--clean_nocall_base", "1", "--coalign_hap", "2",
        "--output_assemble_metric", "--prune_factor", "3", "--refconf_margin", "7", "--phmm_chunk_size", "9"},
       nullptr,
       [&](const Pelidrax& h) {
         // Each value in this row differs from its default, such as prune_factor 3 against 2, so
         // the check can't pass on an option that was parsed but not stored. When adding an option
         // here, pick a value that isn't the default.
         const Param& q = p(h);
         // coalign_hap is given as 2 and counts as set. Switches don't all read numbers this way:
         // --fg_extend_softclip 2 in a later row turns its field off.
         return q.assemble_mode == 12 && q.assemble_qlen == 0 && q.resample_depth == 5 &&
                q.resample_read_len == 50 && q.max_region_size == 200 && q.expect_dcov_MK == 40 &&
                q.clean_nocall_base && q.coalign_hap && q.output_assemble_metric && q.prune_factor == 3 &&
                q.refconf_margin == 7 && q.phmm_chunk_size == 9;
       }},
      {{"--resample_read_len", "0"}, "Pelidrax: invalid resample_read_len 0", nullptr},
      {{"--fg_extend_softclip", "2", "--fg_max_haplotype", "9"}, nullptr,
       [&](const Pelidrax& h) { return !p(h).fg.fg_extend_softclip && p(h).fg.fg_max_haplotype == 9; }},
      {{"--read_flag_mask", "pass=dup"}, nullptr, [&](const Pelidrax& h) { return p(h).read_flag_mask == 0x40304; }},
      {{"--read_flag_mask", "pass=QCFAIL"}, nullptr,
       [&](const Pelidrax& h) { return p(h).read_flag_mask == 0x40704; }},
      {{"--bam_output", "hap.bam"}, nullptr, [](const Pelidrax& h) { return h.bamOutput() == "hap.bam"; }},
      // Annotations: MQ0 can be asked back; gVCF mode drops AC, AF, AN and QD
      // whatever was asked and calls everything.
      {{"--annotation", "MQ0"}, nullptr, [](const Pelidrax& h) { return h.infoAnnotations().count("MQ0") == 1; }},
      {{"--emit_mode", "gvcf", "--annotation", "AC", "--call_conf", "50", "--emit_conf", "40"}, nullptr,
       [](const Pelidrax& h) {
         // The emit mode stands first in the row and the options it overrides come after it. The
         // thresholds 50 and 40 still end as 0 and AC is still missing, so the mode has to be
         // applied after the whole command line is read, not when its option is met.
         return h.infoAnnotations().count("AC") == 0 && h.infoAnnotations().count("QD") == 0 && h.callConf() == 0 &&
                h.emitConf() == 0;
       }},
      // Phasing: diploid samples only, in every emit mode.
      {{"--ploidy", "1"}, nullptr,
       [&](const Pelidrax& h) {
         // With --phasing left out, ploidy 1 quietly settles it to 0 and drops PID; only an
         // explicit 1 is refused, in the next row. The allele limit depends on the ploidy too. In
         // numbers, 1412 alternates give a diploid site 1413 * 1414 / 2 = 998991 genotypes and
         // 1413 would give 1000405, while 999999 alternates give a haploid site 1000000.
         return p(h).phasing == 0 && p(h).max_alt_alleles == 999999 && h.formatAnnotations().count("PID") == 0;
       }},
      {{"--ploidy", "1", "--phasing", "1"}, "Pelidrax: phasing is only support for diploid samples", nullptr},
      {{"--ploidy", "3", "--phasing", "0"}, nullptr, [&](const Pelidrax& h) { return p(h).phasing == 0; }},
      {{"--phasing", "0"}, nullptr,
       [&](const Pelidrax& h) { return p(h).phasing == 0 && h.formatAnnotations().count("PGT") == 0; }},
      {{"--emit_mode", "gvcf", "--phasing", "1"}, nullptr, [&](const Pelidrax& h) { return p(h).phasing == 1; }},
      // Given alleles.
      {{"--given", truth, "--emit_mode", "gvcf"}, "Pelidrax: cannot specify a given vcf in gvcf emit mode", nullptr},
      {{"--given", truth}, nullptr, [](const Pelidrax& h) { return h.givenAlleles() != nullptr; }},
      {{"--no_such_option", "1"}, "Pelidrax: unknown option", nullptr},
  };
  for (const Case& c : kCases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    // Adds the row's arguments to any failure message, since all rows share the same few checks.
    // The row of defaults has an empty label.
    SCOPED_TRACE(label);
    if (c.error) {
      try {
        makePelidrax(in.ctx(), c.args);
        // Reached only if the constructor accepted the arguments. The failure is recorded without
        // a throw, so the loop goes on to the next row.
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        // The whole message has to match, including the value it quotes. For the k-mer list that
        // is the text after a leading "+" is removed: +1x is reported as 1x.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    // Not inside a try block: a row that should succeed but throws ends the test here, and the
    // rows after it are not run.
    std::unique_ptr<Pelidrax> h = makePelidrax(in.ctx(), c.args);
    // Calling an empty std::function would throw std::bad_function_call, so a row may leave out
    // its check.
    if (c.check) {
      EXPECT_TRUE(c.check(*h));
    }
  }
}

TEST(PelidraxOptions, OutputArgumentsAndInputs) {
  Inputs in;
  // A default context has neither reads nor reference, and the expected message names both in one
  // line instead of stopping at the first.
  AlgoContext none;
  // The contexts are copies, so clearing a pointer in one leaves the shared context complete for
  // the other cases.
  AlgoContext noReads = *in.ctx();
  noReads.reads = nullptr;
  AlgoContext noRef = *in.ctx();
  noRef.reference = nullptr;
  struct Case {
    AlgoContext* ctx;
    std::vector<std::string> args;
    const char* error;
  };
  // The first three cases use the complete context, so only their arguments can be at fault; the
  // last three have valid arguments and lack an input. Messages about missing inputs start with
  // "Error: ", those about arguments don't.
  const Case kCases[] = {
      {in.ctx(), {}, "Pelidrax: missing output file"},
      {in.ctx(), {"a.vcf", "b.vcf"}, "Pelidrax: extra argument after output"},
      {in.ctx(), {"--merge", "a.vcf", "b.vcf"}, "Pelidrax: --merge must not have input reference or bam files"},
      {&none, {"a.vcf"}, "Error: Pelidrax: Missing reference and bam input"},
      {&noReads, {"a.vcf"}, "Error: Pelidrax: Missing bam input"},
      {&noRef, {"a.vcf"}, "Error: Pelidrax: Missing reference"},
  };
  for (const Case& c : kCases) {
    try {
      // The empty output keeps the helper from adding a path, which would hide the missing output
      // and make the single ones look like an extra argument.
      makePelidrax(c.ctx, c.args, "");
      ADD_FAILURE() << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(PelidraxOptions, LikelihoodTableFollowsThePloidy) {
  Inputs in;
  for (int ploidy : {1, 2, 3}) {
    std::unique_ptr<Pelidrax> h = makePelidrax(in.ctx(), {"--ploidy", std::to_string(ploidy)});
    // The reference points into the table that h gives access to, so it is used only while h is
    // alive in this round.
    const BaseLikelihoodTable& t = *h->likelihoods();
    // Row 256 lies past the qualities 0 to 255. Its two ends are log10 likelihoods for an error
    // rate of 10^-4.5, about 3.16e-5: the first cell is log10(1 - 10^-4.5), about -1.37338e-05,
    // and the last is -4.5 itself. Both are compared exactly, so a change in how the table is
    // computed can fail here by rounding alone.
    EXPECT_EQ(t.row(256)[0], -1.3733814532412263e-05);
    // A row has one cell for each count from 0 to the ploidy, so the last index moves with it: 1,
    // 2 and 3 here. A table built for the wrong ploidy would have another value in that place.
    EXPECT_EQ(t.row(256)[ploidy], -4.5);
  }
}

}  // namespace
