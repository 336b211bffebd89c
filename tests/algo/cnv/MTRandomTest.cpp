/*
 * Checks the generator's draws bit for bit, against fixed numbers and against numpy's MT19937. A
 * re-seed refills the state words but keeps the read index, so the stream after it depends on how
 * many draws went before. The numpy helper therefore hands over state and index together, before
 * it draws from the generator itself.
 */
#include "algo/cnv/MTRandom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"

TEST(MTRandomTest, KnownDrawsAndReseedKeepsIndex) {
  MTRandom r(25);
  EXPECT_EQ(r.uniform(), 0.4161184262484312);
  EXPECT_EQ(r.uniform(), 0.6947636536788195);
  EXPECT_EQ(r.uniform(), 0.1488006366416812);

  MTRandom s(25);
  s.uniform();
  s.uniform();
  s.seed(-1);
  EXPECT_EQ(s.uniform(), 0.39677485916763544);  // third word of the untwisted fill
}

// At index 624 the state is used up, so the next draw twists the new fill first, just as a fresh
// generator does. 2000 draws cross the 624-word block three times more.
TEST(MTRandomTest, ReseedAtIndex624EqualsFreshGenerator) {
  MTRandom fresh(77);
  MTRandom used(25);
  for (int i = 0; i < 624; ++i) used.uniform();
  ASSERT_EQ(used.index(), 624);
  used.seed(77);
  MTRandom reseededAtStart(3);
  reseededAtStart.seed(77);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t w = fresh.next();
    ASSERT_EQ(used.next(), w) << i;
    ASSERT_EQ(reseededAtStart.next(), w) << i;
  }
}

namespace {

// Our fill handed to numpy's MT19937 at index pos must give the same words.
void expectSameAsNumpy(MTRandom& r, int count) {
  testutil::TempDir dir;
  {
    std::ofstream key(dir.file("key"), std::ios::binary);
    key.write(reinterpret_cast<const char*>(r.state().data()), 624 * sizeof(uint32_t));
  }
  ASSERT_TRUE(cnvtest::runOracle("mt_oracle.py", {dir.file("key"), std::to_string(r.index()),
                                                  std::to_string(count), dir.file("out")}));
  std::ifstream in(dir.file("out"), std::ios::binary);
  std::vector<uint32_t> words(static_cast<size_t>(count));
  in.read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * sizeof(uint32_t)));
  ASSERT_EQ(in.gcount(), std::streamsize(words.size() * sizeof(uint32_t)));
  for (int i = 0; i < count; ++i) {
    const double u = r.uniform();
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
    const uint32_t w = words[size_t(i)];
    // A word of 0 would give 0.0, outside the open interval (0, 1), so it maps to 2^-33, half of
    // one 2^-32 step.
    if (w == 0)
      ASSERT_EQ(u, 1.1641532185403984e-10) << i;
    else
      ASSERT_EQ(u, double(w) / 4294967296.0) << i;
  }
}

}  // namespace

TEST(MTRandomTest, MillionDrawsEqualNumpyMT19937) {
  MTRandom fresh(25);
  expectSameAsNumpy(fresh, 1000000);

  // A re-seed in mid-stream: numpy starts at the index we kept.
  MTRandom reseeded(25);
  for (int i = 0; i < 100; ++i) reseeded.uniform();
  reseeded.seed(-1);
  ASSERT_EQ(reseeded.index(), 100);
  expectSameAsNumpy(reseeded, 1000000);
}
