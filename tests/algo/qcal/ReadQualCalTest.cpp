/*
 * Checks how a text recalibration table turns into changed base qualities, and how the same kind
 * of table is summarised as plot rows. Table text is put together from small row helpers, written
 * to a temporary directory, and loaded through init, which must run before getRGIndex gives the
 * read-group index that recalibrate takes. Settings are applied before init. Expected qualities
 * follow from the observation and error counts in the rows, not from their empirical quality
 * column, which the helpers leave at 0. Further tests cover the static level map, load failures,
 * and one table shared by many threads.
 */
#include "algo/qcal/ReadQualCal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QcalTestUtil.h"
#include "TestUtil.h"
#include "algo/qcal/QualCal.h"
#include "base/coop.h"

using namespace qcaltest;

namespace {

// A text table with the given rows; counts chosen so that estimates are
// exact: 1e8 observations at the error rate of quality Q give Q whatever
// the prior.
std::string tableText(const std::vector<std::string>& rt0, const std::vector<std::string>& rt1,
                      const std::vector<std::string>& rt2) {
  // The 5 counts the tables that follow: Arguments, Quantized and RecalTable0 to RecalTable2. The
  // 17 must equal the number of entries in args, so adding or dropping an argument means changing
  // it too.
  std::string t = "#:KELMARON_QCAL_TABLE.V1:5\n#:KELMARON_QCAL_TABLE:2:17;\n"
                  "#:KELMARON_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n"
                  "Argument\tValue\n";
  // Three of these values decide results further down: maximum_cycle_value 500 is the read length
  // limit the 501-base read breaks, mismatches_context_size 2 makes two-base contexts such as AC,
  // and low_quality_tail 2 empties the context window of a read whose qualities are all 2.
  const char* args[] = {"binary_tag_name\tnull", "covariate\tnull", "default_platform\tnull",
                        "deletions_default_quality\t45", "force_platform\tnull", "indels_context_size\t3",
                        "insertions_default_quality\t45", "low_quality_tail\t2", "maximum_cycle_value\t500",
                        "mismatches_context_size\t2", "mismatches_default_quality\t-1", "no_standard_covs\tfalse",
                        "quantizing_levels\t16", "recalibration_report\tnull", "run_without_dbsnp\tfalse",
                        "solid_nocall_strategy\tTHROW_EXCEPTION", "solid_recal_mode\tSET_Q_ZERO"};
  for (const char* a : args) t += std::string(a) + "\n";
  t += "\n#:KELMARON_QCAL_TABLE:3:94\n#:KELMARON_QCAL_TABLE:Quantized:Quality quantization map\n"
       "QualityScore\tCount\tQuantizedScore\n";
  // An identity map, one row for each of the 94 qualities announced in the header, so quantization
  // does not alter the estimates the tests look for.
  for (int q = 0; q < 94; ++q) t += std::to_string(q) + "\t0\t" + std::to_string(q) + "\n";
  // The row count in the header is taken from the rows themselves, so an empty list still gives a
  // well-formed section: header, column names and a count of 0.
  auto section = [&](const char* name, int columns, const char* names, const std::vector<std::string>& rows) {
    t += "\n#:KELMARON_QCAL_TABLE:" + std::to_string(columns) + ":" + std::to_string(rows.size()) +
         "\n#:KELMARON_QCAL_TABLE:" + name + ":\n" + names + "\n";
    for (const std::string& r : rows) t += r + "\n";
  };
  section("RecalTable0", 6, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", rt0);
  section("RecalTable1", 6, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", rt1);
  section("RecalTable2", 8,
          "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors",
          rt2);
  return t + "\n";
}

// Errors of 1e8 observations at quality q, as the table prints them.
std::string errorsAt(double q) {
  // For q = 30 this gives 1e8 * 0.001 = 100000.00, and for q = 20 it gives 1000000.00. Rounding to
  // two decimals is far too small to move the estimate.
  char buf[64];
  snprintf(buf, sizeof buf, "%.2f", 1e8 * std::pow(10.0, -q / 10.0));
  return buf;
}
// The reported quality and the quality implied by the errors are set apart, so a test can tell
// which of the two a result came from.
std::string rt0(const char* event, double reported, double q) {
  return std::string("rg\t") + event + "\t0\t" + std::to_string(reported) + "\t100000000\t" + errorsAt(q);
}
std::string rt1(int quality, const char* event, double q) {
  return "rg\t" + std::to_string(quality) + "\t" + event + "\t0\t100000000\t" + errorsAt(q);
}
std::string rt2(int quality, const std::string& value, const char* covariate, const char* event, double q) {
  return "rg\t" + std::to_string(quality) + "\t" + value + "\t" + covariate + "\t" + event + "\t0\t100000000\t" +
         errorsAt(q);
}

// The outcome for one read: quals holds plain quality values, while bi holds characters offset by
// 33, so quality 40 appears as char(73).
struct Recalibrated {
  std::vector<uint8_t> quals;
  std::string bi;
};

// Loads text, binds read group "rg" with platform, and recalibrates one read.
struct Fixture {
  // Declared before table, so the directory is destroyed after the table that was loaded from it.
  testutil::TempDir dir;
  std::unique_ptr<ReadQualCal> table;
  ReadGroupInfo rg;

  Fixture(const std::string& text, QualCalSettings settings = QualCalSettings(), const char* platform = "ILLUMINA") {
    testutil::writeFile(dir.file("t.table"), text);
    table.reset(new ReadQualCal(dir.file("t.table"), false));
    // Settings such as the prior and the static levels have to be in place before init builds from
    // them.
    table->applySettings(settings);
    table->init(false);
    rg.id = "rg";
    rg.index = 0;
    // Stays available to the tests as rgIndex; it is -1 when the platform is not recognised, and
    // run then passes that -1 on to recalibrate.
    rgIndex = table->getRGIndex("rg", platform);
  }
  Recalibrated run(const std::string& bases, std::vector<uint8_t> quals, uint16_t flag = 0) {
    ReadSpec s;
    s.cigar = std::to_string(bases.size()) + "M";
    s.bases = bases;
    s.quals = quals;
    s.flag = flag;
    std::unique_ptr<BAMRead> read = makeRead(s, &rg);
    // The read keeps its own copy of the input qualities, while recalibrate overwrites the copy in
    // r. The insertion string starts as all N, which is 45 + 33, so an untouched string is easy to
    // recognise.
    Recalibrated r{quals, std::string(bases.size(), 'N')};
    table->recalibrate(*read, r.quals.data(), &r.bi[0], nullptr, rgIndex);
    return r;
  }
  int rgIndex = -1;
};

TEST(ReadQualCal, ApplicationCases) {
  const std::string bases = "ACGTACGTAC";
  {
    SCOPED_TRACE("fallback outside the loaded qualities");
    // Only 2 and 40 have quality rows. 41 and 35 therefore fall back to the read group's 30, while
    // 40 takes its own 37.
    Fixture f(tableText({rt0("M", 30, 30)}, {rt1(2, "M", 2), rt1(40, "M", 37)}, {}));
    Recalibrated r = f.run(bases, {41, 40, 35, 5, 40, 40, 40, 40, 40, 40});
    EXPECT_EQ(r.quals, (std::vector<uint8_t>{30, 37, 30, 5, 37, 37, 37, 37, 37, 37}));  // below 6 stays
    EXPECT_EQ(r.bi, std::string(10, 'N'));  // no insertion rows: left alone
  }
  {
    SCOPED_TRACE("prior");
    const std::string text =
        tableText({"rg\tM\t0\t20\t0\t0.00", "rg\tI\t0\t40\t0\t0.00"}, {rt1(2, "M", 2)}, {});
    // With no observations the data carry no weight, so the estimate is the prior itself, here the
    // reported quality 20 of the M row.
    EXPECT_EQ(Fixture(text).run(bases, std::vector<uint8_t>(10, 30)).quals[0], 20);
    QualCalSettings prior30;
    prior30.hasPrior = true;
    prior30.prior = 30;
    Recalibrated r = Fixture(text, prior30).run(bases, std::vector<uint8_t>(10, 30));
    EXPECT_EQ(r.quals[0], 30);         // the mismatch fallback leans on the prior
    EXPECT_EQ(r.bi, std::string(10, char(40 + 33)));  // insertions keep their own
  }
  {
    SCOPED_TRACE("read group without quality rows, indel qualities");
    // No M quality row exists, so the mismatch result is the read group's estimate 22, not its
    // reported 25. Insertions do have a row for 45, and its 37 wins over the group's 40.
    Fixture f(tableText({rt0("M", 25, 22), rt0("I", 45, 40)}, {rt1(45, "I", 37)}, {}));
    Recalibrated r = f.run(bases, std::vector<uint8_t>(10, 30));
    EXPECT_EQ(r.quals, std::vector<uint8_t>(10, 22));
    EXPECT_EQ(r.bi, std::string(10, char(37 + 33)));  // N (45) read as stored 78
  }
  {
    SCOPED_TRACE("context and cycle corrections, no cycle rows, empty context window");
    // Q_30 = 30; context AC (code 4): 33, so +3 at the C of "AC".
    Fixture noCycles(tableText({rt0("M", 30, 30)}, {rt1(30, "M", 30)}, {rt2(30, "AC", "Context", "M", 33)}));
    // Only the C at index 2 follows an A. The contexts of the other bases have no row, so they
    // keep the plain 30.
    Recalibrated r = noCycles.run("TACT", {30, 30, 30, 30});
    EXPECT_EQ(r.quals, (std::vector<uint8_t>{30, 30, 33, 30}));
    // Every base at most quality 2 leaves no context window: min_qual 0 lets
    // them be recalibrated, with the unknown context.
    QualCalSettings all;
    all.hasMinQual = true;
    all.minQual = 0;
    Fixture low(tableText({rt0("M", 2, 2)}, {rt1(2, "M", 4)}, {rt2(2, "AC", "Context", "M", 8)}), all);
    // The C at index 2 would become 8 if its AC context counted. A result of 4 there shows that
    // the quality row applies without the context correction.
    EXPECT_EQ(low.run("TACT", {2, 2, 2, 2}).quals, (std::vector<uint8_t>{4, 4, 4, 4}));
    // Cycle 2 of a forward read: -2 more; context and cycle add up.
    Fixture cycles(tableText({rt0("M", 30, 30)}, {rt1(30, "M", 30)},
                             {rt2(30, "AC", "Context", "M", 33), rt2(30, "2", "Cycle", "M", 28)}));
    // The C at index 1 is both the end of AC and cycle 2, so it gets 30 + 3 - 2 = 31.
    EXPECT_EQ(cycles.run("ACTT", {30, 30, 30, 30}).quals, (std::vector<uint8_t>{30, 31, 30, 30}));
    // A reverse read is sequenced from its end: its cycle 2 is the third base.
    EXPECT_EQ(cycles.run("TTCT", {30, 30, 30, 30}, kBamFReverse).quals, (std::vector<uint8_t>{30, 30, 28, 30}));
  }
  {
    SCOPED_TRACE("static levels");
    QualCalSettings levels;
    levels.levels = {10, 20, 30};
    // Quality 30 has no row, so the read group's 25 is what reaches the levels: rounding down
    // gives 20, and the nearest level below gives 30.
    Fixture down(tableText({rt0("M", 30, 25)}, {rt1(2, "M", 2)}, {}), levels);
    EXPECT_EQ(down.run(bases, std::vector<uint8_t>(10, 30)).quals[0], 20);
    levels.hasRoundingDown = true;
    levels.roundingDown = false;
    Fixture nearest(tableText({rt0("M", 30, 25)}, {rt1(2, "M", 2)}, {}), levels);
    EXPECT_EQ(nearest.run(bases, std::vector<uint8_t>(10, 30)).quals[0], 30);
  }
}

TEST(ReadQualCal, StaticLevels) {
  // The levels are passed out of order on purpose: the result must not depend on their order.
  // Qualities from 6 up to the lowest level go to 6, and those under 6 map to themselves.
  const std::vector<uint8_t> down = applyStaticLevels({30, 10, 20}, true);
  EXPECT_EQ(down[25], 20);
  for (int q = 6; q <= 9; ++q) EXPECT_EQ(down[size_t(q)], 6) << q;
  for (int q = 0; q <= 5; ++q) EXPECT_EQ(down[size_t(q)], q);
  EXPECT_EQ(down[30], 30);
  EXPECT_EQ(down[93], 30);
  const std::vector<uint8_t> nearest = applyStaticLevels({10, 20, 30}, false);
  // Error chances are compared, not quality numbers: Q25 is 0.0032, which is 0.0022 from Q30's
  // 0.001 but 0.0068 from Q20's 0.01.
  EXPECT_EQ(nearest[25], 30);  // its chance of being right is nearer Q30's than Q20's
  EXPECT_EQ(nearest[12], 10);
  // A single level takes in everything from 6 upwards, even qualities below it: 6 becomes 20 here,
  // where the three-level map above leaves it at 6.
  const std::vector<uint8_t> single = applyStaticLevels({20}, true);
  EXPECT_EQ(single[5], 5);
  EXPECT_EQ(single[6], 20);
  EXPECT_EQ(single[93], 20);
  // A level past the quality range is the top quality, never past the map.
  EXPECT_EQ(applyStaticLevels({10, 1000}, true)[200], 93);

  testing::internal::CaptureStderr();
  // Nothing is loaded, so the file name is never needed. Capture starts before construction, and
  // the exact comparison also fails if the constructor prints anything.
  ReadQualCal t("x", false);
  t.setStaticQuantization({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: the static quantization level is 0!\n");
}

TEST(ReadQualCal, PlatformsAndReadGroups) {
  const std::string text = tableText({rt0("M", 30, 30)}, {rt1(30, "M", 25)}, {});
  struct Case {
    const char* platform;
    int index;
  };
  // Platform names match in lower case and with further text after them, and a null platform is
  // accepted. An unknown name gives -1 even though the read group is in the table.
  const Case cases[] = {{"Illumina HiSeq", 0}, {"ls454", 0}, {"nanopore", -1}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform ? c.platform : "no platform");
    Fixture f(text, QualCalSettings(), c.platform);
    EXPECT_EQ(f.rgIndex, c.index);
    EXPECT_EQ(f.table->getRGIndex("other", nullptr), -1);
  }
  // 454 is a flow platform: cycles follow flows, and any length is fine.
  Fixture flow(text, QualCalSettings(), "LS454");
  // The last of 600 bases still gets the quality row's 25, though the read is longer than the
  // maximum cycle value of 500.
  EXPECT_EQ(flow.run(std::string(600, 'A'), std::vector<uint8_t>(600, 30)).quals[599], 25);
  // A discrete-platform read longer than the table's maximum cycle value.
  Fixture discrete(text);
  EXPECT_THROW(discrete.run(std::string(501, 'A'), std::vector<uint8_t>(501, 30)), std::invalid_argument);
  // An unknown platform leaves the read alone.
  Fixture unknown(text, QualCalSettings(), "nanopore");
  EXPECT_EQ(unknown.run("ACGT", {30, 30, 30, 30}).quals, (std::vector<uint8_t>{30, 30, 30, 30}));
}

TEST(ReadQualCal, LoadFailures) {
  testutil::TempDir dir;
  // A table that loads, from which the broken ones are cut: one has its first line replaced to
  // claim 3 tables instead of 5, another loses its second half.
  const std::string good = tableText({rt0("M", 30, 30)}, {rt1(30, "M", 25)}, {});
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"no tables", "#:KELMARON_QCAL_TABLE.V1:0\n"},
      {"three tables", "#:KELMARON_QCAL_TABLE.V1:3\n" + good.substr(good.find('\n') + 1)},
      {"truncated", good.substr(0, good.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(dir.file("bad.table"), c.text);
    ReadQualCal t(dir.file("bad.table"), false);
    // Each capture must be ended by GetCapturedStderr before the next begins, which is why the
    // check on the captured text comes after the try block on every pass.
    testing::internal::CaptureStderr();
    try {
      t.init(true);
      // Reached only if init returns normally; without it a bad table that loads would pass
      // unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Error: QualCal failed to load table file " + dir.file("bad.table"));
    }
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  }
  ReadQualCal missing(dir.file("missing.table"), false);
  testing::internal::CaptureStderr();
  EXPECT_THROW(missing.init(true), std::invalid_argument);
  testing::internal::GetCapturedStderr();
}

TEST(ReadQualCal, PoolBuildAndConcurrentUse) {
  // Two read groups, built on a pool, used from many threads at once.
  std::string text = tableText({rt0("M", 30, 30), "rg2\tM\t0\t30\t100000000\t" + errorsAt(20)},
                               {rt1(30, "M", 27), "rg2\t30\tM\t0\t100000000\t" + errorsAt(22)},
                               {rt2(30, "AC", "Context", "M", 33), rt2(30, "7", "Cycle", "M", 28)});
  testutil::TempDir dir;
  testutil::writeFile(dir.file("t.table"), text);
  ReadQualCal onPool(dir.file("t.table"), false), inline_(dir.file("t.table"), false);
  // With true, the table is finished by delayed_init on a pool; with false, init alone makes it
  // ready. Both must then recalibrate identically.
  onPool.init(true);
  inline_.init(false);
  thread_coop pool;
  pool.start(2);
  onPool.delayed_init(&pool);
  // The pool is left and joined before the first lookup, so the build has ended by the time the
  // table is used.
  pool.leave();
  pool.join();
  ReadGroupInfo rg;
  rg.id = "rg";
  rg.index = 0;
  // These are assertions because recalibrateAll passes index 0 as a constant, and its comparisons
  // mean nothing if "rg" sits elsewhere.
  ASSERT_EQ(onPool.getRGIndex("rg", "ILLUMINA"), 0);
  ASSERT_EQ(inline_.getRGIndex("rg", "ILLUMINA"), 0);
  ASSERT_EQ(onPool.getRGIndex("rg2", "ILLUMINA"), 1);
  const std::string ref = testReference();
  std::vector<std::unique_ptr<BAMRead>> reads;
  for (int i = 0; i < 64; ++i) {
    ReadSpec s;
    s.cigar = "100M";
    // Each read starts one base further along the reference and every second one is reversed, so
    // AC contexts and cycle 7 fall on different bases.
    s.bases = ref.substr(size_t(i), 100);
    s.quals.assign(100, 30);
    s.flag = i % 2 ? kBamFReverse : 0;
    reads.push_back(makeRead(s, &rg));
  }
  auto recalibrateAll = [&](const ReadQualCal& t) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : reads) {
      // Works on a copy, so the shared reads are never changed and the same ones can be
      // recalibrated again, also by several threads at once.
      std::vector<uint8_t> q(r->qual, r->qual + r->len);
      t.recalibrate(*r, q.data(), nullptr, nullptr, 0);
      out.push_back(q);
    }
    return out;
  };
  const std::vector<std::vector<uint8_t>> expected = recalibrateAll(inline_);
  EXPECT_EQ(recalibrateAll(onPool), expected);
  // Guards against a table that does nothing: two tables that both left the reads alone would
  // agree as well.
  EXPECT_NE(expected[0], std::vector<uint8_t>(100, 30));
  std::vector<std::thread> threads;
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only its own element, so the counters need no lock. A thread adds 1 for
      // each round that equals the single-threaded result, and 20 means that no round differed.
      for (int k = 0; k < 20; ++k) same[size_t(t)] += recalibrateAll(onPool) == expected;
    });
  for (auto& t : threads) t.join();
  for (int s : same) EXPECT_EQ(s, 20);
}

}  // namespace

