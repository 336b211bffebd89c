// AlignmentStat's accumulator on reads made from SAM lines against a small
// reference slice: adapters, chimeras, mismatches, medians and the category
// rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/AlignmentStat.h"

namespace {

using metricstest::SamReads;
using metricstest::cell;
using metricstest::sections;

// 40 reference bases at slice start 100 (SAM POS 101).
const std::string kSlice = "ACGTACGTCCGGTTAACCGGACGTACGTCCGGTTAACCGG";

using Categories = MultiCategroyReadMetric<AlignmentSummaryMetric>;

std::string run(const AlignmentSummarySettings& settings, const std::vector<std::string>& sam, const char* column,
                const char* category = "UNPAIRED") {
  SamReads reads;
  for (const std::string& line : sam) reads.add(line);
  Categories m(&settings);
  for (const BAMRead* r : reads.all()) m.handleRead(r, kSlice, 100);
  const std::string text = sections(m);
  // Find the row of the category.
  const std::vector<std::string> rows = metricstest::lines(text);
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i].rfind(std::string(category) + "\t", 0) == 0) return cell(rows[0] + "\n" + rows[i] + "\n", column);
  return "<no " + std::string(category) + " row>";
}

TEST(AlignmentStatMetric, AdapterReads) {
  AlignmentSummarySettings s;
  s.adapterKmers = adapterKmers({"AAAACCCCGGGGTTTTAC", "acgtacgtacgtacgt"});
  struct Case {
    const char* seq;
    const char* pct;
  } cases[] = {
      {"AAAACCCCGGGGTTTT", "1.000000"},    // a window
      {"AAAACCCCGGGGTTTA", "1.000000"},    // one difference
      {"AAAACCCCGGGGTTAA", "0.000000"},    // two
      {"AAAACCCCGGGGTTT", "0.000000"},     // 15 bases never match
      {"GTAAAACCCCGGGGTTTT", "1.000000"},  // reverse complement of the second window
      {"ACGTACGTACGTACGT", "0.000000"},    // lower-case adapters never match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    EXPECT_EQ(run(s, {std::string("r\t4\t*\t0\t0\t*\t*\t0\t0\t") + c.seq + "\t5"}, "PCT_ADAPTER"), c.pct);
  }
  // Default adapters: windows with two of the fourth adapter's N are left out.
  const std::vector<std::string> kmers = adapterKmers(defaultAdapters());
  for (const std::string& k : kmers) EXPECT_LE(std::count(k.begin(), k.end(), 'N'), 1) << k;
  EXPECT_NE(std::find(kmers.begin(), kmers.end(), "CTGAACTCCAGTCACN"), kmers.end());
}

