#include "algo/qcal/RecalTableFile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QcalTestUtil.h"
#include "TestUtil.h"
#include "algo/jobparts/ByteDigest.h"
#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/EmpiricalQuality.h"
#include "readdata/io/IOHandle.h"

namespace {

int64_t fixed(double errors) { return int64_t(errors * kErrorScale + 0.5); }

// The table cell of a signed cycle.
CellCount& cycleCell(AlignQualBase& c, int id, int event, int q, int cycle) {
  return c.table(id)->cycle(event, q, cycle + c.arguments().maximumCycleValue);
}

// rg1 (its own key) and one key shared by rg2, rg3 and rg4 (rg2 alone
// without shareKey).
void fill(AlignQualBase& c, bool shareKey = true) {
  c.getRGId("rg1", nullptr, "ILLUMINA");
  c.getRGId("rg2", "FC.2", "ILLUMINA");
  if (shareKey) {
    c.getRGId("rg3", "FC.2", "ILLUMINA");
    c.getRGId("rg4", "FC.2", "ILLUMINA");
  }
  c.getRGId("rg5", "FC.5", "ILLUMINA");  // never counted: no table
  ReadGroupCounts* t = c.tableOrCreate(0);
  t->readGroup(0) = {1000, fixed(10.5)};
  t->quality(0, 30) = {888, fixed(8.25)};
  t->quality(0, 31) = {140, fixed(2.25)};
  t->context(0, 30, 4) = {400, fixed(4)};
  cycleCell(c, 0, 0, 30, -12) = {3, 0};
  cycleCell(c, 0, 0, 31, c.arguments().maximumCycleValue) = {2, fixed(1)};
  t->readGroup(1) = {1028, fixed(0.75)};
  t->quality(1, 45 + 33) = {1028, fixed(0.75)};
  t->context(1, 78, 27) = {20, 0};
  t = c.tableOrCreate(1);
  t->readGroup(0) = {50, fixed(3.2)};
  t->quality(0, 20) = {50, fixed(3.2)};
}

std::string writeText(AlignQualBase& c, const testutil::TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  writeRecalTable(c, path, false);
  return testutil::readFile(path);
}

std::string emp(int64_t observations, double errors, double prior) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f", estimateEmpiricalQuality(observations, 93, prior, errors));
  return buf;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A collector with the counts of a loaded text table: each loaded read group
// becomes its own key, in name order.
void rebuild(const RecalTableData& t, AlignQualBase& c) {
  c.adoptLayout(t.args);
  for (const auto& entry : t.readGroups) {
    const int id = c.registerKey(entry.first, 0);
    ReadGroupCounts* table = c.tableOrCreate(id);
    const LoadedReadGroup& rg = entry.second;
    auto count = [](const QCalDataUnit& cell) { return CellCount{cell.observations, cell.errors}; };
    for (int e = 0; e < kEventCount; ++e) {
      if (rg.hasEvent[e]) table->readGroup(e) = count(rg.readGroup[e]);
      for (const auto& q : rg.quality[e]) table->quality(e, q.first) = count(q.second);
      for (const auto& q : rg.context[e])
        for (const auto& v : q.second) {
          int32_t code = 0;
          for (size_t j = 0; j < v.first.size(); ++j) code |= baseIndexTable()[uint8_t(v.first[j])] << (2 * j);
          table->context(e, q.first, code) = count(v.second);
        }
      for (const auto& q : rg.cycle[e])
        for (const auto& v : q.second) cycleCell(c, id, e, q.first, std::atoi(v.first.c_str())) = count(v.second);
    }
  }
}

TEST(RecalTableFile, TextTableLayout) {
  testutil::TempDir dir;
  AlignQualBase c;
  fill(c);
  const std::vector<std::string> lines = linesOf(writeText(c, dir, "t.table"));
  ASSERT_GT(lines.size(), 130u);
  EXPECT_EQ(lines[0], "#:KELMARON_QCAL_TABLE.V1:5");
  EXPECT_EQ(lines[1], "#:KELMARON_QCAL_TABLE:2:17;");
  EXPECT_EQ(lines[2], "#:KELMARON_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run");
  EXPECT_EQ(lines[3], "Argument\tValue");
  const std::vector<std::string> arguments(lines.begin() + 4, lines.begin() + 21);
  EXPECT_EQ(arguments, (std::vector<std::string>{
                           "binary_tag_name\tnull",
                           "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate",
                           "default_platform\tnull", "deletions_default_quality\t45", "force_platform\tnull",
                           "indels_context_size\t3", "insertions_default_quality\t45", "low_quality_tail\t2",
                           "maximum_cycle_value\t500", "mismatches_context_size\t2", "mismatches_default_quality\t-1",
                           "no_standard_covs\tfalse", "quantizing_levels\t16", "recalibration_report\tnull",
                           "run_without_dbsnp\tfalse", "solid_nocall_strategy\tTHROW_EXCEPTION",
                           "solid_recal_mode\tSET_Q_ZERO"}));
  EXPECT_EQ(lines[21], "");
  EXPECT_EQ(lines[22], "#:KELMARON_QCAL_TABLE:3:94");
  EXPECT_EQ(lines[23], "#:KELMARON_QCAL_TABLE:Quantized:Quality quantization map");
  EXPECT_EQ(lines[24], "QualityScore\tCount\tQuantizedScore");
  EXPECT_EQ(lines[25].substr(0, 2), "0\t");
  EXPECT_EQ(lines[118].substr(0, 3), "93\t");
  EXPECT_EQ(lines[119], "");
  // RecalTable0: rg1 once, the shared key once per read group (3 names).
  EXPECT_EQ(lines[120], "#:KELMARON_QCAL_TABLE:6:5");
  EXPECT_EQ(lines[121], "#:KELMARON_QCAL_TABLE:RecalTable0:");
  EXPECT_EQ(lines[122], "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors");
  EXPECT_EQ(lines[123], "rg1\tM\t29.0000\t30.1234\t1000\t10.50");
  EXPECT_EQ(lines[124].substr(0, 6), "rg1\tI\t");
  EXPECT_EQ(lines[125].substr(0, 6), "rg2\tM\t");
  EXPECT_EQ(lines[126].substr(0, 6), "rg3\tM\t");
  EXPECT_EQ(lines[126].substr(3), lines[125].substr(3));
  EXPECT_EQ(lines[127].substr(3), lines[125].substr(3));
  EXPECT_EQ(lines[128], "");
  EXPECT_EQ(lines[129], "#:KELMARON_QCAL_TABLE:6:6");
  EXPECT_EQ(lines[130], "#:KELMARON_QCAL_TABLE:RecalTable1:");
  EXPECT_EQ(lines[132], "rg1\t30\tM\t" + emp(888, 8.25, 30) + "\t888\t8.25");
  EXPECT_EQ(lines[134], "rg1\t45\tI\t" + emp(1028, 0.75, 45) + "\t1028\t0.75");  // quality + 33 written as quality
  EXPECT_EQ(lines[137].substr(0, 9), "rg4\t20\tM\t");
  EXPECT_EQ(lines[138], "");
  EXPECT_EQ(lines[139], "#:KELMARON_QCAL_TABLE:8:4");
  EXPECT_EQ(lines[140], "#:KELMARON_QCAL_TABLE:RecalTable2:");
  EXPECT_EQ(lines[142], "rg1\t30\tAC\tContext\tM\t" + emp(400, 4, 30) + "\t400\t4.00");
  EXPECT_EQ(lines[143], "rg1\t45\tTGC\tContext\tI\t" + emp(20, 0, 45) + "\t20\t0.00");
  EXPECT_EQ(lines[144], "rg1\t30\t-12\tCycle\tM\t" + emp(3, 0, 30) + "\t3\t0.00");
  EXPECT_EQ(lines[145], "rg1\t31\t500\tCycle\tM\t" + emp(2, 1, 31) + "\t2\t1.00");
  EXPECT_EQ(lines[146], "");
  EXPECT_EQ(lines.size(), 147u);
}

TEST(RecalTableFile, TextRoundTripIsExact) {
  testutil::TempDir dir;
  AlignQualBase c;
  fill(c, false);  // a shared key would come back as one read group per name
  const std::string first = writeText(c, dir, "a.table");

  RecalTableData loaded;
  ASSERT_TRUE(readRecalTable(&loaded, dir.file("a.table"), ":"));
  EXPECT_EQ(loaded.tablesRead, 5);
  EXPECT_EQ(loaded.args.mismatchesDefaultQuality, 255);  // written -1
  EXPECT_EQ(loaded.quantization.size(), 94u);
  ASSERT_EQ(loaded.readGroups.count("rg1"), 1u);
  const LoadedReadGroup& rg1 = loaded.readGroups.at("rg1");
  EXPECT_EQ(rg1.lowQual[0], 30);
  EXPECT_EQ(rg1.highQual[0], 31);
  EXPECT_EQ(rg1.lowQual[1], 78);
  EXPECT_EQ(rg1.readGroup[0].observations, 1000u);
  EXPECT_DOUBLE_EQ(rg1.readGroup[0].reported, 30.1234);
  EXPECT_EQ(rg1.readGroup[0].errors, fixed(10.5));
  EXPECT_EQ(loaded.lowCycle, -12);
  EXPECT_EQ(loaded.highCycle, 500);

  AlignQualBase again;
  rebuild(loaded, again);
  EXPECT_EQ(writeText(again, dir, "b.table"), first);

  // A collector without tables writes three empty RecalTables, and they load.
  AlignQualBase empty;
  const std::vector<std::string> lines = linesOf(writeText(empty, dir, "empty.table"));
  EXPECT_EQ(lines[120], "#:KELMARON_QCAL_TABLE:6:0");
  EXPECT_EQ(lines[123], "");
  RecalTableData none;
  EXPECT_TRUE(readRecalTable(&none, dir.file("empty.table"), ":"));
  EXPECT_TRUE(none.readGroups.empty());
}

TEST(RecalTableFile, WriteErrors) {
  AlignQualBase c;
  EXPECT_THROW(writeRecalTable(c, "/nonexistent-dir/x.table", false), std::invalid_argument);
  EXPECT_THROW(writeRecalTable(c, "/nonexistent-dir/x.part", true), std::runtime_error);
  EXPECT_THROW(writeRecalTable(c, "/dev/full", false), std::runtime_error);
  writeRecalTable(c, "", false);  // nothing to do

  testutil::TempDir dir;
  setenv("QualCal_print_max_error", "1", 1);
  fill(c);
  testing::internal::CaptureStderr();
  writeRecalTable(c, dir.file("t.table"), false);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("QualCal_print_max_error");
  EXPECT_EQ(err, "maxError = 10, 4 bits\n");
}

// Loads text after editing a written table; returns what was printed.
struct Load {
  bool ok;
  std::string err;
  RecalTableData data;
};

Load load(const testutil::TempDir& dir, const std::string& text) {
  testutil::writeFile(dir.file("t.table"), text);
  Load r;
  testing::internal::CaptureStderr();
  r.ok = readRecalTable(&r.data, dir.file("t.table"), ":");
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RecalTableFile, ReaderMessages) {
  testutil::TempDir dir;
  AlignQualBase c;
  fill(c);
  const std::string good = writeText(c, dir, "t.table");
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string err;  // expected standard error, path-free part
  };
  const std::string row2 = "rg1\t30\tAC\tContext\tM\t30.00\t400\t4.00";
  const std::string tablePath = dir.file("t.table");
  // The 1-based number of the line of text that holds what.
  auto lineOf = [](const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return std::to_string(1 + std::count(text.begin(), text.begin() + long(at), '\n'));
  };
  const Case cases[] = {
      {"three-letter mismatch context", replaced(good, row2, "rg1\t30\tACG\tContext\tM\t30.00\t400\t4.00"), false,
       "Error: length of context ACG does not meet the requirement in this line: rg1\t30\tACG\tContext\tM\t30.00\t400"
       "\t4.00\n"},
      {"large insertion score", replaced(good, "rg1\t45\tI\t45.00", "rg1\t61\tI\t45.00"), true,
       "Warning: skip this large score 61 in this line: rg1\t61\tI\t45.00\t1028\t0.75\n"},
      {"large cycle", replaced(good, "rg1\t31\t500\tCycle", "rg1\t31\t501\tCycle"), true,
       "Warning: skip this large cycle 501 in this line: rg1\t31\t501\tCycle\tM\t31.00\t2\t1.00\n"},
      {"missing closing line", good.substr(0, good.size() - 1), false, "Error: failed to read table file "},
      {"premature end", good.substr(0, good.find("rg1\t30\t-12")), false,
       "Error: table file terminates prematurely: "},
      {"empty file", "", false, "Error: failed to read table file "},
      {"short first line", replaced(good, "#:KELMARON_QCAL_TABLE.V1:5", "#:X"), false,
       "Error: wrong format for quality table\n"},
      {"no tables", replaced(good, "#:KELMARON_QCAL_TABLE.V1:5", "#:KELMARON_QCAL_TABLE.V1:0"), true, ""},
      {"sixth table", replaced(good, "#:KELMARON_QCAL_TABLE.V1:5", "#:KELMARON_QCAL_TABLE.V1:6") +
                          "#:KELMARON_QCAL_TABLE:1:0\n#:KELMARON_QCAL_TABLE:Extra:\nx\n\n",
       false, "Error: unsupported table Extra\n"},
      {"wrong table order", replaced(good, "Quantized:Quality", "RecalTable0:Quality"), false,
       "Error: expecting 1-th table Quantized but got RecalTable0\n"},
      {"column count", replaced(good, "#:KELMARON_QCAL_TABLE:6:6", "#:KELMARON_QCAL_TABLE:7:6"), false,
       "Error: there should be 6 columns but got 7 in this table: RecalTable1\n"},
      {"token count", replaced(good, "rg1\t30\tM\t" + emp(888, 8.25, 30) + "\t888\t8.25", "rg1\t30\tM\t" + emp(888, 8.25, 30) + "\t888"), false,
       "Error: there should be 6 tokens in this line: rg1\t30\tM\t" + emp(888, 8.25, 30) + "\t888\n"},
      {"invalid event", replaced(good, "rg1\t30\tM\t" + emp(888, 8.25, 30) + "\t888\t8.25", "rg1\t30\tX\t" + emp(888, 8.25, 30) + "\t888\t8.25"), false,
       "Error: invalid operation X\n"},
      {"quantization level", replaced(good, "\n93\t0\t93\n", "\n94\t0\t93\n"), true,
       "Warning: skip this quantization level 94, past the 94 levels of the table, in this line: 94\t0\t93\n"},
      {"bad boolean", replaced(good, "no_standard_covs\tfalse", "no_standard_covs\tmaybe"), false,
       "Error: " + tablePath + " line " + lineOf(good, "no_standard_covs\tfalse") +
           " column 2: \"maybe\" is not true or false\n"},
      {"null keeps the default", replaced(good, "low_quality_tail\t2", "low_quality_tail\tnull"), true, ""},
      {"huge cycle range", replaced(good, "maximum_cycle_value\t500", "maximum_cycle_value\t2000000000"), false,
       "Error: maximum_cycle_value 2000000000 is out of range [1, 7613140]\n"},
      {"unknown covariate", replaced(good, "\tContext\tM", "\tMachine\tM"), false,
       "Error: unknown covariate Machine in this line: rg1\t30\tAC\tMachine\tM\t30.00\t400\t4.00\n"},
      // Numbers are whole base-10 values: a damaged table is refused, naming
      // the file, the line and the column.
      {"observations not a number", replaced(good, "rg1\t30\tAC\tContext\tM\t30.00\t400", "rg1\t30\tAC\tContext\tM\t30.00\tabc"),
       false, "Error: " + tablePath + " line " + lineOf(good, "rg1\t30\tAC\tContext") + " column 7: \"abc\" is not an integer\n"},
      {"errors with trailing text", replaced(good, "\t888\t8.25", "\t888\t8.25x"), false,
       "Error: " + tablePath + " line " + lineOf(good, "\t888\t8.25") + " column 6: \"8.25x\" is not a number\n"},
      {"quality not a number", replaced(good, "rg1\t30\tM\t", "rg1\t3O\tM\t"), false,
       "Error: " + tablePath + " line " + lineOf(good, "rg1\t30\tM\t") + " column 2: \"3O\" is not an integer\n"},
      {"setting not a number", replaced(good, "low_quality_tail\t2", "low_quality_tail\ttwo"), false,
       "Error: " + tablePath + " line " + lineOf(good, "low_quality_tail\t2") + " column 2: \"two\" is not an integer\n"},
      {"row count not a number", replaced(good, "#:KELMARON_QCAL_TABLE:6:6", "#:KELMARON_QCAL_TABLE:6:6x"), false,
       "Error: " + tablePath + " line " + lineOf(good, "#:KELMARON_QCAL_TABLE:6:6") + " field 4: \"6x\" is not an integer\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Load r = load(dir, k.text);
    EXPECT_EQ(r.ok, k.ok);
    if (k.err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err.substr(0, k.err.size()), k.err);
  }
  Load none = load(dir, replaced(good, "#:KELMARON_QCAL_TABLE.V1:5", "#:KELMARON_QCAL_TABLE.V1:0"));
  EXPECT_EQ(none.data.tablesRead, 0);
  testing::internal::CaptureStderr();
  RecalTableData t;
  EXPECT_FALSE(readRecalTable(&t, dir.file("missing.table"), ":"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Failed to open file " + dir.file("missing.table") + ": No such file or directory\n");
}

TEST(RecalTableFile, LineLimit) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("lines"), std::string(4093, 'x') + "\n" + std::string(4094, 'y') + "\n");
  std::unique_ptr<IOHandle> in = openIOHandle(dir.file("lines").c_str(), "r");
  std::string line;
  ASSERT_TRUE(readTableLine(in.get(), &line));
  EXPECT_EQ(line.size(), 4093u);
  try {
    readTableLine(in.get(), &line);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: Recal table line is too long\n");
  }
}

std::string partialBytes(AlignQualBase& c, const testutil::TempDir& dir, const std::string& name,
                         const PartRun* run = nullptr) {
  writeRecalTable(c, dir.file(name), true, run);
  return testutil::readFile(dir.file(name));
}

// The record of a run over two shards.
PartRun twoShardRun() {
  PartRun run;
  run.shards = {"chr1:1-100", "chr2"};
  for (size_t i = 0; i < kPartJobBytes; ++i) run.job += char(i * 37);
  return run;
}

// Partial tables are tested with a small cycle range, which keeps the files
// small; the layout is the same for any range.
constexpr int kSmallCycles = 20;

TEST(RecalTableFile, PartialRoundTripAndMergeByKey) {
  testutil::TempDir dir;
  AlignQualBase a;
  a.setMaxCycle(kSmallCycles);
  fill(a);
  const std::string bytes = partialBytes(a, dir, "a.part");
  std::unique_ptr<PartialRecalTable> part = readPartialRecalTable(dir.file("a.part"));
  ASSERT_TRUE(part);
  ASSERT_EQ(part->slots.size(), 3u);
  EXPECT_EQ(part->slots[1].key, "PUFC.2");
  EXPECT_FALSE(part->slots[2].counts);  // never counted: a 0 cell count
  EXPECT_EQ(part->names.at("PUFC.2"), (std::vector<std::string>{"rg2", "rg3", "rg4"}));

  // Merged into an empty collector, the file is written back byte for byte
  // (once the key that never had a table exists again).
  AlignQualBase copy;
  copy.setMaxCycle(kSmallCycles);
  copy.mergeTables(*part, dir.file("a.part"));
  copy.registerKey("PUFC.5", 0);
  EXPECT_EQ(partialBytes(copy, dir, "copy.part"), bytes);

  // A partial whose read groups were registered in the other order adds into
  // the right keys.
  AlignQualBase b;
  b.setMaxCycle(kSmallCycles);
  b.getRGId("rg2", "FC.2", "ILLUMINA");
  b.getRGId("rg1", nullptr, "ILLUMINA");
  b.tableOrCreate(0)->readGroup(0) = {7, fixed(1)};
  b.tableOrCreate(1)->readGroup(0) = {5, fixed(2)};
  writeRecalTable(b, dir.file("b.part"), true);
  std::unique_ptr<PartialRecalTable> pb = readPartialRecalTable(dir.file("b.part"));
  ASSERT_TRUE(pb);
  copy.mergeTables(*pb, dir.file("b.part"));
  EXPECT_EQ(copy.table(copy.findKey("RGrg1"))->readGroup(0).observations, 1005u);
  EXPECT_EQ(copy.table(copy.findKey("RGrg1"))->readGroup(0).errors, fixed(12.5));
  EXPECT_EQ(copy.table(copy.findKey("PUFC.2"))->readGroup(0).observations, 57u);
  EXPECT_EQ(copy.namesOf(copy.findKey("PUFC.2")), (std::vector<std::string>{"rg2", "rg3", "rg4"}));

  // Another layout is refused, naming the file.
  AlignQualBase other;
  other.setMaxCycle(kSmallCycles + 1);
  other.getRGId("rg1", nullptr, "ILLUMINA");
  other.tableOrCreate(0);
  writeRecalTable(other, dir.file("other.part"), true);
  std::unique_ptr<PartialRecalTable> po = readPartialRecalTable(dir.file("other.part"));
  ASSERT_TRUE(po);
  try {
    copy.mergeTables(*po, dir.file("other.part"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("other.part")), std::string::npos) << e.what();
  }
}

// A part of a run begins with the run's shards and ends with its record,
// whose digest is of every byte before it; the reader gives the record
// back. A table written without a run reads as the tables of earlier
// builds do, recording none. A part cut or changed anywhere is refused,
// with the shards it begins with where it still holds them; a file that
// is no part says what it is.
TEST(RecalTableFile, PartsBeginWithTheirShardsAndEndWithTheirRecord) {
  testutil::TempDir dir;
  AlignQualBase a;
  a.setMaxCycle(kSmallCycles);
  fill(a);
  const std::string plain = partialBytes(a, dir, "plain.part");
  const PartRun run = twoShardRun();
  const std::string bytes = partialBytes(a, dir, "run.part", &run);
  auto number = [](uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
  auto sized = [&](const std::string& s) { return number(uint32_t(s.size())) + s; };
  const std::string head = sized("KelmaronPartShards") + number(2) + sized("chr1:1-100") + sized("chr2");
  ByteDigest digest;
  digest.add(head + plain);
  PartRun sealed = run;
  sealed.digest = digest.hex();
  EXPECT_EQ(bytes, head + plain + sized("KelmaronPartRun") + number(2) + sized("chr1:1-100") + sized("chr2") +
                       run.job + sized("KelmaronPartRunText") + sized(partRunText(sealed)));
  for (const char* name : {"plain.part", "run.part"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<PartialRecalTable> part = readPartialRecalTable(dir.file(name));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->recordsRun, part->sealed);
    EXPECT_EQ(part->sealed, std::string(name) == "run.part");
    if (part->recordsRun) {
      EXPECT_EQ(part->run.shards, run.shards);
      EXPECT_EQ(part->run.job, run.job);
      EXPECT_EQ(part->run.digest, sealed.digest);
    }
  }

  // The last read-group name's last byte changed: the part reads, but is
  // not what its run wrote.
  std::string changed = bytes;
  changed[head.size() + plain.size() - 1] ^= 1;
  // What it begins with changed (a shard renamed, a shard's length one
  // short, so that its arguments no longer read), or its record's shards
  // alone (of the digest of the bytes before it): the shards it begins with
  // stand only in the last, where the digest vouches for them; otherwise
  // which shards the part held, the other parts tell.
  const size_t second = sized("KelmaronPartShards").size() + 4 + sized("chr1:1-100").size();
  std::string renamed = bytes, shorter = bytes;
  renamed[second + 7] = '3';
  shorter[second] = 3;
  PartRun other = sealed;
  other.shards[1] = "chr3";
  const std::string recordRenamed = head + plain + sized("KelmaronPartRun") + number(2) + sized("chr1:1-100") +
                                    sized("chr3") + run.job + sized("KelmaronPartRunText") + sized(partRunText(other));
  const std::string otherShards = "it is damaged: its record names other shards than it begins with";
  const std::string cut = "it is cut short (it ends inside what its run wrote), so counts its run wrote are missing";
  const std::string cutFirst =
      "it is cut short inside its first bytes, so neither its counts nor the run that wrote it can be read";
  struct Case {
    const char* what;
    std::string content;
    std::string why;  // as a merge refuses it
    bool begins;      // whether it still names the shards it begins with
  } cases[] = {
      {"empty", "", "it is empty (0 bytes), where a part holds at least the record of its run", false},
      {"cut inside its first number", bytes.substr(0, 3), cutFirst, false},
      {"cut inside its shards", bytes.substr(0, head.size() - 1), cutFirst, false},
      {"cut inside its counts", bytes.substr(0, head.size() + plain.size() / 2), cut, true},
      {"cut where its record begins", bytes.substr(0, head.size() + plain.size()),
       "it is cut short: its record, which ends a part, is missing, so counts its run wrote may be missing", true},
      {"cut inside its record", bytes.substr(0, bytes.size() - 1), cut, true},
      {"changed", changed, "what it holds is not what its run wrote (the digest its record holds of the bytes before "
                           "it differs): it was changed since", true},
      {"a shard it begins with renamed", renamed, otherShards, false},
      {"a shard it begins with one byte short", shorter, "it is damaged: recalibration arguments out of range", false},
      {"its record's shards renamed", recordRenamed, otherShards, true},
      {"a text table", writeText(a, dir, "t.table"),
       "it is a recalibration table (text, the output of a whole run or of a merge), not the partial table of a "
       "sharded run", false},
      {"no table", "not a partial table", "it is damaged: it begins with neither the shards of a run nor the "
                                          "arguments of a partial table", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(dir.file("t.part"), c.content);
    PartialTableError error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readPartialRecalTable(dir.file("t.part"), nullptr, nullptr, &error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error.why, c.why);
    EXPECT_EQ(error.shards, c.begins ? run.shards : std::vector<std::string>());
  }
}

// A part as files were written before they held the cycles their reads
// filled: every key over the whole cycle range -m .. m.
void writeWholeRangePart(const AlignQualBase& c, const std::string& path) {
  std::string bytes;
  writeRecalArguments(&bytes, c.arguments());
  const RecalGeometry& g = c.geometry();
  auto put = [&bytes](int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (int32_t v : {g.qualSlots, g.blockCells[0], g.blockCells[1], g.blockCells[2], g.minCountedQual,
                    g.contextCellsMismatch, g.contextCellsIndel, g.minCycle, g.maxCycle})
    put(v);
  put(int32_t(c.slots().size()));
  for (const AlignQualBase::Slot& slot : c.slots()) {
    if (!slot.table) {
      put(0);
      continue;
    }
    std::vector<QCalDataUnit> cells = qcaltest::flatOf(*slot.table);
    put(int32_t(cells.size()));
    put(int32_t(slot.key.size()));
    bytes += slot.key;
    bytes.append(reinterpret_cast<const char*>(cells.data()), cells.size() * sizeof(QCalDataUnit));
  }
  int32_t named = 0;
  for (const auto& entry : c.aliases()) named += !entry.second.empty();
  put(named);
  for (const auto& entry : c.aliases()) {
    if (entry.second.empty()) continue;
    put(int32_t(entry.first.size()));
    bytes += entry.first;
    put(int32_t(entry.second.size()));
    for (const std::string& name : entry.second) {
      put(int32_t(name.size()));
      bytes += name;
    }
  }
  testutil::writeFile(path, bytes);
}

// The text table of the parts' merge.
std::string mergedText(const testutil::TempDir& dir, const std::vector<std::string>& parts) {
  AlignQualBase merged;
  for (const std::string& name : parts) {
    std::unique_ptr<PartialRecalTable> part = readPartialRecalTable(dir.file(name));
    EXPECT_TRUE(part) << name;
    if (part) merged.mergeTables(*part, dir.file(name));
  }
  return writeText(merged, dir, "merged.table");
}

// A part holds the cycle values its reads filled, the smallest range
// holding every cycle cell with counts, of all its keys alike. Parts of
// other ranges merge, each cell at its cycle value, into what their counts
// give, with parts written over the whole range as before; parts of another
// maximum cycle value are refused as before.
TEST(RecalTableFile, PartsHoldTheCyclesTheirReadsFill) {
  testutil::TempDir dir;
  const int32_t m = kSmallCycles;
  AlignQualBase a;
  a.setMaxCycle(m);
  fill(a);  // cycles -12 and 20
  const std::string bytes = partialBytes(a, dir, "a.part");
  writeWholeRangePart(a, dir.file("a.old"));
  const std::string old = testutil::readFile(dir.file("a.old"));
  // Two keys over 33 cycle values in place of 41.
  EXPECT_EQ(old.size() - bytes.size(), 2 * 3 * 94 * (41 - 33) * sizeof(QCalDataUnit));
  std::unique_ptr<PartialRecalTable> part = readPartialRecalTable(dir.file("a.part"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->geometry.minCycle, -12);
  EXPECT_EQ(part->geometry.maxCycle, m);
  // The old part reads into the same counts, written back as the new.
  AlignQualBase fromOld;
  std::unique_ptr<PartialRecalTable> oldPart = readPartialRecalTable(dir.file("a.old"));
  ASSERT_TRUE(oldPart);
  EXPECT_EQ(oldPart->geometry, a.geometry());
  fromOld.mergeTables(*oldPart, dir.file("a.old"));
  fromOld.registerKey("PUFC.5", 0);
  EXPECT_EQ(partialBytes(fromOld, dir, "fromOld.part"), bytes);

  // b: rg1 at cycles 3 .. 5 and a key of its own; c: no cycle at all.
  AlignQualBase b;
  b.setMaxCycle(m);
  b.getRGId("rg1", nullptr, "ILLUMINA");
  b.getRGId("rg9", nullptr, "ILLUMINA");
  b.tableOrCreate(0)->readGroup(0) = {6, fixed(1)};
  b.tableOrCreate(0)->quality(0, 30) = {6, fixed(1)};
  for (int cycle = 3; cycle <= 5; ++cycle) cycleCell(b, 0, 0, 30, cycle) = {2, fixed(0.25)};
  cycleCell(b, 0, 0, 30, -12) = {1, 0};
  b.tableOrCreate(1)->readGroup(0) = {1, 0};
  writeRecalTable(b, dir.file("b.part"), true);
  AlignQualBase c;
  c.setMaxCycle(m);
  c.getRGId("rg1", nullptr, "ILLUMINA");
  c.tableOrCreate(0)->readGroup(0) = {3, fixed(2)};
  writeRecalTable(c, dir.file("c.part"), true);
  std::unique_ptr<PartialRecalTable> pc = readPartialRecalTable(dir.file("c.part"));
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->geometry.maxCycle, pc->geometry.minCycle - 1);

  // What the counts of a, b and c give, counted into one collector.
  AlignQualBase sum;
  sum.setMaxCycle(m);
  fill(sum);
  sum.getRGId("rg9", nullptr, "ILLUMINA");
  ReadGroupCounts* t = sum.table(0);
  t->readGroup(0).observations += 9;
  t->readGroup(0).errors += fixed(1) + fixed(2);
  t->quality(0, 30).observations += 6;
  t->quality(0, 30).errors += fixed(1);
  for (int cycle = 3; cycle <= 5; ++cycle) cycleCell(sum, 0, 0, 30, cycle) = {2, fixed(0.25)};
  cycleCell(sum, 0, 0, 30, -12).observations += 1;
  sum.tableOrCreate(3)->readGroup(0) = {1, 0};
  const std::string expected = writeText(sum, dir, "sum.table");
  for (const char* first : {"a.part", "a.old"}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(mergedText(dir, {first, "b.part", "c.part"}), expected);
  }
  EXPECT_EQ(mergedText(dir, {"c.part", "b.part", "a.old"}), mergedText(dir, {"c.part", "b.part", "a.part"}));

  // Another maximum cycle value is refused, as is a part of another range
  // beside it.
  AlignQualBase wider;
  wider.setMaxCycle(m + 1);
  wider.getRGId("rg1", nullptr, "ILLUMINA");
  wider.tableOrCreate(0);
  cycleCell(wider, 0, 0, 30, 3) = {1, 0};
  writeRecalTable(wider, dir.file("wider.part"), true);
  std::unique_ptr<PartialRecalTable> pw = readPartialRecalTable(dir.file("wider.part"));
  ASSERT_TRUE(pw);
  AlignQualBase merged;
  merged.mergeTables(*part, dir.file("a.part"));
  EXPECT_THROW(merged.mergeTables(*pw, dir.file("wider.part")), std::runtime_error);
}

// The tables read from a part take their memory, the rows of their counted
// cells, from the memory they are given, before they are made: a part of a
// long cycle range costs what its reads filled.
TEST(RecalTableFile, PartsReadTakeWhatTheirCountsHold) {
  testutil::TempDir dir;
  AlignQualBase a;
  a.setMaxCycle(100000);
  a.getRGId("rg1", nullptr, "ILLUMINA");
  a.tableOrCreate(0);
  for (int cycle : {-7, 5}) cycleCell(a, 0, 0, 30, cycle) = {2, fixed(1)};
  writeRecalTable(a, dir.file("a.part"), true);
  qcaltest::LimitedMemory memory(int64_t(1) << 20);
  {
    std::unique_ptr<PartialRecalTable> part = readPartialRecalTable(dir.file("a.part"), &memory);
    ASSERT_TRUE(part);
    EXPECT_EQ(memory.held(), part->slots[0].counts->bytes());
    // A row of the whole range would be 3.2 MB.
    EXPECT_LT(memory.held(), 64 << 10);
    AlignQualBase merged;
    merged.setCountingMemory(&memory);
    merged.mergeTables(*part, dir.file("a.part"));
    EXPECT_EQ(memory.held(), merged.table(0)->bytes());
    EXPECT_EQ(merged.table(0)->cycleAt(0, 30, 100000 - 7).observations, 2u);
  }
  EXPECT_EQ(memory.held(), 0);
  // Room for the table, not for its row.
  qcaltest::LimitedMemory little(int64_t(sizeof(ReadGroupCounts)));
  EXPECT_THROW(readPartialRecalTable(dir.file("a.part"), &little), std::length_error);
  EXPECT_EQ(little.held(), 0);
}

TEST(RecalTableFile, DamagedPartialFiles) {
  testutil::TempDir dir;
  AlignQualBase a;
  a.setMaxCycle(kSmallCycles);
  fill(a);
  const std::string bytes = partialBytes(a, dir, "a.part");
  struct Case {
    const char* what;
    std::string content;
    std::string err;
  };
  std::string hugeSlots = bytes;
  // The slot count follows the arguments and the layout; make it claim 2^31.
  const size_t argsSize = [] {
    std::string s;
    writeRecalArguments(&s, RecalArguments());
    return s.size();
  }();
  const size_t slotAt = argsSize + 9 * 4;
  hugeSlots[slotAt + 3] = char(0x80);
  std::string badLayout = bytes;
  badLayout[argsSize + 4] ^= 1;  // the mismatch block's cell count
  // Cycle ranges the arguments do not make (maximum cycle value 20), each
  // with the block sizes it would have.
  auto cycleRange = [&](int32_t low, int32_t high) {
    std::string b = bytes;
    const int32_t values[] = {int32_t(ReadGroupCounts::flatBlockCells(17, high - low + 2)),
                              int32_t(ReadGroupCounts::flatBlockCells(65, high - low + 2)),
                              int32_t(ReadGroupCounts::flatBlockCells(65, high - low + 2))};
    memcpy(&b[argsSize + 4], values, sizeof values);
    memcpy(&b[argsSize + 28], &low, 4);
    memcpy(&b[argsSize + 32], &high, 4);
    return b;
  };
  std::string badCycle = bytes;
  // maximum_cycle_value: after maxQual, two empty strings, covariate count,
  // one string, a byte, a string, i32, two bytes.
  badCycle[4 + 4 + 4 + 4 + 1 + 4 + 4 + 1 + 1 + 3] = char(0x7f);
  const PartRun run = twoShardRun();
  const std::string withRun = partialBytes(a, dir, "run.part", &run);
  // The first held cell of the first table: the slot count, then each
  // slot's cell count, key and cells of 32 bytes (observations at 16,
  // errors at 24).
  const size_t heldCell = [&] {
    size_t at = slotAt + 4;
    uint32_t count = 0;
    for (; memcpy(&count, &bytes[at], 4), count == 0; at += 4) {
    }
    uint32_t keySize;
    memcpy(&keySize, &bytes[at + 4], 4);
    for (at += 8 + keySize;; at += 32) {
      uint64_t observations;
      memcpy(&observations, &bytes[at + 16], 8);
      if (observations) return at;
    }
  }();
  auto cell = [&](uint64_t observations, int64_t errors) {
    std::string b = bytes;
    memcpy(&b[heldCell + 16], &observations, 8);
    memcpy(&b[heldCell + 24], &errors, 8);
    return b;
  };
  const std::string outOfRange = "Error: partial table " + dir.file("t.part") +
                                 " is inconsistent: a cell's counts are out of range (more errors than observations, "
                                 "or more observations than a run makes)\n";
  const Case cases[] = {
      {"more errors than observations", cell(2, fixed(2) + 1), outOfRange},
      {"errors below zero", cell(2, -1), outOfRange},
      {"errors near 2^63", cell(2, INT64_MAX - 20132659), outOfRange},
      {"observations past a run's", cell(uint64_t(1) << 40, 0), outOfRange},
      {"empty", "", "File " + dir.file("t.part") + " terminated unexpectedly\n"},
      {"truncated cells", bytes.substr(0, bytes.size() / 2), "File " + dir.file("t.part") + " terminated unexpectedly\n"},
      {"truncated names", bytes.substr(0, bytes.size() - 3), "File " + dir.file("t.part") + " terminated unexpectedly\n"},
      {"huge slot count", hugeSlots, "File " + dir.file("t.part") + " terminated unexpectedly\n"},
      {"layout", badLayout,
       "Error: partial table " + dir.file("t.part") + " is inconsistent: table layout does not match its arguments\n"},
      {"cycles below the range", cycleRange(-21, 20),
       "Error: partial table " + dir.file("t.part") + " is inconsistent: table layout does not match its arguments\n"},
      {"cycles above the range", cycleRange(0, 21),
       "Error: partial table " + dir.file("t.part") + " is inconsistent: table layout does not match its arguments\n"},
      {"cycles reversed", cycleRange(5, 3),
       "Error: partial table " + dir.file("t.part") + " is inconsistent: table layout does not match its arguments\n"},
      {"cycle value", badCycle,
       "Error: partial table " + dir.file("t.part") + " is inconsistent: recalibration arguments out of range\n"},
      {"no record after the names", bytes + std::string("\x05\0\0\0junk", 9),
       "Error: partial table " + dir.file("t.part") +
           " is inconsistent: what follows its read-group names is no record of the run that wrote it\n"},
      {"a byte after the names", bytes + "x",
       "Error: partial table " + dir.file("t.part") +
           " is inconsistent: what follows its read-group names is no record of the run that wrote it\n"},
      {"truncated record", withRun.substr(0, withRun.size() - 1),
       "File " + dir.file("t.part") + " terminated unexpectedly\n"},
      {"bytes after the record", withRun + "x",
       "Error: partial table " + dir.file("t.part") +
           " is inconsistent: bytes follow the record of the run that wrote it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(dir.file("t.part"), c.content);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readPartialRecalTable(dir.file("t.part")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
  // Cells at the bound, each sound, add up past what a cell holds.
  testutil::writeFile(dir.file("t.part"), cell(uint64_t(1) << 39, INT64_MAX));
  AlignQualBase merged;
  const PartialTableTarget totals{[&](const PartialRecalTable& part) { merged.takePartLayout(part, "t.part"); },
                                  [&](const std::string& key) { return merged.partTable(key); }};
  ASSERT_TRUE(readPartialRecalTable(dir.file("t.part"), nullptr, &totals));
  try {
    readPartialRecalTable(dir.file("t.part"), nullptr, &totals);
    ADD_FAILURE() << "two parts at the bound merged";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: QualCal: partial table " + dir.file("t.part") +
                                         ": the counts of a cell add up past what a cell holds (2^63): the parts "
                                         "are no counts of real runs");
  }
}

}  // namespace
