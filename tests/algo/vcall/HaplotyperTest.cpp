// The Haplotyper's option table, the values it derives at construction, the
// likelihood table and the small value types it shares with the engines.

#include "algo/vcall/Haplotyper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HaplotyperTestUtil.h"
#include "algo/assembler/KmerCoverageModel.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/KmerSizeList.h"
#include "algo/calling/VarMap.h"
#include "algo/genotype/BaseLikelihoodTable.h"
#include "algo/vcall/AssemblyMetrics.h"

namespace {

using hapltest::Inputs;
using hapltest::makeHaplotyper;
using Param = Haplotyper::Param;

// Table-driven: each row's arguments go to makeHaplotyper along with the shared Inputs. A row with
// an error must throw std::invalid_argument with exactly that text, so rewording a message in the
// constructor means changing its row here too. A row without one must construct, and its check
// then reads the stored or derived values back.
TEST(HaplotyperOptions, EveryRowParsesOrFailsWithItsMessage) {
  Inputs in;
  struct Case {
    std::vector<std::string> args;
    const char* error;  // null: construction succeeds and check holds
    // May stay empty in a success row, which then asserts just that construction does not throw.
    // Error rows leave it empty because they have no object to inspect.
    std::function<bool(const Haplotyper&)> check;
  };
  // The spelled-out return type matters: with plain deduction the lambda would return a copy of
  // Param on each call. The checks capture p by reference, so it has to be declared before the
  // table and outlive it.
  auto p = [](const Haplotyper& h) -> const Param& { return h.param(); };
  // Some rows pin side effects of one option on another. Setting min_base_qual to 25 also moves
  // min_base_qual_asm to 25, and ploidy 3 lowers max_alt_alleles from 1412 to 179. In the read
  // mask, pass=dup clears bit 0x400, the SAM duplicate flag (0x40704 becomes 0x40304), while
  // pass=UNMAP leaves the mask as it was, so unmapped reads stay excluded.
  const Case kCases[] = {
      // Defaults.
      {{}, nullptr,
       [&](const Haplotyper& h) {
         const Param& q = p(h);
         // Not all of these are plain constants. max_alt_alleles 1412 is the value
         // maxAltAllelesFor gives for ploidy 2, so a change to the default ploidy or to that
         // function shows up here as well.
         return q.prune_factor == 2 && q.min_base_qual == 10 && q.min_map_qual == 20 && q.ploidy == 2 &&
                q.phasing == 0 && q.phmm_chunk_size == 12800 && q.pcr_indel_model == 3 && q.phmm_param.empty() &&
                q.calc_read_mask == 0x10000 && q.clip_flags == 2 && q.read_flag_mask == 0x40704 &&
                q.assemble_qlen == -1 && q.refconf_margin == 20 && q.kmer_sizes == std::vector<int32_t>{10, 25} &&
                q.kmer_missing_rate == 1e-9 && q.assemble_mode == 1 && q.resample_depth == 10000 &&
                q.resample_read_len == 100 && q.max_region_size == 300 && !q.output_assemble_metric &&
                !q.clean_nocall_base && !q.coalign_hap && q.expect_dcov_MK == 1000 && q.min_base_qual_asm == 10 &&
                q.max_alt_alleles == 1412 && q.fg.fg_min_base_qual == 15 && q.fg.fg_extend_softclip &&
                h.callConf() == 30 && h.emitConf() == 30 && h.emitMode() == kEmitVariant && h.bamOutput().empty();
       }},
      {{"--call_conf", "12.5", "--emit_conf", "7"}, nullptr,
       [](const Haplotyper& h) { return h.callConf() == 12.5 && h.emitConf() == 7; }},
      // A number is the whole value.
      {{"--emit_conf", "x"}, "Error: Haplotyper: Invalid emit_conf value x", nullptr},
      {{"--call_conf", "30x"}, "Error: Haplotyper: Invalid call_conf value 30x", nullptr},
      {{"--emit_mode", "CONFIDENT"}, nullptr, [](const Haplotyper& h) { return h.emitMode() == kEmitConfident; }},
      {{"--emit_mode", "some"}, "Haplotyper: unknown emit mode some", nullptr},
      {{"--gq_bands", "1-10,5"}, "Haplotyper: invalid GQ bands 1-10,5", nullptr},
      {{"--gq_bands", "1-10,20"}, nullptr, [](const Haplotyper& h) { return h.gqBands().size() == 11; }},
      {{"--min_base_qual", "256"}, "Haplotyper: invalid min_base_qual 256", nullptr},
      {{"--min_base_qual", "-1"}, "Haplotyper: invalid min_base_qual -1", nullptr},
      {{"--min_base_qual", "abc"}, "Haplotyper: invalid min_base_qual abc", nullptr},
      {{"--min_base_qual", "25"}, nullptr,
       [&](const Haplotyper& h) { return p(h).min_base_qual == 25 && p(h).min_base_qual_asm == 25; }},
      {{"--min_map_qual", "256"}, "Haplotyper: invalid min_map_qual 256", nullptr},
      {{"--min_map_qual", "7"}, nullptr, [&](const Haplotyper& h) { return p(h).min_map_qual == 7; }},
      {{"--max_alt_alleles", "-2"}, "Haplotyper: invalid max_alt_alleles -2", nullptr},
      {{"--max_alt_alleles", "6"}, nullptr, [&](const Haplotyper& h) { return p(h).max_alt_alleles == 6; }},
      {{"--pcr_indel_model", "Hostile"}, nullptr, [&](const Haplotyper& h) { return p(h).pcr_indel_model == 1; }},
      {{"--pcr_indel_model", "none"}, nullptr, [&](const Haplotyper& h) { return p(h).pcr_indel_model == 0; }},
      {{"--pcr_indel_model", "mild"}, "Haplotyper: invalid PCR indel model mild", nullptr},
      {{"--ploidy", "0"}, "Haplotyper: invalid ploidy 0", nullptr},
      {{"--ploidy", "3"}, nullptr,
       [&](const Haplotyper& h) { return p(h).ploidy == 3 && p(h).max_alt_alleles == 179; }},
      {{"--kmer_sizes", "10a"}, "Haplotyper: kmer size list 10a", nullptr},
      {{"--kmer_sizes", "+1x"}, "Haplotyper: kmer size list 1x", nullptr},
      {{"--kmer_sizes", ""}, "Haplotyper: kmer size list ", nullptr},
      {{"--kmer_missing_rate", "0"}, "Haplotyper: invalid kmer_missing_rate 0", nullptr},
      {{"--kmer_missing_rate", "1.5"}, "Haplotyper: invalid kmer_missing_rate 1.5", nullptr},
      {{"--kmer_missing_rate", "1e-6"}, nullptr,
       [&](const Haplotyper& h) { return p(h).kmer_missing_rate == 1e-6 && p(h).kmerModel.errorProb == 1e-6; }},
      {{"--phmm_param", "a=1", "--phmm_param", "b=2x"}, "Haplotyper: invalid phmm_param format a=1,b=2x", nullptr},
      {{"--phmm_param", "mapQualCap=300"}, "Haplotyper: invalid phmm_param settings mapQualCap=300", nullptr},
      {{"--phmm_param", "insQualCap=30", "--phmm_param", "insQualCap=40"}, nullptr,
       [&](const Haplotyper& h) { return p(h).phmm_param == "insQualCap=30,insQualCap=40"; }},
      {{"--phmm_chunk_size", "100"}, nullptr, [&](const Haplotyper& h) { return p(h).phmm_chunk_size == 100; }},
      {{"--prune_factor", "4"}, nullptr, [&](const Haplotyper& h) { return p(h).prune_factor == 4; }},
      {{"--refconf_margin", "5"}, nullptr, [&](const Haplotyper& h) { return p(h).refconf_margin == 5; }},
      {{"--indel_heterozygosity", "0.5", "--snp_heterozygosity", "0.25"}, nullptr, nullptr},
      {{"--trim_soft_clip"}, nullptr, [&](const Haplotyper& h) { return p(h).clip_flags == 3; }},
      {{"--assemble_mode", "2"}, nullptr, [&](const Haplotyper& h) { return p(h).assemble_mode == 2; }},
      {{"--assemble_qlen", "0"}, nullptr, [&](const Haplotyper& h) { return p(h).assemble_qlen == 0; }},
      {{"--resample_depth", "50"}, nullptr, [&](const Haplotyper& h) { return p(h).resample_depth == 50; }},
      {{"--resample_read_len", "0"}, "Haplotyper: invalid resample_read_len 0", nullptr},
      {{"--resample_read_len", "-5"}, "Haplotyper: invalid resample_read_len -5", nullptr},
      {{"--resample_read_len", "150"}, nullptr,
       [&](const Haplotyper& h) { return p(h).resample_read_len == 150; }},
      {{"--fg_min_base_qual", "256"}, "Haplotyper: invalid fg_min_base_qual 256", nullptr},
      {{"--fg_min_base_qual", "20", "--fg_min_depth", "3", "--fg_min_indel_support", "4", "--fg_min_indel_ratio",
        "0.5", "--fg_min_snp_support", "5", "--fg_min_snp_ratio", "0.25", "--fg_min_scaffold_support", "6",
        "--fg_max_haplotype", "7", "--fg_extend_softclip_thresh", "-3"},
       nullptr,
       [&](const Haplotyper& h) {
         // Each option in this row gets a different number, so a value stored in the wrong field
         // cannot pass unnoticed. The last one, -3, also shows that an argument starting with a
         // dash is taken as the value of the option before it.
         const FeatureGraphAssemblerParam& f = p(h).fg;
         return f.fg_min_base_qual == 20 && f.fg_min_depth == 3 && f.fg_min_indel_support == 4 &&
                f.fg_min_indel_ratio == 0.5 && f.fg_min_snp_support == 5 && f.fg_min_snp_ratio == 0.25 &&
                f.fg_min_scaffold_support == 6 && f.fg_max_haplotype == 7 && f.fg_extend_softclip_thresh == -3;
       }},
      {{"--fg_extend_softclip", "2"}, nullptr, [&](const Haplotyper& h) { return !p(h).fg.fg_extend_softclip; }},
      {{"--fg_extend_softclip", "0"}, nullptr, [&](const Haplotyper& h) { return !p(h).fg.fg_extend_softclip; }},
      {{"--fg_extend_softclip", "1"}, nullptr, [&](const Haplotyper& h) { return p(h).fg.fg_extend_softclip; }},
      {{"--bam_output", "hap.bam"}, nullptr, [](const Haplotyper& h) { return h.bamOutput() == "hap.bam"; }},
      {{"--max_region_size", "0"}, "Haplotyper: invalid max_region_size 0", nullptr},
      {{"--max_region_size", "200"}, nullptr, [&](const Haplotyper& h) { return p(h).max_region_size == 200; }},
      {{"--expect_dcov_MK", "50"}, nullptr, [&](const Haplotyper& h) { return p(h).expect_dcov_MK == 50; }},
      {{"--output_assemble_metric"}, nullptr, [&](const Haplotyper& h) { return p(h).output_assemble_metric; }},
      {{"--clean_nocall_base", "3", "--coalign_hap", "1"}, nullptr,
       [&](const Haplotyper& h) { return p(h).clean_nocall_base && p(h).coalign_hap; }},
      {{"--read_flag_mask", "pass=dup"}, nullptr,
       [&](const Haplotyper& h) { return p(h).read_flag_mask == 0x40304; }},
      {{"--read_flag_mask", "pass=UNMAP"}, nullptr,
       [&](const Haplotyper& h) { return p(h).read_flag_mask == 0x40704; }},
      {{"--annotation", "none,", "--annotation", "none"}, nullptr,
       [](const Haplotyper& h) {
         // Repeated options add to one list, and each value is split at commas with empty items
         // kept: "none," gives "none" and "", then the second option adds "none". None of the
         // three selects an INFO annotation.
         return h.annotationItems() == std::vector<std::string>{"none", "", "none"} && h.infoAnnotations().empty();
       }},
      {{"--annotation", "NoSuchAnnotation"}, "Haplotyper: unknown annotations", nullptr},
      {{"--no_such_option", "1"}, "Haplotyper: unknown option", nullptr},
      {{"--given", testutil::dataPath("truth.vcf.gz"), "--emit_mode", "gvcf"},
       "Haplotyper: cannot specify a given vcf in gvcf emit mode", nullptr},
      {{"--given", testutil::dataPath("truth.vcf.gz")}, nullptr,
       [](const Haplotyper& h) { return h.givenAlleles() != nullptr; }},
      {{"-d", testutil::dataPath("truth.vcf.gz")}, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    // The trace lasts until the end of the iteration and adds the row's arguments to any failure
    // message, which otherwise would point at the same line for each row.
    SCOPED_TRACE(label);
    if (c.error) {
      // A hand-written try block gives access to what(), which EXPECT_THROW alone does not check.
      // An exception of another type is not caught here and fails the test through the framework.
      try {
        makeHaplotyper(in.ctx(), c.args);
        // Reached when the constructor accepts arguments it should reject. ADD_FAILURE is not
        // fatal, so the remaining rows still run.
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        // The std::string conversion makes this a comparison of text; two char pointers in
        // EXPECT_EQ would be compared by address.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    std::unique_ptr<Haplotyper> h = makeHaplotyper(in.ctx(), c.args);
    // Calling an empty std::function throws std::bad_function_call, so rows without a check have
    // to be skipped.
    if (c.check) {
      EXPECT_TRUE(c.check(*h));
    }
  }
}

// Covers what remains once the options are consumed: no output name, or one too many. The last row
// also carries two names, but with --merge the complaint is about the reference and reads that the
// context supplies, not about the extra name.
TEST(HaplotyperOptions, OutputArguments) {
  Inputs in;
  const std::pair<std::vector<std::string>, const char*> kCases[] = {
      {{"--ploidy"}, "Haplotyper: unknown option"},  // the value is missing
      {{}, "Haplotyper: missing output file"},
      {{"a.vcf", "b.vcf"}, "Haplotyper: extra argument after output"},
      {{"--merge", "a.vcf", "b.vcf"}, "Haplotyper: --merge must not have input reference or bam files"},
  };
  for (const auto& c : kCases) {
    try {
      makeHaplotyper(in.ctx(), c.first, "");
      ADD_FAILURE() << c.second;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.second);
    }
  }
}

// Numbers follow C prefixes, so "0x10" is 16 and "010" is 8. A leading plus appends to the current
// list instead of replacing it. An empty item before a comma counts as 0, while nothing is added
// after a trailing comma: "10,,25" gives 10, 0, 25 and "21," gives just 21.
TEST(HaplotyperOptions, KmerSizeLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int32_t> list;
  };
  const Case kCases[] = {
      {"+40", true, {10, 25, 40}}, {"40,20", true, {40, 20}},  {"0x10", true, {16}},
      {"010", true, {8}},          {"10,,25", true, {10, 0, 25}}, {"10a", false, {10, 25}},
      {"21,", true, {21}},         {",", true, {0}},
      {"", false, {10, 25}},       {"+", false, {10, 25}},     {"10,x", false, {10, 25}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts each row from the default sizes, since the plus form builds on the existing content
    // and a failed parse must leave it alone.
    std::vector<int32_t> list = {10, 25};
    EXPECT_EQ(parseKmerSizes(c.text, &list), c.ok);
    // Compared for failing rows too. "10,x" has a valid first item, yet the list must still be 10,
    // 25, so the parser may not write to its output before the whole text has been accepted.
    EXPECT_EQ(list, c.list);
  }
  // The coverage model takes the smallest size.
  Inputs in;
  // The sizes keep the order the user gave, 40 before 20, so code that needs the smallest one
  // cannot just take the first element.
  EXPECT_EQ(makeHaplotyper(in.ctx(), {"--kmer_sizes", "40,20"})->param().kmer_sizes,
            (std::vector<int32_t>{40, 20}));
}

// Items are name=number pairs in which the number must use up the rest of the item. A repeated
// name keeps its last value: "a=1,a=2" leaves a at 2. Unlike the k-mer list, a trailing comma is
// an error here.
TEST(HaplotyperOptions, PhmmParamItems) {
  struct Case {
    const char* text;
    bool ok;
    std::map<std::string, double> params;
  };
  const Case kCases[] = {
      {"a=1,b=2", true, {{"a", 1}, {"b", 2}}},
      {"a=1,a=2", true, {{"a", 2}}},
      {"a=-1.5e2", true, {{"a", -150}}},
      {"a", false, {}},
      {"a=", false, {}},
      {"a=1x", false, {}},
      {"a=1,", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::map<std::string, double> params;
    EXPECT_EQ(Haplotyper::parsePhmmParams(c.text, &params), c.ok);
    // The map is compared after success alone; what a failed parse leaves in it is not part of the
    // tested contract.
    if (c.ok) {
      EXPECT_EQ(params, c.params);
    }
  }
}

TEST(HaplotyperOptions, MaxAltAllelesFromPloidy) {
  // The numbers agree with a ceiling of 1,000,000 genotypes. With n alternate alleles and ploidy p
  // there are C(n+p, p) genotypes: for ploidy 2, n = 1412 gives C(1414, 2) = 998,991, and one more
  // allele gives 1,000,405. For ploidy 3, n = 179 gives 988,260 and n = 180 gives 1,004,731.
  // Ploidies 1412 and 1413 sit on either side of the step from 2 alleles to 1.
  const std::pair<int, int> kCases[] = {{1, 999999}, {2, 1412}, {3, 179}, {4, 67},
                                        {10, 12},    {100, 3},  {1412, 2}, {1413, 1}};
  for (auto c : kCases) EXPECT_EQ(Haplotyper::maxAltAllelesFor(c.first), c.second) << c.first;
}

// Phasing takes effect in gVCF mode with ploidy 2, where leaving the option out yields -1 and an
// explicit 0 or 1 is kept. Other emit modes force 0 even when 1 was requested. In gVCF mode with
// ploidy 3 the default becomes 0, and an explicit 1 is rejected rather than silently dropped.
TEST(HaplotyperOptions, PhasingFollowsEmitModeAndPloidy) {
  Inputs in;
  struct Case {
    std::vector<std::string> args;
    const char* error;
    int phasing;
  };
  const Case kCases[] = {
      {{"--emit_mode", "gvcf"}, nullptr, -1},
      {{"--emit_mode", "gvcf", "--phasing", "0"}, nullptr, 0},
      {{"--emit_mode", "gvcf", "--phasing", "1"}, nullptr, 1},
      {{"--emit_mode", "gvcf", "--ploidy", "3"}, nullptr, 0},
      {{"--emit_mode", "gvcf", "--ploidy", "3", "--phasing", "0"}, nullptr, 0},
      {{"--emit_mode", "gvcf", "--ploidy", "3", "--phasing", "1"},
       "Haplotyper: phasing is only support for diploid samples", 0},
      {{"--phasing", "1"}, nullptr, 0},
      {{"--emit_mode", "all"}, nullptr, 0},
  };
  for (const Case& c : kCases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    if (c.error) {
      EXPECT_THROW(
          {
            try {
              makeHaplotyper(in.ctx(), c.args);
            } catch (const std::invalid_argument& e) {
              EXPECT_STREQ(e.what(), c.error);
              // Rethrown so that the surrounding EXPECT_THROW still sees the exception; swallowing
              // it after the text comparison would make that macro report that nothing was thrown.
              throw;
            }
          },
          std::invalid_argument);
      continue;
    }
    std::unique_ptr<Haplotyper> h = makeHaplotyper(in.ctx(), c.args);
    EXPECT_EQ(h->param().phasing, c.phasing);
  }
  // gVCF mode emits every candidate: both thresholds become 0.
  std::unique_ptr<Haplotyper> h = makeHaplotyper(in.ctx(), {"--call_conf", "50", "--emit_mode", "GVCF"});
  // The upper-case spelling selects the same mode as "gvcf" above, and the explicit call_conf of
  // 50 does not survive the choice of mode.
  EXPECT_EQ(h->emitMode(), kEmitGvcf);
  EXPECT_EQ(h->callConf(), 0);
  EXPECT_EQ(h->emitConf(), 0);
}

TEST(HaplotyperOptions, MissingInputs) {
  AlgoContext none;
  Inputs in;
  // A copy of the context struct, so clearing one pointer leaves the original intact. The other
  // pointers still refer to what the Inputs object set up, which therefore has to outlive the
  // copies.
  AlgoContext noReads = *in.ctx();
  noReads.reads = nullptr;
  AlgoContext noRef = *in.ctx();
  noRef.reference = nullptr;
  const std::pair<AlgoContext*, const char*> kCases[] = {
      {&none, "Error: Haplotyper: Missing reference and bam input"},
      {&noReads, "Error: Haplotyper: Missing bam input"},
      {&noRef, "Error: Haplotyper: Missing reference"},
  };
  for (auto c : kCases) {
    try {
      makeHaplotyper(c.first, {});
      ADD_FAILURE() << c.second;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.second);
    }
  }
}

// Entry j of a row is the log10 likelihood of a base when j of the ploidy's copies do not match
// it. For quality 30 the error is 0.001: a full match gives log10(0.999), no match gives
// log10(0.001/3) = -3.4771, and one of two copies gives log10((0.999 + 0.000333)/2) = -0.3013. Row
// 256 instead ends in -4.5, with no division by three.
TEST(BaseLikelihoodTable, RowsMatchAnIndependentComputation) {
  // Expected values from python3 with the same log-sum table rule.
  struct Case {
    int ploidy;
    int row;
    std::vector<double> values;
  };
  // Rows from 257 on repeat the qualities in diploid form: 257 + 30 equals row 30 for ploidy 2,
  // while for ploidy 1 it has three entries where row 30 has two.
  const Case kCases[] = {
      {2, 256, {-1.3733814532412263e-05, -0.3010299960982757, -4.5}},
      {2, 30, {-0.0004345117740176917, -0.30131962629328163, -3.4771212547196626}},
      {2, 257 + 30, {-0.0004345117740176917, -0.30131962629328163, -3.4771212547196626}},
      {2, 10, {-0.045757490560675115, -0.33099451312654404, -1.4771212547196624}},
      {3, 20, {-0.004364805402450088, -0.17972556649196464, -0.4785711441620288, -2.4771212547196626}},
      {3, 256, {-1.3733814532412263e-05, -0.17609812565152766, -0.47710752410489293, -4.5}},
      {1, 30, {-0.0004345117740176917, -3.4771212547196626}},
      {1, 256, {-1.3733814532412263e-05, -4.5}},
      {1, 257 + 30, {-0.0004345117740176917, -0.30131962629328163, -3.4771212547196626}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "ploidy " << c.ploidy << " row " << c.row);
    BaseLikelihoodTable t(c.ploidy);
    // Fatal on purpose, because the loop below indexes the row by the expected length and would
    // read past a shorter one.
    ASSERT_EQ(t.rowLength(c.row), static_cast<int>(c.values.size()));
    for (size_t j = 0; j < c.values.size(); ++j) EXPECT_DOUBLE_EQ(t.row(c.row)[j], c.values[j]) << j;
  }
  BaseLikelihoodTable t(1);
  EXPECT_EQ(t.rowLength(512), 3);
  // Quality 0 means an error probability of 1, so the match likelihood is log10(0). EXPECT_EQ
  // suits this, as equal infinities compare equal whereas their difference is NaN.
  EXPECT_EQ(t.row(0)[0], -INFINITY);  // quality 0 never matches
}

// A freshly constructed model holds depth 200 and z-score 3, and init replaces them with searched
// values. Raising the third argument from 0.25 to 0.5 lowers the required depth from 100 to 45.
// When the searches are skipped the two defaults remain, but the error probability is still
// stored.
TEST(KmerCoverageModel, DepthAndZScoreForTheCallersDefaults) {
  KmerCoverageModel m;
  EXPECT_EQ(m.minDepth, 200);
  EXPECT_EQ(m.zScore, 3.0);
  m.init(10, 2, 0.25, 1e-9, 80);
  EXPECT_EQ(m.minDepth, 100);
  EXPECT_NEAR(m.zScore, 6.0, 1e-9);
  EXPECT_EQ(m.log10ErrorProb, -9.0);
  KmerCoverageModel haploid;
  haploid.init(10, 2, 0.5, 1e-9, 80);
  EXPECT_EQ(haploid.minDepth, 45);
  // No read of length 80 holds a k-mer of 80: the searches are skipped.
  KmerCoverageModel whole;
  whole.init(80, 2, 0.25, 1e-3, 80);
  EXPECT_EQ(whole.minDepth, 200);
  EXPECT_EQ(whole.zScore, 3.0);
  EXPECT_EQ(whole.errorProb, 1e-3);
  // An error below double precision's resolution of 1 still ends the search.
  KmerCoverageModel tiny;
  tiny.init(10, 2, 0.25, 1e-300, 80);
  // In a double, 1 - 1e-300 is exactly 1, so a tail this small cannot be told apart from zero by
  // subtraction. The search must still stop at a finite score.
  EXPECT_NEAR(tiny.zScore, 40.0, 1e-9);
}

// Text positions are 1-based and inclusive, and queries are 0-based and half-open, so "c1:200"
// covers [199, 200) and touches [100, 200). One level applies to the whole list: levelFor returns
// it when some item overlaps the query and 0 otherwise. Without a # suffix the level is 1, and
// null text gives 0. A bare contig name covers the whole contig.
TEST(DebugLocations, ParsesRegionsStarAndLevel) {
  struct Case {
    const char* text;
    int level;
    std::vector<std::string> contigs;
    // levelFor(contig "c1", [100, 200)) and (contig "c2", [0, 10)).
    int c1;
    int c2;
  };
  const Case kCases[] = {
      {nullptr, 0, {}, 0, 0},
      {"c1:150-160", 1, {"c1"}, 1, 0},
      {"c1:201-300#4", 4, {"c1"}, 0, 0},     // 1-based 201 is 200: outside [100, 200)
      {"c1:200#4", 4, {"c1"}, 4, 0},          // base 200 is position 199
      {"*#6", 6, {"*"}, 6, 6},
      {"c1:x-y,c2#2", 2, {"c2"}, 0, 2},       // the bad item is skipped
      {"c1:1-10,,c2:1-5#16", 16, {"c1", "c2"}, 0, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    DebugLocations d(c.text);
    EXPECT_EQ(d.level(), c.level);
    std::vector<std::string> contigs;
    // Collecting the names in order also shows that malformed and empty items leave no placeholder
    // entry behind.
    for (const auto& l : d.locations()) contigs.push_back(l.contig);
    EXPECT_EQ(contigs, c.contigs);
    EXPECT_EQ(d.levelFor("c1", 100, 200), c.c1);
    EXPECT_EQ(d.levelFor("c2", 0, 10), c.c2);
  }
}

// The non-reference symbol is stored as a single base code, 14, and so equals the shared constant.
// The optional second argument of makeAllele limits how many characters are used: "ACGT" with 3
// becomes ACG.
TEST(Allele, EqualityIgnoresFlagsAndKeepsUnknownSymbolsApart) {
  Allele nonRef = makeAllele("<NON_REF>");
  EXPECT_EQ(nonRef.length, 1);
  EXPECT_EQ(nonRef.bases[0], 14);
  EXPECT_TRUE(nonRef == kNonRefAllele);
  Allele a = makeAllele("ACG"), b = makeAllele("ACGT", 3);
  b.flags = 7;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == makeAllele("ACT"));
  EXPECT_FALSE(a == makeAllele("AC"));
  // "<>" is too short to be symbolic; unknown names keep their text.
  EXPECT_EQ(makeAllele("<>").length, 2);
  EXPECT_FALSE(makeAllele("<DEL>") == makeAllele("<DUP>"));
  EXPECT_TRUE(makeAllele("<DEL>") == makeAllele("<DEL>"));
}

// Positions are inserted as 20, 10, 20, 20 but iterated in ascending order. Within position 20 the
// indices stay -1, 1, 0, which is neither sorted nor merged, so callers may rely on insertion
// order there.
TEST(VarMap, KeepsEntriesOfAPositionInInsertionOrder) {
  VarMap map;
  const char* ref = "ACGT";
  varMapAt(map, 20).push_back({-1, makeAllele(ref, 2), makeAllele("A")});
  varMapAt(map, 10).push_back({0, makeAllele(ref, 1), makeAllele("G")});
  varMapAt(map, 20).push_back({1, makeAllele(ref, 1), makeAllele("AT")});
  varMapAt(map, 20).push_back({0, makeAllele(ref, 1), makeAllele("C")});
  // Must hold before the lines below dereference begin() and lower_bound(15), which would be
  // invalid on an empty map.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, 10u);
  std::vector<int> order;
  for (const VarEntry& e : map[20]) order.push_back(e.index);
  EXPECT_EQ(order, (std::vector<int>{-1, 1, 0}));
  EXPECT_EQ(map.lower_bound(15)->first, 20u);
}

// Adding another object sums bin by bin, so bin 2 ends at 3 + 1 = 4. Each total is the sum of the
// bin counts, not weighted by bin index. Filling bins 128 and 100 exercises the last slot of the
// 129-bin and 101-bin histograms.
TEST(AssemblyMetrics, PrintsFourHistogramsWithTotals) {
  AssemblyMetrics m;
  m.hist_org_hcnt[2] = 3;
  m.hist_hcnt[128] = 1;
  AssemblyMetrics other;
  other.hist_org_hcnt[2] = 1;
  other.hist_poor_read_ratio[100] = 5;
  m.add(other);
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  m.print(f);
  // The stream has to be closed before text and size are read, because open_memstream guarantees
  // their values only after a flush or close. The buffer then belongs to the caller, who copies it
  // into a string before freeing it.
  fclose(f);
  std::string out(text, size);
  free(text);
  // Builds the expected line of n tab-terminated counts, with v in bin at and 0 elsewhere. Passing
  // -1 for at matches no bin and so gives an all-zero histogram.
  auto bins = [](int n, int at, int v) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i == at ? std::to_string(v) : "0") + "\t";
    return s;
  };
  EXPECT_EQ(out, "hist_org_hcnt : \n" + bins(129, 2, 4) + "\ntot_cnt=4\nhist_unmatched_read_ratio : \n" +
                     bins(101, -1, 0) + "\ntot_cnt=0\nhist_hcnt : \n" + bins(129, 128, 1) +
                     "\ntot_cnt=1\nhist_poor_read_ratio : \n" + bins(101, 100, 5) + "\ntot_cnt=5\n");
}

}  // namespace
