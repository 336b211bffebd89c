// End-to-end runs that apply a recalibration table made from the shipped data
// set (-q, "QualCalFilter") and plot tables.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QcalRunUtil.h"
#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

using namespace qcalrun;

// Reads are rewritten over a part of the genome only, to keep the runs short.
const std::string kRegion = "NC_016833.1:1-40000";

class ApplyRun : public ::testing::Test {
 protected:
  // One table of the whole data set, and the table of a second pass over the
  // data recalibrated with it, for every test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    table_ = dir_->file("recal.table");
    after_ = dir_->file("after.table");
    ok({"-t", "8", "-r", kRef, "-i", kBam, "--algo", "QualCal", "-k", kSites, table_});
    ok({"-t", "8", "-r", kRef, "-i", kBam, "-q", table_, "--algo", "QualCal", "-k", kSites, after_});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // ReadWriter over kRegion (in shards of 10 kb) with the given driver
  // options; returns the output path.
  std::string rewrite(const std::vector<std::string>& options, const std::string& name,
                      const std::string& input = kBam) {
    std::vector<std::string> args{"-r", kRef, "-i", input, "--interval", kRegion, "--traverse_param", "10000/1000"};
    args.insert(args.end(), options.begin(), options.end());
    const std::string out = local_.file(name);
    args.insert(args.end(), {"--algo", "ReadWriter", out});
    ok(args);
    return out;
  }
  // The records of a BAM within kRegion.
  std::string records(const std::string& bam) { return sh("samtools view " + bam + " " + kRegion); }
  std::string column(const std::string& bam, int c) {
    return sh("samtools view " + bam + " " + kRegion + " | cut -f " + std::to_string(c));
  }

  static TempDir* dir_;
  static std::string table_, after_;
  TempDir local_;
};

TempDir* ApplyRun::dir_ = nullptr;
std::string ApplyRun::table_, ApplyRun::after_;

// The value of tag (e.g. "OQ:Z:") on every line of samtools view, "-" where
// a line has none.
std::string tagColumn(const std::string& view, const std::string& tag) {
  std::istringstream in(view);
  std::string line, out;
  while (std::getline(in, line)) {
    const size_t at = line.find("\t" + tag);
    if (at == std::string::npos) {
      out += "-\n";
      continue;
    }
    const size_t begin = at + 1 + tag.size();
    out += line.substr(begin, line.find('\t', begin) - begin) + "\n";
  }
  return out;
}

TEST_F(ApplyRun, RecalibratesReadsOnInput) {
  const std::string whole = local_.file("whole.bam");
  ok({"-t", "8", "-r", kRef, "-i", kBam, "-q", table_, "--algo", "ReadWriter", whole});
  sh("samtools quickcheck " + whole);
  EXPECT_EQ(sh("samtools flagstat " + whole), sh("samtools flagstat " + kBam));
  const std::string out = rewrite({"-t", "8", "-q", table_}, "q.bam");
  EXPECT_EQ(records(out), records(whole));
  const std::string before = column(kBam, 11), after = column(out, 11);
  EXPECT_NE(before, after);
  const std::string view = records(out);
  EXPECT_EQ(tagColumn(view, "BI:Z:").find("-\n"), std::string::npos);  // every read has BI and BD
  EXPECT_EQ(tagColumn(view, "BD:Z:").find("-\n"), std::string::npos);

  // One thread or eight, the same reads.
  EXPECT_EQ(records(rewrite({"-t", "1", "-q", table_}, "q1.bam")), view);
  // The filter spelled out is the same as -q.
  EXPECT_EQ(records(rewrite({"-t", "8", "--read_filter", "QualCalFilter,table=" + table_}, "f.bam")), view);
  // Without indel qualities only the base qualities change.
  const std::string noIndel = records(rewrite({"-t", "8", "--read_filter", "QualCalFilter,table=" + table_ +
                                                                            ",indel=false"}, "ni.bam"));
  EXPECT_EQ(noIndel.find("BI:Z:"), std::string::npos);
  EXPECT_EQ(noIndel.find("BD:Z:"), std::string::npos);
  EXPECT_EQ(column(local_.file("ni.bam"), 11), after);
}

TEST_F(ApplyRun, OriginalQualitiesKeptAndRestored) {
  const std::string kept =
      rewrite({"-t", "4", "--read_filter", "QualCalFilter,table=" + table_ + ",keep_oq=true"}, "oq.bam");
  EXPECT_EQ(tagColumn(records(kept), "OQ:Z:"), column(kBam, 11));
  // Restoring from OQ gives the input back, without OQ, BI and BD.
  const std::string restored = rewrite({"-t", "4", "--read_filter", "QualCalFilter,use_oq=true"}, "r.bam", kept);
  EXPECT_EQ(records(restored), records(kBam));
  const std::string keepOq =
      rewrite({"-t", "4", "--read_filter", "QualCalFilter,use_oq=true,remove_oq=false"}, "k.bam", kept);
  EXPECT_EQ(tagColumn(records(keepOq), "OQ:Z:"), column(kBam, 11));
  EXPECT_EQ(column(keepOq, 11), column(kBam, 11));
}

