/*
 * Checks how region strings turn into 0-based, half-open intervals and back, and how per-contig
 * lists of them are merged and intersected. Region text counts from 1 and includes its end, so a
 * written begin drops by one while a written end keeps its number. Parsing works inside the
 * caller's buffer, so each test passes a mutable string of its own. The list tests chain the
 * steps: a comma list is parsed into a RangeMap, merged, and then intersected with another merged
 * map.
 */
#include "readdata/reference/Interval.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IntervalTest, RegionStrings) {
  struct Case {
    const char* text;
    bool ok;
    const char* contig;
    uint32_t begin;
    uint32_t end;
  };
  // A number after '+' is a length: 1000+500 ends at 999 + 500 = 1499. The split is at the last
  // ':', so HLA-A*01:01:01:01 means position 1 of HLA-A*01:01:01. 100-99 passes as the empty
  // interval [99,99), while 100-98 would end before it begins. 10+4294967295 fails because 9 +
  // 4294967295 exceeds 32 bits.
  const Case cases[] = {
      {"chr2", true, "chr2", 0, kContigEnd},
      {"chr2:", true, "chr2", 0, kContigEnd},
      {"chr2:  ", true, "chr2", 0, kContigEnd},
      {"chr2:1000", true, "chr2", 999, 1000},
      {"chr2:1000-2000", true, "chr2", 999, 2000},
      {"chr2:1000+500", true, "chr2", 999, 1499},
      {"chr2:1000-", true, "chr2", 999, kContigEnd},
      {"chr2:1000+", true, "chr2", 999, kContigEnd},
      {"chr2:1000- 2000", true, "chr2", 999, 2000},
      {"chr2:1000-2000xyz", true, "chr2", 999, 2000},
      {"chr1:100-99", true, "chr1", 99, 99},
      {"HLA-A*01:01:01:01", true, "HLA-A*01:01:01", 0, 1},
      {"NO_COOR:5-10", true, "NO_COOR", 0, kContigEnd},
      {"NO_COOR:junk", true, "NO_COOR", 0, kContigEnd},
      {"N:5-10", true, "N", 4, 10},
      {"chr2:4294967295", true, "chr2", 4294967294u, 4294967295u},
      {"chr2:0-10", false, nullptr, 0, 0},
      {"chr2:0", false, nullptr, 0, 0},
      {"chr2:10x20", false, nullptr, 0, 0},
      {"chr2:abc", false, nullptr, 0, 0},
      {"chr2:1000 ", false, nullptr, 0, 0},
      {"chr1:100-98", false, nullptr, 0, 0},
      // Numbers never wrap: no signs, nothing beyond 32 bits.
      {"chr2:-5", false, nullptr, 0, 0},
      {"chr2:5--1", false, nullptr, 0, 0},
      {"chr2:4294967296", false, nullptr, 0, 0},
      {"chr2:5-4294967296", false, nullptr, 0, 0},
      {"chr2:10+4294967295", false, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // No accepted case expects a 7, so a field that parseInterval left unset would show.
    Interval interval{nullptr, 7, 7};
    ASSERT_EQ(parseInterval(&interval, &text[0]), c.ok);
    if (!c.ok) {
      // c_str() stops at the first zero byte, so a ':' overwritten before the failure was noticed
      // would show here as a shorter string.
      EXPECT_EQ(std::string(text.c_str()), c.text) << "text changed on failure";
      continue;
    }
    EXPECT_STREQ(interval.contig, c.contig);
    // This compares addresses: contig is no copy but points into text, which now ends where the
    // ':' stood, so the interval must not outlive that buffer.
    EXPECT_EQ(interval.contig, text.c_str());
    EXPECT_EQ(interval.begin, c.begin);
    EXPECT_EQ(interval.end, c.end);
  }
}

