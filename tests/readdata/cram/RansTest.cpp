#include "readdata/cram/Rans.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes compress(const Bytes& in, int order) {
  uint32_t n = 0;
  unsigned char* p = rans_compress(in.data(), static_cast<uint32_t>(in.size()), &n, order);
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  Bytes out(p, p + n);
  free(p);
  return out;
}

// Decodes s; false when the decoder refuses it.
bool uncompress(const Bytes& s, Bytes* out, uint32_t expected = kRansAnySize) {
  uint32_t n = 0;
  unsigned char* p = rans_uncompress(s.data(), static_cast<uint32_t>(s.size()), &n, expected);
  if (!p) return false;
  out->assign(p, p + n);
  free(p);
  return true;
}

Bytes fromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Shape {
  const char* name;
  Bytes data;
};

std::vector<Shape> ransShapes() {
  std::mt19937 rng(17);
  std::vector<Shape> out;
  out.push_back({"one byte", {0x41}});
  out.push_back({"one zero byte", {0x00}});
  out.push_back({"two bytes", {0x01, 0xff}});
  out.push_back({"three bytes", {7, 8, 9}});
  out.push_back({"repeated byte", Bytes(10000, 'q')});
  out.push_back({"two symbols equal", fromString(std::string(5000, 'a') + std::string(5000, 'b'))});
  Bytes uniform(200000);
  for (auto& b : uniform) b = static_cast<unsigned char>(rng());
  out.push_back({"uniform random", uniform});
  Bytes skewed(300001);
  for (auto& b : skewed) {
    uint32_t r = rng() % 1000;
    b = r < 900 ? 'A' : r < 990 ? static_cast<unsigned char>('C' + r % 3) : static_cast<unsigned char>(rng());
  }
  out.push_back({"skewed", skewed});
  // Every symbol present but one dominating: many frequencies round up to 1.
  Bytes rare(1 << 20, 'x');
  for (int i = 0; i < 256; ++i) rare[static_cast<size_t>(i) * 4001] = static_cast<unsigned char>(i);
  out.push_back({"rare symbols", rare});
  std::string text;
  while (text.size() < 150000) text += "SIMSEQ1:17:HSMALLXX:1:1101:" + std::to_string(rng() % 30000) + "\n";
  out.push_back({"text", fromString(text)});
  Bytes quals(3 << 20);
  uint8_t prev = 30;
  for (auto& b : quals) {
    if (rng() % 7 == 0) prev = static_cast<uint8_t>(2 + rng() % 40);
    b = prev;
  }
  out.push_back({"several MB of quality-like runs", quals});
  return out;
}

TEST(RansTest, ShapesRoundTripThroughBothOrders) {
  for (const Shape& s : ransShapes()) {
    for (int order : {0, 1}) {
      SCOPED_TRACE(std::string(s.name) + " order " + std::to_string(order));
      Bytes packed = compress(s.data, order);
      ASSERT_GE(packed.size(), 9u);
      EXPECT_EQ(packed[0], (order == 1 && s.data.size() >= 4) ? 1 : 0);
      Bytes back;
      ASSERT_TRUE(uncompress(packed, &back, static_cast<uint32_t>(s.data.size())));
      EXPECT_TRUE(back == s.data);
    }
  }
}

