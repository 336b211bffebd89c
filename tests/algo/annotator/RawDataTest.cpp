// The raw-data accumulators: merged texts of fed inputs, malformed inputs,
// the field splitter.

#include "algo/annotator/RawData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Accumulates every text with amap, returns "id=value" or "(none)".
std::string merged(Annotator::RawData& d, const std::vector<int>& amap, const std::vector<std::string>& texts,
                   std::vector<bool>* results = nullptr) {
  // A rejected text does not end the loop, so a case also shows what state a bad text leaves
  // behind for the next one.
  for (const std::string& t : texts) {
    bool ok = d.accumulate(amap, t.data(), t.size());
    if (results) results->push_back(ok);
  }
  std::string id, value;
  // format returns false when there is nothing to write, which is not the same as a group of
  // zeros.
  if (!d.format(id, value)) return "(none)";
  return id + "=" + value;
}

TEST(RawDataTest, MergedTexts) {
  struct Case {
    const char* name;
    // A factory rather than an object, so that each case starts from a fresh accumulator; the loop
    // below takes ownership of the pointer.
    std::function<Annotator::RawData*()> make;
    // Indexed by output allele, holding the group to take from the text, or -1 for none: {0, -1,
    // 1} puts group 0 first, zeros second and group 1 third. Accumulators of a single value get an
    // empty map.
    std::vector<int> amap;
    std::vector<std::string> texts;
    std::string expected;
    std::vector<bool> ok;
  };
  // Decimals appear once a text is not a plain run of digits: 3 and 4 give 7, 3 and 4.5 give
  // 7.500, and -2 gives -2.000.
  auto sum = [] { return new SumRawData("DP"); };
  // With an even count the upper of the two middle values is taken: 1, 5, 7, 9 gives 7.
  auto median = [] { return new MedianRawData("MQ"); };
  // The second argument is the number of values per allele, here a forward and a reverse count.
  auto asInt = [] { return new ASSumRawData<int64_t>("AS_SB_TABLE", 2); };
  auto asDouble = [] { return new ASSumRawData<double>("AS_RAW_MQ", 1); };
  auto kv = [] { return new ASKVRawData("AS_RAW_MQRankSum"); };
  // A failing group also ends its text: in "20|30,1" the second group is well formed, but its
  // count does not reach the output. Histograms add counts key by key, so 20,3 fed twice becomes
  // 20,6.
  const Case kCases[] = {
      {"sum of integers", sum, {}, {"3", "4"}, "DP=7", {true, true}},
      {"sum with a fraction", sum, {}, {"3", "4.5"}, "DP=7.500", {true, true}},
      {"a sign is not integral", sum, {}, {"-2"}, "DP=-2.000", {true}},
      {"trailing garbage adds nothing", sum, {}, {"12x"}, "(none)", {false}},
      {"nothing fed", sum, {}, {}, "(none)", {}},
      {"empty text reads as 0", sum, {}, {"", "5"}, "DP=5", {true, true}},
      // Raw sums keep all their digits.
      {"large sum", sum, {}, {"123456789012345", "1"}, "DP=123456789012346", {true, true}},
      {"median of four", median, {}, {"5", "1", "9", "7"}, "MQ=7", {true, true, true, true}},
      {"median of fractions", median, {}, {"1.5", "2.25", "0.5"}, "MQ=1.500", {true, true, true}},
      {"allele sums with a missing allele",
       asInt,
       {0, -1, 1},
       {"1,2|3,4", "10,20|30,40"},
       "AS_SB_TABLE=11,22|0,0|33,44",
       {true, true}},
      // A bad group adds nothing of itself; what came before stays.
      {"one value where two belong", asInt, {0, 1}, {"1|2,3"}, "AS_SB_TABLE=0,0|0,0", {false}},
      {"allele missing from the text", asInt, {0, 1}, {"1,2"}, "AS_SB_TABLE=1,2|0,0", {false}},
      {"three values where two belong", asInt, {0}, {"1,2,3"}, "AS_SB_TABLE=0,0", {false}},
      {"double sums", asDouble, {1, 0}, {"2.5|1", "0.25|1"}, "AS_RAW_MQ=2.000|2.750", {true, true}},
      {"histograms twice", kv, {0, 1}, {"20,3,25,1|30,2", "20,3,25,1|30,2"}, "AS_RAW_MQRankSum=20,6,25,2|30,4",
       {true, true}},
      {"histogram with an empty last group", kv, {0, 1}, {"20,3|"}, "AS_RAW_MQRankSum=20,3|", {true}},
      {"histogram key without count", kv, {0, 1}, {"20|30,1"}, "AS_RAW_MQRankSum=|", {false}},
      {"histogram allele order mapped", kv, {1, 0}, {"1,1|2,2"}, "AS_RAW_MQRankSum=2,2|1,1", {true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Annotator::RawData> d(c.make());
    std::vector<bool> ok;
    EXPECT_EQ(merged(*d, c.amap, c.texts, &ok), c.expected);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(RawDataTest, ResetAndRepeatedFormatting) {
  ASKVRawData kv("AS_RAW_BaseQRankSum");
  EXPECT_EQ(merged(kv, {0, 1}, {"20,6,25,2|30,4"}), "AS_RAW_BaseQRankSum=20,6,25,2|30,4");
  kv.reset();
  // The maps stay: empty groups until data arrives again.
  EXPECT_EQ(merged(kv, {0, 1}, {}), "AS_RAW_BaseQRankSum=|");
  EXPECT_EQ(merged(kv, {0, 1}, {"1,1|"}), "AS_RAW_BaseQRankSum=1,1|");

  ASSumRawData<int64_t> sb("AS_SB_TABLE", 2);
  EXPECT_EQ(merged(sb, {0, 1}, {"1,2|3,4"}), "AS_SB_TABLE=1,2|3,4");
  // Unlike the histograms, the sums lose their allele groups on reset, so format has nothing to
  // write. The number of values per allele is kept.
  sb.reset();
  EXPECT_EQ(merged(sb, {0, 1}, {}), "(none)");
  EXPECT_EQ(sb.dim(), 2);

  // Formatting changes nothing: format, feed the text back, and every value
  // doubles.
  SumRawData dp("DP");
  MedianRawData mq("MQ");
  ASSumRawData<double> raw("AS_RAW_MQ", 1);
  ASKVRawData hist("AS_RAW_ReadPosRankSum");
  struct Item {
    Annotator::RawData* data;
    std::vector<int> amap;
    // The first text has to be spelled exactly as format writes it, for example 3600.500 with
    // three decimals, because it is compared verbatim.
    std::string first, twice;
  };
  const Item kItems[] = {
      {&dp, {}, "21", "42"},
      {&mq, {}, "60", "60"},  // the median of equal values
      {&raw, {0, 1}, "3600.500|1.250", "7201.000|2.500"},
      {&hist, {0, 1}, "5,1,9,3|2,2", "5,2,9,6|2,4"},
  };
  for (const Item& it : kItems) {
    SCOPED_TRACE(it.data->id());
    std::string id, value;
    ASSERT_TRUE(it.data->accumulate(it.amap, it.first.data(), it.first.size()));
    ASSERT_TRUE(it.data->format(id, value));
    EXPECT_EQ(value, it.first);
    // The accumulator still holds the first text, so this adds the same values again: 5,1 becomes
    // 5,2.
    ASSERT_TRUE(it.data->accumulate(it.amap, value.data(), value.size()));
    ASSERT_TRUE(it.data->format(id, value));
    EXPECT_EQ(value, it.twice);
  }
}

TEST(RawDataTest, NumbersAreReadWithinTheirField) {
  // The text "55" cut after its first character is the number 5, not 55.
  SumRawData dp("DP");
  const char* text = "55";
  ASSERT_TRUE(dp.accumulate({}, text, 1));
  std::string id, value;
  ASSERT_TRUE(dp.format(id, value));
  EXPECT_EQ(value, "5");
  // One variable serves all three calls. It holds 16 when the empty field is parsed, so the 0
  // expected next must really have been stored.
  long v;
  EXPECT_TRUE(parseRawInteger("0x10", 4, v));
  EXPECT_EQ(v, 16);
  EXPECT_TRUE(parseRawInteger("", 0, v));
  EXPECT_EQ(v, 0);
  // A fraction is refused, not cut down to 1.
  EXPECT_FALSE(parseRawInteger("1.5", 3, v));
}

TEST(RawDataTest, ForEachFieldSplits) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
  };
  // A separator at the end opens one more, empty field, while an empty text has no field at all.
  const Case kCases[] = {
      {"a|b", {"a", "b"}}, {"a|", {"a", ""}}, {"|", {"", ""}}, {"", {}}, {"a||b", {"a", "", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    EXPECT_TRUE(forEachField(c.text, std::strlen(c.text), '|', [&](const char* f, size_t n) {
      // The field is a pointer into the whole text and has no terminator of its own, so the length
      // must be used.
      got.emplace_back(f, n);
      return true;
    }));
    EXPECT_EQ(got, c.fields);
  }
  int calls = 0;
  // The callback returns false on its second call. That stops the walk before "c" and becomes the
  // result of forEachField.
  EXPECT_FALSE(forEachField("a|b|c", 5, '|', [&](const char*, size_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(RawDataTest, DefaultAccumulatorIsTheMedian) {
  std::unique_ptr<Annotator::RawData> d = newMedianRawData("X");
  // The median of 1, 2 and 3 is 2; a sum would have given 6.
  EXPECT_EQ(merged(*d, {}, {"1", "2", "3"}), "X=2");
}

}  // namespace
