#include "readdata/vcf/VcfRecordCheck.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Lines given in order, each with the number of the earlier line it repeats
// (0: none). A place's first line and the lines after it are kept apart, and
// the table of the latter is dropped when the place changes: a repeat is
// found whichever of them it repeats, a line at another place repeats
// nothing, and a crowded place leaves nothing behind for the next one.
TEST(VcfRecordCheckTest, RepeatedRecordsAreTheEqualLinesAtOnePlace) {
  struct Line {
    const char* contig;
    uint64_t start;
    std::string text;
    long repeats;
  };
  std::vector<Line> lines = {
      // Nothing was given before: an empty line at an empty contig's 0
      // repeats nothing, and is kept.
      {"", 0, "", 0},
      {"", 0, "", 1},
      {"c1", 9, "a", 0},
      {"c1", 9, "a", 3},  // the place's first line
      {"c1", 9, "b", 0},
      {"c1", 9, "c", 0},
      {"c1", 9, "b", 5},  // a later one
      {"c1", 9, "a", 3},
      {"c2", 9, "a", 0},  // same start, other contig
      {"c2", 10, "a", 0},
  };
  // A crowded place, then places of one and two lines.
  for (int i = 0; i < 1000; ++i) lines.push_back({"c2", 20, std::to_string(i), 0});
  lines.push_back({"c2", 20, "999", long(lines.size())});
  lines.push_back({"c2", 21, "999", 0});
  lines.push_back({"c2", 22, "0", 0});
  lines.push_back({"c2", 22, "1", 0});
  lines.push_back({"c2", 22, "1", long(lines.size())});
  RepeatedRecordCheck repeats;
  long number = 0;
  for (const Line& l : lines) {
    ++number;
    SCOPED_TRACE(number);
    EXPECT_EQ(repeats.repeatOf(l.contig, l.start, l.text, number), l.repeats);
  }
  EXPECT_EQ(RepeatedRecordCheck::repeatText(12, "c2", 20, 7), "its line 12 (c2:21) repeats its line 7: a record is "
                                                               "given twice");
}

}  // namespace
