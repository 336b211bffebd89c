// HsMetricAlgo: interval lookups, the library size, and small runs over
// target and bait lists written in the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/HsMetricAlgo.h"
#include "support/TestUtil.h"

namespace {

using metricstest::MiniRun;
using metricstest::cell;

TEST(HsMetricParts, BaitSetNames) {
  EXPECT_EQ(baitSetName("/data/baits.interval_list"), "baits");
  EXPECT_EQ(baitSetName("capture.panel/baits"), "baits");
  EXPECT_EQ(baitSetName("a.b.c"), "a.b");
  EXPECT_EQ(baitSetName("plain"), "plain");
}

IntervalEntries entries(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  IntervalEntries out;
  for (const auto& r : ranges) out.push_back({"c1", r.first, r.second, 0, ""});
  return out;
}

TEST(HsMetricParts, ForwardCursors) {
  const IntervalEntries targets = entries({{100, 200}, {300, 400}});
  int32_t cursor = 0;
  std::vector<const IntervalList::Entry*> out;
  struct Step {
    int32_t s, e;
    int32_t cursor;
    size_t target;  // index of the one entry collected
  } steps[] = {{150, 160, 0, 0}, {350, 360, 1, 1}, {380, 390, 1, 1}};
  for (const Step& st : steps) {
    collectOverlappingIntervals(st.s, st.e, targets, &cursor, 0, out);
    EXPECT_EQ(cursor, st.cursor);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], &targets[st.target]);
  }
  collectOverlappingIntervals(500, 510, targets, &cursor, 0, out);
  EXPECT_TRUE(out.empty());
  // Near a bait: a read 249 bases after its end is within 250, one at 250 is not.
  const IntervalEntries baits = entries({{100, 200}});
  cursor = 0;
  collectOverlappingIntervals(449, 500, baits, &cursor, 250, out);
  EXPECT_EQ(out.size(), 1u);
  cursor = 0;
  collectOverlappingIntervals(450, 500, baits, &cursor, 250, out);
  EXPECT_EQ(out.size(), 0u);
  // A fresh cursor (a shard's accumulator) far into a long list lands where
  // a walk from the first entry would, widened or not.
  std::vector<std::pair<uint32_t, uint32_t>> many;
  for (uint32_t b = 1000; b < 1000000; b += 1000) many.push_back({b, b + 200});
  const IntervalEntries list = entries(many);
  for (int32_t pad : {0, 250, 900}) {
    for (int32_t s : {0, 1200, 1201, 500150, 998999, 2000000}) {
      SCOPED_TRACE(std::to_string(pad) + " " + std::to_string(s));
      int32_t walked = 0;
      while (walked < int32_t(list.size()) && int32_t(list[size_t(walked)].end) + pad < s) ++walked;
      cursor = 0;
      collectOverlappingIntervals(s, s + 100, list, &cursor, pad, out);
      EXPECT_EQ(cursor, walked);
      size_t expected = 0;
      for (size_t i = size_t(walked); i < list.size(); ++i)
        if (std::max(s, int32_t(list[i].begin) - pad) < std::min(s + 100, int32_t(list[i].end) + pad)) ++expected;
      EXPECT_EQ(out.size(), expected);
    }
  }
}

TEST(HsMetricParts, MateOverlap) {
  struct Case {
    const char* sam;  // without SEQ and QUAL
    int length;
    int64_t overlap;
  } cases[] = {
      {"p 99 c1 1001 60 100M = 1051 150", 100, 50},
      {"p 99 c1 1001 60 100M c2 1051 0", 100, 0},     // mate on another contig
      {"p 147 c1 1051 60 100M = 1001 -150", 100, 0},  // mate before the read
      {"p 147 c1 1001 60 100M = 1001 0", 100, 100},   // same start, not first: all of it
      {"p 99 c1 1001 60 100M = 1001 0", 100, 0},      // same start, first of pair
      {"p 105 c1 1001 60 100M = 1051 150", 100, 0},   // mate unmapped
      // The reference from the mate start to the read end: inserted bases
      // add nothing, deleted positions count, a deletion across the mate
      // start from there on.
      {"p 99 c1 1001 60 60M5I40M = 1051 150", 105, 50},
      {"p 99 c1 1001 60 60M10D40M = 1051 150", 100, 60},
      {"p 99 c1 1001 60 50M20D50M = 1061 150", 100, 60},
      {"p 99 c1 1001 60 5S95M = 1051 150", 100, 45},      // soft clips are no reference
      {"p 99 c1 1001 60 100M = 1101 200", 100, 0},        // mate just past the read end
      {"p 163 c1 1001 60 60M10D40M = 1001 0", 100, 110},  // same start, not first: the whole span
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sam);
    metricstest::SamReads reads;
    reads.add(std::string(c.sam) + " " + std::string(size_t(c.length), 'A') + " ?");
    EXPECT_EQ(HsMetric::countMateOverlap(*reads.all()[0]), c.overlap);
  }
}