// The streams of the shapes above, byte for byte (size and FNV-1a hash of
// order 0, then order 1): the encoder may get faster, but a CRAM written
// before must be written again with the same bytes.
TEST(RansTest, StreamsKeepTheirBytes) {
  struct Pinned {
    uint32_t size;
    uint64_t hash;
  };
  const Pinned pinned[] = {
      {29u, 0xa8f7a87f0a67a967ull},
      {29u, 0xa8f7a87f0a67a967ull},
      {29u, 0x466005c0af0ce2f6ull},
      {29u, 0x466005c0af0ce2f6ull},
      {32u, 0x23b6c363fdce83f6ull},
      {32u, 0x23b6c363fdce83f6ull},
      {35u, 0xff30141ce95e6158ull},
      {35u, 0xff30141ce95e6158ull},
      {29u, 0x2c643c4b92d38ba3ull},
      {36u, 0x48135372641f3b1bull},
      {1281u, 0xf96ae130e922edddull},
      {49u, 0xc7201402035e84d6ull},
      {201048u, 0xaf3a657a887c5c0full},
      {266298u, 0xbd786c29e29119b7ull},
      {29926u, 0xda00dfb8eba686d8ull},
      {31882u, 0x848325f1a7dbd1e5ull},
      {12868u, 0x2b60a349ff09294dull},
      {13839u, 0x5a6bbd3e36fce609ull},
      {72137u, 0xad9d77e84bfaa67eull},
      {28502u, 0xc4e389af8351211bull},
      {2093040u, 0x5c9b1b92384203beull},
      {520737u, 0x21694002247d36e8ull},
  };
  const std::vector<Shape> all = ransShapes();
  ASSERT_EQ(all.size() * 2, sizeof pinned / sizeof pinned[0]);
  for (size_t i = 0; i < all.size(); ++i) {
    for (int order : {0, 1}) {
      SCOPED_TRACE(std::string(all[i].name) + " order " + std::to_string(order));
      const Bytes packed = compress(all[i].data, order);
      uint64_t hash = 1469598103934665603ull;
      for (unsigned char b : packed) hash = (hash ^ b) * 1099511628211ull;
      EXPECT_EQ(packed.size(), pinned[2 * i + static_cast<size_t>(order)].size);
      EXPECT_EQ(hash, pinned[2 * i + static_cast<size_t>(order)].hash);
    }
  }
}

TEST(RansTest, SkewedDataCompresses) {
  Bytes skewed(100000);
  std::mt19937 rng(3);
  for (auto& b : skewed) b = rng() % 10 ? 'A' : 'T';
  EXPECT_LT(compress(skewed, 0).size(), skewed.size() / 4);
  // Order 1 learns alternation that order 0 cannot see.
  Bytes alternating(100000);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = "ACGT"[i % 4];
  EXPECT_LT(compress(alternating, 1).size(), compress(alternating, 0).size() / 4);
}

TEST(RansTest, OneByteGetsTheWholeTable) {
  Bytes packed = compress({'x'}, 0);
  // prefix, 'x', 4095 as two bytes, table end, four states.
  ASSERT_EQ(packed.size(), 9u + 4 + 16);
  EXPECT_EQ(packed[9], 'x');
  EXPECT_EQ(packed[10], 0x8f);
  EXPECT_EQ(packed[11], 0xff);
  EXPECT_EQ(packed[12], 0x00);
}

TEST(RansTest, EqualCountsGiveTheRoundingToTheSmallerSymbol) {
  Bytes packed = compress(fromString("abab"), 0);
  // 'a' 2047, 'b' (run 0 follows: 'a' is present) 2048.
  const Bytes table = {'a', 0x87, 0xff, 'b', 0x00, 0x88, 0x00, 0x00};
  ASSERT_GE(packed.size(), 9 + table.size());
  EXPECT_TRUE(Bytes(packed.begin() + 9, packed.begin() + 9 + static_cast<long>(table.size())) == table);
}

TEST(RansTest, RunsOfSymbolsDropTheirSymbolBytes) {
  // 'A', 'B' and 'C' present; '@' and 'D' absent.
  Bytes in = fromString(std::string(1000, 'A') + std::string(500, 'B') + std::string(500, 'C'));
  Bytes packed = compress(in, 0);
  ASSERT_GE(packed.size(), 20u);
  EXPECT_EQ(packed[9], 'A');
  // 'A' scaled to 2048 (+ rounding) takes two bytes, then 'B' and its run.
  EXPECT_EQ(packed[12], 'B');
  EXPECT_EQ(packed[13], 1);
  // Frequencies of B and C (two bytes each), then the end of the table.
  EXPECT_EQ(packed[18], 0);
  Bytes back;
  ASSERT_TRUE(uncompress(packed, &back));
  EXPECT_TRUE(back == in);
}

TEST(RansTest, OrderOneRunsOverContexts) {
  // Contexts 0 (the quarter starts), 'A', 'B', 'C' occur: 'A' 'B' 'C' are a run.
  Bytes in = fromString(std::string("ABCABCABCABCABCABCAB"));
  Bytes packed = compress(in, 1);
  ASSERT_EQ(packed[0], 1);
  // Context 0 first, then 'A' with no run (context '@' absent)...
  EXPECT_EQ(packed[9], 0);
  Bytes back;
  ASSERT_TRUE(uncompress(packed, &back));
  EXPECT_TRUE(back == in);
  size_t at = 10;
  while (packed[at] != 0) at += packed[at + 1] >= 0x80 ? 3 : 2;  // context 0's entries
  ++at;
  EXPECT_EQ(packed[at], 'A');
}