TEST(AlignmentStatMetric, ChimeraCandidatesAndJudgement) {
  AlignmentSummarySettings s;
  const std::string seq(10, 'A');
  auto pair = [&](const std::string& flag, int mapq, const std::string& mate, int mpos, int tlen,
                  const std::string& tags) {
    return "p\t" + flag + "\tc1\t111\t" + std::to_string(mapq) + "\t10M\t" + mate + "\t" + std::to_string(mpos) +
           "\t" + std::to_string(tlen) + "\t" + seq + "\t5" + tags;
  };
  struct Case {
    std::string line;
    const char* pct;  // "-": not a candidate
  } cases[] = {
      {pair("97", 0, "=", 300, 200, ""), "0.000000"},           // no MQ: judged even at mapq 0
      {pair("97", 60, "=", 300, 200, "\tMQ:i:19"), "-"},         // mate's quality too low
      {pair("97", 19, "=", 300, 200, "\tMQ:i:60"), "-"},         // own quality too low
      {pair("97", 60, "=", 300, 200, "\tMQ:i:60"), "0.000000"},  // a proper pair
      {pair("97", 60, "=", 300, 100001, ""), "1.000000"},        // insert too long
      {pair("97", 60, "c2", 300, 0, ""), "1.000000"},            // other contig
      {pair("65", 60, "=", 300, 200, ""), "1.000000"},           // same strand
      {pair("97", 60, "=", 300, 200, "\tSA:Z:c1,5,+,10M,60,0;"), "1.000000"},
      {pair("97", 60, "=", 111, 0, ""), "1.000000"},             // forward with TLEN 0
      {pair("97", 60, "=", 1, -200000, ""), "1.000000"},         // outward, far
      {pair("97", 60, "=", 50, -70, ""), "1.000000"},            // forward read, mate behind it
      // Reverse read at 0-based 110..120: inward while the mate starts
      // before its last base, 119.
      {pair("81", 60, "=", 118, -3, ""), "0.000000"},
      {pair("81", 60, "=", 119, -2, ""), "0.000000"},
      {pair("81", 60, "=", 120, -1, ""), "1.000000"},
      // Unpaired or mate unmapped: high quality judged, chimeric only with SA.
      {pair("0", 60, "*", 0, 0, ""), "0.000000"},
      {pair("9", 60, "=", 111, 0, "\tSA:Z:c1,5,+,10M,60,0;"), "1.000000"},
      {pair("0", 19, "*", 0, 0, "\tSA:Z:c1,5,+,10M,60,0;"), "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SamReads reads;
    reads.add(c.line);
    AlignmentSummaryMetric m(&s);
    metricstest::feed(m, reads.all());
    const std::string text = sections(m);
    const std::string pct = cell(text, "PCT_CHIMERAS");
    // Without candidates the value stays 0; add one sure chimera to tell.
    if (std::string(c.pct) == "-") {
      reads.add(pair("65", 60, "=", 300, 200, ""));
      AlignmentSummaryMetric both(&s);
      metricstest::feed(both, reads.all());
      EXPECT_EQ(cell(sections(both), "PCT_CHIMERAS"), "1.000000");
    } else {
      EXPECT_EQ(pct, c.pct);
    }
  }
}

TEST(AlignmentStatMetric, AlignedBasesMismatchesAndCycles) {
  AlignmentSummarySettings s;
  // Reference at 100: ACGTACGTCC. Forward read with one C->T difference at
  // its 2nd base (a mismatch like any other), an N at its 4th, quality 10
  // at the last base; mapq 60. Reverse read with a mismatch at its 1st
  // stored base (cycle 10), mapq 10 (not high quality).
  SamReads reads;
  reads.add("f\t0\tc1\t101\t60\t10M\t*\t0\t0\tATGNACGTCC\t555555555+");
  reads.add("r\t16\tc1\t101\t10\t10M\t*\t0\t0\tTCGTACGTCC\t5");
  reads.add("d\t0\tc1\t101\t60\t4M2D2I2M\t*\t0\t0\tACGTTTGT\t5");
  reads.add("q\t512\tc1\t101\t60\t10M\t*\t0\t0\tNNNNNNNNNN\t5");  // QC-failed: totals and no-calls only
  AlignmentSummaryMetric m(&s);
  for (const BAMRead* r : reads.all()) m.handleRead(r, kSlice, 100);
  const std::string text = sections(m);
  EXPECT_EQ(cell(text, "TOTAL_READS"), "4");
  EXPECT_EQ(cell(text, "PF_READS"), "3");
  EXPECT_EQ(cell(text, "PF_ALIGNED_BASES"), "26");
  EXPECT_EQ(cell(text, "PF_HQ_ALIGNED_BASES"), "16");
  EXPECT_EQ(cell(text, "PF_HQ_ALIGNED_Q20_BASES"), "15");
  // Mismatches: T (C->T) and N of f, T of r: 3 of 26.
  EXPECT_EQ(cell(text, "PF_MISMATCH_RATE"), formatText("%lf", 3.0 / 26));
  EXPECT_EQ(cell(text, "PF_HQ_ERROR_RATE"), formatText("%lf", 2.0 / 16));
  // Two indel operations in 26 aligned bases.
  EXPECT_EQ(cell(text, "PF_INDEL_RATE"), formatText("%lf", 2.0 / 26));
  // Mismatch counts per mapped read {f: 2, r: 0, d: 0}: median 0.
  EXPECT_EQ(cell(text, "PF_HQ_MEDIAN_MISMATCHES"), "0.000000");
  // Cycle 4 fails in the QC-failed read and in f: 2 of 4 reads; every cycle
  // of the QC-failed read is 1 of 4. None reaches 80%.
  EXPECT_EQ(cell(text, "BAD_CYCLES"), "0");
  EXPECT_EQ(cell(text, "MEAN_READ_LENGTH"), "9.500000");
}

TEST(AlignmentStatMetric, MismatchMedian) {
  EXPECT_EQ(histogramMedian(std::map<int64_t, int64_t>{{0, 2}, {3, 2}}), 1.5);
  EXPECT_EQ(histogramMedian(std::map<int64_t, int64_t>{{0, 1}, {3, 2}}), 3.0);
  EXPECT_EQ(histogramMedian(std::map<int64_t, int64_t>{{7, 1}}), 7.0);
  EXPECT_EQ(histogramMedian(std::map<int64_t, int64_t>{}), 0.0);
}

TEST(AlignmentStatMetric, CategoryRows) {
  AlignmentSummarySettings s;
  const std::string first = "p\t65\tc1\t101\t60\t10M\t=\t121\t30\tACGTACGTCC\t5";
  const std::string second = "p\t129\tc1\t121\t60\t10M\t=\t101\t-30\tACGTACGTCC\t5";
  const std::string single = "u\t0\tc1\t101\t60\t10M\t*\t0\t0\tACGTACGTCC\t5";
  struct Case {
    std::vector<std::string> sam;
    const char* categories;
  } cases[] = {
      {{first, second}, "FIRST_OF_PAIR SECOND_OF_PAIR PAIR"},
      {{single}, "UNPAIRED"},
      {{first, second, single}, "FIRST_OF_PAIR SECOND_OF_PAIR PAIR UNPAIRED"},
      {{}, "UNPAIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.categories);
    SamReads reads;
    for (const std::string& l : c.sam) reads.add(l);
    Categories m(&s);
    metricstest::feed(m, reads.all());
    const std::vector<std::string> rows = metricstest::lines(sections(m));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("CATEGORY\tTOTAL_READS\tPF_READS\t", 0), 0u);
    std::string got;
    for (size_t i = 1; i + 1 < rows.size(); ++i) got += (got.empty() ? "" : " ") + rows[i].substr(0, rows[i].find('\t'));
    EXPECT_EQ(got, c.categories);
    if (c.sam.size() >= 2) {
      EXPECT_EQ(run(s, c.sam, "TOTAL_READS", "PAIR"), "2");
      EXPECT_EQ(run(s, c.sam, "TOTAL_READS", "FIRST_OF_PAIR"), "1");
    }
  }
  // Merging shards category by category equals one pass.
  SamReads a, b;
  a.add(first);
  b.add(second);
  b.add(single);
  Categories ma(&s), mb(&s), all(&s);
  metricstest::feed(ma, a.all());
  metricstest::feed(mb, b.all());
  metricstest::feed(all, a.all());
  metricstest::feed(all, b.all());
  ma.merge(mb);
  EXPECT_EQ(sections(ma), sections(all));
}

}  // namespace
