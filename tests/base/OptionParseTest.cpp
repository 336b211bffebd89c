/*
 * Fixes how option text becomes numbers, booleans, pieces and key-value pairs, and what is left in
 * the output when the text is refused. The number parsers return 0, EINVAL for text without a
 * number, or ERANGE with the output set to the nearest limit. They accept trailing characters, so
 * "12abc" reads as 12. The splitting functions add to the container they are given and do not
 * clear it.
 */
#include "base/OptionParse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>

namespace {

TEST(OptionParse, Integers) {
  // The prefix chooses the base: "0x1A" is 26 and "010" is octal 8. In "08" the 8 is no octal
  // digit, so reading stops after the 0 and still succeeds.
  struct Case {
    const char* text;
    int rc;
    int32_t value;
  } cases[] = {
      {"0x1A", 0, 26},         {"-0x10", 0, -16},     {"010", 0, 8},          {"08", 0, 0},
      {"  42", 0, 42},         {"", EINVAL, 77},      {"abc", EINVAL, 77},    {"12abc", 0, 12},
      {"1.5", 0, 1},           {"3000000000", ERANGE, INT32_MAX},           {"-3000000000", ERANGE, INT32_MIN},
      {"99999999999999999999999", ERANGE, INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value that no successful case yields, so the EINVAL rows show that parseInt leaves its
    // output alone.
    int32_t v = 77;
    EXPECT_EQ(parseInt(c.text, &v), c.rc);
    EXPECT_EQ(v, c.value);
  }
}

TEST(OptionParse, IntegersInRangeUnsignedLong) {
  int32_t v = 0;
  EXPECT_EQ(parseIntInRange("12", 0, 9, &v), ERANGE);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(parseIntInRange("-1", 0, 9, &v), ERANGE);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(parseIntInRange("7x", 0, 9, &v), 0);
  EXPECT_EQ(v, 7);

  uint32_t u = 0;
  EXPECT_EQ(parseUnsigned("4294967295", &u), 0);
  EXPECT_EQ(u, 4294967295u);
  // Cleared so that the next check sees a fresh store and not the maximum left by the call before.
  u = 0;
  EXPECT_EQ(parseUnsigned("4294967296", &u), ERANGE);
  EXPECT_EQ(u, 4294967295u);
  u = 0;
  // A minus sign is out of range and does not wrap around, though the stored limit is the upper
  // one; "-0" is still zero.
  EXPECT_EQ(parseUnsigned("-1", &u), ERANGE);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(parseUnsigned("-0", &u), 0);
  EXPECT_EQ(u, 0u);

  int64_t l = 5;
  EXPECT_EQ(parseLong("abc", &l), EINVAL);
  // Unlike parseInt, parseLong stores 0 when the text holds no number.
  EXPECT_EQ(l, 0);
  EXPECT_EQ(parseLong("9223372036854775808", &l), ERANGE);
  EXPECT_EQ(l, INT64_MAX);
}

TEST(OptionParse, Doubles) {
  double d = 0;
  EXPECT_EQ(parseDouble("1e999", &d), ERANGE);
  EXPECT_EQ(d, DBL_MAX);
  // A written infinity is treated like an overflow: ERANGE, with the largest finite value of that
  // sign.
  EXPECT_EQ(parseDouble("inf", &d), ERANGE);
  EXPECT_EQ(d, DBL_MAX);
  EXPECT_EQ(parseDouble("-inf", &d), ERANGE);
  EXPECT_EQ(d, -DBL_MAX);
  // Underflow also reports ERANGE, but leaves 0.
  EXPECT_EQ(parseDouble("1e-999", &d), ERANGE);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(parseDouble("2.5kb", &d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(parseDouble("x", &d), EINVAL);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(parseDoubleInRange("1.5", 0, 1, &d), ERANGE);
  EXPECT_EQ(d, 1);
  // NaN is neither refused nor moved to a limit here, so a caller that needs a real number has to
  // test for it.
  EXPECT_EQ(parseDoubleInRange("nan", 0, 1, &d), 0);
  EXPECT_TRUE(std::isnan(d));
}

TEST(OptionParse, BoolsAndRangeTexts) {
  bool b = false;
  EXPECT_EQ(parseBool("TRUE", &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(parseBool("False", &b), 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(parseBool("1", &b), EINVAL);
  EXPECT_EQ(parseBool("", &b), EINVAL);

  // A limit at the end of the type's range means no limit on that side, and the text then names
  // only the other one.
  EXPECT_EQ(describeDoubleRange(0.5, DBL_MAX), "not a double >= 0.500000");
  EXPECT_EQ(describeDoubleRange(-DBL_MAX, 2), "not a double <= 2.000000");
  EXPECT_EQ(describeDoubleRange(0, 1), "out of range [0.000000, 1.000000]");
  EXPECT_EQ(describeIntRange(1, INT32_MAX), "not an integer >= 1");
  EXPECT_EQ(describeIntRange(INT32_MIN, 5), "not an integer <= 5");
  EXPECT_EQ(describeIntRange(0, 9), "out of range [0, 9]");
}

TEST(OptionParse, Splitters) {
  // Empty pieces are kept at the start and in the middle, but one after the last separator is
  // dropped. A separator of several characters counts as a whole, so the single colon in "a::b:c"
  // does not split.
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a\t\tb\t", "\t", {"a", "", "b"}},
      {"", "\t", {}},
      {",a", ",", {"", "a"}},
      {"a,", ",", {"a"}},
      {"a::b:c", "::", {"a", "b:c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> pieces{"keep"};
    splitString(c.text, c.sep, &pieces);
    std::vector<std::string> expected{"keep"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected);

    // splitInPlace cuts the text inside the buffer itself, so it gets a writable copy, which must
    // outlive the pointers in raw.
    std::string buf = c.text;
    std::vector<char*> raw;
    splitInPlace(&buf[0], c.sep, &raw);
    ASSERT_EQ(raw.size(), c.pieces.size());
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(std::string(raw[i]), c.pieces[i]);
  }
}

TEST(OptionParse, KeyValues) {
  std::map<std::string, std::string> m{{"z", "old"}};
  // The empty piece between the commas becomes an empty key with an empty value, and "b" without
  // "=" gets an empty value. The entry "z" was there before and stays.
  parseKeyValueMap("a=1,,b", ",", "=", &m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"z", "old"}, {"a", "1"}, {"", ""}, {"b", ""}}));
  m.clear();
  // The last "a" wins in the map, and only the first "=" splits, so "k=v=w" gives "v=w".
  parseKeyValueMap("a=1,b=2,a=3,k=v=w", ",", "=", &m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"k", "v=w"}}));
  std::vector<std::pair<std::string, std::string>> pairs;
  // The list form keeps both entries for the same key, in order.
  parseKeyValueList("a=1,a=2", ",", "=", &pairs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].second, "2");
}

TEST(OptionParse, SizesWithSuffix) {
  // Suffixes are powers of 1024 in either case: "2g" is 2 * 2^30 and "3k" is 3 * 1024. The last
  // row is well formed but its product does not fit in 64 bits, so it is refused.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"2g", true, 2147483648LL}, {"2G", true, 2147483648LL}, {"2GB", true, 2147483648LL},
      {"3k", true, 3072},         {"5", true, 5},             {"2x", false, 0},
      {"x", false, 0},            {"99999999999G", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(parseSizeWithSuffix(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
