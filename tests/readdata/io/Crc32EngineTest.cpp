#include "readdata/io/Crc32Engine.h"

#include <zlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using crcutil_interface::CRC;
using U64 = CRC::UINT64;

struct EngineDeleter {
  void operator()(CRC* c) const { c->release(); }
};
using EnginePtr = std::unique_ptr<CRC, EngineDeleter>;

EnginePtr crc32Engine(size_t window = 4) {
  return EnginePtr(CRC::newEngine(0xedb88320, 0, 32, true, 0, 0, window, CRC::hasSse42()));
}

std::vector<unsigned char> bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = (unsigned char)rng();
  return v;
}

// Bit-serial reference for any reflected CRC of degree up to 64.
U64 slowCrc(U64 poly, size_t degree, bool canonical, U64 start, const unsigned char* p, size_t n) {
  U64 mask = canonical ? (degree == 64 ? ~0ull : ((1ull << degree) - 1)) : 0;
  U64 r = start ^ mask;
  for (size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int b = 0; b < 8; ++b) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
  }
  return r ^ mask;
}

TEST(CrcEngineTest, RejectsInvalidPolynomials) {
  EXPECT_EQ(CRC::newEngine(1, 0, 0, true, 0, 0, 4, false), nullptr);
  EXPECT_EQ(CRC::newEngine(1, 0, 129, true, 0, 0, 4, false), nullptr);
  EXPECT_EQ(CRC::newEngine(0x1edb88320ull, 0, 32, true, 0, 0, 4, false), nullptr);
  EXPECT_EQ(CRC::newEngine(0xedb88320, 1, 32, true, 0, 0, 4, false), nullptr);
  const void* raw = nullptr;
  EnginePtr e(CRC::newEngine(0xedb88320, 0, 32, true, 0, 0, 4, false, &raw));
  ASSERT_TRUE(e);
  EXPECT_NE(raw, nullptr);
  EXPECT_EQ(e->degree(), 32u);
  EXPECT_EQ((uintptr_t)e.get() % 4096, 0u);
}

TEST(CrcEngineTest, Crc32MatchesZlib) {
  EnginePtr e = crc32Engine();
  std::vector<unsigned char> d = bytes(3000, 1);
  for (size_t n : {0, 1, 7, 8, 9, 63, 64, 1000, 2999}) {
    for (U64 start : {0ull, 0x12345678ull}) {
      U64 lo = start;
      e->update(d.data() + 1, n, &lo);
      EXPECT_EQ(lo, crc32((uLong)start, d.data() + 1, (uInt)n)) << n;
    }
  }
}

TEST(CrcEngineTest, OtherDegreesMatchBitSerialReference) {
  struct Case {
    U64 poly;
    size_t degree;
    bool canonical;
  } cases[] = {
      {0x1, 1, true},          {0x8c, 8, false},           {0xa001, 16, true},
      {0x82f63b78, 32, true},  {0xc96c5795d7870f42ull, 64, true}, {0x14, 5, true},
  };
  std::vector<unsigned char> d = bytes(500, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degree);
    EnginePtr e(CRC::newEngine(c.poly, 0, c.degree, c.canonical, 0, 0, 8, false));
    ASSERT_TRUE(e);
    for (size_t n : {0, 3, 8, 17, 500}) {
      U64 lo = 0;
      e->update(d.data(), n, &lo);
      EXPECT_EQ(lo, slowCrc(c.poly, c.degree, c.canonical, 0, d.data(), n)) << n;
    }
  }
}

TEST(CrcEngineTest, AlgebraOfCrc32) {
  EnginePtr e = crc32Engine(16);
  std::vector<unsigned char> d = bytes(1000, 3);
  U64 a = 0, b = 0, ab = 0;
  e->update(d.data(), 300, &a);
  e->update(d.data() + 300, 700, &b);
  e->update(d.data(), 1000, &ab);
  U64 combined = a;
  e->combine(b, 0, 700, &combined);
  EXPECT_EQ(combined, ab);

  std::vector<unsigned char> zeros(123, 0);
  U64 z1 = a, z2 = a;
  e->appendZeros(zeros.size(), &z1);
  e->update(zeros.data(), zeros.size(), &z2);
  EXPECT_EQ(z1, z2);

  // Reseeding a CRC computed from start 0 to start 0x1234.
  U64 s0 = 0, s1 = 0x1234;
  e->update(d.data(), 200, &s0);
  e->update(d.data(), 200, &s1);
  e->reseed(0, 0, 0x1234, 0, 200, &s0);
  EXPECT_EQ(s0, s1);

  // Message + stored CRC gives the residue; a fixup forces any CRC.
  std::vector<unsigned char> msg(d.begin(), d.begin() + 100);
  U64 c = 0;
  e->update(msg.data(), msg.size(), &c);
  unsigned char tail[16];
  ASSERT_EQ(e->storeValue(tail, c), 4u);
  std::vector<unsigned char> withCrc = msg;
  withCrc.insert(withCrc.end(), tail, tail + 4);
  U64 r = 0, residue = 0;
  e->update(withCrc.data(), withCrc.size(), &r);
  e->residue(&residue);
  EXPECT_EQ(r, residue);
  ASSERT_EQ(e->storeFixup(tail, c, 0, 0xcafef00d, 0), 4u);
  std::vector<unsigned char> fixed = msg;
  fixed.insert(fixed.end(), tail, tail + 4);
  U64 f = 0;
  e->update(fixed.data(), fixed.size(), &f);
  EXPECT_EQ(f, 0xcafef00dull);

  // Rolling the window keeps the CRC of the last 16 bytes.
  U64 w = 0;
  e->startWindow(d.data(), &w);
  for (size_t i = 16; i < 200; ++i) {
    e->rollByte(d[i - 16], d[i], &w);
    U64 direct = 0;
    e->rollSeed(&direct);
    e->update(d.data() + i - 15, 16, &direct);
    ASSERT_EQ(w, direct) << i;
  }
  U64 t1 = 0, t2 = 0;
  e->tableChecksum(&t1);
  crc32Engine(16)->tableChecksum(&t2);
  EXPECT_EQ(t1, t2);
}

TEST(CrcEngineTest, Degree128) {
  // A 128-bit engine agrees with itself across word and byte paths, and its
  // combine and zero extension hold.
  EnginePtr e(CRC::newEngine(0x1b, 0xe100000000000000ull, 128, true, 0, 0, 8, false));
  ASSERT_TRUE(e);
  std::vector<unsigned char> d = bytes(301, 4);
  U64 lo = 0, hi = 0, lo2 = 0, hi2 = 0;
  e->update(d.data(), 301, &lo, &hi);
  for (size_t i = 0; i < 301; ++i) e->update(d.data() + i, 1, &lo2, &hi2);
  EXPECT_EQ(lo, lo2);
  EXPECT_EQ(hi, hi2);
  U64 alo = 0, ahi = 0, blo = 0, bhi = 0;
  e->update(d.data(), 100, &alo, &ahi);
  e->update(d.data() + 100, 201, &blo, &bhi);
  e->combine(blo, bhi, 201, &alo, &ahi);
  EXPECT_EQ(alo, lo);
  EXPECT_EQ(ahi, hi);
}

}  // namespace