TEST(RansTest, OrderOneOnThreeBytesFallsBackToOrderZero) {
  Bytes packed = compress({1, 2, 3}, 1);
  EXPECT_EQ(packed[0], 0);
  Bytes back;
  ASSERT_TRUE(uncompress(packed, &back));
  EXPECT_TRUE((back == Bytes{1, 2, 3}));
}

TEST(RansTest, StoredSizesAreChecked) {
  Bytes in = fromString("a fairly ordinary sentence of text for the coder");
  for (int order : {0, 1}) {
    Bytes packed = compress(in, order);
    Bytes back;
    // The compressed size stored must match the stream length exactly.
    Bytes longer = packed;
    longer.push_back(0);
    EXPECT_FALSE(uncompress(longer, &back));
    Bytes shorter(packed.begin(), packed.end() - 1);
    EXPECT_FALSE(uncompress(shorter, &back));
    // The decoded size must be the one the caller expects.
    EXPECT_FALSE(uncompress(packed, &back, static_cast<uint32_t>(in.size() + 1)));
    EXPECT_FALSE(uncompress(packed, &back, static_cast<uint32_t>(in.size() - 1)));
    EXPECT_TRUE(uncompress(packed, &back, static_cast<uint32_t>(in.size())));
    // A huge stored size is refused before anything is allocated for it.
    Bytes huge = packed;
    huge[5] = huge[6] = huge[7] = huge[8] = 0xff;
    EXPECT_FALSE(uncompress(huge, &back));
    // An order byte the worker does not handle.
    Bytes wrongOrder = packed;
    wrongOrder[0] = static_cast<unsigned char>(order ? 0 : 1);
    EXPECT_FALSE(uncompress(wrongOrder, &back));
  }
}

TEST(RansTest, BadTablesAreRefused) {
  Bytes back;
  // Order 0: a running sum reaching 4096.
  Bytes sum4096 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 'a', 0x90, 0x00, 0};
  sum4096.resize(sum4096.size() + 16, 0x80);
  uint32_t body = static_cast<uint32_t>(sum4096.size() - 9);
  memcpy(&sum4096[1], &body, 4);
  EXPECT_FALSE(uncompress(sum4096, &back));
  // The same table with 4095 is fine.
  Bytes ok = sum4096;
  ok[10] = 0x8f;
  ok[11] = 0xff;
  EXPECT_TRUE(uncompress(ok, &back));
  // A run that walks past symbol 255.
  Bytes run = {0, 0, 0, 0, 0, 4, 0, 0, 0, 0xfe, 1, 0xff, 1, 1, 1};
  run.resize(run.size() + 16, 0x80);
  body = static_cast<uint32_t>(run.size() - 9);
  memcpy(&run[1], &body, 4);
  EXPECT_FALSE(uncompress(run, &back));
  // Cut inside the table or the states.
  Bytes good = compress(fromString("cut me anywhere in the table and states"), 0);
  for (size_t cut = 9; cut < good.size(); ++cut) {
    Bytes c(good.begin(), good.begin() + static_cast<long>(cut));
    uint32_t body2 = static_cast<uint32_t>(c.size() - 9);
    memcpy(&c[1], &body2, 4);
    EXPECT_FALSE(uncompress(c, &back, 39)) << cut;
  }
}

TEST(RansTest, RandomCorruptionNeverEscapesTheBuffers) {
  // A short deterministic version of the fuzz loop (scripts/fuzz.sh runs
  // the long one under AddressSanitizer): any answer is fine, a crash is not.
  std::mt19937 rng(99);
  for (const Shape& s : ransShapes()) {
    if (s.data.size() > 5000) continue;
    for (int order : {0, 1}) {
      Bytes packed = compress(s.data, order);
      for (int round = 0; round < 200; ++round) {
        Bytes m = packed;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) m[9 + rng() % (m.size() - 9)] ^= static_cast<unsigned char>(1 + rng() % 255);
        Bytes back;
        if (uncompress(m, &back, static_cast<uint32_t>(s.data.size()))) {
          EXPECT_EQ(back.size(), s.data.size());
        }
      }
    }
  }
}

}  // namespace
