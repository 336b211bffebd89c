/*
 * Checks the low-level pieces that CRAM data is built from: variable-length integers, a growing
 * block buffer and the assembly of BAM records. Integers are encoded, measured and decoded again,
 * with a decoder returning 0 when its range ends too early. Blocks use one cursor, byte, for both
 * appending and reading, so the test moves it back by hand between the two.
 */
#include "readdata/cram/CramBlocks.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/bam/BamRecord.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(CramBlocksTest, Itf8FixedBytes) {
  struct Case {
    int32_t value;
    Bytes bytes;
  };
  // The leading one bits of the first byte count the bytes that follow. 0x80 no longer fits in 7
  // bits, so it takes two bytes with 14 bits of room. The five-byte form keeps only four bits in
  // its last byte, hence the 0x0f at the end of -1.
  const Case cases[] = {
      {0, {0x00}},
      {0x7f, {0x7f}},
      {0x80, {0x80, 0x80}},
      {0x3fff, {0xbf, 0xff}},
      {0x4000, {0xc0, 0x40, 0x00}},
      {0x0fffffff, {0xef, 0xff, 0xff, 0xff}},
      {0x10000000, {0xf1, 0x00, 0x00, 0x00, 0x00}},
      {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {-2, {0xff, 0xff, 0xff, 0xff, 0x0e}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    unsigned char buf[5];
    const int n = itf8_put(buf, c.value);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    EXPECT_EQ(itf8_size(c.value), n);
    int32_t back = 0;
    EXPECT_EQ(itf8_get(buf, buf + n, &back), n);
    EXPECT_EQ(back, c.value);
    // One byte short is refused, never read past.
    EXPECT_EQ(itf8_get(buf, buf + n - 1, &back), 0);
  }
}

TEST(CramBlocksTest, IntegersRoundTripAtEveryLengthBoundary) {
  for (int bits = 0; bits <= 63; ++bits) {
    for (int64_t delta : {-1, 0, 1}) {
      // Unsigned arithmetic keeps the wraparound defined: bit 63 with delta -1 gives the largest
      // int64_t.
      const int64_t v = static_cast<int64_t>((static_cast<uint64_t>(1) << bits) + static_cast<uint64_t>(delta));
      SCOPED_TRACE(v);
      unsigned char buf[9];
      int n = ltf8_put(buf, v);
      EXPECT_EQ(n, ltf8_size(v));
      int64_t back = 0;
      EXPECT_EQ(ltf8_get(buf, buf + n, &back), n);
      EXPECT_EQ(back, v);
      EXPECT_EQ(ltf8_get(buf, buf + n - 1, &back), 0);
      // From bit 32 upwards the low half is simply delta, so ITF8 sees -1, 0 and 1 again.
      const int32_t v32 = static_cast<int32_t>(v);
      n = itf8_put(buf, v32);
      int32_t back32 = 0;
      EXPECT_EQ(itf8_get(buf, buf + n, &back32), n);
      EXPECT_EQ(back32, v32);
    }
  }
  unsigned char buf[9];
  // Five bytes carry 3 + 32 = 35 value bits, so 2^35 needs a sixth.
  EXPECT_EQ(ltf8_put(buf, (int64_t{1} << 35) - 1), 5);
  EXPECT_EQ(ltf8_put(buf, int64_t{1} << 35), 6);
  EXPECT_EQ(ltf8_put(buf, -1), 9);
}

TEST(CramBlocksTest, BlockGrowthAndBlockIntegers) {
  cram_block* b = cram_new_block(EXTERNAL, 11);
  ASSERT_TRUE(b);
  EXPECT_EQ(itf8_put_blk(b, -1), 5);
  EXPECT_EQ(b->alloc, 16384u);
  std::string big(300000, 'x');
  EXPECT_EQ(cram_block_append(b, big.data(), big.size()), 0);
  // 16384 doubled five times; four doublings give 262144, too few for 300005 bytes.
  EXPECT_EQ(b->alloc, 524288u);
  EXPECT_EQ(b->byte, 300005u);
  EXPECT_EQ(int32_put_blk(b, 0x01020304), 4);
  // Reads are limited by uncomp_size, so it is set to the end of the written data before stepping
  // back four bytes.
  b->uncomp_size = static_cast<int32_t>(b->byte);
  b->byte = b->byte - 4;
  int32_t v = 0;
  EXPECT_EQ(int32_get_blk(b, &v), 4);
  EXPECT_EQ(v, 0x01020304);
  EXPECT_EQ(int32_get_blk(b, &v), -1);  // nothing left
  cram_free_block(b);
}

TEST(CramBlocksTest, BamRecordsAreAssembled) {
  struct Case {
    const char* seq;
    int32_t pos, lastPos;
    int expectBin;
  };
  // 4681 is the first bin of the finest level; 585 covers 128 kb.
  const Case cases[] = {{"ACGTN", 1, 5, 4681}, {"ACGTNAC", 1, 100000, 585}, {nullptr, 20001, 20010, 4682}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectBin);
    bam1_t* b = bam_init1();
    // A CIGAR entry is the length shifted by four, with operation 0, M, in the low bits.
    uint32_t cigar = static_cast<uint32_t>((c.seq ? strlen(c.seq) : 10) << 4);
    const int len = c.seq ? static_cast<int>(strlen(c.seq)) : 10;
    cram_bam_parts p{"r1", 2, 0, 0, c.pos, c.lastPos, 60, 1, &cigar, -1, 0, 0, len, c.seq, nullptr};
    ASSERT_EQ(cram_build_bam_record(b, p, 0), 0);
    EXPECT_EQ(b->core.bin, c.expectBin);
    EXPECT_EQ(b->core.pos, c.pos - 1);
    EXPECT_EQ(b->core.mpos, -1);
    // Skips the name r1 with its zero, 3 bytes, and one 4-byte CIGAR entry.
    const uint8_t* seq = b->data + 3 + 4;
    if (c.seq) {
      std::string unpacked;
      for (int i = 0; i < len; ++i) unpacked += "=ACMGRSVTWYHKDBN"[(seq[i / 2] >> (i % 2 ? 0 : 4)) & 0xf];
      EXPECT_EQ(unpacked, c.seq);
      if (len % 2) {
        EXPECT_EQ(seq[len / 2] & 0xf, 0);  // odd length: low nibble zero
      }
    } else {
      // Without bases each nibble is 15, the code for N.
      EXPECT_EQ(seq[0], 0xff);
    }
    const uint8_t* qual = seq + (len + 1) / 2;
    for (int i = 0; i < len; ++i) EXPECT_EQ(qual[i], 0xff);
    bam_destroy1(b);
  }
}

}  // namespace
