/*
 * Tests the target-by-sample matrix from both ends: its text table (written, read back, rejected
 * with exact messages) and its numeric steps (reordering, cached medians, low-median filtering,
 * quality control). Expected values are either worked by hand or computed again by Python scripts,
 * which exchange files with the tests through a temporary folder. The matrix works on pointers to
 * targets, so each test keeps a holder alive beside the matrix and passes it the holder's list.
 * Steps that report on standard error run between a capture start and a capture read, which must
 * stay paired.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <stdexcept>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/CnvStatistics.h"
#include "readdata/reference/FAHandle.h"

namespace {

using Entry = IntervalList::Entry;

// Targets that live as long as the test.
struct TargetWeightMatrixTargets {
  // A deque keeps its elements in place when one is added at the back, so pointers already handed
  // out stay valid. A vector would move them as it grew.
  std::deque<Entry> entries;
  // Points into this object's own entries. A copied holder would still point at the original's
  // entries, so holders are passed by pointer.
  TargetWeightMatrix::TargetList list;
  // The order of calls is the row order: the first target added describes row 0.
  const Entry* add(const char* contig, uint32_t begin, uint32_t end, const std::string& name) {
    entries.push_back(Entry{contig, begin, end, 0, name});
    list.push_back(&entries.back());
    return &entries.back();
  }
};

// Builds a matrix with samples S0, S1 and so on. With a holder, it adds one target per row, so the
// holder must start empty or the list would be longer than the matrix. With null, the caller sets
// the targets itself.
std::unique_ptr<TargetWeightMatrix> makeMatrix(int32_t rows, int32_t cols, const std::vector<double>& rowMajor,
                                               TargetWeightMatrixTargets* targets) {
  std::vector<std::vector<double>> data(rows);
  // Row r takes the half-open slice from r * cols to (r + 1) * cols: with 2 columns, row 1 takes
  // values 2 and 3. rowMajor must hold at least rows * cols values.
  for (int32_t r = 0; r < rows; ++r) data[r].assign(rowMajor.begin() + r * cols, rowMajor.begin() + (r + 1) * cols);
  auto m = std::make_unique<TargetWeightMatrix>(rows, cols, std::move(data));
  std::vector<std::string> names;
  for (int32_t c = 0; c < cols; ++c) names.push_back("S" + std::to_string(c));
  m->setSampleNames(names);
  if (targets) {
    // Row 2 becomes chr1 200-250 named T2. Tests that look targets up again spell out these same
    // coordinates and names.
    for (int32_t r = 0; r < rows; ++r) targets->add("chr1", 100 * r, 100 * r + 50, "T" + std::to_string(r));
    m->setTargets(targets->list);
  }
  return m;
}

TEST(TargetWeightMatrixTest, CoverageTableLineAndRoundTrip) {
  testutil::TempDir dir;
  TargetWeightMatrixTargets t;
  t.add("chr1", 99, 200, "T1");
  auto m = std::make_unique<TargetWeightMatrix>(1, 2, std::vector<std::vector<double>>{{5, 0.25}});
  m->setSampleNames({"N1", "N2"});
  m->setTargets(t.list);
  m->writeCoverage(dir.file("cov.tsv"));
  // The start is written just as it is held, 99, with no shift to one-based.
  EXPECT_EQ(testutil::readFile(dir.file("cov.tsv")),
            "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tN1\tN2\n"
            "chr1\t99\t200\tT1\t5\t0.25\n");
  auto back = readTargetCoverage(dir.file("cov.tsv"), false);
  EXPECT_EQ(back->targets()[0]->begin, 99u);
  // The same text read as one-based gives a start one lower: 99 becomes 98.
  EXPECT_EQ(readTargetCoverage(dir.file("cov.tsv"), true)->targets()[0]->begin, 98u);

  // A random table: our reader and pandas see the values we wrote.
  cnvtest::TestRandom rng(3);
  TargetWeightMatrixTargets many;
  const int32_t rows = 300, cols = 7;
  std::vector<double> values(rows * cols);
  // Multiples of one eighth, such as 624.875, are exact in binary and need at most three decimals,
  // so the comparisons below can ask for equality after a trip through text.
  for (double& v : values) v = rng.below(5000) / 8.0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint32_t b = rng.below(1000000);
    // The end is at least begin + 1, because the reader refuses a target that covers no base. Rows
    // are neither sorted nor grouped by contig, so the ordered match below also shows that the
    // file order is kept.
    many.add(r % 3 ? "chr2" : "chrX", b, b + 1 + rng.below(500), "tg" + std::to_string(r));
  }
  auto big = makeMatrix(rows, cols, values, nullptr);
  big->setTargets(many.list);
  big->writeCoverage(dir.file("big.tsv"));
  auto read = readTargetCoverage(dir.file("big.tsv"), false);
  ASSERT_EQ(read->rows(), rows);
  ASSERT_EQ(read->cols(), cols);
  EXPECT_EQ(read->sampleNames(), big->sampleNames());
  EXPECT_EQ(read->toRowMajorArray(), values);
  EXPECT_TRUE(read->matchesTargets(many.list, true));
  // The script reads the table independently and writes its values to pandas.txt. A failed run
  // ends the test here, before that output is read.
  ASSERT_TRUE(cnvtest::runOracle("read_coverage.py", {dir.file("big.tsv"), dir.file("pandas.txt")}));
  std::string expected;
  char buf[64];
  for (int32_t r = 0; r < rows; ++r) {
    const Entry& e = *many.list[r];
    expected += std::string(e.contig) + " " + std::to_string(e.begin) + " " + std::to_string(e.end) + " " + e.name;
    for (int32_t c = 0; c < cols; ++c) {
      // Seventeen significant digits identify any double, so a difference in the last bit would
      // show in the text.
      std::snprintf(buf, sizeof buf, " %.17g", values[r * cols + c]);
      expected += buf;
    }
    expected += "\n";
  }
  EXPECT_EQ(testutil::readFile(dir.file("pandas.txt")), expected);
}

// Each case is written to one reused path and read. The outcome, either the rows turned into a
// short string or the exception's type and text, is compared with the case's message.
TEST(TargetWeightMatrixTest, ReaderCases) {
  const std::string header = "##fileFormat  = tsv\ncontig\tstart\tstop\tname\tA\tB\n";
  enum Kind { kOk, kRuntime, kInvalid };
  struct Case {
    const char* what;
    std::string text;
    // Also decides what the values may be: the cases expect counts when it is false and log2
    // ratios when it is true, so -1 passes only with true.
    bool oneBased;
    Kind kind;
    std::string message;  // expected start of the error, or the rows read "begin-end:v1,v2;"
    bool reference = false;  // read against data/ref.fa
  };
  // Begins with the quote that closes the offending value: a case's text ends in holds "x and this
  // continues it.
  const std::string count = "\", where a read count (a finite number, not negative) belongs\n";
  const std::string ratio = "\", where a log2 copy ratio (a finite number) belongs\n";
  const Case cases[] = {
      {"plain", header + "c1\t10\t20\tt1\t1\t2\n", false, kOk, "10-20:1,2;"},
      {"one-based begin", header + "c1\t10\t20\tt1\t1\t2\n", true, kOk, "9-20:1,2;"},
      {"long line", header + "c1\t10\t20\tt1\t1\t2\t3\textra\n", false, kOk, "10-20:1,2;"},
      {"blank lines after the header", header + "\nc1\t10\t20\tt1\t1\t2\n\n", false, kOk, "10-20:1,2;"},
      {"leading zeros are decimal", header + "c1\t010\t0144\tt1\t1\t2\n", false, kOk, "10-144:1,2;"},
      {"header without samples", "contig\tstart\tstop\tname\n", false, kRuntime, "Incomplete header in the input file."},
      {"data before the header", "c1\t10\t20\tt1\t1\n" + header, false, kInvalid, "Ill-constructed input data file."},
      {"blank line before the header", "\n" + header, false, kInvalid, "Ill-constructed input data file."},
      {"no data", header, false, kInvalid, "Incorrect input target weights file."},
      {"empty file", "", false, kInvalid, "Incorrect input target weights file."},
      {"short line", header + "c1\t10\t20\tt1\t1\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: expected 6 fields"},
      {"bad value", header + "c1\t10\t20\tt1\t1\tx\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: column B holds \"x" + count},
      {"bad begin", header + "c1\t0x10\t20\tt1\t1\t2\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: bad start"},
      {"negative end", header + "c1\t10\t-20\tt1\t1\t2\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: bad stop"},
      {"begin beyond 32 bits", header + "c1\t4294967296\t20\tt1\t1\t2\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: bad start"},
      {"zero begin in a one-based table", header + "c1\t0\t20\tt1\t1\t2\n", true, kRuntime,
       "Error: CNV: Coverage file @, line 3: bad start"},
      {"header after data", header + "c1\t10\t20\tt1\t1\t2\ncontig\tstart\tstop\tname\tC\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 4: a header line follows data lines"},
      // Values a column cannot hold: counts are finite and not negative,
      // log2 copy ratios finite.
      {"nan count", header + "c1\t10\t20\tt1\t1\tnan\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: column B holds \"nan" + count},
      {"infinite count", header + "c1\t10\t20\tt1\tinf\t2\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: column A holds \"inf" + count},
      {"negative count", header + "c1\t10\t20\tt1\t1\t-0.5\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: column B holds \"-0.5" + count},
      {"negative ratio", header + "c1\t10\t20\tt1\t-1\t-2\n", true, kOk, "9-20:-1,-2;"},
      {"infinite ratio", header + "c1\t10\t20\tt1\t-inf\t2\n", true, kRuntime,
       "Error: CNV: Coverage file @, line 3: column A holds \"-inf" + ratio},
      {"nan ratio", header + "c1\t10\t20\tt1\t1\tNaN\n", true, kRuntime,
       "Error: CNV: Coverage file @, line 3: column B holds \"NaN" + ratio},
      // Targets: at least one base, within the reference's contig.
      {"start at stop", header + "c1\t20\t20\tt1\t1\t2\n", false, kRuntime,
       "Error: CNV: Coverage file @, line 3: target t1 covers no base: start 20 is not below stop 20 (start 0-based, "
       "stop exclusive)\n"},
      {"one base, one-based", header + "c1\t20\t20\tt1\t1\t2\n", true, kOk, "19-20:1,2;"},
      {"start past stop, one-based", header + "c1\t21\t20\tt1\t1\t2\n", true, kRuntime,
       "Error: CNV: Coverage file @, line 3: target t1 covers no base: start 21 lies past stop 20 (start 1-based, "
       "stop inclusive)\n"},
      {"up to the contig's end", header + "NC_016823.1\t5000\t5153\tt1\t1\t2\n", false, kOk, "5000-5153:1,2;",
       true},
      {"past the contig's end", header + "NC_016823.1\t5000\t5153\tt1\t1\t2\nNC_016823.1\t5100\t5154\tt2\t1\t2\n",
       false, kRuntime,
       "Error: CNV: Coverage file @, line 4: target t2 lies at NC_016823.1:5101-5154, past the end of NC_016823.1 "
       "(5153 bases) in the reference " + testutil::dataPath("ref.fa") + ": is the table made for this reference?\n",
       true},
      {"a contig the reference lacks", header + "c1\t10\t20\tt1\t1\t2\n", false, kOk, "10-20:1,2;", true},
  };
  FAHandle reference(testutil::dataPath("ref.fa").c_str());
  testutil::TempDir dir;
  const std::string path = dir.file("t.tsv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(path, c.text);
    std::string message = c.message;
    // The @ in an expected message stands for the path, which is known only at run time. Only the
    // first one is replaced.
    const size_t at = message.find('@');
    if (at != std::string::npos) message.replace(at, 1, path);
    try {
      auto m = readTargetCoverage(path, c.oneBased, c.reference ? &reference : nullptr);
      // Reached only when the reader threw nothing, so a case that expects an error fails here,
      // and the fatal check ends the whole test.
      ASSERT_EQ(c.kind, kOk);
      std::string got;
      for (int32_t r = 0; r < m->rows(); ++r) {
        got += std::to_string(m->targets()[r]->begin) + "-" + std::to_string(m->targets()[r]->end) + ":";
        // The cast drops the decimals to_string would print for a double, which works because the
        // accepted cases hold whole numbers. Values 1 and 2 on target 10-20 give "10-20:1,2;".
        for (int32_t col = 0; col < m->cols(); ++col) got += (col ? "," : "") + std::to_string(int(m->get(r, col)));
        got += ";";
      }
      EXPECT_EQ(got, message);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, kInvalid) << e.what();
      // These messages are compared whole, while the runtime errors below need only start with the
      // expected text. invalid_argument is not a runtime_error, so the two handlers cannot take
      // each other's cases.
      EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.kind, kRuntime) << e.what();
      // A reverse search from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  try {
    readTargetCoverage(dir.file("missing.tsv"), false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: CNV: Failed to open file " + dir.file("missing.tsv") +
                                         ": No such file or directory\n");
  }
}

TEST(TargetWeightMatrixTest, ReorderAndMatchTargets) {
  TargetWeightMatrixTargets t;
  auto m = makeMatrix(3, 2, {1, 2, 3, 4, 5, 6}, &t);
  // Unordered match: same targets in another order; an end changed is not.
  TargetWeightMatrixTargets other;
  other.add("chr1", 200, 250, "T2");
  other.add("chr1", 0, 50, "T0");
  other.add("chr1", 100, 150, "T1");
  EXPECT_TRUE(m->matchesTargets(other.list, false));
  EXPECT_FALSE(m->matchesTargets(other.list, true));
  // The list points at this entry, so the matcher sees the new end, 251 instead of 250, without
  // the list being rebuilt.
  other.entries[0].end = 251;
  EXPECT_FALSE(m->matchesTargets(other.list, false));

  // The requested order repeats T2, names a target the matrix lacks and leaves out T1.
  TargetWeightMatrixTargets order;
  order.add("chr1", 200, 250, "T2");
  order.add("chr1", 200, 250, "T2");
  order.add("chr9", 1, 2, "new");
  order.add("chr1", 0, 50, "T0");
  m->reorderRows(order.list);
  EXPECT_EQ(m->rows(), 4);
  // Only the first T2 receives the values 5 and 6. Its repeat and the unknown target become rows
  // of zeros, and T1's row is gone.
  EXPECT_EQ(m->toRowMajorArray(), (std::vector<double>{5, 6, 0, 0, 0, 0, 1, 2}));
  EXPECT_TRUE(m->matchesTargets(order.list, true));
  // The median of an even count is the mean of the middle two: 5 and 6 give 5.5.
  EXPECT_EQ(m->rowMedians(), (std::vector<double>{5.5, 0, 0, 1.5}));
}

// Applies random edits and, after each one, compares the matrix's medians with medians computed
// afresh from its current values. A mutator that forgets to update or drop a cached median is
// caught by the next query of that side.
TEST(TargetWeightMatrixTest, CachedMediansFollowEveryMutator) {
  cnvtest::TestRandom rng(5);
  for (int round = 0; round < 50; ++round) {
    TargetWeightMatrixTargets t;
    const int32_t rows = 5 + rng.below(20), cols = 3 + rng.below(8);
    std::vector<double> v(rows * cols);
    for (double& x : v) x = rng.below(20);
    auto m = makeMatrix(rows, cols, v, &t);
    // Stops at one row or one column, so a removal always has something to leave behind.
    for (int step = 0; step < 30 && m->rows() > 1 && m->cols() > 1; ++step) {
      switch (rng.below(7)) {
        case 0: m->set(rng.below(m->rows()), rng.below(m->cols()), rng.below(20)); break;
        case 1: m->removeRow(rng.below(m->rows())); break;
        case 2: m->removeColumn(rng.below(m->cols())); break;
        case 3: m->removeColumnByName(m->sampleNames()[rng.below(m->cols())]); break;
        case 4: {
          std::vector<int32_t> drop;
          // The last row is never listed, so at least one row survives. The list is ascending and
          // may be empty.
          for (int32_t r = 0; r < m->rows() - 1; ++r)
            if (rng.below(4) == 0) drop.push_back(r);
          m->removeRows(drop);
          break;
        }
        case 5: {
          // Appending a clone doubles the columns over the same targets, and keeps the source a
          // separate object from the matrix being changed.
          auto other = m->clone();
          m->appendColumns(*other);
          break;
        }
        default: m->computeMedians(rng.below(2) ? "row" : "column"); break;
      }
      // Only one side is queried per step, so the other side's cache may have to stay right across
      // several edits before it is read.
      if (rng.below(2)) {
        std::vector<double> rows = m->rowMedians();
        for (int32_t r = 0; r < m->rows(); ++r) ASSERT_EQ(rows[r], medianOfVector(m->row(r), m->cols()));
      } else {
        std::vector<double> cols = m->columnMedians();
        for (int32_t c = 0; c < m->cols(); ++c) {
          std::vector<double> col = m->column(c);
          ASSERT_EQ(cols[c], medianOfVector(col, m->rows()));
        }
      }
      // Targets and sample names must shrink and grow together with the rows and columns they
      // label.
      ASSERT_EQ(m->targets().size(), size_t(m->rows()));
      ASSERT_EQ(m->sampleNames().size(), size_t(m->cols()));
    }
  }
}

TEST(TargetWeightMatrixTest, LowMedianTargetsAndRounding) {
  TargetWeightMatrixTargets t;
  auto m = makeMatrix(4, 3, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}, &t);
  ::testing::internal::CaptureStderr();
  // The row medians are 1, 2, 3 and 4, and the threshold comes to 1.25, so only T0 goes. Each
  // remaining row is divided by its median, which is returned as its factor, leaving all ones.
  const std::vector<double> factors = removeLowMedianTargets(*m, 25);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Removed 1 out of 4 targets with low medians below threshold 1.25.\n");
  EXPECT_EQ(factors, (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(m->targets()[0]->name, "T1");
  EXPECT_EQ(m->toRowMajorArray(), std::vector<double>(9, 1.0));

  // Rounding keeps four significant digits below 1, three decimals above.
  TargetWeightMatrixTargets t2;
  // Needs a holder of its own: adding to the first one would give this one-row matrix five
  // targets.
  auto r = makeMatrix(1, 5, {0.0123456, 1.23456, 2.0004, 0.00049999, -0.12345}, &t2);
  ::testing::internal::CaptureStderr();
  const std::vector<double> f2 = removeLowMedianTargets(*r, 0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(f2.size(), 1u);
  // The last value shows that the sign matters: -0.12345 keeps three decimals, although its
  // magnitude is below 1.
  const std::vector<double> expected = {0.01235, 1.235, 2, 0.0005, -0.123};
  // The matrix holds values divided by the row's factor, so multiplying by it brings the rounded
  // value back. The tolerance covers that division and multiplication.
  for (int c = 0; c < 5; ++c) EXPECT_NEAR(r->get(0, c) * f2[0], expected[c], 1e-15) << c;

}

// Works in two passes: the first writes random inputs and one job line for each, the script then
// handles all jobs in a single run, and the second repeats each job in C++ and compares.
TEST(TargetWeightMatrixTest, QualityControlAgreesWithNumpy) {
  cnvtest::TestRandom rng(9);
  testutil::TempDir dir;
  struct Job {
    std::vector<double> values;
    int32_t rows, cols;
    std::vector<double> params;
    bool lowMedian;
  };
  std::vector<Job> jobs;
  std::string jobText;
  for (int round = 0; round < 18; ++round) {
    Job job;
    // Rounds 0 to 11 test quality control, rounds 12 to 17 the low-median filter.
    job.lowMedian = round >= 12;
    job.rows = job.lowMedian ? 30 : 20 + rng.below(60);
    job.cols = job.lowMedian ? 5 : 4 + rng.below(12);
    const int32_t rows = job.rows, cols = job.cols;
    job.values.resize(rows * cols);
    std::vector<double>& v = job.values;
    if (job.lowMedian) {
      // The two scales put values on both sides of 1, where the rounding rule changes.
      for (double& x : v) x = std::exp(rng.normal() * 2) * (round % 2 ? 0.01 : 10);
      job.params = {25};
    } else {
      for (int32_t r = 0; r < rows; ++r) {
        // One factor per target, shared by its whole row, so targets differ in level much as
        // samples do through the 1 + 0.1 * c term. The floor turns the results into whole counts.
        const double eff = std::exp(rng.normal() * 0.5) * 100;
        for (int32_t c = 0; c < cols; ++c) v[r * cols + c] = std::floor(eff * (1 + 0.1 * c) * std::exp(0.2 * rng.normal()));
      }
      // Zeros here and there, a zero-heavy sample, a zero-heavy target.
      for (int i = 0; i < rows / 5; ++i) v[rng.below(rows) * cols + rng.below(cols)] = 0;
      if (round % 2) {
        for (int32_t r = 0; r < rows / 2; ++r) v[r * cols + 1] = 0;
      }
      if (round % 3 == 0) {
        // Row 3 always exists, since these rounds have at least 20 rows.
        for (int32_t c = 0; c < cols; ++c) v[3 * cols + c] = 0;
      }
      // The first two are zero limits in percent. In rounds 3, 7 and 11 they are 100, so no row or
      // column is dropped for its zeros. Round 3 also has the all-zero target, which therefore
      // reaches the later step that removes such rows.
      job.params = {round % 4 == 3 ? 100.0 : 10.0, round % 4 == 3 ? 100.0 : 20.0, 10, 1};
    }
    const std::string in = dir.file("in" + std::to_string(round) + ".txt");
    cnvtest::writeMatrix(in, rows, cols, v);
    jobText += std::string(job.lowMedian ? "lowmedian " : "qc ") + in + " " + dir.file("out" + std::to_string(round) + ".txt");
    // to_string keeps six decimals, enough because the parameters are whole numbers.
    for (double p : job.params) jobText += " " + std::to_string(p);
    jobText += "\n";
    // The job is moved away last: v refers to its values and must not be used after this.
    jobs.push_back(std::move(job));
  }
  testutil::writeFile(dir.file("jobs.txt"), jobText);
  ASSERT_TRUE(cnvtest::runOracle("qc_oracle.py", {dir.file("jobs.txt")}));
  for (size_t round = 0; round < jobs.size(); ++round) {
    SCOPED_TRACE(round);
    const Job& job = jobs[round];
    TargetWeightMatrixTargets t;
    auto m = makeMatrix(job.rows, job.cols, job.values, &t);
    const std::vector<double> expected = cnvtest::readNumbers(dir.file("out" + std::to_string(round) + ".txt"));
    ::testing::internal::CaptureStderr();
    if (job.lowMedian) {
      const std::vector<double> factors = removeLowMedianTargets(*m, job.params[0]);
      ::testing::internal::GetCapturedStderr();
      // The script writes the factors first and then the matrix by rows: 20 surviving targets with
      // 5 samples make 20 + 100 = 120 numbers. The size check also keeps the indexing below in
      // range.
      ASSERT_EQ(expected.size(), factors.size() * (1 + job.cols));
      // The tolerance scales with the factor, as factors span several orders of magnitude. The
      // matrix values are already divided by their row medians, so a fixed tolerance does for
      // them.
      for (size_t i = 0; i < factors.size(); ++i) EXPECT_NEAR(factors[i], expected[i], 1e-12 * factors[i]);
      const std::vector<double> got = m->toRowMajorArray();
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[factors.size() + i], 1e-12) << i;
      continue;
    }
    m->qualityControl(job.params[0], job.params[1], job.params[2], job.params[3]);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Imputed "), std::string::npos);
    const std::vector<double> got = m->toRowMajorArray();
    ASSERT_EQ(got.size(), expected.size()) << err;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-12) << i;
    std::vector<double> medians = m->columnMedians();
    // Quality control ends by centring the matrix, so the median of the sample medians must come
    // out as zero.
    EXPECT_NEAR(medianOfVector(medians, m->cols()), 0, 1e-12);
  }
}

TEST(TargetWeightMatrixTest, QualityControlMessages) {
  struct Case {
    const char* what;
    int debug;
    std::vector<double> values;  // 4 targets x 3 samples
    double a, b;
    std::string expected;  // stderr, or the error text after "THROW "
  };
  // The column medians are 25, 26 and 27, and the values run from 10 to 42. With zero percentages
  // the bounds are these extremes themselves, so nothing lies outside them.
  const std::vector<double> clean = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
  // In the last case the column medians are 25, 15.5 and 27, hence the bounds 15.5 and 27. The
  // all-zero row goes first, since it has no non-zero value to impute from. The next row thereby
  // becomes row 0, and its zero is set to the median of 20 and 22, which is 21.
  const Case cases[] = {
      {"quiet", 0, clean, 0, 0,
       "Removed 0 out of 3 samples with too many zeros (>0).\n"
       "Removed 0 out of 4 targets with too many zeros (>0).\n"
       "Removed 0 out of 3 samples with extreme medians (>27 or <25).\n"
       "Imputed 0 elements with row medians.\n"
       "Truncated 0 elements outside the bound [42, 10].\n"},
      {"every sample over its zero limit", 0, std::vector<double>(12, 0.0), 0, 0,
       "Removed 3 out of 3 samples with too many zeros (>0).\n"
       "THROW All samples are removed. Cannot perform CNV PoN creation. Exiting."},
      {"zero rows go before imputing", 2, {0, 0, 0, 20, 0, 22, 30, 31, 32, 40, 41, 42}, 100, 100,
       "Remove samples with too many zeros. Max # of zeros = 4.\n"
       "Removed 0 out of 3 samples with too many zeros (>4).\n"
       "Remove targets with too many zeros. Max # of zeros = 3.\n"
       "Removed 0 out of 4 targets with too many zeros (>3).\n"
       "Remove samples with extreme median (15.5 - 27).\n"
       "Removed 0 out of 3 samples with extreme medians (>27 or <15.5).\n"
       "Removed 1 targets whose values are all zero.\n"
       "Impute the elements of zero values with non-zero sample median.\n"
       "Set element (0, 1) 0 -> 21.\n"
       "Imputed 1 elements with row medians.\n"
       "Truncate outlier elements (20 - 42).\n"
       "Truncated 0 elements outside the bound [42, 20].\n"
       "Normalize by column median and apply log_2.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TargetWeightMatrixTargets t;
    auto m = makeMatrix(4, 3, c.values, &t);
    // This is a global setting, so it is put back to 0 below before the next case or test can see
    // it.
    cnvDebugLevel = c.debug;
    ::testing::internal::CaptureStderr();
    std::string thrown;
    try {
      m->qualityControl(c.a, c.b, 0, 0);
    } catch (const std::runtime_error& e) {
      thrown = std::string("THROW ") + e.what();
    }
    // The capture is read whether or not an exception came, which ends it before the next case
    // starts another. The error text goes after whatever was printed before the throw.
    std::string err = ::testing::internal::GetCapturedStderr() + thrown;
    cnvDebugLevel = 0;
    // Debug output continues with the centring step, which is not compared. The expected text ends
    // just before it.
    if (c.debug) err = err.substr(0, err.find("subtract all"));
    EXPECT_EQ(err, c.expected);
  }
}

}  // namespace
