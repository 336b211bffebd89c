/*
 * Checks how cram_stats turns a stream of integers into a codec choice, a value range and sample
 * counts. Each test builds its own cram_stats, fills it with cram_stats_add, queries it and frees
 * it. nvals is read only after cram_stats_encoding has run, whereas nsamp and freqs are read
 * straight after adds and deletes.
 */
#include "readdata/cram/CramStats.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/CramFormat.h"
#include "support/TestUtil.h"

namespace {

// What f writes to standard error.
template <typename F>
std::string stderrOf(F f) {
  // GoogleTest allows one stderr capture at a time, so every capture must be ended by
  // GetCapturedStderr before the next begins.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(CramStatsTest, ChoosesTheCodecFromTheCounts) {
  struct Case {
    const char* name;
    std::function<void(cram_stats*)> fill;
    int kind;
    int nvals;
  };
  const Case cases[] = {
      {"no values", [](cram_stats*) {}, CRAM_CODEC_HUFFMAN, 0},
      {"one value 1000 times",
       [](cram_stats* s) {
         // A single distinct value stays with Huffman however many samples there are, unlike the
         // 300-sample case below.
         for (int i = 0; i < 1000; ++i) cram_stats_add(s, 7);
       },
       CRAM_CODEC_HUFFMAN, 1},
      {"300 samples of two values",
       [](cram_stats* s) {
         for (int i = 0; i < 300; ++i) cram_stats_add(s, i % 2);
       },
       CRAM_CODEC_EXTERNAL, 2},
      {"200 distinct values",
       [](cram_stats* s) {
         for (int i = 0; i < 200; ++i) cram_stats_add(s, i * 7);
       },
       CRAM_CODEC_BETA, 200},
      {"199 distinct values",
       [](cram_stats* s) {
         for (int i = 0; i < 199; ++i) cram_stats_add(s, i * 7);
       },
       CRAM_CODEC_HUFFMAN, 199},
      {"250 distinct and 10 more",
       [](cram_stats* s) {
         for (int i = 0; i < 250; ++i) cram_stats_add(s, i);
         // 3 is already among 0 to 249, so samples rise to 260 while distinct values stay at 250.
         for (int i = 0; i < 10; ++i) cram_stats_add(s, 3);
       },
       CRAM_CODEC_EXTERNAL, 250},
      {"map values",
       [](cram_stats* s) {
         cram_stats_add(s, -5);
         cram_stats_add(s, 5000);
         cram_stats_add(s, 5000);
       },
       CRAM_CODEC_HUFFMAN, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cram_stats* s = cram_stats_new();
    c.fill(s);
    EXPECT_EQ(cram_stats_encoding(nullptr, s), c.kind);
    EXPECT_EQ(s->nvals, c.nvals);
    cram_stats_free(s);
  }
}

TEST(CramStatsTest, MapValuesTakePartInRangeAndDeletes) {
  cram_stats* s = cram_stats_new();
  cram_stats_add(s, -5);
  cram_stats_add(s, 5000);
  cram_stats_add(s, 12);
  int32_t lo = 0, hi = 0;
  ASSERT_TRUE(cram_stats_range(s, &lo, &hi));
  EXPECT_EQ(lo, -5);
  EXPECT_EQ(hi, 5000);
  EXPECT_EQ(s->nsamp, 3);

  // Deleting values never added prints and changes nothing, in both stores.
  EXPECT_EQ(stderrOf([&] { cram_stats_del(s, 6000); }), "Failed to remove val 6000 from cram_stats\n");
  EXPECT_EQ(stderrOf([&] { cram_stats_del(s, 13); }), "Failed to remove val 13 from cram_stats\n");
  EXPECT_EQ(s->nsamp, 3);
  // A failed delete that still decremented would leave -1 here.
  EXPECT_EQ(s->freqs[13], 0);

  // Deleting the last occurrence of a map value removes it.
  cram_stats_del(s, 5000);
  // Only -5 is left now, which gives one sample and one distinct value.
  cram_stats_del(s, 12);
  EXPECT_EQ(s->nsamp, 1);
  cram_stats_encoding(nullptr, s);
  EXPECT_EQ(s->nvals, 1);
  cram_stats_free(s);
}

}  // namespace