TEST_F(ApplyRun, SecondPassFindsTheLanesAlike) {
  const std::string& after = after_;
  const std::map<std::string, TableRow> first = tableRows(testutil::readFile(table_), "RecalTable0");
  const std::map<std::string, TableRow> second = tableRows(testutil::readFile(after), "RecalTable0");
  auto offset = [](const TableRow& r) { return r.empirical - r.reported; };
  // Before: lane 2 reports about 3 more than it is worth, lane 1 does not.
  EXPECT_GE(offset(first.at("HSMALLXX.1\tM")) - offset(first.at("HSMALLXX.2\tM")), 2.5);
  // After: both lanes are as good as they say, within 1.
  EXPECT_LE(std::fabs(offset(second.at("HSMALLXX.1\tM"))), 1.0);
  EXPECT_LE(std::fabs(offset(second.at("HSMALLXX.2\tM"))), 1.0);
  // Per reported quality the recalibrated qualities come much closer to what
  // they are worth than the simulated ones (off by 9 at quality 42).
  double worstBefore = 0, worstAfter = 0;
  for (const auto& r : tableRows(testutil::readFile(table_), "RecalTable1"))
    if (r.first.back() == 'M' && r.second.observations >= 100000)
      worstBefore = std::max(worstBefore, std::fabs(r.second.empirical - r.second.reported));
  for (const auto& r : tableRows(testutil::readFile(after), "RecalTable1"))
    if (r.first.back() == 'M' && r.second.observations >= 100000)
      worstAfter = std::max(worstAfter, std::fabs(r.second.empirical - r.second.reported));
  EXPECT_GE(worstBefore, 8.0);
  EXPECT_LE(worstAfter, 4.0);
}

TEST_F(ApplyRun, RaisedQualitiesRecalibrateToTheSame) {
  // A copy of the data with lane 1's qualities raised by 5, recalibrated with
  // its own table, ends with the qualities of the original recalibrated with
  // its own.
  const std::string raised = local_.file("raised.bam");
  writeRaisedCopy(raised);
  const std::string table = local_.file("raised.table");
  ok({"-t", "8", "-r", kRef, "-i", raised, "--algo", "QualCal", "-k", kSites, table});
  const std::string a = column(rewrite({"-t", "8", "-q", table_}, "a.bam"), 11);
  const std::string b = column(rewrite({"-t", "8", "-q", table}, "b.bam", raised), 11);
  ASSERT_EQ(a.size(), b.size());
  size_t bases = 0, close = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '\n') continue;
    ++bases;
    close += std::abs(int(a[i]) - int(b[i])) <= 1;
  }
  EXPECT_GE(double(close) / double(bases), 0.99);
}

TEST_F(ApplyRun, Plot) {
  const std::string& after = after_;
  const std::string plot = local_.file("plot.csv");
  ok({"--algo", "QualCal", "--plot", "--before", table_, "--after", after, plot});
  const std::string check =
      "import csv, sys\n"
      "rows = list(csv.reader(open(sys.argv[1])))\n"
      "assert all(len(r) == 10 for r in rows), 'fields'\n"
      "labels = [r[9] for r in rows[1:]]\n"
      "print(rows[0] == ['ReadGroup','CovariateValue','CovariateName','EventType','Observations','Errors',"
      "'EmpiricalQuality','AverageReportedQuality','Accuracy','Recalibration'], sorted(set(labels)), "
      "labels == sorted(labels, key=['Before', 'After', 'QCal'].index))\n";
  testutil::writeFile(local_.file("check.py"), check);
  EXPECT_EQ(sh("python3 " + local_.file("check.py") + " " + plot), "True ['After', 'Before'] True\n");
  // --after alone.
  ok({"--algo", "QualCal", "--plot", "--after", after, plot});
  EXPECT_EQ(sh("python3 " + local_.file("check.py") + " " + plot).substr(0, 15), "True ['After'] ");
  // A table that cannot be loaded ends the run.
  CommandResult bad = driver({"--algo", "QualCal", "--plot", "--after", local_.file("missing.table"), plot});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("Error: QualCal failed to load table file " + local_.file("missing.table")),
            std::string::npos)
      << bad.err;
}

TEST_F(ApplyRun, BadTables) {
  testutil::writeFile(local_.file("empty.table"), "#:KELMARON_QCAL_TABLE.V1:0\n");
  // A number column of the first read group's row with "abc": refused,
  // never read as 0 (which changed every quality of the read group).
  const std::string damaged = local_.file("damaged.table");
  sh("awk 'BEGIN{OFS=\"\\t\"} !done && $1 == \"HSMALLXX.1\" && $2 == \"M\" {$5 = \"abc\"; done = 1; line = NR} "
     "{print} END{print line > \"" + damaged + ".line\"}' " + table_ + " > " + damaged);
  const std::string line = sh("tr -d '\\n' < " + damaged + ".line");
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-q", local_.file("missing.table")}, "Error: QualCal failed to load table file " + local_.file("missing.table")},
      {{"-q", local_.file("empty.table")}, "Error: QualCal failed to load table file " + local_.file("empty.table")},
      {{"-q", damaged}, "Error: " + damaged + " line " + line + " column 5: \"abc\" is not an integer\n"
                        "Error: QualCal failed to load table file " + damaged},
      {{"-q", table_, "-q", table_}, "Error: read group HSMALLXX.1 is in more than one QualCal tables\n"
                                     "Error: read group HSMALLXX.2 is in more than one QualCal tables\n"
                                     "Error: Conflicting QualCal tables"},
      {{"--read_filter", "QualCalFilter,levels=10/-5"}, "QualCalFilter: Negative level -5"},
      // Neither a table nor use_oq: nothing would be recalibrated.
      {{"--read_filter", "QualCalFilter"}, "Error: QualCalFilter: missing param table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"-r", kRef, "-i", kBam};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--algo", "ReadWriter", local_.file("x.bam")});
    CommandResult r = driver(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
