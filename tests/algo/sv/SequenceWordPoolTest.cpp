/*
 * Checks how a breakpoint's two text pieces are packed into two-bit words and how the pool hands
 * out those words. Text goes in through packSequence and comes back through firstPiece,
 * secondPiece and wholeSequence, so a change of the stored layout must reach writer and readers
 * together. The pool's block rule is tested on its own with bare take calls.
 */
#include "algo/sv/SequenceWordPool.h"

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "algo/sv/SvBases.h"

namespace sv {
namespace {

// Codes are A 0, C 1, G 2, T 3, with the first base in the lowest bits: AACG gives 1 << 4 | 2 << 6
// = 144. An 'R' record holds the reverse complement of its whole text: GAAC becomes GTTC, 2 + 12 +
// 48 + 64 = 126.
TEST(SequenceWordPoolTest, PacksBothOrientations) {
  struct Case {
    char side;
    std::string first, second;
    uint64_t word0;
    std::string whole;
  } cases[] = {
      {'L', "AAC", "G", 144, "AACG"},
      {'R', "AAC", "G", 126, "GAAC"},
      {'L', "", "TTA", 3 | 3 << 2, "TTA"},
      {'R', "A", "", 3, "A"},
  };
  SequenceWordPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.side) + c.first + "|" + c.second);
    PointMtStruct r;
    r.side = c.side;
    packSequence(r, c.first, c.second, pool);
    EXPECT_EQ(c.word0, r.bases[0]);
    EXPECT_EQ(c.first, firstPiece(r));
    EXPECT_EQ(c.second, secondPiece(r));
    EXPECT_EQ(c.whole, wholeSequence(r));
  }
}

TEST(SequenceWordPoolTest, ThirtyThreeBasesSpillIntoTheSecondWord) {
  SequenceWordPool pool;
  PointMtStruct r;
  packSequence(r, std::string(32, 'A'), "G", pool);
  EXPECT_EQ(0u, r.bases[0]);
  EXPECT_EQ(2u, r.bases[1]);
  EXPECT_EQ("G", unpackBases(r.bases, 1, 0, 1));
}

TEST(SequenceWordPoolTest, BlocksOpenWhenARequestDoesNotFitStrictly) {
  SequenceWordPool pool(8);
  uint64_t* a = pool.take(3);
  EXPECT_EQ(1u, pool.blockCount());
  uint64_t* b = pool.take(4);  // 3 + 4 < 8
  EXPECT_EQ(a + 3, b);
  pool.take(1);  // exactly the free rest: a new block
  EXPECT_EQ(2u, pool.blockCount());
  // The count covers the newest block alone, so it restarts at 1.
  EXPECT_EQ(1u, pool.used());
  pool.take(20);  // oversized: a block of its own size
  EXPECT_EQ(3u, pool.blockCount());
  EXPECT_EQ(20u, pool.used());
}

TEST(SequenceWordPoolTest, RandomPiecesRoundTrip) {
  std::mt19937 rng(7);
  SequenceWordPool pool(64);
  auto randomText = [&](size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  };
  for (int i = 0; i < 400; ++i) {
    // Lengths run from 0 to 300, which covers empty pieces and joins inside a word.
    std::string a = randomText(rng() % 301), b = randomText(rng() % 301);
    PointMtStruct r;
    r.side = i % 2 ? 'L' : 'R';
    packSequence(r, a, b, pool);
    ASSERT_EQ(a, firstPiece(r));
    ASSERT_EQ(b, secondPiece(r));
    ASSERT_EQ(r.side == 'L' ? a + b : b + a, wholeSequence(r));
  }
}

TEST(SequenceWordPoolTest, InvalidBasesAndOversizedPieces) {
  SequenceWordPool pool;
  PointMtStruct r;
  testing::internal::CaptureStderr();
  packSequence(r, "AXG", "T", pool);
  EXPECT_EQ("Invalid base X\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("AAGT", wholeSequence(r));  // the fixed code of a bad base, neighbours intact

  try {
    packSequence(r, std::string(65536, 'A'), "", pool);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0, std::string(e.what()).find("Error: SV: breakpoint piece of 65536 bases")) << e.what();
  }
}

}  // namespace
}  // namespace sv