TEST(HsMetricParts, LibrarySize) {
  EXPECT_EQ(solveLibrarySize(100, 100), 0);
  EXPECT_EQ(solveLibrarySize(0, 0), 0);
  EXPECT_EQ(solveLibrarySize(100, 120), 0);
  const int64_t x = solveLibrarySize(1000, 900);
  // c / x - 1 + exp(-n / x) = 0 within the bisection's precision.
  EXPECT_NEAR(900.0 / double(x) - 1 + std::exp(-1000.0 / double(x)), 0, 1e-3);
  EXPECT_GT(x, 900);
}

std::string bases2000() {
  std::string b;
  for (int i = 0; i < 2000; ++i) b += "ACGT"[i % 4];
  return b;
}

std::string intervalList(const std::vector<std::pair<int, int>>& ranges, uint32_t length = 2000) {
  std::string text = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:" + std::to_string(length) + "\n";
  for (const auto& r : ranges) text += "c1\t" + std::to_string(r.first + 1) + "\t" + std::to_string(r.second) + "\t+\t.\n";
  return text;
}

std::string rec(const std::string& name, int flag, int pos0, int len, int mapq, int mpos0, const std::string& qual = "?") {
  return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t" + std::to_string(mapq) + "\t" +
         std::to_string(len) + "M\t" + (mpos0 >= 0 ? "=" : "*") + "\t" + std::to_string(mpos0 + 1) + "\t0\t" +
         std::string(size_t(len), 'A') + "\t" + (qual.size() == 1 ? std::string(size_t(len), qual[0]) : qual) + "\n";
}

// The file of a run over the records with targets and baits; options go
// before the output.
std::string runHs(const std::string& records, const std::string& targets, const std::string& baits,
                  std::vector<std::string> options = {}) {
  MiniRun mini(bases2000(), records);
  testutil::writeFile(mini.file("t.interval_list"), targets);
  testutil::writeFile(mini.file("b.interval_list"), baits);
  std::vector<std::string> words = {"HsMetricAlgo", "--targets_list", mini.file("t.interval_list"), "--baits_list",
                                    mini.file("b.interval_list")};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(mini.file("hs.txt"));
  testutil::Argv argv(words);
  HsMetricAlgo algo(&mini.ctx, argv.argc(), argv.argv());
  for (auto& r : mini.run(algo, 100)) algo.merge(mini.ctx.shard, std::move(r));
  mini.finish(algo);
  return testutil::readFile(mini.file("hs.txt"));
}

TEST(HsMetricRun, ReadClassesAndBaitClassification) {
  const std::string t = intervalList({{1000, 1100}}), b = intervalList({{950, 1150}});
  const std::string text = runHs(rec("on", 97, 1000, 50, 60, 1500) +     // on target and bait
                                     rec("near", 97, 1200, 50, 60, 1500) +  // near the bait only
                                     rec("off", 97, 1500, 50, 60, 1000) +   // off
                                     rec("dup", 1024 + 97, 1000, 50, 60, 1500) +
                                     rec("lowmq", 97, 1000, 50, 5, 1500) + rec("qc", 512 + 97, 1000, 50, 60, 1500) +
                                     rec("supp", 2048 + 97, 1000, 50, 60, 1500) + rec("unmapped", 4, 1000, 50, 0, -1),
                                 t, b);
  struct Expect {
    const char* column;
    std::string value;
  } expects[] = {
      {"BAIT_SET", "b"}, {"GENOME_SIZE", "2000"}, {"BAIT_TERRITORY", "200"}, {"TARGET_TERRITORY", "100"},
      {"BAIT_DESIGN_EFFICIENCY", "0.5"}, {"TOTAL_READS", "7"}, {"PF_READS", "6"}, {"PF_UNIQUE_READS", "5"},
      {"PF_UQ_READS_ALIGNED", "4"},  // on, near, off, lowmq (supplementary not counted)
      {"PF_BASES_ALIGNED", "300"},   // on, near, off, dup, lowmq, supp
      {"ON_BAIT_BASES", "200"},      // on, dup, lowmq, supp
      {"NEAR_BAIT_BASES", "50"}, {"OFF_BAIT_BASES", "50"},
      {"ON_TARGET_BASES", "100"},    // on, supp
      {"PCT_EXC_DUPE", formatText("%g", 50.0 / 300)},
      {"PCT_EXC_MAPQ", formatText("%g", 50.0 / 300)},
      {"PCT_EXC_OFF_TARGET", formatText("%g", 100.0 / 300)},
      // Near-bait pairs (first reads of mapped pairs): on, near, dup, lowmq;
      // 3 of them unique.
      {"HS_LIBRARY_SIZE", std::to_string(solveLibrarySize(4, 3))},
  };
  for (const Expect& e : expects) EXPECT_EQ(cell(text, e.column), e.value) << e.column;
}

