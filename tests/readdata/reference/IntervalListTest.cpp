/*
 * Exercises interval list loading, parsing, editing and contig checks by comparing text. Most
 * tests write a small file into a temporary directory, load it with standard error captured, then
 * compare the entries, drawn as one string, and the exact messages. Inputs use two coordinate
 * styles: region strings and Picard lists count from one with the end included, BED counts from
 * zero with the end excluded, and the stored entries follow the BED style. Cases sit in tables
 * whose labels are traced, so a failure names its row. A capture has to be read back before the
 * next one starts, because GoogleTest allows one at a time.
 */
#include "readdata/reference/IntervalList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// "contig:begin-end name strand" for every entry, contig by contig, in list
// order: a compact picture of a list.
std::string describe(const IntervalList& list) {
  std::string out;
  // The outer vectors are contigs in order of first appearance, so an entry added late to an early
  // contig is printed with that contig: "chr1:1-100,,chr2,chr1:50" shows both chr1 entries before
  // chr2.
  for (const auto& v : list.entries()) {
    for (const auto& e : v) {
      if (!out.empty()) out += ' ';
      out += std::string(e.contig) + ":" + std::to_string(e.begin) + "-" + std::to_string(e.end);
      if (!e.name.empty()) out += "/" + e.name;
      if (e.strand != 0) out += "(-)";
    }
  }
  return out;
}

// Outcome of one load. The path is kept because the expected messages quote it and the temporary
// directory is not known when the case tables are written.
struct Loaded {
  bool ok;
  std::string err;
  std::string path;
};

