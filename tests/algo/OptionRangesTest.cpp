// Every registered algorithm's numeric options, from its own option table:
// a value that is not a whole base-10 number ("abc", "2x", "") and one just
// outside the row's range (below and above) are refused at construction with
// (a table that reads numbers as the C library does takes "2x" as 2; it
// refuses the others)
// an option error naming the option and the value, before the algorithm
// looks at its inputs; the row's default, given explicitly, is accepted (the
// table checks that it is the value in effect, so giving it changes
// nothing). A run through the driver ends such a refusal with status 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "SampleInputsSuite.h"
#include "base/OptionTable.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

using testutil::Argv;

bool isNumberRow(const OptionDef& row) {
  return row.kind == OptionKind::kNumber ||
         ((row.kind == OptionKind::kAppend || row.kind == OptionKind::kList) &&
          (row.type == OptionType::kInts || row.type == OptionType::kDoubles));
}

std::string integerText(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

// A value just below (or above) the row's range: the bound moved by one
// (integers) or by a step that a double still tells apart, or a number too
// large for any destination when the range is the type's whole one.
std::string outside(const OptionDef& row, bool below) {
  if (optionTypeIsReal(row.type)) {
    const double top = optionTypeRealMax(row.type);
    const double bound = below ? row.min : row.max;
    const bool exclusive = below ? (row.flags & kOptionAboveMin) : (row.flags & kOptionBelowMax);
    if (exclusive) return formatOptionNumber(bound);
    if (below ? bound <= -top : bound >= top) return below ? "-1e999" : "1e999";
    const double step = std::max(1.0, std::fabs(bound) * 1e-6);
    return formatOptionNumber(below ? bound - step : bound + step);
  }
  const int64_t bound = below ? row.imin : row.imax;
  if (below ? bound == INT64_MIN : bound == INT64_MAX) return below ? "-99999999999999999999" : "99999999999999999999";
  return integerText(below ? bound - 1 : bound + 1);
}

// The small data set as a run's context.
class AlgoOptions : public SampleInputsSuite {
 protected:
  // Builds the algorithm from its segment; the text of the option error it
  // raises, "" when there is none (other errors of the set-up are no
  // concern here).
  std::string optionError(const std::string& name, const std::vector<std::string>& words) {
    AlgoContext ctx;
    ctx.reference = ref_;
    ctx.reads = cache_;
    ctx.commandLine = "driver";
    ctx.tempDir = dir_.path();
    std::vector<std::string> all{name};
    all.insert(all.end(), words.begin(), words.end());
    all.push_back(dir_.file("out_" + std::to_string(counter_++) + ".txt"));
    Argv argv(all);
    optind = 1;
    opterr = 0;
    std::string text;
    try {
      findAlgoBuilder(name)->create(&ctx, argv.argc(), argv.argv());
    } catch (const OptionError& e) {
      text = e.what();
      if (text.empty()) text = "(empty message)";
    } catch (const std::invalid_argument&) {
      // Another refusal of the set-up: no concern here.
    } catch (const std::logic_error& e) {
      // A table whose row does not fit its object, or whose default is not
      // the value in effect.
      ADD_FAILURE() << name << " " << ::testing::PrintToString(words) << ": " << e.what();
    } catch (const std::exception&) {
    }
    opterr = 1;
    return text;
  }

  testutil::TempDir dir_;
  int counter_ = 0;
};


TEST_F(AlgoOptions, EveryNumericOptionRefusesWhatIsNotANumberInItsRange) {
  int checked = 0;
  std::vector<std::string> withoutTable;
  for (const auto& [name, builder] : algoRegistry()) {
    if (name[0] == '_') continue;  // test-only algorithms
    OptionTable table;
    builder->addOptions(&table);
    if (table.size() == 0) withoutTable.push_back(name);
    for (size_t i = 0; i < table.size(); ++i) {
      const OptionDef& row = table.row(i);
      if (!isNumberRow(row)) continue;
      const std::string option = std::string("--") + row.name;
      const bool loose = ((row.flags | table.flags()) & kOptionLooseNumbers) != 0;
      std::vector<std::string> bad = {"abc", "", outside(row, true), outside(row, false)};
      if (!loose) bad.push_back("2x");
      for (const std::string& value : bad) {
        SCOPED_TRACE(name + " " + option + " '" + value + "'");
        const std::string message = optionError(name, {option, value});
        EXPECT_NE(message, "") << "accepted";
        EXPECT_NE(message.find(row.name), std::string::npos) << message;
        EXPECT_NE(message.find(value), std::string::npos) << message;
        ++checked;
      }
      if (row.defaultText) {
        SCOPED_TRACE(name + " " + option + " " + row.defaultText + " (the default)");
        EXPECT_EQ(optionError(name, {option, row.defaultText}), "");
      }
    }
  }
  // Every algorithm of the system reads its options through a table; a few
  // have none.
  EXPECT_GT(checked, 500);
  const std::set<std::string> noOptions = {"InsertSizeMetricAlgo", "MeanQualityByCycle", "QualDistribution", "Python",
                                           // Its table is private to it (its own tests cover the rows).
                                           "TNhaplotyper2"};
  // Algorithms other tests of this binary register.
  const std::set<std::string> testOnly = {"AlphaListed", "StageProbe", "ZetaListed"};
  for (const std::string& name : withoutTable)
    EXPECT_TRUE(noOptions.count(name) || testOnly.count(name)) << name << " lists no option rows";
}

// The ranges are those of the options' meaning: probabilities and shares
// within [0, 1], counts, depths and qualities not below 0, switches 0 or 1,
// sizes that allocate or run with them bounded; while a value that means
// something (a sentinel default, a score that may be negative) is taken.
TEST_F(AlgoOptions, NumbersOutsideTheirMeaningAreRefused) {
  struct Case {
    const char* algo;
    const char* option;
    const char* value;
    bool refused;
  } cases[] = {
      // Assembly callers.
      {"Haplotyper", "--snp_heterozygosity", "-1", true},
      {"Haplotyper", "--snp_heterozygosity", "-9.2e18", true},
      {"Haplotyper", "--indel_heterozygosity", "1.5", true},
      {"Haplotyper", "--fg_min_snp_ratio", "1.01", true},
      {"Haplotyper", "--call_conf", "-1", true},
      {"Haplotyper", "--phasing", "-1", false},
      {"Haplotyper", "--assemble_qlen", "-1", false},
      {"Haplotyper", "--fg_extend_softclip_thresh", "-10", false},
      {"Pelidrax", "--min_base_qual_asm", "-1", true},
      {"GVCFtyper", "--snp_heterozygosity", "-1", true},
      {"GVCFtyper", "--snp_heterozygosity", "-9.2e18", true},
      {"GVCFtyper", "--emit_conf", "-0.5", true},
      {"Genotyper", "--call_conf", "-30", true},
      // Tumour-normal callers.
      {"TNhaplotyper", "--max_normal_alt_cnt", "-1", true},
      {"TNhaplotyper", "--max_normal_alt_frac", "1.5", true},
      {"TNhaplotyper", "--min_map_qual", "256", true},
      {"TNhaplotyper", "--fg_extend_softclip_thresh", "-3", false},
      {"TNhaplotyper2", "--max_germline_af", "-0.5", true},
      {"TNhaplotyper2", "--fg_min_indel_ratio", "-0.5", true},
      {"TNhaplotyper2", "--fg_min_scaffold_support", "-7", true},
      {"TNhaplotyper2", "--max_germline_af", "2", true},
      {"TNsnv", "--max_alt_mapq", "-1", true},
      {"ContaminationAssessment", "--trim_frac", "1.5", true},
      {"ContaminationAssessment", "--trim_thresh", "-0.1", true},
      {"TNsv", "--min_read_support", "-1", true},
      // Copy number.
      {"CNV", "--alpha", "-1", true},
      {"CNV", "--alpha", "0", true},
      {"CNV", "--alpha", "1", true},
      {"CNV", "--alpha", "0.1", false},
      {"CNV", "--nperm", "99", true},
      {"CNV", "--trim", "-1", true},
      {"CNV", "--trim", "0.5", true},
      {"CNV", "--undo_prune", "-0.05", true},
      {"CNV", "--neutral_threshold", "0", true},
      {"CNV", "--kmax", "0", true},
      // Duplicates, metrics, recalibration, the driver's own.
      {"Dedup", "--readahead", "2000000000", true},
      {"Dedup", "--readbehind", "268435457", true},
      {"LocusCollector", "--pair_start_dist_thr", "-1", true},
      {"CoverageMetrics", "--max_base_qual", "-1", true},
      {"CoverageMetrics", "--min_map_qual", "-1", false},
      {"CoverageMetrics", "--cov_thresh", "-5", true},
      {"WgsMetricsAlgo", "--min_base_qual", "-1", true},
      {"SequenceArtifactMetricsAlgo", "--min_insert_size", "-1", true},
      {"RNASplitReadsAtJunction", "--overhang_max_bases", "-1", true},
      {"VarCal", "--prior_counts", "-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algo) + " " + c.option + " " + c.value);
    const std::string message = optionError(c.algo, {c.option, c.value});
    if (!c.refused) {
      EXPECT_EQ(message, "");
      continue;
    }
    EXPECT_NE(message.find(c.algo), std::string::npos) << message;
    EXPECT_NE(message.find(c.option + 2), std::string::npos) << message;
    EXPECT_NE(message.find(c.value), std::string::npos) << message;
  }
}

// Values to which the option's own reading gives a meaning are taken: a
// switch on when not 0 (or by its bit 0, or exactly at 1), 0 or less for the
// default, a mode or level of any value, a log-odds threshold below 0, the
// CNV segmentation's probabilities and tolerances within what they mean, and
// sizes that memory holds.
// AlgoOptionsDriver below runs most of them against the value they stand for.
TEST_F(AlgoOptions, ValuesWithAStatedReadingAreTaken) {
  struct Case {
    const char* algo;
    const char* option;
    const char* value;
  } cases[] = {
      {"Haplotyper", "--phasing", "2"},
      {"Haplotyper", "--assemble_mode", "-1"},
      {"Haplotyper", "--clean_nocall_base", "-1"},
      {"Pelidrax", "--filter_chimeric_reads", "-1"},
      {"Pelidrax", "--trim_str_errors", "-1"},
      {"TNhaplotyper", "--filter_clustered_read_position", "3"},
      {"TNhaplotyper", "--ignore_normal_lod_loc", "-1"},
      {"TNhaplotyper", "--min_strand_bias_lod", "-1"},
      {"TNhaplotyper", "--min_normalLOD_active", "-0.5"},
      {"TNhaplotyper2", "--fg_extend_softclip", "-1"},
      {"TNhaplotyper2", "--min_init_tumor_lod", "-1"},
      {"CNV", "--debug", "3"},
      {"CNV", "--alpha", "0.5"},
      {"CNV", "--undo_prune", "1.5"},
      {"CNV", "--outlier_cutoff", "1.5"},
      {"CNV", "--trim", "0"},
      {"CNV", "--num_eigen_samples", "-7"},
      {"TNcnv", "--debug", "3"},
      {"VarCal", "--debug", "2"},
      {"VarCal", "--iter_for_marginal_mode", "2"},
      {"SVSolver", "--min_support", "-2"},
      {"Dedup", "--optical_dup_pix_dist", "-1"},
      {"Dedup", "--readbehind", "-5"},
      {"LocusCollector", "--score_info_reduce", "2"},
      {"CoverageMetrics", "--count_type", "-1"},
      // Sizes whose cost is time, or memory within the budget.
      {"WgsMetricsAlgo", "--coverage_cap", "200000"},
      {"WgsMetricsAlgo", "--coverage_cap", "10000000"},
      {"WgsMetricsAlgo", "--sample_size", "200000"},
      {"TNcnv", "--num_copyratio_samples", "20000"},
      {"TNcnv", "--num_allelefraction_samples", "20000"},
      {"VarCal", "--max_gaussians", "101"},
      {"VarCal", "--max_neg_gaussians", "101"},
      {"VarCal", "--plot_simu_steps", "1001"},
      {"VarCal", "--iter_for_marginal", "0"},
      {"VarCal", "--iter_for_marginal", "-1"},
      {"CNV", "--outlier_cutoff", "0"},
      {"CNV", "--outlier_cutoff", "-0.2"},
      {"Haplotyper", "--ploidy", "100001"},
      {"Pelidrax", "--ploidy", "100001"},
      {"Genotyper", "--ploidy", "45"},
      {"Haplotyper", "--expect_dcov_MK", "0"},
      {"Pelidrax", "--expect_dcov_MK", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algo) + " " + c.option + " " + c.value);
    EXPECT_EQ(optionError(c.algo, {c.option, c.value}), "");
  }
}

// An option naming a file refuses an empty value, which would otherwise be
// taken for no file at all (the option silently dropped).
TEST_F(AlgoOptions, EveryFileOptionRefusesAnEmptyValue) {
  int checked = 0;
  for (const auto& [name, builder] : algoRegistry()) {
    if (name[0] == '_') continue;
    OptionTable table;
    builder->addOptions(&table);
    for (size_t i = 0; i < table.size(); ++i) {
      const OptionDef& row = table.row(i);
      // Rows accepted without effect are read before the table (a model file).
      if (!row.touchesFiles || row.argument == 0 || row.kind == OptionKind::kIgnored) continue;
      SCOPED_TRACE(name + " --" + row.name + " ''");
      const std::string message = optionError(name, {std::string("--") + row.name, ""});
      EXPECT_NE(message.find(name + ": --" + row.name + " was given an empty value"), std::string::npos) << message;
      ++checked;
    }
  }
  EXPECT_GT(checked, 60);
}

// Through the driver: status 1 and the message, and nothing written.
TEST(AlgoOptionsDriver, ARefusedValueEndsTheRunWithStatusOne) {
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> algo;
    const char* message;
  } cases[] = {
      {{"Dedup", "--score_info", dir.file("s.gz"), "--optical_dup_pix_dist", "2x"},
       "Error: Dedup: Invalid optical_dup_pix_dist value 2x"},
      {{"WgsMetricsAlgo", "--coverage_cap", "0"}, "WgsMetricsAlgo: coverage_cap should be a positive number (--coverage_cap 0)"},
      {{"VarCal", "--max_gaussians", "0"}, "Error: VarCal: max_gaussians val 0 is not an integer >= 1"},
      {{"CNV", "--alpha", "1e999"}, "Error: CNV: alpha value 1e999 is "},
      {{"LocusCollector", "--fun", "markdup"}, "LocusCollector: unknown function markdup"},
      // The variant callers, one value of each family.
      {{"Haplotyper", "--call_conf", "abc"}, "Error: Haplotyper: Invalid call_conf value abc"},
      {{"Pelidrax", "--min_base_qual_asm", "256"}, "Pelidrax: invalid min_base_qual_asm 256"},
      {{"Genotyper", "--ploidy", "2x"}, "Genotyper: invalid ploidy 2x"},
      {{"GVCFtyper", "--max_alt_alleles", "-1"}, "GVCFtyper: invalid max_alt_alleles -1"},
      {{"TNsnv", "--min_base_qual", "0"}, "Error: TNsnv: min_base_qual val 0 is out of range [1, 255]"},
      {{"ContaminationAssessment", "--trim_frac", ""}, "Error: ContaminationAssessment: Invalid trim_frac value \n"},
      // Files named by nothing, and sizes past what a run can hold.
      {{"TNhaplotyper", "--tumor_sample", "small1", "--pon", ""}, "Error: TNhaplotyper: --pon was given an empty value\n"},
      {{"Haplotyper", "-d", ""}, "Error: Haplotyper: --dbsnp was given an empty value\n"},
      {{"Genotyper", "--given", ""}, "Error: Genotyper: --given was given an empty value\n"},
      {{"WgsMetricsAlgo", "--sample_size", "2000000000"},
       "WgsMetricsAlgo: --sample_size 2000000000 makes sums of 2000000000 samples over 251 depths for the het SNP "
       "sensitivity that needs 1871 GB of memory, more than the 4096 MB it may take; lower --sample_size."},
      // Whatever the thread count: 32 bytes a depth at least.
      {{"WgsMetricsAlgo", "--coverage_cap", "1000000000"}, "WgsMetricsAlgo: --coverage_cap 1000000000 with "},
      // Values outside an option's meaning.
      {{"Haplotyper", "--snp_heterozygosity", "-1"},
       "Error: Haplotyper: snp_heterozygosity val -1 is out of range [0.000000, 1.000000]"},
      {{"TNhaplotyper2", "--tumor_sample", "small1", "--fg_min_scaffold_support", "-7"},
       "Error: TNhaplotyper2: fg_min_scaffold_support val -7 is not an integer >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv{testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                  testutil::dataPath("sample.bam"), "--algo"};
    argv.insert(argv.end(), c.algo.begin(), c.algo.end());
    argv.push_back(dir.file("out.txt"));
    testutil::CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(testutil::runShell("ls -A " + dir.path()).out, "");
  }
}

// Values whose reading is stated by their option (0 or less means the
// default, any value not 0 turns a switch on, bit 0 is the switch, a mode
// without a meaning of its own, a level above 1) run, and give the records
// of the value they stand for.
TEST(AlgoOptionsDriver, ValuesWithAStatedReadingGiveTheRecordsOfTheValueTheyStandFor) {
  testutil::TempDir dir;
  const std::string bam = testutil::dataPath("sample.bam");
  // The records of an output: a BAM's reads; a text's lines but for the
  // command line of its header.
  auto records = [](const std::string& path) {
    const bool isBam = path.size() > 4 && path.compare(path.size() - 4, 4, ".bam") == 0;
    return testutil::runShell(isBam ? "samtools view '" + path + "'"
                                    : "zcat -f '" + path + "' | grep -v '^##KelmaronCommandLine'")
        .out;
  };
  auto runWith = [&](const std::vector<std::string>& words, const std::string& output) {
    std::vector<std::string> argv{testutil::driverExe(), "-t", "2", "-r", testutil::dataPath("ref.fa"), "-i", bam};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(output);
    return testutil::run(argv);
  };
  const std::string scores = dir.file("scores.gz");
  ASSERT_EQ(runWith({"--algo", "LocusCollector", "--fun", "score_info"}, scores).status, 0);
  const std::string slice = "NC_016823.1:1-3000";
  const std::vector<std::string> haplotyper = {"--interval", slice, "--algo", "Haplotyper"},
                                 tumourOnly = {"--tumor_sample", "small1"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> words;             // the run's words before the values
    std::vector<std::string> given, standsFor;  // the options and values compared
    const char* output;                         // its file name
    bool driverOptions = false;                 // the options stand before the words
  } cases[] = {
      {{"--algo", "LocusCollector", "--fun", "score_info"},
       {"--readahead", "-1", "--readbehind", "-5"},
       {"--readahead", "600", "--readbehind", "1200"},
       "s.gz"},
      {{"--algo", "Dedup", "--score_info", scores}, {"--readahead", "-1", "--clip", "2"},
       {"--readahead", "600", "--clip", "1"}, "d.bam"},
      {join(haplotyper, {"--emit_mode", "gvcf"}), {"--phasing", "2"}, {"--phasing", "1"}, "h.g.vcf.gz"},
      {haplotyper,
       {"--phmm_chunk_size", "-1", "--assemble_qlen", "-5", "--fg_extend_softclip", "2", "--coalign_hap", "-1"},
       {"--phmm_chunk_size", "0", "--assemble_qlen", "-1", "--fg_extend_softclip", "0", "--coalign_hap", "1"},
       "h.vcf.gz"},
      // Below 1 the multi-k-mer assembler keeps one read of each start.
      {join(haplotyper, {"--assemble_mode", "9"}), {"--expect_dcov_MK", "-5"}, {"--expect_dcov_MK", "0"},
       "mk.vcf.gz"},
      {{"--interval", slice, "--algo", "Pelidrax"}, {"--phasing", "-2", "--trim_str_errors", "3"},
       {"--phasing", "1", "--trim_str_errors", "2"}, "p.vcf.gz"},
      {join({"--interval", slice, "--algo", "TNhaplotyper"}, tumourOnly),
       {"--phasing", "2", "--filter_strand_bias", "3", "--no_mapq_cap", "2", "--min_tumor_lod", "-1"},
       {"--phasing", "1", "--filter_strand_bias", "1", "--no_mapq_cap", "0", "--min_tumor_lod", "-1.0"},
       "t.vcf.gz"},
      {join({"--interval", slice, "--algo", "TNhaplotyper2"}, tumourOnly),
       {"--phasing", "-1", "--clip_by_minbq", "2", "--contamination_downsample_mode", "3"},
       {"--phasing", "1", "--clip_by_minbq", "1", "--contamination_downsample_mode", "1"},
       "t2.vcf.gz"},
      {{"--interval", slice, "--algo", "CoverageMetrics"}, {"--count_type", "3"}, {"--count_type", "2"}, "cov"},
      {{"--algo", "ReadWriter"},
       {"--traverse_group_chr_num", "0", "--progress", "-1"},
       {"--traverse_group_chr_num", "1", "--progress", "1"},
       "r.bam",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    const std::string a = dir.file(std::string("given_") + c.output), b = dir.file(std::string("meant_") + c.output);
    auto words = [&](const std::vector<std::string>& values) {
      return c.driverOptions ? join(values, c.words) : join(c.words, values);
    };
    testutil::CommandResult r = runWith(words(c.given), a);
    ASSERT_EQ(r.status, 0) << r.err;
    r = runWith(words(c.standsFor), b);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = records(b);
    EXPECT_NE(expected, "");
    EXPECT_EQ(records(a), expected);
  }
}

}  // namespace
