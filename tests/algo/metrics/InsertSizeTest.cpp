// InsertSizeMetricAlgo's accumulator: which reads count, orientations, the
// summaries of small histograms, trimming and the 5% rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/InsertSizeMetricAlgo.h"

namespace {

using metricstest::SamReads;
using metricstest::sections;

std::string describe(const InsertSizeSummary& s) {
  std::string out = formatText("pairs %ld min %d max %d median %g mad %g mean %g sd %g widths", long(s.readPairs),
                               s.min, s.max, s.median, s.mad, s.mean, s.standardDeviation);
  for (int64_t w : s.widths) out += " " + std::to_string(w);
  return out;
}

TEST(InsertSizeSummary, SmallHistograms) {
  struct Case {
    std::map<int32_t, int64_t> h;
    const char* summary;
    const char* trimmed;  // keys left, as "k:c ..."
  } cases[] = {
      {{{100, 1}, {200, 1}},
       "pairs 2 min 100 max 200 median 150 mad 50 mean 150 sd 70.7107 widths 101 101 101 101 101 101 101 101 101 101",
       "100:1 200:1"},
      // The deviations 50.5 and 50.5 keep their halves.
      {{{100, 1}, {201, 1}},
       "pairs 2 min 100 max 201 median 150.5 mad 50.5 mean 150.5 sd 71.4178 widths 101 101 101 101 101 103 103 103 "
       "103 103",
       "100:1 201:1"},
      {{{100, 10}}, "pairs 10 min 100 max 100 median 100 mad 0 mean 100 sd 0 widths 1 1 1 1 1 1 1 1 1 1", "100:10"},
      {{{100, 1}, {300, 1}},
       "pairs 2 min 100 max 300 median 200 mad 100 mean 200 sd 141.421 widths 201 201 201 201 201 201 201 201 201 201",
       "100:1 300:1"},
      // Median 100, MAD 1: keys above 110 are trimmed from the mean, the
      // standard deviation and the histogram, not from min, max or widths.
      {{{99, 3}, {100, 4}, {101, 3}, {500, 1}},
       "pairs 11 min 99 max 500 median 100 mad 1 mean 100 sd 0.816497 widths 1 1 1 3 3 3 3 3 3 801",
       "99:3 100:4 101:3"},
      // A single pair left: 0/0 standard deviation.
      {{{100, 1}}, "pairs 1 min 100 max 100 median 100 mad 0 mean 100 sd -nan widths 1 1 1 1 1 1 1 1 1 1", "100:1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.summary);
    const InsertSizeSummary s = computeInsertSizeSummary(c.h, 10.0);
    std::string got = describe(s);
    if (got.find("sd nan") != std::string::npos) got.replace(got.find("sd nan"), 6, "sd -nan");
    EXPECT_EQ(got, c.summary);
    std::string left;
    for (const auto& kv : c.h) left += (left.empty() ? "" : " ") + std::to_string(kv.first) + ":" + std::to_string(kv.second);
    EXPECT_EQ(left, c.trimmed);
  }
}

TEST(InsertSizeMetric, CountedReadsAndOrientations) {
  // The second read of each pair is the one counted.
  struct Case {
    const char* line;
    const char* orientation;  // "" when not counted
  } cases[] = {
      // Reverse read 1000..1150 whose mate starts at 800: FR, key 350.
      {"p\t147\tc1\t1001\t60\t150M\t=\t801\t-350", "FR"},
      {"p\t1171\tc1\t1001\t60\t150M\t=\t801\t-350", ""},   // duplicate
      {"p\t403\tc1\t1001\t60\t150M\t=\t801\t-350", ""},    // secondary
      {"p\t2195\tc1\t1001\t60\t150M\t=\t801\t-350", ""},   // supplementary
      {"p\t99\tc1\t801\t60\t150M\t=\t1001\t350", ""},      // first of pair
      {"p\t137\tc1\t801\t60\t150M\t=\t801\t0", ""},        // mate unmapped
      {"p\t163\tc1\t801\t60\t150M\t=\t1001\t0", ""},       // TLEN 0
      {"p\t659\tc1\t1001\t60\t150M\t=\t801\t-350", "FR"},  // QC-failed counts
      {"p\t129\tc1\t1001\t60\t150M\t=\t801\t-350", "TANDEM"},
      {"p\t177\tc1\t1001\t60\t150M\t=\t801\t-350", "TANDEM"},
      // Reverse read whose last base (1149) is its mate's start: RF.
      {"p\t145\tc1\t1001\t60\t150M\t=\t1150\t149", "RF"},
      {"p\t145\tc1\t1001\t60\t150M\t=\t1149\t150", "FR"},
      // Forward read: FR when TLEN > 0, RF otherwise, in signed arithmetic
      // (a TLEN that would wrap below 0 is outward).
      {"p\t161\tc1\t1001\t60\t150M\t=\t1101\t250", "FR"},
      {"p\t161\tc1\t1001\t60\t150M\t=\t1\t-2000", "RF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SamReads reads;
    reads.add(std::string(c.line) + "\t" + std::string(150, 'A') + "\t5");
    InsertSizeMetric m(nullptr);
    metricstest::feed(m, reads.all());
    const std::vector<std::string> rows = metricstest::lines(sections(m));
    const std::string row = rows.size() > 1 ? rows[1] : "";
    if (*c.orientation == 0) {
      EXPECT_EQ(row, "");
    } else {
      EXPECT_NE(row.find(std::string("\t") + c.orientation + "\t"), std::string::npos) << row;
    }
  }
}

TEST(InsertSizeMetric, FivePercentRuleAndSections) {
  // n FR pairs at 300 and one RF pair at 500: the RF orientation is
  // reported with 19 pairs in all (1 > trunc(0.95)), not with 20.
  for (int fr : {18, 19}) {
    SCOPED_TRACE(fr);
    SamReads reads;
    for (int i = 0; i < fr; ++i) reads.add("p\t163\tc1\t1001\t60\t10M\t=\t1201\t300\tAAAAAAAAAA\t5");
    reads.add("p\t145\tc1\t1001\t60\t10M\t=\t1010\t500\tAAAAAAAAAA\t5");
    InsertSizeMetric m(nullptr);
    metricstest::feed(m, reads.all());
    const std::string text = sections(m);
    const bool rf = fr == 18;
    EXPECT_EQ(text.find("\tRF\t") != std::string::npos, rf) << text;
    EXPECT_NE(text.find(rf ? "\ninsert_size\tAll_Reads.fr_count\tAll_Reads.rf_count\n300\t" + std::to_string(fr) +
                                 "\t0\n500\t0\t1\n\n"
                           : "\ninsert_size\tAll_Reads.fr_count\n300\t19\n\n"),
              std::string::npos)
        << text;
  }
  InsertSizeMetric empty(nullptr);
  const std::string text = sections(empty);
  EXPECT_EQ(text.substr(text.find("\n\n")), "\n\ninsert_size\n\n");
}

}  // namespace