namespace {

TEST(QualCalPlot, RowsAggregateByCovariateValue) {
  // Builds a row with a chosen observation count and no errors, so that sums over rows can be
  // checked by hand.
  auto small = [](int q, const std::string& value, const char* covariate, const char* event, int obs) {
    return "rg\t" + std::to_string(q) + "\t" + value + "\t" + covariate + "\t" + event + "\t0\t" +
           std::to_string(obs) + "\t0.00";
  };
  // The AC context appears under qualities 30 and 20 and must come out as one row. The read group
  // "only" has a quality row but no RecalTable0 row, and still has to be listed.
  const std::string text =
      tableText({rt0("M", 30, 30)}, {rt1(30, "M", 30), "rg\t45\tI\t0\t100\t0.00", "only\t20\tM\t0\t50\t1.00"},
                {small(30, "AC", "Context", "M", 100), small(20, "AC", "Context", "M", 100),
                 small(30, "-1", "Cycle", "M", 1), small(30, "-10", "Cycle", "M", 1), small(30, "-2", "Cycle", "M", 1),
                 small(30, "10", "Cycle", "M", 1), small(30, "9", "Cycle", "M", 1)});
  testutil::TempDir dir;
  testutil::writeFile(dir.file("t.table"), text);
  ReadQualCal table(dir.file("t.table"), true);
  table.init(false);
  FILE* out = fopen(dir.file("plot.csv").c_str(), "w");
  ASSERT_TRUE(out);
  writePlotRows(table, out, "After");
  // Closing flushes the rows to disk before the file is read back.
  fclose(out);
  std::vector<std::string> lines;
  std::istringstream in(testutil::readFile(dir.file("plot.csv")));
  // Each line is cut before its third comma, leaving read group, value and covariate name. As
  // text, -10 sorts before -2 and 10 before 9.
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.substr(0, line.find(',', line.find(',', line.find(',') + 1) + 1)));
  // Read groups by name; Context, Cycle, QualityScore; values as text.
  EXPECT_EQ(lines, (std::vector<std::string>{"only,20,QualityScore", "rg,AC,Context", "rg,-1,Cycle", "rg,-10,Cycle",
                                             "rg,-2,Cycle", "rg,10,Cycle", "rg,9,Cycle", "rg,30,QualityScore",
                                             "rg,45,QualityScore"}));
  const std::string csv = testutil::readFile(dir.file("plot.csv"));
  // 100 observations at Q30 and 100 at Q20: the pooled reported quality.
  EXPECT_NE(csv.find("rg,AC,Context,Base Substitution,200,0.00,"), std::string::npos) << csv;
  const size_t at = csv.find("rg,AC,Context");
  std::vector<std::string> fields;
  std::istringstream row(csv.substr(at, csv.find('\n', at) - at));
  for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
  // Must hold before fields[7] is read.
  ASSERT_EQ(fields.size(), 10u);
  // Error chances are averaged, not qualities: (100 * 0.001 + 100 * 0.01) / 200 = 0.0055, which is
  // Q22.60. A plain mean of 30 and 20 would give 25.
  EXPECT_EQ(fields[7], "22.60");  // AverageReportedQuality
  EXPECT_NE(csv.find("rg,45,QualityScore,Base Insertion,100,"), std::string::npos);  // stored 78, shown 45
  EXPECT_NE(csv.find(",After\n"), std::string::npos);
}

}  // namespace
