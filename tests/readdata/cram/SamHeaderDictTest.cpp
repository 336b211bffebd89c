/*
 * These tests feed SAM header text to a reference-counted dictionary, look things up or edit it,
 * and compare the rebuilt text with what is expected. Most of them follow one path: parse makes an
 * owning handle, the C functions work on the raw pointer inside it, and rebuilt turns the lines
 * back into text. The line helpers then cut that text up, so that order within a type and order
 * between types can be checked separately. Edits show in the text only through a rebuild, which is
 * why rebuilt runs one before it reads. The last test covers the string and item pools and two
 * text functions on their own.
 */
#include "readdata/cram/SamHeaderDict.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestUtil.h"

namespace {

// Gives up one reference instead of deleting, since the dictionary is counted. A null handle never
// gets here, because unique_ptr skips the deleter for null.
struct DictDeleter {
  void operator()(sam_header_dict* d) const { sam_header_dict_release(d); }
};
using Dict = std::unique_ptr<sam_header_dict, DictDeleter>;

// A failed parse returns null, which becomes an empty handle; callers test the handle before they
// use it.
Dict parse(const std::string& text) { return Dict(sam_header_dict_parse(text.c_str(), text.size())); }

std::string rebuilt(sam_header_dict* d) {
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(sam_header_dict_rebuild_text(d), 0);
  return std::string(sam_header_dict_text(d), sam_header_dict_text_length(d));
}

// Splits at newlines. A final newline adds no empty entry, while an empty line in the middle is
// kept: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> samHeaderDictLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Types in order of first appearance.
std::string typeOrder(const std::string& text) {
  std::string order;
  for (const std::string& l : samHeaderDictLines(text)) {
    // The two characters after the '@'. The line must not be empty, since substr throws when it
    // starts past the end.
    std::string t = l.substr(1, 2);
    // The space between types keeps a match from straddling two of them: without it, "AB" and "CD"
    // would seem to contain "BC".
    if (order.find(t) == std::string::npos) order += (order.empty() ? "" : " ") + t;
  }
  return order;
}

// What f writes to standard error.
template <typename F>
std::string samHeaderDictStderrOf(F f) {
  // The capture has to start before f runs, and it is taken at the descriptor, so output of C
  // stdio counts too.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The header lines at the top of a SAM file.
std::string samHeaderText(const std::string& path) {
  std::string text;
  for (const std::string& l : samHeaderDictLines(testutil::readFile(path))) {
    // The empty test comes first because l[0] is looked at next. An empty line ends the header
    // just as the first record does.
    if (l.empty() || l[0] != '@') break;
    text += l + "\n";
  }
  return text;
}

TEST(SamHeaderDictTest, RealHeadersParseAndRebuildEveryLine) {
  // --no-PG keeps samtools from adding a @PG line of its own to the header it prints.
  testutil::CommandResult bam = testutil::run({"samtools", "view", "-H", "--no-PG", testutil::dataPath("sample.bam")});
  ASSERT_EQ(bam.status, 0) << bam.err;
  std::vector<std::pair<std::string, std::string>> headers = {{"sample.bam", bam.out}};
  testutil::CommandResult found = testutil::runShell("find /usr/share/htslib-test -name '*.sam' | sort");
  ASSERT_EQ(found.status, 0);
  for (const std::string& f : samHeaderDictLines(found.out)) headers.push_back({f, samHeaderText(f)});
  // A pipeline normally reports the status of its last command, here sort, so a missing directory
  // shows up as too few headers rather than as a bad status.
  ASSERT_GT(headers.size(), 50u);
  for (const auto& [f, text0] : headers) {
    SCOPED_TRACE(f);
    testutil::CommandResult h;
    h.out = text0;
    Dict d = parse(h.out);
    ASSERT_TRUE(d);
    std::string text = rebuilt(d.get());
    // Each type keeps its lines in order; only @HD lines after the first
    // and lines of a bare type ("@CO" alone) go.
    std::map<std::string, std::vector<std::string>> before, after;
    bool seenHd = false;
    for (const std::string& l : samHeaderDictLines(h.out)) {
      if (l.size() == 3) continue;
      if (l.compare(0, 3, "@HD") == 0) {
        if (seenHd) continue;
        seenHd = true;
      }
      before[l.substr(1, 2)].push_back(l);
    }
    std::string lastType;
    std::string finished;
    for (const std::string& l : samHeaderDictLines(text)) {
      std::string t = l.substr(1, 2);
      after[t].push_back(l);
      // Checks that the lines of a type stand together. A type goes into finished when its run
      // ends, so for SQ, PG, SQ the third line finds "|SQ|" there and fails.
      if (t != lastType) {
        EXPECT_EQ(finished.find("|" + t + "|"), std::string::npos) << "type " << t << " split";
        finished += "|" + lastType + "|";
        lastType = t;
      }
    }
    EXPECT_EQ(before, after);
    // The order between types is left open here, except that @HD has to come first.
    if (seenHd) {
      EXPECT_EQ(text.compare(0, 3, "@HD"), 0);
    }
  }
}

// Pins the order in which types come out, which depends on the order they went in: swapping the
// @RG and @PG lines of the first case swaps their places in the result. A change to the table's
// hashing or growth shows up here.
TEST(SamHeaderDictTest, TypesAreRebuiltInTableOrder) {
  struct Case {
    const char* text;
    const char* order;
  };
  const Case cases[] = {
      {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n@PG\tID:p\n", "HD PG SQ RG"},
      {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n@RG\tID:r\n", "HD RG SQ PG"},
      {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n@PG\tID:p\n@CO\tc\n", "HD PG SQ CO RG"},
      {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n", "HD SQ PG"},
      {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n@PG\tID:q\tPP:p\n", "HD SQ PG"},
      {"@SQ\tSN:a\tLN:1\n@HD\tVN:1.6\n@PG\tID:p\n@PG\tID:q\tPP:p\n@SQ\tSN:b\tLN:2\n", "HD SQ PG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Dict d = parse(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(typeOrder(rebuilt(d.get())), c.order);
  }
  // With the types HD, SQ, PG the table keeps 4 buckets until a fourth line
  // of any type arrives; then it doubles, and a new type lands before SQ.
  Dict d = parse("@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n");
  // The key and value pairs end with a null pointer. This is the fourth line, the one that makes
  // the table grow.
  ASSERT_GE(sam_header_dict_add_line(d.get(), "CO", "x", "y", nullptr), 0);
  EXPECT_EQ(typeOrder(rebuilt(d.get())), "HD CO SQ PG");
}

TEST(SamHeaderDictTest, ParseErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      // The line is quoted with its TABs and other control bytes escaped.
      {"@HD\tVN:1.6\n@SQ SN:a\tLN:1\n", "Missing tab at line 2: \"@SQ SN:a\\tLN:1\"\n"},
      {"@HD\tVN:1.6\n@SQ\tSN:a\tLN1\n", "Malformed key:value pair at line 2: \"@SQ\\tSN:a\\tLN1\"\n"},
      {"@SQ\tSN:a\t\tLN:1\n", "Malformed key:value pair at line 1: \"@SQ\\tSN:a\\t\\tLN:1\"\n"},
      {"@HD\tVN:1.6\n@S1\tSN:a\n", "Header line does not have a two character key at line 2: \"@S1\\tSN:a\"\n"},
      {"@HD\tVN:1.6\n\n@SQ\tSN:a\tLN:1\n", "Header line does not start with '@' at line 2: \"\"\n"},
      {"@HD\tVN:1.6\nSQ\tSN:a\n", "Header line does not start with '@' at line 2: \"SQ\\tSN:a\"\n"},
      {"@HD\tVN:1.6\n\x1b[2J\tSN:a\n", "Header line does not start with '@' at line 2: \"\\x1b[2J\\tSN:a\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Dict d;
    // The whole of standard error is compared, so a failed parse must print this one message and
    // nothing else. Lines count from 1, empty ones included.
    std::string err = samHeaderDictStderrOf([&] { d = parse(c.text); });
    EXPECT_FALSE(d);
    EXPECT_EQ(err, c.message);
  }
}

TEST(SamHeaderDictTest, OddButValidText) {
  // Empty text; a text without final newline; a line of only a type; @CO
  // with colons and tabs; the [A-z] range of type characters.
  Dict empty = parse("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(rebuilt(empty.get()), "");
  Dict d = parse("@HD\tVN:1.6\n@XY\n@CO\ta:b\tc:d e\n@a_\tkk:v\n@CO  spaced\n@SQ\tSN:c\tLN:5");
  ASSERT_TRUE(d);
  // The @SQ line is the last and has no newline, so a count of 1 shows that the unfinished line
  // was taken in.
  EXPECT_EQ(sam_header_dict_ref_count(d.get()), 1);
  EXPECT_EQ(sam_header_dict_ref_at(d.get(), 0)->len, 5);
  std::string text = rebuilt(d.get());
  EXPECT_EQ(text.find("@XY"), std::string::npos);
  EXPECT_NE(text.find("@CO\ta:b\tc:d e\n"), std::string::npos);
  EXPECT_NE(text.find("@a_\tkk:v\n"), std::string::npos);
  EXPECT_NE(text.find("@CO  spaced\n"), std::string::npos);
  // Two @HD lines: the first stays, on top.
  Dict two = parse("@SQ\tSN:c\tLN:5\n@HD\tVN:1.0\n@HD\tVN:1.6\n");
  EXPECT_EQ(rebuilt(two.get()), "@HD\tVN:1.0\n@SQ\tSN:c\tLN:5\n");
}

TEST(SamHeaderDictTest, LookupsByName) {
  Dict d = parse(
      "@SQ\tSN:a\tLN:10\n@SQ\tSN:b\tLN:20\n@SQ\tSN:a\tLN:30\n"
      "@RG\tID:x\tSM:s1\n@RG\tID:y\tSM:s2\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(sam_header_dict_ref_count(d.get()), 3);
  // Two @SQ lines with one name: the lookup finds the later.
  EXPECT_EQ(sam_header_dict_ref_id(d.get(), "a"), 2);
  // Ids are positions among the @SQ lines from 0, and a repeated name still takes one: the three
  // lines count as 3 although there are two names.
  EXPECT_EQ(sam_header_dict_ref_id(d.get(), "b"), 1);
  EXPECT_EQ(sam_header_dict_ref_id(d.get(), "zz"), -1);
  ASSERT_TRUE(sam_header_dict_find_rg(d.get(), "y"));
  EXPECT_EQ(sam_header_dict_find_rg(d.get(), "y")->id, 1);
  EXPECT_EQ(sam_header_dict_find_rg(d.get(), "q"), nullptr);
  sam_header_dict_line* rg = sam_header_dict_find_line(d.get(), "RG", "SM", "s2");
  ASSERT_TRUE(rg);
  // The order counts within the type: this is the second @RG line, so 1, though it is the fifth
  // line of the text.
  EXPECT_EQ(rg->order, 1);
  // The text comes without a newline and belongs to the caller, who frees it.
  char* text = sam_header_dict_line_text(d.get(), "SQ", "SN", "b");
  ASSERT_TRUE(text);
  EXPECT_STREQ(text, "@SQ\tSN:b\tLN:20");
  free(text);
  EXPECT_EQ(sam_header_dict_find_line(d.get(), "CO", nullptr, nullptr), nullptr);
}

TEST(SamHeaderDictTest, M5AppendedOrReplaced) {
  Dict d = parse("@SQ\tSN:a\tLN:10\n@SQ\tSN:b\tLN:20\tM5:old\tUR:x\n");
  ASSERT_TRUE(d);
  sam_header_dict_line* a = sam_header_dict_find_line(d.get(), "SQ", "SN", "a");
  sam_header_dict_line* b = sam_header_dict_find_line(d.get(), "SQ", "SN", "b");
  ASSERT_EQ(sam_header_dict_update_line(d.get(), a, "M5", "0123", nullptr), 0);
  ASSERT_EQ(sam_header_dict_update_line(d.get(), b, "M5", "4567", nullptr), 0);
  // Line a had no M5, so the field goes to its end. Line b had one, so the value changes where it
  // stands, before UR.
  EXPECT_EQ(rebuilt(d.get()), "@SQ\tSN:a\tLN:10\tM5:0123\n@SQ\tSN:b\tLN:20\tM5:4567\tUR:x\n");
  sam_header_dict_tag* prev = nullptr;
  // The search also hands back the field before the one found. On a miss, as below, that is the
  // last field of the line.
  sam_header_dict_tag* m5 = sam_header_dict_find_tag(d.get(), b, "M5", &prev);
  ASSERT_TRUE(m5 && prev);
  EXPECT_STREQ(m5->str, "M5:4567");
  EXPECT_STREQ(prev->str, "LN:20");
  EXPECT_EQ(sam_header_dict_find_tag(d.get(), a, "ZZ", &prev), nullptr);
  EXPECT_STREQ(prev->str, "M5:0123");  // the last field
}

TEST(SamHeaderDictTest, PgChainsAndUniqueIds) {
  // PP naming a later line is resolved by the parse; an unknown PP leaves a
  // chain end and only the relinking reports it.
  Dict d = parse("@PG\tID:b\tPP:a\n@PG\tID:a\n@PG\tID:c\tPP:nowhere\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(sam_header_dict_pg_at(d.get(), 0)->prev_id, 1);
  EXPECT_EQ(sam_header_dict_pg_at(d.get(), 2)->prev_id, -1);
  ASSERT_EQ(sam_header_dict_pg_end_count(d.get()), 2);
  EXPECT_EQ(sam_header_dict_pg_end(d.get(), 0), 0);
  EXPECT_EQ(sam_header_dict_pg_end(d.get(), 1), 2);
  EXPECT_EQ(sam_header_dict_link_pg(d.get()), -1);

  EXPECT_STREQ(sam_header_dict_unique_pg_id(d.get(), "new"), "new");
  // A free name comes back as it is. The number added to a taken one runs on across names: a.1,
  // then b.2, and a.3 and a.4 below.
  EXPECT_STREQ(sam_header_dict_unique_pg_id(d.get(), "a"), "a.1");
  EXPECT_STREQ(sam_header_dict_unique_pg_id(d.get(), "b"), "b.2");

  // One new line per chain end, each extending its chain.
  ASSERT_EQ(sam_header_dict_add_pg(d.get(), "a", "VN", "9", nullptr), 0);
  std::string text = rebuilt(d.get());
  EXPECT_NE(text.find("@PG\tID:a.3\tPN:a\tPP:b\tVN:9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@PG\tID:a.4\tPN:a\tPP:c\tVN:9\n"), std::string::npos) << text;
  ASSERT_EQ(sam_header_dict_pg_end_count(d.get()), 2);
  EXPECT_EQ(sam_header_dict_pg_end(d.get(), 0), 3);
  EXPECT_EQ(sam_header_dict_pg_end(d.get(), 1), 4);

  Dict none = parse("@HD\tVN:1.6\n");
  // With no chain to extend, a single line is added without a PP, and the free name serves as its
  // ID unchanged.
  ASSERT_EQ(sam_header_dict_add_pg(none.get(), "driver", "CL", "x y", nullptr), 0);
  EXPECT_EQ(rebuilt(none.get()), "@HD\tVN:1.6\n@PG\tID:driver\tPN:driver\tCL:x y\n");
}

TEST(SamHeaderDictTest, DuplicateAndReferenceCounts) {
  Dict d = parse("@HD\tVN:1.6\n@SQ\tSN:a\tLN:10\n");
  sam_header_dict* copy = sam_header_dict_dup(d.get());
  ASSERT_TRUE(copy);
  // The acquire and release cancel out, so the copy must still be usable for the comparison; the
  // release after that drops its last reference.
  sam_header_dict_acquire(copy);
  sam_header_dict_release(copy);
  EXPECT_EQ(rebuilt(copy), rebuilt(d.get()));
  sam_header_dict_release(copy);
  sam_header_dict_release(nullptr);
}

TEST(SamHeaderDictTest, PoolsAndText) {
  cram_string_pool* pool = cram_string_pool_new(10);
  ASSERT_TRUE(pool);
  EXPECT_EQ(cram_string_pool_alloc(pool, 0), nullptr);
  EXPECT_STREQ(cram_string_pool_strndup(pool, "abc\0def", 7), "abc");
  // Larger than a block: served from a block of its own size.
  std::string big(5000, 'z');
  EXPECT_EQ(std::string(cram_string_pool_strdup(pool, big.c_str())), big);
  cram_string_pool_free(pool);

  cram_item_pool* items = cram_item_pool_new(3);
  void* a = cram_item_pool_alloc(items);
  void* b = cram_item_pool_alloc(items);
  // Items of 3 bytes lie 8 bytes apart, so the pool rounds the size up. An item given back is the
  // next one handed out.
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 8);
  cram_item_pool_give_back(items, a);
  EXPECT_EQ(cram_item_pool_alloc(items), a);
  cram_item_pool_free(items);

  cram_string s;
  // 3000 characters plus "-7" make 3002; the capacity of 4096 is the next power of two.
  EXPECT_EQ(cram_string_printf(&s, "%s-%d", std::string(3000, 'q').c_str(), 7), 3002);
  EXPECT_EQ(s.len, 3002u);
  EXPECT_EQ(s.cap, 4096u);
  cram_string_free(&s);

  char a0[] = "x\ty", a1[] = "z";
  char* argv[] = {a0, a1};
  char* joined = cram_join_args(2, argv);
  // Tabs become spaces, since a tab would split a header field, and each argument is followed by a
  // space, the last one too.
  EXPECT_STREQ(joined, "x y z ");
  free(joined);
}

}  // namespace
