/*
 * Checks, with tables of small cases, how a read's CIGAR is cut into blocks inside a reference
 * window, how a window maps to read offsets, how reads are ordered and which reads two filters
 * keep. Reads are built in memory from CIGAR text, so no BAM file is needed. A walk over the
 * blocks is flattened into one string, so a case states the blocks, their order and their
 * neighbours at once.
 */
#include "readdata/reads/AlignmentBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/MapQualFilter.h"
#include "readdata/reads/OverclippingFilter.h"
#include "readdata/reads/ReadFilter.h"

namespace {

// A read built in the test: start, CIGAR text, qualities all q.
struct TestRead {
  // Digits build up n until a letter closes the operation, so 5S10M gives 5 S and 10 M. A letter
  // must occur in kBamCigarOps, as its offset there is the operation code.
  TestRead(uint32_t start, const std::string& cigarText, uint8_t q = 30) {
    uint32_t n = 0;
    for (char c : cigarText) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + static_cast<uint32_t>(c - '0');
      } else {
        ops.push_back(bam_cigar_gen(n, static_cast<int>(std::strchr(kBamCigarOps, c) - kBamCigarOps)));
        n = 0;
      }
    }
    int32_t len = 0;
    uint32_t refLen = 0;
    for (uint32_t op : ops) {
      // Bit 1 of the type marks operations that use read bases, bit 2 those that use reference
      // bases: 5S10M2I10M3S gets len 30 and refLen 20.
      if (bam_cigar_type(bam_cigar_op(op)) & 1) len += static_cast<int32_t>(bam_cigar_oplen(op));
      if (bam_cigar_type(bam_cigar_op(op)) & 2) refLen += bam_cigar_oplen(op);
    }
    quals.assign(static_cast<size_t>(len), q);
    read.start = start;
    read.end = refLen ? start + refLen : start + 1;
    read.len = len;
    // cigar and qual point into this object's own vectors, which must not change from here on; a
    // copy would still point into the first object.
    read.cigar = ops.data();
    read.ncigar = static_cast<int32_t>(ops.size());
    read.qual = quals.data();
    read.name = "r";
  }
  std::vector<uint32_t> ops;
  std::vector<uint8_t> quals;
  Read read;
};

std::string walk(const Read& r, Locus b, Locus e, uint32_t mask) {
  AlignmentBlock blk;
  initAlignmentBlocks(r, blk, b, e, mask);
  std::string out;
  while (nextAlignmentBlock(r, blk)) {
    out += static_cast<char>(blk.op);
    out += " " + std::to_string(blk.refBegin) + "-" + std::to_string(blk.refEnd) + " r" +
           std::to_string(blk.readBegin) + "-" + std::to_string(blk.readEnd) + " p" + std::to_string(blk.prevKind) +
           " n" + std::to_string(blk.nextKind) + ";";
  }
  return out;
}

TEST(AlignmentBlock, Walks) {
  const uint32_t kOther = BLOCK_OTHER;
  struct Case {
    uint32_t start;
    const char* cigar;
    Locus b, e;
    // 0x17 adds the kinds 1 (M), 2 (I), 4 (D) and 16 (S). The mask selects blocks but not
    // neighbours: with mask 1, the M from 110 still reports p2. A side cut by the window reports
    // the block's own kind, as D 12-14 does with p4 n4.
    uint32_t mask;
    std::string expect;
  } cases[] = {
      {100, "5S10M2I10M3S", 0, 1000, 0x17,
       "S 100-100 r0-5 p0 n1;M 100-110 r5-15 p16 n2;I 110-110 r15-17 p1 n1;M 110-120 r17-27 p2 n16;"
       "S 120-120 r27-30 p1 n0;"},
      {100, "5S10M2I10M3S", 105, 112, 0x17, "M 105-110 r10-15 p1 n2;I 110-110 r15-17 p1 n1;M 110-112 r17-19 p2 n1;"},
      {100, "5S10M2I10M3S", 110, 115, 1, "M 110-115 r17-22 p2 n1;"},
      {100, "5S10M2I10M3S", 110, 115, 2, "I 110-110 r15-17 p1 n1;"},
      {0, "10M5D10M", 12, 14, 5, "D 12-14 r10-10 p4 n4;"},
      {0, "3H10M", 0, 10, 0x17, "M 0-10 r0-10 p0 n0;"},
      {0, "10M3H", 0, 10, 0x17, "M 0-10 r0-10 p0 n" + std::to_string(kOther) + ";"},
      {0, "10M", 10, 20, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.b) + "-" + std::to_string(c.e));
    TestRead t(c.start, c.cigar);
    EXPECT_EQ(walk(t.read, c.b, c.e, c.mask), c.expect);
  }
}

