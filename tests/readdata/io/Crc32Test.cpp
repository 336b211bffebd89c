#include "readdata/io/Crc32.h"

#include <zlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = (unsigned char)rng();
  return v;
}

uint32_t zlibCrc(uint32_t c, const unsigned char* p, size_t n) { return (uint32_t)crc32(c, p, (uInt)n); }

// Restores the folding flag whatever the test does.
class Crc32Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_ = crc32_folding_enabled();
    crc32_set_folding(GetParam());
  }
  void TearDown() override { crc32_set_folding(saved_); }
  bool saved_ = false;
};

TEST_P(Crc32Test, EqualsZlibForEveryLengthAndAlignment) {
  std::vector<unsigned char> data = randomBytes(4096 + 16, 7);
  EXPECT_EQ(crc32_fast(0, nullptr, 0), 0u);
  for (size_t align = 0; align < 16; ++align) {
    const unsigned char* p = data.data() + align;
    for (size_t n = 0; n <= 4096; ++n) {
      uint32_t want = zlibCrc(0, p, n);
      ASSERT_EQ(crc32_fast(0, p, (int32_t)n), want) << "align " << align << " length " << n;
    }
  }
}

TEST_P(Crc32Test, ContinuesARunningValue) {
  std::vector<unsigned char> data = randomBytes(5000, 11);
  for (size_t split : {0, 1, 15, 31, 32, 47, 48, 63, 64, 1024, 1025, 3000, 5000}) {
    SCOPED_TRACE(split);
    uint32_t a = crc32_fast(0, data.data(), (int32_t)split);
    EXPECT_EQ(crc32_fast(a, data.data() + split, (int32_t)(data.size() - split)),
              zlibCrc(0, data.data(), data.size()));
    // A zero-length piece returns the running value.
    EXPECT_EQ(crc32_fast(a, data.data(), 0), a);
  }
}

TEST_P(Crc32Test, LargeBufferAndDegenerateContents) {
  for (int fill : {0x00, 0xff}) {
    std::vector<unsigned char> v(1 << 20, (unsigned char)fill);
    EXPECT_EQ(crc32_fast(0, v.data(), (int32_t)v.size()), zlibCrc(0, v.data(), v.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Folding, Crc32Test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Fold" : "Table"; });

TEST(Crc32EngineTest, TableEngineFromAnyStartValue) {
  std::vector<unsigned char> data = randomBytes(3008, 3);
  for (uint32_t start : {0u, 1u, 0xdeadbeefu, 0xffffffffu}) {
    for (size_t n : {0, 1, 7, 8, 47, 48, 63, 64, 95, 96, 1023, 1025, 2999}) {
      for (size_t align : {0, 3}) {
        ASSERT_EQ(crc32_update(start, data.data() + align, (int32_t)n), zlibCrc(start, data.data() + align, n))
            << start << " " << n << " " << align;
      }
    }
  }
}

TEST(Crc32EngineTest, FoldingEngineWhenSupported) {
  if (!crc32_fold_supported()) {
    // Without carry-less multiplication crc32_fast must never fold.
    crc32_set_folding(true);
    EXPECT_FALSE(crc32_folding_enabled());
    return;
  }
  std::vector<unsigned char> data = randomBytes(70000, 5);
  for (size_t n : {64, 65, 79, 80, 127, 128, 129, 65280, 70000})
    EXPECT_EQ(crc32_fold(data.data(), (int32_t)n), zlibCrc(0, data.data(), n)) << n;
}

}  // namespace
