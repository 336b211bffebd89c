/*
 * Checks base64 coding against two command-line tools, and the small string helpers against fixed
 * tables. One shell command encodes a set of generated files, and splitAtChar cuts up its output,
 * so the base64 test also depends on a helper that the second test checks alone.
 */
#include "base/http/TextHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "TestUtil.h"

namespace {

std::string bytesOf(size_t n) {
  std::string s(n, '\0');
  // The step 37 is odd, so the bytes take all 256 values before they repeat: 11, 48, 85 and so on.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}

// Both forms agree with `openssl base64` (64-character lines, or -A for one
// line without a break) and python3's base64, and decode back.
TEST(Base64, MatchesPeersAndDecodesBack) {
  // Three bytes make four characters, so 48 bytes fill one 64-character line and 96 fill two; the
  // lengths step across both edges.
  const std::vector<size_t> lengths = {0, 1, 2, 3, 4, 47, 48, 49, 50, 95, 96, 97, 1000};
  testutil::TempDir dir;
  std::string names;
  for (size_t n : lengths) {
    testutil::writeFile(dir.file(std::to_string(n)), bytesOf(n));
    names += " " + std::to_string(n);
  }
  // One run of each peer for all lengths; each answer ends with "|".
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const testutil::CommandResult peers = testutil::runShell(
      "cd " + dir.path() + " && for n in" + names +
      "; do openssl base64 -in $n; printf '|'; openssl base64 -A -in $n; printf '|'; done && " + python +
      " -c 'import base64, sys\nfor n in sys.argv[1:]: sys.stdout.write(base64.b64encode(open(n, \"rb\").read())"
      ".decode() + \"|\")'" + names);
  ASSERT_EQ(peers.status, 0) << peers.err;
  std::vector<std::string> answers = splitAtChar(peers.out, '|');
  // Thirteen lengths give 39 answers, and the end of the text after the last bar adds an empty
  // fortieth piece.
  ASSERT_EQ(answers.size(), 3 * lengths.size() + 1);
  for (size_t i = 0; i < lengths.size(); ++i) {
    const size_t n = lengths[i];
    SCOPED_TRACE(n);
    const std::string raw = bytesOf(n);
    const std::string lines = base64Encode(raw.data(), static_cast<uint32_t>(n), false);
    const std::string flat = base64Encode(raw.data(), static_cast<uint32_t>(n), true);
    // The openssl answers come in pairs and the python3 ones follow them all: for i = 2 the
    // indexes are 4, 5 and 28.
    EXPECT_EQ(answers[2 * i], lines);
    EXPECT_EQ(answers[2 * i + 1], flat);
    EXPECT_EQ(answers[2 * lengths.size() + i], flat);
    for (const std::string* text : {&lines, &flat}) {
      std::vector<uint8_t> out;
      const int count = base64Decode(*text, out);
      // The buffer is sized to the text, not the data: one byte encoded flat gives 4 bytes in out
      // and a count of 1.
      EXPECT_EQ(out.size(), text->size());
      ASSERT_EQ(count, static_cast<int>(n));
      EXPECT_EQ(std::string(out.begin(), out.begin() + count), raw);
    }
  }
  EXPECT_EQ(base64Encode("abc", 3, true), "YWJj");
  EXPECT_EQ(base64Encode("abc", 3, false), "YWJj\n");
  std::vector<uint8_t> out;
  EXPECT_LE(base64Decode("", out), 0);
  EXPECT_LE(base64Decode("!!!!", out), 0);
}

TEST(TextHelpers, SplitJoinTrimAndCase) {
  struct Split {
    const char* text;
    std::vector<std::string> pieces;
  } splits[] = {
      {"", {""}}, {"a", {"a"}}, {"a,", {"a", ""}}, {",a", {"", "a"}}, {"a,,b", {"a", "", "b"}}, {" a , b", {" a ", " b"}},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitAtChar(c.text, ','), c.pieces);
  }
  struct Join {
    std::vector<std::string> pieces;
    const char* text;
  } joins[] = {
      {{}, ""}, {{"a"}, "a"}, {{"", "a", "", "b"}, "a,,b"}, {{"", ""}, ""}, {{"a", "b", ""}, "a,b,"},
  };
  // A separator is added once the result has text, so leading empty pieces vanish while inner and
  // trailing ones stay.
  for (const Join& c : joins) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(joinStrings(c.pieces, ','), c.text);
  }
  struct Trim {
    const char* text;
    const char* trimmed;
  } trims[] = {{"\t  x y ", "x y"}, {"   ", ""}, {"", ""}, {"x", "x"}, {" \tx\t \ty\t", "x\t \ty"}, {"\nx\n", "\nx\n"}};
  // Spaces and tabs go from both ends; inner runs and newlines stay.
  for (const Trim& c : trims) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimBlanks(c.text), c.trimmed);
  }
  EXPECT_EQ(toLower("X-Amz-Date 1\xC4"), "x-amz-date 1\xC4");
  EXPECT_EQ(toUpper("get /a-b"), "GET /A-B");
}

}  // namespace