TEST(HsMetricRun, OverlapClippingAndBaseQualities) {
  const std::string t = intervalList({{50, 1300}});
  struct Case {
    std::string records;
    std::vector<std::string> options;
    const char* onTarget;
    const char* overlap;  // PCT_EXC_OVERLAP
    const char* baseq;    // PCT_EXC_BASEQ
  } cases[] = {
      // Left read 1000..1100, mate 1050..1150: 50 bases of the left read go.
      {rec("p", 99, 1000, 100, 60, 1050) + rec("p", 147, 1050, 100, 60, 1000), {}, "150", "0.25", "0"},
      {rec("p", 99, 1000, 100, 60, 1050) + rec("p", 147, 1050, 100, 60, 1000),
       {"--clip_overlapping_reads", "FALSE"}, "200", "0", "0"},
      // Mates starting together: the second gives way whole.
      {rec("p", 99, 1000, 100, 60, 1000) + rec("p", 147, 1000, 100, 60, 1000), {}, "100", "0.5", "0"},
      // A deletion inside the overlap: the left read covers 60 reference
      // positions from its mate's start (50 matched, 10 deleted) and counts
      // up to its end minus those, the mate's start. 60 of 200 aligned bases.
      {"p\t99\tc1\t101\t60\t60M10D40M\t=\t151\t150\t" + std::string(100, 'A') + "\t" + std::string(100, '?') +
           "\n" + rec("p", 147, 150, 100, 60, 100),
       {"--min_base_qual", "0"}, "150", "0.3", "0"},
      // Quality 2: base quality only; quality 10 below 20: base quality too.
      {rec("a", 97, 1000, 10, 60, 1500, "#"), {}, "0", "0", "1"},
      {rec("a", 97, 1000, 10, 60, 1500, "+"), {}, "0", "0", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    const std::string text = runHs(c.records, t, t, c.options);
    EXPECT_EQ(cell(text, "ON_TARGET_BASES"), c.onTarget);
    EXPECT_EQ(cell(text, "PCT_EXC_OVERLAP"), c.overlap);
    EXPECT_EQ(cell(text, "PCT_EXC_BASEQ"), c.baseq);
  }
  // Quality 10 counts in the unfiltered depth's quality histogram.
  const std::string text = runHs(rec("a", 97, 1000, 10, 60, 1500, "+"), t, t);
  EXPECT_NE(text.find("\n10\t0\t10\n"), std::string::npos);
}

TEST(HsMetricRun, DepthsFold80ZeroTargetsAndDump) {
  // Target 1000..1005 with depths 1, 1, 2, 2, 10, and an uncovered target.
  std::string records;
  const int depths[5] = {1, 1, 2, 2, 10};
  int k = 0;
  for (int p = 0; p < 5; ++p)
    for (int d = 0; d < depths[p]; ++d) records += rec("r" + std::to_string(k++), 97, 1000 + p, 1, 60, 1900);
  const std::string t = intervalList({{1000, 1005}, {1500, 1505}, {1600, 1605}, {1700, 1705}});
  setenv("debugDump", "1", 1);
  testing::internal::CaptureStderr();
  const std::string text = runHs(records, t, t);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("debugDump");
  EXPECT_NE(err.find("c1:1001-1005:16:1, 1, 2, 2, 10\n"), std::string::npos) << err;
  EXPECT_EQ(cell(text, "MEAN_TARGET_COVERAGE"), "0.8");   // 16 / 20
  EXPECT_EQ(cell(text, "FOLD_80_BASE_PENALTY"), "0.8");   // limit 1 reached at depth 1
  EXPECT_EQ(cell(text, "ZERO_CVG_TARGETS_PCT"), "0.75");
  EXPECT_EQ(cell(text, "PCT_TARGET_BASES_2X"), "0.15");   // 3 of 20
  EXPECT_NE(text.find("\ncoverage\tcount\tbaseq_count\n0\t15\t0\n1\t2\t0\n2\t2\t0\n"), std::string::npos) << text;

  // Depths 0, 0, 1, 1, 5: the zero count is not below the limit.
  records.clear();
  const int second[5] = {0, 0, 1, 1, 5};
  for (int p = 0; p < 5; ++p)
    for (int d = 0; d < second[p]; ++d) records += rec("r" + std::to_string(k++), 97, 1000 + p, 1, 60, 1900);
  EXPECT_EQ(cell(runHs(records, intervalList({{1000, 1005}}), intervalList({{1000, 1005}})), "FOLD_80_BASE_PENALTY"),
            "0");
}

TEST(HsMetricRun, DepthSaturates) {
  std::string records;
  for (int i = 0; i < 40000; ++i) records += rec("r" + std::to_string(i), 97, 1000, 1, 60, 1900);
  const std::string t = intervalList({{1000, 1001}});
  EXPECT_EQ(cell(runHs(records, t, t), "MEAN_TARGET_COVERAGE"), "32767");
}

TEST(HsMetricRun, SetupErrors) {
  MiniRun mini(bases2000(), rec("a", 97, 1000, 10, 60, 1500));
  const std::string good = mini.file("t.interval_list"), bed = mini.file("t.bed"), other = mini.file("o.interval_list");
  testutil::writeFile(good, intervalList({{1000, 1100}}));
  testutil::writeFile(bed, "c1\t1000\t1100\n");
  testutil::writeFile(other, intervalList({{1000, 1100}}, 3000));
  const std::string out = mini.file("hs.txt");
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{out}, "HsMetricAlgo: missing options --targets_list and --baits_list"},
      {{"--baits_list", bed, out}, "HsMetricAlgo: invalid interval list file " },
      {{"--baits_list", mini.file("none"), out}, "HsMetricAlgo: cannot open interval list file "},
      {{"--baits_list", other, out}, "HsMetricAlgo: the contig lists in target list and reference file are not matched"},
      {{"--targets_list", good, "--baits_list", other, out},
       "HsMetricAlgo: the contig lists in baits list and reference file are not matched"},
      {{"--baits_list", good, "--clip_overlapping_reads", "no", out},
       "HsMetricAlgo: clip_overlapping_reads possible values: {true, false}  (--clip_overlapping_reads no)"},
      {{"--baits_list", good, "--coverage_cap", "0", out},
       "HsMetricAlgo: coverage_cap should be a number from 1 to 32767 (--coverage_cap 0)"},
      {{"--baits_list", good, "--coverage_cap", "40000", out},
       "HsMetricAlgo: coverage_cap should be a number from 1 to 32767 (--coverage_cap 40000)"},
      // Numbers are whole base-10 values: text that is no number is refused.
      {{"--baits_list", good, "--min_map_qual", "abc", out}, "Error: HsMetricAlgo: Invalid min_map_qual value abc"},
      {{"--baits_list", good, "--min_base_qual", "20x", out}, "Error: HsMetricAlgo: Invalid min_base_qual value 20x"},
      {{"--baits_list", good, "--bogus", out}, "HsMetricAlgo: invalid option ?"},
      {{"--baits_list", good, mini.file("no/dir/hs.txt")}, "Error: HsMetricAlgo: cannot open file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> words = {"HsMetricAlgo"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    testutil::Argv argv(words);
    try {
      HsMetricAlgo algo(&mini.ctx, argv.argc(), argv.argv());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // Only the bait list: it is the target list too; FALSE is a value.
  testutil::Argv argv({"HsMetricAlgo", "--baits_list", good, "--clip_overlapping_reads", "FALSE", out});
  HsMetricAlgo algo(&mini.ctx, argv.argc(), argv.argv());
  for (auto& r : mini.run(algo, 100)) algo.merge(mini.ctx.shard, std::move(r));
  mini.finish(algo);
  const std::string text = testutil::readFile(out);
  EXPECT_EQ(cell(text, "TARGET_TERRITORY"), cell(text, "BAIT_TERRITORY"));
  EXPECT_EQ(cell(text, "BAIT_SET"), "t");
}

}  // namespace
