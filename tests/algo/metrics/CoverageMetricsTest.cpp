// CoverageMetrics: partitions, bins, counting rules and the summary files
// on small data sets.

#include "algo/metrics/CoverageMetrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "support/TestUtil.h"

namespace {

using metricstest::MiniRun;
using testutil::readFile;

// The tests run CoverageMetrics inside the test process on tiny contigs with hand-written SAM
// records. Partition parsing, depth bins and option errors are checked by direct calls; the rest
// goes through CovRun, whose constructor performs a whole run and leaves the output files to be
// read back. Records come from rec(), and the expected rows are literal text, so a change in
// column order, rounding or spacing fails here. Partition masks are sums of bits: sample 1,
// readgroup 2, library 4, and 28 for library, platform and center together.
TEST(CoverageMetricsConfig, Partitions) {
  struct Case {
    const char* text;
    // 0 means accepted, -1 an unknown or empty word, and -2 readgroup combined with another
    // partition. A trailing comma and an empty text are accepted, but a leading or doubled comma
    // is not.
    int result;
    int32_t mask;
  } cases[] = {
      {"sample", 0, 1},          {"sample,library", 0, 5}, {"library,sample", 0, 5}, {"readgroup", 0, 2},
      {"sample,", 0, 1},         {"", 0, 0},               {"library,platform,center", 0, 28},
      {"sample,readgroup", -2, 0}, {",sample", -1, 0},     {"sample,,library", -1, 0}, {"Sample", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -7, so a parse that reports success without setting the mask is caught.
    int32_t mask = -7;
    EXPECT_EQ(parsePartition(c.text, &mask), c.result);
    if (c.result == 0) {
      EXPECT_EQ(mask, c.mask);
    }
  }
  EXPECT_EQ(partitionName(1), "sample");
  EXPECT_EQ(partitionName(2), "readgroup");
  // Names follow a fixed order, not the order typed: "library,sample" also parses to 5 and is
  // therefore named sample_library.
  EXPECT_EQ(partitionName(5), "sample_library");
  EXPECT_EQ(partitionName(28), "library_platform_center");
  EXPECT_EQ(partitionName(0), "");
}

// Builds a binning and returns its edges as text, and on the way checks that bin() agrees with
// those edges for each depth below high.
std::string edges(int32_t low, int32_t high, int32_t bins, bool log) {
  DepthBinning b;
  b.low = low;
  b.high = high;
  b.binCount = bins;
  b.logScale = log;
  // The four settings must be in place before build(), which derives the edges from them.
  b.build();
  std::string out;
  for (int32_t e : b.edges) out += (out.empty() ? "" : " ") + std::to_string(e);
  // binOf agrees with the edges.
  for (int32_t d = 0; d < b.high; ++d) {
    // Bin j holds the depths from edges[j] up to, but not including, edges[j + 1].
    const size_t j = size_t(b.bin(d));
    EXPECT_LE(b.edges[j], d);
    // The last bin has no upper edge to compare with.
    if (j + 1 < b.edges.size()) {
      EXPECT_LT(d, b.edges[j + 1]);
    }
  }
  // Depths above high fall into the last, open-ended bin.
  EXPECT_EQ(size_t(b.bin(b.high + 5)), b.edges.size() - 1);
  return out;
}

TEST(CoverageMetricsConfig, Binning) {
  std::string all;
  for (int i = 0; i <= 500; ++i) all += (all.empty() ? "" : " ") + std::to_string(i);
  // 499 bins between 1 and 500 leave a width of 1, so the log and linear scales give the same
  // edges. With the leading 0 and the closing 500 there are 501, two more than the bin count.
  EXPECT_EQ(edges(1, 500, 499, true), all);
  EXPECT_EQ(edges(1, 500, 499, false), all);
  EXPECT_EQ(edges(0, 500, 499, true), all);  // low 0 counts as 1 on the log scale
  // At the low end a log step would be smaller than 1, so the edges advance by 1 up to 9 and none
  // repeats. Further up they grow by a factor of about 1.36, the 20th root of 500, as in 42, 57,
  // 78. The last edge is high itself.
  EXPECT_EQ(edges(1, 500, 20, true), "0 1 2 3 4 5 6 7 8 9 13 17 23 31 42 57 78 106 145 197 269 500");
  // Linear steps are (50 - 5) / 3 = 15, with 0 put in front to hold the depths below low.
  EXPECT_EQ(edges(5, 50, 3, false), "0 5 20 35 50");
}

// The file OUT.KIND of a run over the records, options before the output.
struct CovRun {
  // Does the whole run. The algorithm is local to the constructor, so it is already destroyed when
  // a test reads the files.
  CovRun(const std::string& bases, const std::string& records, std::vector<std::string> options,
         const std::string& readGroups = "")
      : mini(bases, records, readGroups) {
    // The first word is the algorithm's name, in the place a program name has in argv.
    std::vector<std::string> words = {"CoverageMetrics"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(mini.file("cov"));
    testutil::Argv argv(words);
    CoverageMetrics algo(&mini.ctx, argv.argc(), argv.argv());
    // Each partial result is moved into the algorithm, so it can be merged only once. finish comes
    // after the last merge, because the summaries need the complete counts.
    for (auto& r : mini.run(algo, 7, false)) algo.merge(mini.ctx.shard, std::move(r));
    mini.finish(algo);
  }
  // The kind includes its leading dot, as in ".sample_summary"; an empty kind names the locus
  // table.
  std::string file(const std::string& kind) const { return readFile(mini.file("cov" + kind)); }
  std::vector<std::string> lines(const std::string& kind) const { return metricstest::lines(file(kind)); }
  MiniRun mini;
};

// Makes one SAM line for c1. Positions are passed 0-based and written 1-based, so the default mate
// position -1 becomes "*" and 0, which SAM reads as no mate position. Empty qualities become '?'
// for each base, while "*" is passed through to mean none are stored. An empty rg leaves the RG
// tag out.
std::string rec(const std::string& name, int flag, int pos0, const std::string& cigar, const std::string& seq,
                const std::string& qual = "", int mpos0 = -1, int isize = 0, const std::string& rg = "") {
  return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar + "\t" +
         (mpos0 >= 0 ? "=" : "*") + "\t" + std::to_string(mpos0 + 1) + "\t" + std::to_string(isize) + "\t" + seq +
         "\t" + (qual.empty() ? std::string(seq.size(), '?') : qual) + (rg.empty() ? "" : "\tRG:Z:" + rg) + "\n";
}

// Only loci 10 and 11 are A/C/G/T.
const std::string kTwoLoci = "NNNNNNNNNNACNNNNNNNN";

TEST(CoverageMetricsFiles, TwoLociSummaryStatisticsProportions) {
  std::string records;
  // Four reads cover both loci and two more cover only the second, giving depths 4 and 6: total
  // 10, mean 5.00. The granular columns show the upper edge of the bin, so depth 4 prints as 5 and
  // depth 6 as 7.
  for (int i = 0; i < 4; ++i) records += rec("a" + std::to_string(i), 0, 10, "2M", "AC");
  for (int i = 0; i < 2; ++i) records += rec("b" + std::to_string(i), 0, 11, "1M", "C");
  CovRun run(kTwoLoci, records, {});
  EXPECT_EQ(run.file(".sample_summary"),
            "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_15\n"
            "s\t10\t5.00\t5\t5\t7\t0.0\n"
            "Total\t10\t5.00\tN/A\tN/A\tN/A\n");
  const std::vector<std::string> stats = run.lines(".sample_statistics");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].rfind("Source_of_reads\tfrom_0_to_1)\tfrom_1_to_2)\tfrom_2_to_3)", 0), 0u);
  // The last 33 characters are exactly the last two column names; the final bin is open-ended.
  EXPECT_EQ(stats[0].substr(stats[0].size() - 33), "\tfrom_499_to_500)\tfrom_500_to_inf");
  std::string expected = "sample_s";
  // One column per bin, 501 in all, with one locus at depth 4 and one at depth 6.
  for (int i = 0; i <= 500; ++i) expected += i == 4 || i == 6 ? "\t1" : "\t0";
  EXPECT_EQ(stats[1], expected);
  const std::vector<std::string> props = run.lines(".sample_cumulative_coverage_proportions");
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].substr(0, 14), "\tgte_0\tgte_1\tg");
  // Share of loci with at least that depth: both for 0 to 4, one of two for 5 and 6, none from 7
  // on.
  EXPECT_EQ(props[1].rfind("s\t1.00\t1.00\t1.00\t1.00\t1.00\t0.50\t0.50\t0.00\t0.00\t", 0), 0u);
  const std::vector<std::string> counts = run.lines(".sample_cumulative_coverage_counts");
  // The same steps as the proportions, as numbers of loci where at least one sample reaches the
  // depth.
  EXPECT_EQ(counts[1].rfind("NSamples_1\t2\t2\t2\t2\t2\t1\t1\t0\t0\t", 0), 0u);
  // The locus rows: only the two A/C/G/T loci.
  EXPECT_EQ(run.file(""),
            "Locus\tTotal_Depth\tsample_Average_Depth\ts_Depth\nc1:11\t4\t4.00\t4\nc1:12\t6\t6.00\t6\n");
  // The whole contig is one interval.
  const std::vector<std::string> iv = run.lines(".sample_interval_summary");
  ASSERT_EQ(iv.size(), 2u);
  EXPECT_EQ(iv[0], "Target\ttotal_coverage\taverage_coverage\ts_total_cvg\ts_mean_cvg\ts_granular_Q1\t"
                   "s_granular_median\ts_granular_Q3\ts_%_above_15");
  EXPECT_EQ(iv[1], "c1:1-20\t10\t5.00\t10\t5.00\t5\t5\t7\t0.0");
}