TEST(AlignmentBlock, GetAlignmentAndClips) {
  struct Case {
    const char* cigar;
    // An insertion on a window edge belongs to the window ending there: in 10M2I10M, 0-10 gives
    // offsets 0-12 and 10-20 starts at 12. A start inside a deletion moves to the next read base.
    Locus b, e;
    bool overlaps;
    int soff, eoff;
  } cases[] = {
      {"10M2I10M", 0, 10, true, 0, 12}, {"10M2I10M", 10, 20, true, 12, 22}, {"10M5D10M", 12, 30, true, 10, 20},
      {"5S10M", 2, 6, true, 7, 11},     {"10M", 10, 20, false, -1, -1},     {"10M", 5, 5, true, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    TestRead t(0, c.cigar);
    int s = -1, e = -1;
    EXPECT_EQ(getAlignment(t.read, c.b, c.e, s, e), c.overlaps);
    EXPECT_EQ(s, c.soff);
    EXPECT_EQ(e, c.eoff);
  }
  // The bases have quality 30, so the clips count at a limit of 20 and not at 31. The hard clip
  // before 3S is passed over.
  TestRead t(0, "2H3S10M4S");
  int head, tail;
  countSoftClipped(t.read, head, tail, 20);
  EXPECT_EQ(head, 3);
  EXPECT_EQ(tail, 4);
  countSoftClipped(t.read, head, tail, 31);
  EXPECT_EQ(head + tail, 0);
  TestRead s(0, "6S");
  countSoftClipped(s.read, head, tail, 0);
  EXPECT_EQ(head, 6);
  EXPECT_EQ(tail, 6);
  TestRead full(100, "5S10M2I10M3S");
  EXPECT_EQ(cigarToString(&full.read), "5S10M2I10M3S");
  EXPECT_EQ(cigarToString(0, nullptr), "");
}

// flag and name are set back before the next field differs, so each result has one cause.
TEST(AlignmentBlock, CompareReads) {
  TestRead a(0, "10M"), b(0, "10M");
  EXPECT_EQ(compareReads(&a.read, &b.read), 0);
  b.read.flag = kBamFReverse;
  EXPECT_LT(compareReads(&a.read, &b.read), 0);
  b.read.flag = 0;
  b.read.name = "s";
  EXPECT_LT(compareReads(&a.read, &b.read), 0);
  b.read.name = "r";
  b.read.mapq = 5;
  EXPECT_LT(compareReads(&a.read, &b.read), 0);
}

TEST(ReadFilters, MapQualAndOverclipping) {
  struct Case {
    const char* spec;
    const char* cigar;
    // The cases sit at the defaults' edges: mapq 10 passes, 9 does not. With 15 aligned bases a
    // read is dropped if clipped at both ends, and for one clipped end only under
    // count_both_ends=FALSE.
    uint8_t mapq;
    bool kept;
  } cases[] = {
      {"MapQualFilter", "10M", 9, false},
      {"MapQualFilter", "10M", 10, true},
      {"MapQualFilter,min_map_qual=0", "10M", 0, true},
      {"MapQualFilter,min_map_qual=60", "10M", 255, true},
      {"OverclippingFilter", "50S50M", 60, true},
      {"OverclippingFilter", "10S15M10S", 60, false},
      {"OverclippingFilter", "20S15M", 60, true},
      {"OverclippingFilter,count_both_ends=FALSE", "20S15M", 60, false},
      {"OverclippingFilter", "25M", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " " + c.cigar);
    std::unique_ptr<ReadFilter> f = createReadFilter(c.spec);
    ASSERT_NE(f, nullptr);
    TestRead t(0, c.cigar);
    t.read.mapq = c.mapq;
    EXPECT_EQ(f->filter(&t.read) == &t.read, c.kept);
  }
}

TEST(ReadFilters, BadOptionsAreRejected) {
  struct Case {
    const char* spec;
    // A bad spec gives a null filter and this text on stderr, not an exception; an empty value is
    // an error, not the default.
    const char* message;
  } cases[] = {
      {"MapQualFilter,min_map_qual=abc", "MapQualFilter: Invalid min_map_qual abc\n"},
      {"MapQualFilter,min_map_qual=", "MapQualFilter: Invalid min_map_qual \n"},
      {"MapQualFilter,foo=1", "MapQualFilter: Unknown option foo\n"},
      {"OverclippingFilter,min_align_len=-1", "OverclippingFilter: min_align_len need be non-negative\n"},
      {"OverclippingFilter,min_align_len=3x", "OverclippingFilter: Invalid min_align_len 3x\n"},
      {"OverclippingFilter,count_both_ends=yes", "OverclippingFilter: Unknown count_both_ends val yes\n"},
      {"OverclippingFilter,bar", "OverclippingFilter: Unknown option bar\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f = createReadFilter(c.spec);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err, c.message);
  }
}

}  // namespace
