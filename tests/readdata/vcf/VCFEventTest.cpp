/*
 * Checks how one VCF text line becomes an event: parse() fills the start, the end and the column
 * accessors, and EventFieldIterator then walks the event's INFO items or one sample's FORMAT
 * values. Tables of input lines with expected results drive most tests, and SCOPED_TRACE names the
 * failing line. Each test hands parse() a writable std::string that it keeps alive while the event
 * is read, since the columns are split inside that buffer.
 */
#include "readdata/vcf/VCFEvent.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// (key, value) pairs; a null INFO value is shown as "<null>".
Items iterate(const VCFEvent& e, int sample) {
  Items items;
  EventFieldIterator it;
  // A negative index marks the end, so a selection without fields, such as sample 1 in a
  // one-sample line, ends the loop before its first pass.
  for (it.init(&e, sample); it.index >= 0; it.next()) {
    // Null and empty values must stay apart: "DB" has no value at all, while "X=" has one of
    // length zero. Lengths are used because a key or value need not end in a null byte.
    std::string value = it.value ? std::string(it.value, it.valueLength) : "<null>";
    items.emplace_back(std::string(it.key, it.keyLength), value);
    // Stops an iterator that never reaches its end, so the test fails on a comparison instead of
    // hanging.
    if (items.size() > 50) break;
  }
  return items;
}