TEST(CoverageMetricsFiles, RankedMediansAndThresholds) {
  // Sample s at depth 30, sample t at 12 over ten loci.
  std::string records;
  for (int i = 0; i < 30; ++i) records += rec("s" + std::to_string(i), 0, 0, "10M", "ACGTACGTAC");
  // Read group h assigns these reads to sample t; the reads without an RG tag are reported under
  // s.
  for (int i = 0; i < 12; ++i) records += rec("t" + std::to_string(i), 0, 0, "10M", "ACGTACGTAC", "", -1, 0, "h");
  CovRun run("ACGTACGTAC", records, {"--cov_thresh", "20", "--cov_thresh", "10"}, "@RG\tID:h\tSM:t\tLB:lib\n");
  const std::vector<std::string> iv = run.lines(".sample_interval_statistics");
  ASSERT_EQ(iv.size(), 3u);
  EXPECT_EQ(iv[0].substr(0, 22), "\t\tdepth>=0\tdepth>=1\tde");
  // A row with 1 in the columns for depths 0 to upto and 0 in the rest, since the data has a
  // single interval.
  auto row = [](int upto) {
    std::string r;
    for (int i = 0; i <= 500; ++i) r += i <= upto ? "\t1" : "\t0";
    return r;
  };
  // The interval reaches depth 30 in one sample but only 12 in both, so the second row stops at
  // the lower sample's depth.
  EXPECT_EQ(iv[1], "At_least_1_samples" + row(30));
  EXPECT_EQ(iv[2], "At_least_2_samples" + row(12));
  const std::vector<std::string> summary = run.lines(".sample_summary");
  // Threshold columns keep the order of the options, 20 before 10, and are not sorted.
  EXPECT_EQ(summary[0], "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_20\t"
                        "%_bases_above_10");
  EXPECT_EQ(summary[1], "s\t300\t30.00\t31\t31\t31\t100.0\t100.0");
  // Depth 12 is above 10 at all ten loci and above 20 at none.
  EXPECT_EQ(summary[2], "t\t120\t12.00\t13\t13\t13\t0.0\t100.0");
  // Total adds the samples at each locus: 420 bases over 10 loci give 42.00.
  EXPECT_EQ(summary[3], "Total\t420\t42.00\tN/A\tN/A\tN/A");
  const std::vector<std::string> counts = run.lines(".sample_cumulative_coverage_counts");
  EXPECT_EQ(counts.size(), 3u);
  // Both samples reach depths 0 to 12 at all ten loci, hence thirteen tens before the first 0.
  EXPECT_EQ(counts[2].rfind("NSamples_2\t10\t10\t10\t10\t10\t10\t10\t10\t10\t10\t10\t10\t10\t0\t", 0), 0u);
}