// Writes the text to list.txt and loads it into the caller's list. The name is fixed, so a second
// call with the same directory replaces the first file. The capture surrounds just load(), which
// keeps output from the file writing out of err.
Loaded loadText(const TempDir& dir, const std::string& text, IntervalList* list) {
  Loaded r;
  r.path = dir.file("list.txt");
  testutil::writeFile(r.path, text);
  testing::internal::CaptureStderr();
  r.ok = list->load(r.path.c_str());
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Names and lengths agree with kPicardHeader, which the "reference matches" case relies on; change
// both together.
std::vector<Contig> reference() { return {{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}}; }

const char kPicardHeader[] = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2000\n@SQ\tSN:chr3\tLN:3000\n";

TEST(IntervalListTest, ParseRegions) {
  IntervalList list;
  // Covers an empty item, which is skipped, a single position (50 becomes 49-50) and a bare
  // contig, which runs from 0 to the largest 32-bit value.
  ASSERT_TRUE(list.parseRegions("chr1:1-100,,chr2,chr1:50"));
  EXPECT_EQ(describe(list), "chr1:0-100 chr1:49-50 chr2:0-4294967295");
  testing::internal::CaptureStderr();
  // Parsing is not all or nothing: chr3:5 comes before the bad item and stays in the list after
  // the failure.
  EXPECT_FALSE(list.parseRegions("chr3:5,chr4:x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to parse interval string chr4:x\n");
  EXPECT_EQ(describe(list), "chr1:0-100 chr1:49-50 chr2:0-4294967295 chr3:4-5");
  EXPECT_EQ(list.kind(), IntervalList::kRegionStrings);
  EXPECT_EQ(list.count(), 0);  // only load() counts
}

TEST(IntervalListTest, KindDetection) {
  struct Case {
    const char* label;
    std::string text;
    int32_t kind;
    bool ok;
  };
  // Detection looks beyond the first line: the space after "chr2 " turns the whole file into BED,
  // and the load then fails because "chr1:1-1000" is no BED line. Picard needs an @HD line with a
  // tab, though it may follow @SQ; without it the same text is taken as BED and rejected.
  const Case cases[] = {
      {"region strings", "# note\nchr1:1-1000\nchr2\n\n", IntervalList::kRegionStrings, true},
      {"region strings, trailing space", "chr1:1-1000\nchr2 \n", IntervalList::kBed, false},
      {"picard, @HD after @SQ", "@SQ\tSN:chr1\tLN:1000\n@HD\tVN:1.6\nchr1\t1\t10\t+\tt\n", IntervalList::kPicardList,
       true},
      {"picard without @HD", "@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t+\tt\n", IntervalList::kBed, false},
      {"@HD without tab", "@HD\nchr1:1-5\n", IntervalList::kRegionStrings, true},
      {"browser line", "browser position chr1\nchr1\t1\t2\n", IntervalList::kBed, true},
      {"track line", "track name=x\nchr1\t1\t2\n", IntervalList::kBed, true},
      {"empty file", "", IntervalList::kRegionStrings, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // A new list for each case, since entries add up over calls on the same list.
    IntervalList list;
    Loaded r = loadText(dir, c.text, &list);
    EXPECT_EQ(list.kind(), c.kind);
    EXPECT_EQ(r.ok, c.ok) << r.err;
    // The path is expected even for the rows whose load fails.
    EXPECT_EQ(list.path(), r.path);
  }
}

TEST(IntervalListTest, Bed) {
  struct Case {
    const char* label;
    std::string text;
    std::string entries;
    std::string err;  // empty: loads
  };
  const Case cases[] = {
      {"spaces", "chr1 100   200\n", "chr1:100-200", ""},
      {"name and more columns", "#x\nchr1\t1\t2\tgeneA\t0\t+\n  \n", "chr1:1-2/geneA", ""},
      {"crlf", "chr1\t1\t2\r\nchr2\t3\t4\r\n", "chr1:1-2 chr2:3-4", ""},
      {"decimal with leading zero", "chr1\t010\t020\n", "chr1:10-20", ""},
      // The line is quoted with its control bytes escaped.
      {"empty field", "chr1\t\t100\t200\n", "", "Error: BED: Invalid line \"chr1\\t\\t100\\t200\" at line 1\n"},
      {"escape byte", "chr1\x1b[2J 5\n", "", "Error: BED: Invalid line \"chr1\\x1b[2J 5\" at line 1\n"},
      {"two fields", "chr1 5\n", "", "Error: BED: Invalid line \"chr1 5\" at line 1\n"},
      {"negative", "chr1\t-5\t10\n", "", "Error: BED: locus val -5 is out of range [0, UINT_MAX] at line 1\n"},
      {"beyond 32 bits", "chr1\t5\t4294967296\n", "",
       "Error: BED: locus val 4294967296 is out of range [0, UINT_MAX] at line 1\n"},
      {"not a number", "chr1\t5x\t10\n", "", "Error: BED: Invalid locus value 5x at line 1\n"},
      {"hexadecimal", "chr1\t0x10\t20\n", "", "Error: BED: Invalid locus value 0x10 at line 1\n"},
      {"inverted", "chr1\t20\t10\n", "", "Error: BED: chromStart > chromEnd for line \"chr1\\t20\\t10\" at line 1\n"},
      {"bad line in the middle", "chr1\t1\t2\nchr1\t9\t8\nchr2\t1\t2\nbad\nchr3\t1\t2\n", "chr1:1-2",
       "Error: BED: chromStart > chromEnd for line \"chr1\\t9\\t8\" at line 2\n"
       "Error: BED: Invalid line \"bad\" at line 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    IntervalList list;
    Loaded r = loadText(dir, c.text, &list);
    EXPECT_EQ(list.kind(), IntervalList::kBed);
    EXPECT_EQ(describe(list), c.entries);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_FALSE(r.ok);
      // The closing message follows the per-line ones and names the file, so it is added here and
      // not in the table.
      EXPECT_EQ(r.err, c.err + "Error: Failed to load BED file " + r.path + "\n");
    }
  }
}

TEST(IntervalListTest, Picard) {
  struct Case {
    const char* label;
    std::string text;
    std::string entries;
    std::string err;
    // Separate from err because a target past the contig's end prints a warning and still loads.
    bool ok;
  };
  // A std::string, so that the rows can append to it with +; two character arrays cannot be added.
  const std::string h = kPicardHeader;
  const Case cases[] = {
      {"targets", h + "chr1\t100\t200\t+\tt1\n# note\nchr2\t010\t20\t-\tt2\n", "chr1:99-200/t1 chr2:9-20/t2(-)", "",
       true},
      {"header only", h, "", "", true},
      {"out of bound", h + "chr1\t900\t1200\t+\tt\n", "chr1:899-1200/t", "Warning: target out of bound at line 5\n",
       true},
      {"strand +1", h + "chr1\t1\t2\t+1\tt\n", "", "Invalid strand flag +1 at line 5\n", false},
      {"empty name", h + "chr1\t1\t2\t+\t\n", "", "5 tab separated columns expected, got 4 at line 5\n", false},
      {"unknown contig", h + "chr1\t1\t2\t+\ta\nchrX\t1\t2\t+\tt\n", "chr1:0-2/a",
       "Cannot find contig chrX at line 6\n", false},
      {"start 0", h + "chr1\t0\t2\t+\tt\n", "", "Invalid start value 0 at line 5\n", false},
      {"start not a number", h + "chr1\tabc\t2\t+\tt\n", "", "Invalid start value abc at line 5\n", false},
      {"negative end", h + "chr1\t1\t-2\t+\tt\n", "", "Invalid end value -2 at line 5\n", false},
      {"same SN twice", "@HD\tVN:1\n@SQ\tSN:c\tLN:5\n@SQ\tSN:c\tLN:5\nc\t1\t5\t+\tx\n", "c:0-5/x", "", true},
      {"header problems all reported",
       "@HD\tVN:1\n@SQ\tSN:c\tLN:5\n@SQ\tSN:c\tLN:6\n@SQ\tLN:6\n@SQ\tSN:d\n@SQ\tSN:e\tLN:1e3\nc\t1\t5\t+\tx\n", "",
       "Inconsistent LN in @SQ header at line 3\nMissing SN in @SQ header at line 4\n"
       "Missing LN in @SQ header at line 5\nInvalid LN 1e3 in @SQ header at line 6\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    IntervalList list;
    Loaded r = loadText(dir, c.text, &list);
    EXPECT_EQ(list.kind(), IntervalList::kPicardList);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(describe(list), c.entries);
    EXPECT_EQ(r.err, c.err + (c.ok ? "" : "Error: Failed to load Picard style interval list " + r.path + "\n"));
  }
  TempDir dir;
  IntervalList list;
  ASSERT_TRUE(loadText(dir, h, &list).ok);
  ASSERT_EQ(list.headerContigs().size(), 3u);
  EXPECT_STREQ(list.headerContigs()[2].name, "chr3");
  EXPECT_EQ(list.headerContigs()[2].length, 3000u);
  // The header alone creates one entry vector per contig, all empty here, so the size of entries()
  // says nothing about how many intervals were loaded.
  EXPECT_EQ(list.entries().size(), 3u);
}

TEST(IntervalListTest, RegionStringFilesAndOpenFailure) {
  TempDir dir;
  IntervalList list;
  // Comment and blank lines are skipped and a carriage return is dropped. The third interval joins
  // the first under chr1, so the order differs from the file's.
  Loaded r = loadText(dir, "#c\nchr1:1-10\r\nchr2:5\n\nchr1:20-30\n", &list);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(describe(list), "chr1:0-10 chr1:19-30 chr2:4-5");
  EXPECT_EQ(list.count(), 3);

  // Region strings count from one, so a start of 0 is refused, and the message gives the line
  // within the file.
  r = loadText(dir, "chr1:1-10\nchr1:0-5\n", &list);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err,
            "Failed to parse string chr1:0-5 at line 2\nError: Failed to load intervals from file " + r.path + "\n");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.load(dir.file("missing.bed").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Failed to open file " + dir.file("missing.bed") + ": No such file or directory\n");
}

TEST(IntervalListTest, LoadOrParse) {
  TempDir dir;
  testutil::writeFile(dir.file("t.bed"), "chr3\t5\t9\n");
  IntervalList list;
  ASSERT_TRUE(list.loadOrParse(dir.file("t.bed").c_str()));
  // No file has this name, so the text is parsed as regions and added to what the BED file gave.
  // The kind stays that of the file.
  ASSERT_TRUE(list.loadOrParse("chr1:1-10,chr2"));
  EXPECT_EQ(describe(list), "chr3:5-9 chr1:0-10 chr2:0-4294967295");
  EXPECT_EQ(list.kind(), IntervalList::kBed);
  testing::internal::CaptureStderr();
  // This missing path is handed to the region parser and fails there, whereas "missing.bed" below
  // is reported as a file that cannot be opened.
  EXPECT_FALSE(list.loadOrParse(dir.file("missing:x").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Failed to parse interval string " + dir.file("missing:x") + "\n");

  // A caller that goes on without the file takes the messages of its
  // readers and checks instead of standard error.
  FILE* messages = std::tmpfile();
  ASSERT_NE(messages, nullptr);
  list.reportTo(messages);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.loadOrParse(dir.file("missing.bed").c_str()));
  EXPECT_FALSE(list.loadOrParse("chr4:x"));
  // chr1 is known, so two contigs are reported. The messages name chr2 before chr3 although the
  // list holds chr3 first.
  EXPECT_FALSE(list.checkContigs({{"chr1", 0, 1000}}, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testutil::readAndClose(messages),
            "Error: cannot open interval file " + dir.file("missing.bed") +
                ": No such file or directory\nError: Failed to parse interval string chr4:x\n"
                "Error: Interval: Contig chr2 from file " + dir.file("t.bed") + " is not present in reference\n"
                "Error: Interval: Contig chr3 from file " + dir.file("t.bed") + " is not present in reference\n");
}

// Loads BED text that must be valid. It uses EXPECT_TRUE because the ASSERT macros return without
// a value and so cannot be used in a function that returns a list.
IntervalList bedList(const TempDir& dir, const std::string& text) {
  IntervalList list;
  Loaded r = loadText(dir, text, &list);
  EXPECT_TRUE(r.ok) << r.err;
  return list;
}

TEST(IntervalListTest, SortAndMergeJoinsNames) {
  TempDir dir;
  // On chr1 the sorted entries 100-200, 150-300 and 300-400 overlap or touch, giving 100-400 with
  // names joined in sorted order. The empty 500-500 entry vanishes and its name with it.
  IntervalList list = bedList(dir, "chr1\t300\t400\nchr1\t150\t300\tt2\nchr1\t500\t500\tgone\nchr1\t100\t200\tt1\n"
                                   "chr2\t10\t20\nchr2\t15\t30\tn\nchr2\t50\t60\tm\nchr2\t55\t70\n");
  list.sortAndMerge();
  EXPECT_EQ(describe(list), "chr1:100-400/t1|t2 chr2:10-30/n chr2:50-70/m");
  // Still the eight lines loaded, not the three entries left after merging.
  EXPECT_EQ(list.count(), 8);

  IntervalList::Entry kept{"c", 0, 1, 0, ""};
  // Two empty names stay empty, and the first real name is taken without a separator; "|" appears
  // from the second name on.
  joinNames(&kept, {"c", 0, 1, 0, ""});
  EXPECT_EQ(kept.name, "");
  joinNames(&kept, {"c", 0, 1, 0, "a"});
  joinNames(&kept, {"c", 0, 1, 0, "b"});
  EXPECT_EQ(kept.name, "a|b");
}

TEST(IntervalListTest, Pad) {
  struct Case {
    const char* label;
    const char* regions;
    int32_t n;
    std::string padded;
    std::string merged;
  };
  // Both ends move by n and are held within 0 and 4294967295. Shrinking 100-200 by 60 gives
  // 160-140: pad() leaves the inverted entry in the list, and sortAndMerge() drops it. INT32_MIN
  // is tested because its negation does not fit in 32 bits: the begin becomes 100 + 2147483648 and
  // the end stops at 0.
  const Case cases[] = {
      {"widen at contig start", "c:31-100", 50, "c:0-150", "c:0-150"},
      {"whole contig unchanged", "c", 100, "c:0-4294967295", "c:0-4294967295"},
      {"shrink past empty", "c:101-200", -60, "c:160-140", ""},
      {"shrink", "c:101-200", -10, "c:110-190", "c:110-190"},
      {"zero", "c:101-200", 0, "c:100-200", "c:100-200"},
      {"empty entry untouched", "c:101-100", 10, "c:100-100", ""},
      {"near the top", "c:4294967290-4294967294", 10, "c:4294967279-4294967295", "c:4294967279-4294967295"},
      {"most negative", "c:101-200", INT32_MIN, "c:2147483748-0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IntervalList list;
    ASSERT_TRUE(list.parseRegions(c.regions));
    list.pad(c.n);
    EXPECT_EQ(describe(list), c.padded);
    list.sortAndMerge();
    EXPECT_EQ(describe(list), c.merged);
  }
}

TEST(IntervalListTest, ClipToContigs) {
  IntervalList list;
  ASSERT_TRUE(list.parseRegions("a:1-50,a:91-120,a:101-200,a:131-130,b,c:5-9,x:1-1000"));
  const std::vector<Contig> contigs = {{"a", 0, 100}, {"b", 0, 30}, {"c", 0, 9}};
  std::vector<IntervalList::Entry> outside;
  list.clipToContigs(contigs, &outside);
  // Ends cut back to the contig's length; an entry wholly past it removed;
  // an empty entry and a contig not listed left as they are.
  EXPECT_EQ(describe(list), "a:0-50 a:90-100 a:130-130 b:0-30 c:4-9 x:0-1000");
  // Receives the removed entry with its original bounds. With ends excluded, a begin of 100 on a
  // contig of length 100 is already outside; entries that are merely cut back are not handed over.
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(std::string(outside[0].contig) + ":" + std::to_string(outside[0].begin) + "-" +
                std::to_string(outside[0].end),
            "a:100-200");
}

TEST(IntervalListTest, SplitOverlapsAndSplitLong) {
  IntervalList list;
  ASSERT_TRUE(list.parseRegions("a:1-100,a:91-200,b:1-100,b:101-200,c:1-100,c:51-60,c:55-80"));
  list.splitOverlaps();
  // Neighbours that overlap meet halfway: 0-100 and 90-200 are cut at 95, while touching entries
  // stay. On c the first cut is (50 + 100) / 2 = 75 and the second (54 + 60) / 2 = 57, so the
  // nested middle entry ends up inverted as 75-57.
  EXPECT_EQ(describe(list), "a:0-95 a:95-200 b:0-100 b:100-200 c:0-75 c:75-57 c:57-80");

  TempDir dir;
  IntervalList bins = bedList(dir, "c\t1000\t1300\tA\nc\t0\t350\tT\nc\t0\t200\nc\t0\t199\tW\nc\t5\t5\tE\n");
  // The number of pieces is the length divided by 100, rounded down, so pieces are not shorter
  // than 100. 350 gives three pieces of 116, the last one taking the remainder to reach 118.
  // Length 199 stays whole and keeps its name without a suffix; pieces of an unnamed entry stay
  // unnamed.
  bins.splitLong(100);
  EXPECT_EQ(describe(bins),
            "c:1000-1100/A_0 c:1100-1200/A_1 c:1200-1300/A_2 c:0-116/T_0 c:116-232/T_1 c:232-350/T_2 "
            "c:0-100 c:100-200 c:0-199/W c:5-5/E");
  IntervalList huge;
  ASSERT_TRUE(huge.parseRegions("c:1-1000"));
  // A size far beyond the entry's length has to leave it whole, without overflow in the
  // arithmetic.
  huge.splitLong(UINT64_MAX);
  EXPECT_EQ(describe(huge), "c:0-1000");
}

TEST(IntervalListTest, TargetMap) {
  IntervalList regions;
  ASSERT_TRUE(regions.parseRegions("chr1:1-10"));
  // Caught by hand so that the message can be compared as well as the type; ADD_FAILURE covers the
  // case where nothing is thrown.
  try {
    regions.targetMap();
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: Interval list has no target information");
  }

  TempDir dir;
  IntervalList list = bedList(dir, "chr2\t50\t60\tb\nchr2\t10\t20\ta\nchr1\t5\t6\n");
  const IntervalList::TargetMap* map = list.targetMap();
  ASSERT_EQ(map->size(), 2u);
  ASSERT_EQ(map->at("chr2").size(), 2u);
  EXPECT_EQ(map->at("chr2")[0].name, "a");
  EXPECT_EQ(describe(list), "chr2:50-60/b chr2:10-20/a chr1:5-6");  // the list itself keeps its order
  // Asking again without a change gives the same map back.
  EXPECT_EQ(list.targetMap(), map);
  list.pad(5);
  // Fetched anew after pad(), since the map has to reflect the edit: a's begin moves from 10 to 5.
  map = list.targetMap();
  EXPECT_EQ(map->at("chr2")[0].begin, 5u);
}

TEST(IntervalListTest, RangesByContig) {
  IntervalList list;
  ASSERT_TRUE(list.parseRegions("chr2:5-10,chr1:1-3,chr2:1-2"));
  RangeMap ranges;
  // An empty contig put in beforehand shows that getRangesByContig() adds to the map without
  // clearing it, and that merging later removes contigs with no ranges.
  ranges["chr9"];
  list.getRangesByContig(&ranges);
  ASSERT_EQ(ranges.size(), 3u);
  ASSERT_EQ(ranges["chr2"].size(), 2u);
  // Ranges keep the list's order here; sorting is left to the merge.
  EXPECT_EQ(ranges["chr2"][1].begin, 0u);
  EXPECT_EQ(ranges["chr2"][0].contig, ranges.find("chr2")->first.c_str());
  // Counts ranges, not contigs: 4-10 and 0-2 on chr2 do not touch and stay apart, and chr1 has
  // one.
  EXPECT_EQ(mergeRangesByContig(&ranges), 3);
  EXPECT_EQ(ranges.count("chr9"), 0u);
}

TEST(IntervalListTest, CheckContigsWithoutHeader) {
  IntervalList regions;
  // NO_COOR is not in the reference either, yet it draws no message.
  ASSERT_TRUE(regions.parseRegions("chrZ:1-10,NO_COOR,chr1"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(regions.checkContigs(reference(), 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Interval: Contig chrZ is not present in reference\n");
  // With flag 1 and no Picard header there is nothing to compare, so even an empty contig list
  // passes.
  EXPECT_TRUE(regions.checkContigs({}, 1));
  EXPECT_TRUE(IntervalList().checkContigs({}, 0));

  TempDir dir;
  IntervalList bed = bedList(dir, "chrA\t1\t2\nchr1\t1\t2\nchrB\t1\t2\nNO_COOR\t0\t1\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(bed.checkContigs(reference(), 0));
  const std::string p = bed.path();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Interval: Contig chrA from file " + p + " is not present in reference\n"
            "Error: Interval: Contig chrB from file " + p + " is not present in reference\n");
}

TEST(IntervalListTest, CheckContigsWithPicardHeader) {
  TempDir dir;
  IntervalList list;
  // A header without any intervals is enough, as these checks compare the header's contigs and not
  // the entries.
  ASSERT_TRUE(loadText(dir, kPicardHeader, &list).ok);
  struct Case {
    const char* label;
    std::vector<Contig> contigs;
    int flag;
    std::string err;  // empty: passes
  };
  // Flag 0 demands the same number of contigs with equal names and lengths at each position, and
  // the position in the message counts from zero, so chr2 is contig 1. Flag 1 accepts a subset,
  // provided each contig is in the header with the same length and the order is kept: chr1 then
  // chr3 passes, chr3 then chr1 does not.
  const Case cases[] = {
      {"reference matches", reference(), 0, ""},
      {"reference shorter", {{"chr1", 0, 1000}}, 0,
       "Error: interval list header and ref contigs have different number of contigs, 3 vs 1\n"},
      {"reference name", {{"chr1", 0, 1000}, {"chrX", 0, 2000}, {"chr3", 0, 3000}}, 0,
       "Error: interval list header and ref contigs have different contig name for contig 1, chr2 vs chrX\n"},
      {"reference length", {{"chr1", 0, 1000}, {"chr2", 0, 2001}, {"chr3", 0, 3000}}, 0,
       "Error: interval list header and ref contigs have different length for contig chr2, 2000 vs 2001\n"},
      {"alignment subset in order", {{"chr1", 0, 1000}, {"chr3", 0, 3000}}, 1, ""},
      {"alignment out of order", {{"chr3", 0, 3000}, {"chr1", 0, 1000}}, 1,
       "Error: Contig chr1 in bam files is out of order compared to interval list file header\n"},
      {"alignment unknown", {{"chrM", 0, 16569}}, 1,
       "Error: Contig chrM in bam files is not in interval list file header\n"},
      {"alignment size", {{"chr2", 0, 1999}}, 1,
       "Error: Contig chr2 in bam file has different size then in the interval list file header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.checkContigs(c.contigs, c.flag), c.err.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

}  // namespace