TEST(VCFEventTest, ParseGivesStartEndAndColumns) {
  struct Case {
    const char* line;
    int result;
    // Zero-based, half-open interval. POS 100 with REF ACGT gives start 99 and end 99 + 4 = 103;
    // an INFO key that is exactly END replaces the end, so END=500 gives 500 while CIEND and XEND
    // change nothing.
    uint32_t start, end;
  } cases[] = {
      {"chr1\t100\t.\tACGT\tA\t50\tPASS\tDP=10", 0, 99, 103},
      {"chr1\t100\t.\tACGT\t<DEL>\t50\tPASS\tSVTYPE=DEL;END=500", 0, 99, 500},
      {"chr1\t100\t.\tACGT\tA\t50\tPASS\tCIEND=-5,5;XEND=7", 0, 99, 103},
      {"chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=100\tGT\t0/0", 0, 99, 100},
      {"chr1\t1\tid\tN", 0, 0, 1},
      {"chr1\t100", -1, 0, 0},
      {"chr1", -1, 0, 0},
      // POS must be a number of at least 1: otherwise the line is corrupt.
      {"chr1\t0\t.\tA\tC", -1, 0, 0},
      {"chr1\tx12\t.\tA\tC", -1, 0, 0},
      {"chr1\t12x\t.\tA\tC", -1, 0, 0},
      {"chr1\t\t.\tA\tC", -1, 0, 0},
      {"chr1\t4294967296\t.\tA\tC", -1, 0, 0},
      {"chr1\t100\t.\tA\tC\t.\t.\tEND=abc", -1, 0, 0},
      {"chr1\t4294967295\t.\tA\tC", 0, 4294967294u, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = c.line;
    VCFEvent e;
    ASSERT_EQ(e.parse(&text[0]), c.result);
    // After a failed parse the positions are not compared; the zeros in those rows are only
    // fillers.
    if (c.result == 0) {
      EXPECT_EQ(e.start, c.start);
      EXPECT_EQ(e.end, c.end);
    }
  }
}

// REF's length, read from where ALT begins when a tab ended REF, is
// strlen(ref()) whatever columns the line has.
TEST(VCFEventTest, RefLengthIsThatOfTheRefColumn) {
  for (const char* line : {"chr1\t100\t.\tACGT\tA\t50\tPASS\tDP=10", "chr1\t100\t.\tACGT\tA", "chr1\t100\t.\tACGT\t",
                           "chr1\t100\t.\tACGT", "chr1\t100\t.\t\tA", "chr1\t100\t.\t", "chr1\t100\t."}) {
    SCOPED_TRACE(line);
    std::string text = line;
    VCFEvent e;
    ASSERT_EQ(e.parse(&text[0]), 0);
    EXPECT_EQ(e.refLength(), std::string(e.ref()).size());
  }
}

TEST(VCFEventTest, ColumnsAreSplitInPlaceAndMissingOnesAreEmpty) {
  std::string text = "chr2\t5\trs1\tA\tC,G\t12.5\tq10\tDB;DP=3\tGT:DP\t0/1:3\t1/1:4";
  VCFEvent e;
  ASSERT_EQ(e.parse(&text[0]), 0);
  EXPECT_STREQ(e.contig(), "chr2");
  EXPECT_STREQ(e.id(), "rs1");
  EXPECT_STREQ(e.ref(), "A");
  EXPECT_STREQ(e.alt(), "C,G");
  EXPECT_STREQ(e.qual(), "12.5");
  EXPECT_STREQ(e.filter(), "q10");
  EXPECT_STREQ(e.info(), "DB;DP=3");
  EXPECT_STREQ(e.format(), "GT:DP");
  EXPECT_STREQ(e.samples(), "0/1:3\t1/1:4");

  // The same event is parsed again on purpose: FORMAT and samples from the ten-column line must
  // not survive into this one.
  std::string eight = "chr2\t5\t.\tA\tC\t.\t.\tDP=1";
  ASSERT_EQ(e.parse(&eight[0]), 0);
  EXPECT_STREQ(e.format(), "");
  EXPECT_STREQ(e.samples(), "");
  EXPECT_TRUE(iterate(e, 0).empty());

  std::string three = "chr2\t5\trs9";
  ASSERT_EQ(e.parse(&three[0]), 0);
  EXPECT_STREQ(e.id(), "rs9");
  EXPECT_STREQ(e.ref(), "");
  EXPECT_STREQ(e.info(), "");
  // Without REF the length is 0, so the end equals the start: POS 5 gives 4 for both.
  EXPECT_EQ(e.end, 4u);
}

TEST(VCFEventTest, FieldIteratorCases) {
  struct Case {
    const char* line;
    // -1 selects the INFO column; 0 and above select a sample column.
    int sample;
    Items expected;
  } cases[] = {
      {"c\t1\t.\tA\tC\t.\t.\tDB;DP=14;AF=0.5", -1, {{"DB", "<null>"}, {"DP", "14"}, {"AF", "0.5"}}},
      {"c\t1\t.\tA\tC\t.\t.\t.", -1, {{".", "<null>"}}},
      {"c\t1\t.\tA\tC\t.\t.\tDP=1;\tGT\t0/1", -1, {{"DP", "1"}}},
      {"c\t1\t.\tA\tC\t.\t.\tX=\tGT\t0/1", -1, {{"X", ""}}},
      {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4", 0, {{"GT", "0/1"}, {"AD", "3,4"}, {"DP", ""}}},
      {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4", 1, {}},
      // The second sample is short: its missing values stay empty and never
      // reach into the third column.
      {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/0:1,2:3\t0/1\t1/1:0,9:9", 1, {{"GT", "0/1"}, {"AD", ""}, {"DP", ""}}},
      {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/0:1,2:3\t0/1\t1/1:0,9:9", 2, {{"GT", "1/1"}, {"AD", "0,9"}, {"DP", "9"}}},
      {"c\t1\t.\tA\tC\t.\t.\t.\tGT:DP\t:7", 0, {{"GT", ""}, {"DP", "7"}}},
      {"c\t1\t.\tA\tC\t.\t.\t.\tGT:DP\t\t0/1:5", 0, {{"GT", ""}, {"DP", ""}}},
      {"c\t1\t.\tA\tC\t.\t.\t.\tGT", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " sample " + std::to_string(c.sample));
    std::string text = c.line;
    VCFEvent e;
    ASSERT_EQ(e.parse(&text[0]), 0);
    EXPECT_EQ(iterate(e, c.sample), c.expected);
  }
}

}  // namespace