// The deletion cases show how the options combine: with --include_del a deleted base adds 1 to the
// depth and fills D, without it the depth stays 0 and no D counter is printed, and
// --ignore_del_sites wins over --include_del, leaving D:0. Bases without qualities add nothing,
// while the ambiguity code R adds to the depth under N.
TEST(CoverageMetricsCounting, DeletionsQualitiesAndCountTypes) {
  const std::string bases = "ACGTACGTACGTACGTACGT";
  struct Case {
    std::string records;
    std::vector<std::string> options;
    const char* locus;  // the row of locus c1:NUM, from its position on
    const char* row;
  } cases[] = {
      // A 2-base deletion at 5..6: D counted, no depth by default.
      {rec("d", 0, 0, "5M2D5M", "ACGTAGTACG"), {"--print_base_counts", "--include_del"}, "c1:6\t",
       "c1:6\t1\t1.00\t1\tA:0 C:0 G:0 T:0 N:0 D:1"},
      {rec("d", 0, 0, "5M2D5M", "ACGTAGTACG"), {}, "c1:6\t", "c1:6\t0\t0.00\t0"},
      {rec("d", 0, 0, "5M2D5M", "ACGTAGTACG"), {"--print_base_counts"}, "c1:6\t", "c1:6\t0\t0.00\t0\tA:0 C:0 G:0 T:0 N:0 "},
      {rec("d", 0, 0, "5M2D5M", "ACGTAGTACG"), {"--ignore_del_sites", "--include_del", "--print_base_counts"},
       "c1:6\t", "c1:6\t0\t0.00\t0\tA:0 C:0 G:0 T:0 N:0 D:0"},
      // No qualities (255): nothing.
      {rec("q", 0, 0, "5M", "ACGTA", "*"), {}, "c1:1\t", "c1:1\t0\t0.00\t0"},
      // Letters: a lower-case base and an ambiguity code (N counter).
      {rec("l", 0, 0, "2M", "aR"), {"--print_base_counts"}, "c1:2\t", "c1:2\t1\t1.00\t1\tA:0 C:0 G:0 T:0 N:1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    CovRun run(bases, c.records, c.options);
    const std::string text = run.file("");
    // The newline in front ties the match to the start of a row, and the tab that ends the locus
    // text keeps c1:1 from matching c1:10.
    const size_t at = text.find(std::string("\n") + c.locus);
    ASSERT_NE(at, std::string::npos) << text;
    // Compares the row without its newline but with any trailing space, which the base counts have
    // when D is not printed.
    EXPECT_EQ(text.substr(at + 1, text.find('\n', at + 1) - at - 1), c.row);
  }
}

TEST(CoverageMetricsCounting, OverlappingMates) {
  const std::string bases = "ACGTACGTACGTACGTACGT";
  // Mates at 0..10 and 5..15; the second has C for T at 7 in one variant.
  const std::string first = rec("p", 99, 0, "10M", "ACGTACGTAC", "", 5, 15);
  const std::string same = rec("p", 147, 5, "10M", "CGTACGTACG", "", 0, -15);
  // The third base differs. It lies at 0-based position 7, which is the eighth digit of the
  // expected depths.
  const std::string differs = rec("p", 147, 5, "10M", "CGCACGTACG", "", 0, -15);
  // Runs one count type and joins the Total_Depth column into a string with one digit per locus.
  // This works only while the depths stay below 10.
  auto depths = [&](const std::string& records, const std::string& type) {
    CovRun run(bases, records, {"--count_type", type});
    std::string out;
    for (const std::string& l : run.lines("")) {
      // Skips the header, the one row that does not start with the contig name.
      if (l.rfind("c1:", 0) != 0) continue;
      const size_t t = l.find('\t');
      out += l.substr(t + 1, l.find('\t', t + 1) - t - 1);
    }
    return out;
  };
  struct Case {
    // The mates share loci 6 to 10. Type 0 counts both there and gives 2, type 1 counts the pair
    // once even when the bases differ, and type 2 counts it once where they agree and not at all
    // at locus 8, where they differ.
    std::string records;
    const char* type;
    const char* depths;  // loci 1..20
  } cases[] = {
      {first + same, "0", "11111222221111100000"},
      {first + same, "1", "11111111111111100000"},
      {first + same, "2", "11111111111111100000"},
      {first + differs, "2", "11111110111111100000"},
      {first + differs, "1", "11111111111111100000"},
      // Mates starting together: as count_type 1 for any non-zero type.
      {rec("p", 99, 0, "10M", "ACGTACGTAC", "", 0, 10) + rec("p", 147, 0, "10M", "ACGTACGTAC", "", 0, -10), "2",
       "11111111110000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.depths);
    EXPECT_EQ(depths(c.records, c.type), c.depths);
  }
}

TEST(CoverageMetricsCounting, ShortInsertWindow) {
  const std::string bases(200, 'A');
  // Forward read of 100 bases with insert 60: only its first 60 count.
  CovRun shortInsert(bases, rec("p", 97, 10, "100M", std::string(100, 'A'), "", 10, 60), {"--omit_base_output"});
  // 60 bases over 200 loci have a mean of 0.30. The prefix includes the tab after 60, so a longer
  // number such as 600 would not pass.
  EXPECT_EQ(shortInsert.lines(".sample_summary")[1].substr(0, 6), "s\t60\t0");
  // An insert of 150 is longer than the read, so all 100 bases count.
  CovRun longInsert(bases, rec("p", 97, 10, "100M", std::string(100, 'A'), "", 60, 150), {"--omit_base_output"});
  EXPECT_EQ(longInsert.lines(".sample_summary")[1].substr(0, 7), "s\t100\t0");
  // With --omit_base_output the file exists but has not even a header, unlike the run without
  // counted loci below.
  EXPECT_EQ(longInsert.file(""), "");
}

TEST(CoverageMetricsFiles, NoLocusCounted) {
  // No A/C/G/T locus at all: none of the summary files, an empty locus table.
  CovRun nothing("NNNNNNNNNN", rec("a", 0, 0, "5M", "ACGTA"), {});
  // test -e exits non-zero when the path does not exist, so this tells a file that was never
  // written from an empty one.
  for (const char* kind : {".sample_summary", ".sample_statistics", ".sample_interval_summary",
                           ".sample_interval_statistics", ".sample_cumulative_coverage_counts"})
    EXPECT_NE(testutil::runShell("test -e " + nothing.mini.file(std::string("cov") + kind)).status, 0) << kind;
  EXPECT_EQ(nothing.file(""), "Locus\tTotal_Depth\tsample_Average_Depth\ts_Depth\n");
}

TEST(CoverageMetricsConfig, OptionErrors) {
  // One data set serves all the cases, since each of them fails in the constructor before any read
  // is processed.
  MiniRun mini("ACGTACGTAC", rec("a", 0, 0, "5M", "ACGTA"));
  const std::string out = mini.file("cov");
  struct Case {
    std::vector<std::string> words;
    // Only the start of the message is given, because some messages go on with a path that differs
    // from run to run.
    const char* message;
  } cases[] = {
      {{"--partition", "sample,readgroup", out},
       "CoverageMetrics: unsupported partition sample,readgroup, readdgroup cannot combine with the others"},
      {{"--partition", ",sample", out}, "CoverageMetrics: unknown partition ,sample"},
      {{"--histogram_scale", "LOG", out}, "CoverageMetrics: unknown histogram_scale LOG"},
      {{"--min_map_qual", "20x", out}, "Error: CoverageMetrics: Invalid min_map_qual value 20x"},
      {{"--gene_list", mini.file("none.txt"), out}, "CoverageMetrics: failed to load "},
      {{"--histogram_bin_count", "0", out}, "Error: CoverageMetrics: histogram_bin_count val 0 is not an integer >= 1"},
      {{"--histogram_high", "1000001", out},
       "Error: CoverageMetrics: histogram_high val 1000001 is out of range [1, 1000000]"},
      {{"--histogram_low", "600", out}, "CoverageMetrics: histogram_high 500 must be above histogram_low 600"},
      {{"--bogus", out}, "CoverageMetrics: unknown option"},
      {{}, "CoverageMetrics: missing output file"},
      {{out, out}, "CoverageMetrics: extra argument after output"},
      {{mini.file("no/dir/cov")}, "Error: CoverageMetrics: cannot open file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> words = {"CoverageMetrics"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    testutil::Argv argv(words);
    // Keeps anything printed along with the expected errors out of the test log. Only one capture
    // may be open at a time, so each pass must close its own at the end of the loop.
    testing::internal::CaptureStderr();
    try {
      CoverageMetrics algo(&mini.ctx, argv.argc(), argv.argv());
      // Reached only when the constructor accepts the words. The failure is recorded without
      // throwing, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