// A region written for a user to give back reads back as that region: a
// whole contig by its name alone, but for a name holding a ':', which is
// written with its range.
TEST(IntervalTest, RegionStringsReadBackAsTheirRegion) {
  struct Case {
    const char* contig;
    uint32_t begin, end, length;
    const char* text;
    uint32_t readEnd;  // the end parseInterval reads
  };
  // The bare name HLA-A*01:01:01 would read back as position 1 of HLA-A*01:01, hence its written
  // range. chr2 from 0 to 500 of 500 becomes just "chr2", which reads back open-ended, so readEnd
  // is kContigEnd there and not 500.
  const Case cases[] = {
      {"chr2", 0, kContigEnd, 0, "chr2", kContigEnd},
      {"chr2", 0, 500, 500, "chr2", kContigEnd},
      {"chr2", 0, 400, 500, "chr2:1-400", 400},
      {"chr2", 99, 500, 500, "chr2:100-500", 500},
      {"chr2", 99, kContigEnd, 500, "chr2:100-", kContigEnd},
      {"HLA-A*01:01:01", 0, 3503, 3503, "HLA-A*01:01:01:1-3503", 3503},
      {"HLA-A*01:01:01", 0, kContigEnd, 3503, "HLA-A*01:01:01:1-3503", 3503},
      {"HLA-A*01:01:01", 0, kContigEnd, 0, "HLA-A*01:01:01:1-", kContigEnd},
      {"HLA-A*01:01:01", 9, 20, 3503, "HLA-A*01:01:01:10-20", 20},
      {"NO_COOR", 0, kContigEnd, 0, "NO_COOR", kContigEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = regionString(c.contig, c.begin, c.end, c.length);
    EXPECT_EQ(text, c.text);
    Interval back{nullptr, 7, 7};
    ASSERT_TRUE(parseInterval(&back, &text[0]));
    EXPECT_STREQ(back.contig, c.contig);
    EXPECT_EQ(back.begin, c.begin);
    EXPECT_EQ(back.end, c.readEnd);
  }
}

TEST(IntervalTest, RangesByContigFromCommaLists) {
  RangeMap ranges;
  std::string text = "chr1:1-100,,chr2,chr1:50";
  ASSERT_TRUE(parseRangesByContig(&text[0], &ranges));
  ASSERT_EQ(ranges.size(), 2u);
  ASSERT_EQ(ranges["chr1"].size(), 2u);
  EXPECT_EQ(ranges["chr1"][1].begin, 49u);
  // In a map, contig points at the map's own key and not into the parsed text, so the ranges stay
  // usable after the text is gone.
  EXPECT_EQ(ranges["chr1"][0].contig, ranges.find("chr1")->first.c_str());
  EXPECT_EQ(ranges["chr2"][0].end, kContigEnd);

  // Parsing stops at the first bad item but keeps what came before it: chr3 is in the map, chr5 is
  // never reached.
  std::string bad = "chr3:1-10,chr4:x,chr5";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parseRangesByContig(&bad[0], &ranges));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to parse interval string chr4:x\n");
  EXPECT_EQ(ranges.count("chr3"), 1u);
  EXPECT_EQ(ranges.count("chr5"), 0u);
}

TEST(IntervalTest, MergeRangesByContig) {
  RangeMap ranges;
  // The chr1 ranges come out of order and include the empty [99,99), which must vanish without
  // leaving a second entry.
  std::string text = "chr1:16-30,chr1:11-20,chr1:31-40,chr1:100-99,chr3:5-5";
  ASSERT_TRUE(parseRangesByContig(&text[0], &ranges));
  ranges["chr2"];  // no ranges: removed
  ranges["chr4"].push_back({"chr4", 10, 10});  // only an empty range: kept, empty
  EXPECT_EQ(mergeRangesByContig(&ranges), 2);
  ASSERT_EQ(ranges.size(), 3u);
  ASSERT_EQ(ranges["chr1"].size(), 1u);
  EXPECT_EQ(ranges["chr1"][0].begin, 10u);
  EXPECT_EQ(ranges["chr1"][0].end, 40u);  // [10,20) [15,30) and touching [30,40)
  EXPECT_EQ(ranges["chr3"].size(), 1u);
  EXPECT_TRUE(ranges["chr4"].empty());
}

// What two lists of ranges both hold: stretches cut to their overlap, ends
// that only touch holding nothing, a range across several of the other's
// cut into as many.
TEST(IntervalTest, IntersectRangesByContig) {
  struct Case {
    const char* a;
    const char* b;
    const char* both;
  } cases[] = {
      {"c1:1-100", "c1:51-200", "c1[50,100)"},
      {"c1:1-100", "c1:101-200", ""},
      {"c1:1-1000", "c1:11-20,c1:31-40,c1:991-", "c1[10,20) c1[30,40) c1[990,1000)"},
      {"c1,c2:5-9", "c2,c3", "c2[4,9)"},
      {"c1", "c1", "c1[0,4294967295)"},
  };
  // Both inputs are merged before the intersection, so their ranges are in order and do not
  // overlap.
  auto ranges = [](const char* text) {
    std::string copy = text;
    RangeMap map;
    EXPECT_TRUE(parseRangesByContig(&copy[0], &map));
    mergeRangesByContig(&map);
    return map;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    const RangeMap both = intersectRangesByContig(ranges(c.a), ranges(c.b));
    std::string text;
    for (const auto& [contig, list] : both)
      for (const Interval& iv : list) {
        // The argument maps were temporaries and are already destroyed, so each interval must
        // point at a key of the result itself.
        EXPECT_EQ(iv.contig, contig.c_str());
        text += (text.empty() ? "" : " ") + contig + "[" + std::to_string(iv.begin) + "," + std::to_string(iv.end) + ")";
      }
    EXPECT_EQ(text, c.both);
  }
}

}  // namespace
