/*
 * Checks the VCF text written for structural variants: headers, insertion lines, breakend pairs
 * and imprecise events, plus the parsing of type lists. Small builders fill a header context and a
 * fixed set of records, and the same text is compared with golden files and then read by bcftools.
 * Mode 0 covers insertions and breakends, mode 1 the imprecise events, each with and without a
 * normal sample. A change to the builders therefore changes the golden files and the line counts
 * expected from bcftools together.
 */
#include "algo/sv/SvVcfRecords.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace sv {
namespace {

const std::string kDir = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/sv/";

// An empty normal name means a run with the tumour alone; the records must then be made with
// twoSample false, or their sample columns would not fit the header.
SvHeaderContext header(int synMode, const std::string& normal) {
  SvHeaderContext c;
  c.synMode = synMode;
  c.tumour = "TUMOR";
  c.normal = normal;
  c.contigs = {{"chr1", 150000}, {"chr2", 80000}};
  return c;
}

// The four breakend forms: (A 'L'?, B 'R'?) -> ALT of A and of B.
BndPair pair(bool aJoinsBefore, bool bJoinsAfter, const std::string& insA = "", const std::string& insB = "") {
  BndPair b;
  b.aJoinsBefore = aJoinsBefore;
  b.bJoinsAfter = bJoinsAfter;
  b.insA = insA;
  b.insB = insB;
  b.contigA = "chr1";
  b.contigB = "chr2";
  b.posA = 1000;
  b.posB = 5000;
  b.refA = 'G';
  b.refB = 'T';
  b.score = 42.3;
  b.rctA = 5;
  b.rdA = 20;
  // Support 6 is above depth 3, which gives the 0,6 that WriterCases looks for.
  b.rctB = 6;
  b.rdB = 3;
  return b;
}

// Mode 0 gives 9 lines, one insertion and four pairs of two; mode 1 gives 3.
std::string records(bool twoSample, int synMode) {
  std::string out;
  int counter = 0;
  if (synMode == 0) {
    InsRecord ins;
    ins.contig = "chr1";
    ins.pos = 700;
    ins.refBase = 'A';
    ins.rctA = 4;
    ins.rdA = 30;
    ins.rctB = 3;
    ins.rdB = 25;
    ins.score = 29.5;
    PrintInsRecord(out, twoSample, ins, counter);
    PrintBndPair(out, twoSample, pair(false, true));
    PrintBndPair(out, twoSample, pair(true, false, "AC", "GT"));
    PrintBndPair(out, twoSample, pair(false, false));
    PrintBndPair(out, twoSample, pair(true, true));
  } else {
    // The positions are in falling order here and equal in the duplication below, so the golden
    // files cover both cases.
    PrintImpreciseRecord(out, twoSample, kSvTypeDel, "chr1", 5000, 2000, counter, 'C');
    PrintImpreciseRecord(out, twoSample, kSvTypeInv, "chr1", 8000, 9000, counter, 'G');
    PrintImpreciseRecord(out, twoSample, kSvTypeDup, "chr2", 300, 300, counter, 'T');
  }
  return out;
}

TEST(SvVcfRecordsTest, HeadersAndRecordsMatchGoldenFiles) {
  struct Case {
    int synMode;
    std::string normal, golden;
  } cases[] = {
      {0, "NORMAL", "sv_breakend_tn.golden"},
      {0, "", "sv_breakend_t.golden"},
      {1, "NORMAL", "sv_syn_tn.golden"},
      {1, "", "sv_syn_t.golden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    std::string text = svHeader(header(c.synMode, c.normal)) + records(!c.normal.empty(), c.synMode);
    EXPECT_EQ(testutil::readFile(kDir + c.golden), text);
  }
}

TEST(SvVcfRecordsTest, WriterCases) {
  // The reference count is depth less support, but never below 0: 30 - 4 = 26, while 3 - 9 gives
  // 0. A score of 29.5 is printed as 30 and passes, whereas 29.4 becomes 29 and gets the q30
  // filter.
  struct Case {
    double score;
    int rct, rd;
    std::string want;
  } cases[] = {
      {29.5, 4, 30, "chr1\t7\t.\tA\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:26,4\n"},
      {29.4, 4, 30, "chr1\t7\t.\tA\t<INS>\t29\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:26,4\n"},
      {31.0, 9, 3, "chr1\t7\t.\tA\t<INS>\t31\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    InsRecord r;
    r.contig = "chr1";
    r.pos = 7;
    r.refBase = 'A';
    r.rctA = c.rct;
    r.rdA = c.rd;
    r.score = c.score;
    std::string out;
    int counter = 0;
    PrintInsRecord(out, false, r, counter);
    EXPECT_EQ(c.want, out);
    EXPECT_EQ(1, counter);
  }
  // Depth below support: reference count 0 on the breakend line too.
  std::string out;
  PrintBndPair(out, false, pair(false, true));
  EXPECT_NE(std::string::npos, out.find("\t./.:0,6\n")) << out;
  // Either order gives one imprecise line; equal positions give SVLEN 1.
  std::string a, b;
  // One counter goes through all three calls, so it ends at 3.
  int n = 0;
  PrintImpreciseRecord(a, false, kSvTypeDel, "c", 10, 20, n, 'A');
  PrintImpreciseRecord(b, false, kSvTypeDel, "c", 20, 10, n, 'A');
  EXPECT_EQ(a, b);
  std::string one;
  PrintImpreciseRecord(one, false, kSvTypeDup, "c", 10, 10, n, 'A');
  // Both ends count, so SVLEN is 10 - 10 + 1 = 1, and END is 10 + 1 = 11.
  EXPECT_NE(std::string::npos, one.find("SVLEN=1;SOMATIC;CIEND=-100,100;END=11\t")) << one;
  EXPECT_EQ(3, n);
}

// The mate position follows the inserted bases, so a line cut at some fixed length would lose its
// brackets.
TEST(SvVcfRecordsTest, LongInsertionsKeepTheirBrackets) {
  std::string ins(3000, 'A');
  std::string out;
  PrintBndPair(out, false, pair(false, true, ins, ins));
  EXPECT_NE(std::string::npos, out.find("G" + ins + "]chr2:5000]\t")) << out.substr(0, 80);
  EXPECT_NE(std::string::npos, out.find("T" + ins + "]chr1:1000]\t"));
}

TEST(SvVcfRecordsTest, TypeListTable) {
  // A minus takes a type out of the mask, and does nothing if it was not there: DEL,-DUP stays 1.
  // A minus before ALL has no such effect. An empty or unknown item costs one error line, and the
  // other items still count.
  struct Case {
    std::string text;
    int mask;
    int errorLines;
  } cases[] = {
      {"del", kSvDel, 0},
      {"Del", kSvDel, 0},
      {"-ALL", kSvAll, 0},
      {"DEL,DUP", 5, 0},
      {"DEL,-DUP", 1, 0},
      {"ALL,-FUS", ~kSvFus, 0},
      {"ALL,-fus,-inv", ~(kSvFus | kSvInv), 0},
      {"INV,", kSvInv, 1},
      {"BOGUS,DUP", kSvDup, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.mask, ParseSVTypeList(c.text));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(size_t(c.errorLines), size_t(std::count(err.begin(), err.end(), '\n'))) << err;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, ParseSVType("xyz", 3));
  // The name is reported in capitals, whatever case was typed.
  EXPECT_EQ("Error: unrecognized SV Type: XYZ\n", testing::internal::GetCapturedStderr());
}

TEST(SvVcfRecordsTest, BcftoolsReadsBothTemplates) {
  testutil::TempDir dir;
  for (int synMode : {0, 1}) {
    for (std::string normal : {"NORMAL", ""}) {
      SCOPED_TRACE(std::to_string(synMode) + normal);
      std::string path = dir.file("sv.vcf");
      testutil::writeFile(path, svHeader(header(synMode, normal)) + records(!normal.empty(), synMode));
      auto view = testutil::run({"bcftools", "view", path});
      EXPECT_EQ(0, view.status);
      // bcftools complains on standard error about fields or contigs the header does not declare,
      // so an empty text matters as much as the status.
      EXPECT_EQ("", view.err);
      // BCF stores names as indexes into the header, so the way there and back also tests that the
      // header and the records agree.
      auto bcf = testutil::run({"bcftools", "view", "-Ob", "-o", dir.file("sv.bcf"), path});
      EXPECT_EQ(0, bcf.status) << bcf.err;
      EXPECT_EQ("", bcf.err);
      auto back = testutil::run({"bcftools", "view", "-H", dir.file("sv.bcf")});
      EXPECT_EQ(synMode == 0 ? 9 : 3, std::count(back.out.begin(), back.out.end(), '\n'));
    }
  }
  // The four breakend forms, as VCF writes them: t[p[, t]p], ]p]t, [p[t.
  std::string path = dir.file("bnd.vcf");
  testutil::writeFile(path, svHeader(header(0, "NORMAL")) + records(true, 0));
  // No shell is involved, so bcftools itself turns the backslash and n into a line end.
  auto q = testutil::run({"bcftools", "query", "-f", "%CHROM:%POS %ALT\\n", "-i", "INFO/SVTYPE=\"BND\"", path});
  EXPECT_EQ(0, q.status) << q.err;
  EXPECT_EQ(
      "chr1:1000 G]chr2:5000]\n"
      "chr2:5000 T]chr1:1000]\n"
      "chr1:1000 [chr2:5000[ACG\n"
      "chr2:5000 [chr1:1000[GTT\n"
      "chr1:1000 G[chr2:5000[\n"
      "chr2:5000 ]chr1:1000]T\n"
      "chr1:1000 ]chr2:5000]G\n"
      "chr2:5000 T[chr1:1000[\n",
      q.out);
}

}  // namespace
}  // namespace sv
