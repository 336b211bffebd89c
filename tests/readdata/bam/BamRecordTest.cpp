/*
 * Builds small alignment records in memory and checks the record functions against values worked
 * out by hand: end positions, bins, base packing, aux fields, validation, ordering, mate fields
 * and the packed binary form. Where a sound record is needed, build() makes it from a CIGAR string
 * and bases, and a RecordPtr owns it. Building again into the same record replaces its content, so
 * one record serves a whole table of cases. Malformed records are made by patching the bytes or
 * lengths of a sound one afterwards.
 */
#include "readdata/bam/BamRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

// Digits add up to a length until a letter ends the operation: "3S5M" gives two words, of lengths
// 3 and 5. Each letter must occur in kBamCigarOps, because its index there becomes the operation
// code. An empty text gives no operations.
std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> ops;
  uint32_t n = 0;
  for (char c : text) {
    if (isdigit(static_cast<unsigned char>(c))) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
    } else {
      ops.push_back(bam_cigar_gen(n, static_cast<int>(strchr(kBamCigarOps, c) - kBamCigarOps)));
      n = 0;
    }
  }
  return ops;
}

// Owns one record for the length of a test. It must not be copied, since both copies would destroy
// the same record.
struct RecordPtr {
  bam1_t* b = bam_init1();
  ~RecordPtr() { bam_destroy1(b); }
};

// A failed ASSERT returns from this helper only, so the calling test is marked failed but goes on.
// The parts point into the arguments and the local cigar, which need to live only until bam_build
// returns.
void build(bam1_t* b, const std::string& name, int32_t pos, const std::string& cigarText, const std::string& bases,
           uint16_t flag = 0, int32_t tid = 0) {
  std::vector<uint32_t> cigar = parseCigar(cigarText);
  BamBuildParts p{};
  p.name = name.c_str();
  p.nameLen = name.size();
  p.flag = flag;
  p.tid = tid;
  p.pos = pos;
  p.end = pos + 1;
  p.mapq = 60;
  p.nCigar = static_cast<int>(cigar.size());
  p.cigar = cigar.data();
  p.mtid = -1;
  p.mpos = -1;
  p.lQseq = static_cast<int32_t>(bases.size());
  p.bases = bases.c_str();
  ASSERT_EQ(bam_build(b, p), 0);
}

TEST(BamRecord, EndPosition) {
  struct Case {
    const char* cigar;
    int32_t end;
  } cases[] = {
      {"", 100},         {"10M", 110},       {"5S10M2D3I4M5H", 116}, {"10M5N10M", 125},
      {"10M2B", 110},    {"10M4B6M", 112},   {"3S10M20B5M", 105},    {"4M2I4M4B4M", 108},
  };
  RecordPtr r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    build(r.b, "r", 100, c.cigar, "");
    EXPECT_EQ(bam_end_pos(r.b, bam_get_cigar(r.b)), c.end);
  }
  // Without a CIGAR the end position is the start itself, as the first case shows, but the
  // footprint still covers one base: 99 gives 100.
  build(r.b, "r", 99, "", "ACGT");
  EXPECT_EQ(bam_footprint_end(r.b), 100);
}

// Ranges are half-open and take the smallest bin that holds them whole. 0-1 fits the first 16 KiB
// bin, 4681; 16383-16385 straddles two of those and moves up to the 128 KiB bin 585. One base past
// 1 << 17 needs bin 73, and one past 1 << 26 only fits bin 0.
TEST(BamRecord, Reg2bin) {
  EXPECT_EQ(bam_reg2bin(0, 1), 4681);
  EXPECT_EQ(bam_reg2bin(16383, 16385), 585);
  EXPECT_EQ(bam_reg2bin(0, 1 << 17), 585);
  EXPECT_EQ(bam_reg2bin(0, (1 << 17) + 1), 73);
  EXPECT_EQ(bam_reg2bin(0, 1 << 26), 1);
  EXPECT_EQ(bam_reg2bin(0, (1u << 26) + 1), 0);
}

TEST(BamRecord, SequenceEncodingIsCaseInsensitiveAndUnknownIsN) {
  RecordPtr r;
  build(r.b, "r", 0, "7M", "acgtNx=");
  char out[8] = {};
  bam_get_seq_string(r.b, out);
  EXPECT_STREQ(out, "ACGTNN=");
  // The unused low nibble of an odd-length read stays 0.
  EXPECT_EQ(bam_get_seq(r.b)[3] & 0xf, 0);
  // Without qualities the record holds 0xff throughout.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(bam_get_qual(r.b)[i], 0xff);
}

TEST(BamRecord, AuxFindAppendDelete) {
  RecordPtr r;
  build(r.b, "read1", 10, "4M", "ACGT");
  // The data length before any tag, to which the record must return once all tags are deleted.
  const int32_t bare = r.b->data_len;
  EXPECT_EQ(bam_aux_find(r.b, "RG"), nullptr);
  const uint8_t rg[] = "grp";
  // The length given for a Z value counts its NUL, so "grp" is 4.
  ASSERT_EQ(bam_aux_append(r.b, "RG", 'Z', 4, rg), 0);
  const uint8_t nm = 3;
  ASSERT_EQ(bam_aux_append(r.b, "NM", 'C', 1, &nm), 0);
  const uint8_t pg[] = "bwa";
  ASSERT_EQ(bam_aux_append(r.b, "PG", 'Z', 4, pg), 0);
  const uint8_t rg2[] = "second";
  // Append does not replace an existing tag: the record now holds two RG fields, and the lookup
  // below returns the first.
  ASSERT_EQ(bam_aux_append(r.b, "RG", 'Z', 7, rg2), 0);
  EXPECT_STREQ(bam_aux_to_str(bam_aux_find(r.b, "RG")), "grp");
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.b, "NM")), 3);
  char text[64];
  // bam_aux_find points just past the two-letter tag, while the formatter wants the start of the
  // field, hence the step back of 2. The unsigned byte type C is printed as i.
  bam_aux_format(text, sizeof(text), bam_aux_find(r.b, "NM") - 2);
  EXPECT_STREQ(text, "NM:i:3");
  bam_aux_del_pg(r.b);
  EXPECT_EQ(bam_aux_find(r.b, "PG"), nullptr);
  std::vector<uint8_t*> tags;
  bam_aux_list(r.b, tags);
  // RG, NM and the second RG are left once PG is gone.
  ASSERT_EQ(tags.size(), 3u);
  while (uint8_t* f = bam_aux_find(r.b, "RG")) ASSERT_EQ(bam_aux_del(r.b, f), 0);
  bam_aux_del(r.b, bam_aux_find(r.b, "NM"));
  EXPECT_EQ(r.b->l_aux, 0);
  EXPECT_EQ(r.b->data_len, bare);
}

TEST(BamRecord, CheckRejectsMalformedRecords) {
  RecordPtr r;
  // The CIGAR of a read with bases covers them all; B steps back over the
  // read, which no alignment the peers take does.
  struct Case {
    const char* cigar;
    const char* bases;
    uint16_t flag;
    const char* why;  // null: sound
  } cigars[] = {
      {"4M", "ACGT", 0, nullptr},
      {"1S2M1I", "ACGT", 0, nullptr},
      {"10M", "", 0, nullptr},
      {"", "ACGT", 0, nullptr},
      {"2S6M", "ACGT", 0, "CIGAR consumes more bases than the read has"},
      {"2S6M", "ACGT", kBamFUnmap, "CIGAR consumes more bases than the read has"},
      {"3M", "ACGT", 0, "CIGAR consumes fewer bases than the read has"},
      {"3M", "ACGT", kBamFUnmap, nullptr},
      {"2M2B2M", "ACGT", 0, "unknown CIGAR operation"},
      {"4B", "ACGT", kBamFUnmap, "unknown CIGAR operation"},
  };
  for (const Case& c : cigars) {
    SCOPED_TRACE(std::string(c.cigar) + " " + c.bases + " " + std::to_string(c.flag));
    build(r.b, "r", 5, c.cigar, c.bases, c.flag);
    EXPECT_STREQ(bam_check_record(r.b), c.why);
  }
  for (const uint32_t op : {10u, 15u}) {
    build(r.b, "op", 5, "4M", "ACGT");
    // The operation code takes the low four bits and the length the rest, so this is length 4 with
    // code 10 or 15. It is written over the only CIGAR word of a finished record.
    const uint32_t word = 4 << 4 | op;
    memcpy(bam_get_cigar(r.b), &word, sizeof word);
    EXPECT_STREQ(bam_check_record(r.b), "unknown CIGAR operation") << op;
  }
  build(r.b, "aux", 5, "4M", "ACGT");
  const uint8_t z[] = {'a', 'b'};  // no NUL
  bam_aux_append(r.b, "XZ", 'Z', 2, z);
  EXPECT_STREQ(bam_check_record(r.b), "malformed aux field");
  build(r.b, "arr", 5, "4M", "ACGT");
  // An element type, then a little-endian count: 0x0fffffff four-byte elements would need about 1
  // GiB, yet none follows. The check must compare the count with the bytes left in the record.
  const uint8_t arr[] = {'i', 0xff, 0xff, 0xff, 0x0f};  // huge count
  bam_aux_append(r.b, "XB", 'B', 5, arr);
  EXPECT_STREQ(bam_check_record(r.b), "malformed aux field");
  build(r.b, "name", 5, "4M", "ACGT");
  // l_qname counts the terminator, so its last byte is the NUL being overwritten.
  r.b->data[r.b->core.l_qname - 1] = 'x';
  EXPECT_STREQ(bam_check_record(r.b), "read name not terminated");
  build(r.b, "short", 5, "4M", "ACGT");
  // The lengths in the core now promise more bytes than the record has. Only the refusal is
  // checked, not its wording.
  r.b->data_len -= 3;
  EXPECT_NE(bam_check_record(r.b), nullptr);
}

TEST(BamRecord, BuildRejectsOverlongName) {
  RecordPtr r;
  // BAM stores the name length with its NUL in one byte, so 254 characters is the longest name;
  // 255 would need a length of 256.
  std::string name(255, 'n');
  BamBuildParts p{};
  p.name = name.c_str();
  p.nameLen = name.size();
  p.bases = "";
  EXPECT_EQ(bam_build(r.b, p), -1);
}

// Each pair isolates one step of the order. A read without a contig comes after a placed one even
// at a lower position; at the same place, forward comes before reverse although the name "a" is
// before "x"; then the name decides, then the flags. Flag bits given in the last argument are left
// out of the comparison.
TEST(BamRecord, CompareOrder) {
  RecordPtr a, b;
  build(a.b, "x", 100, "4M", "ACGT", 0, 1);
  build(b.b, "x", 5, "4M", "ACGT", 0, -1);
  EXPECT_LT(bam_compare(a.b, b.b, false, 0), 0);
  build(b.b, "a", 100, "4M", "ACGT", kBamFReverse, 1);
  EXPECT_LT(bam_compare(a.b, b.b, false, 0), 0);
  build(b.b, "a", 100, "4M", "ACGT", 0, 1);
  EXPECT_GT(bam_compare(a.b, b.b, false, 0), 0);
  build(b.b, "x", 100, "4M", "ACGT", kBamFDup, 1);
  EXPECT_LT(bam_compare(a.b, b.b, false, 0), 0);
  EXPECT_EQ(bam_compare(a.b, b.b, false, kBamFDup), 0);
  EXPECT_EQ(bam_compare_records(a.b, b.b, 5, nullptr, nullptr, false, kBamFDup), 0);
}

TEST(BamRecord, CompareRecordsByTags) {
  RecordPtr a, b;
  build(a.b, "x", 100, "4M", "ACGT");
  build(b.b, "x", 100, "4M", "ACGT");
  const uint8_t v1 = 1, v2 = 2;
  bam_aux_append(a.b, "NM", 'C', 1, &v1);
  // The two NM fields differ in integer type as well as value, and are still ordered by value, 1
  // before 2.
  bam_aux_append(b.b, "NM", 'c', 1, &v2);
  std::vector<std::string> tags{"NM"};
  EXPECT_LT(bam_compare_records(a.b, b.b, 2, &tags, nullptr, false, 0), 0);
  std::vector<std::string> absent{"XX"};
  EXPECT_EQ(bam_compare_records(a.b, b.b, 2, &absent, nullptr, false, 0), 0);
  // Level 4 ignores order and the listed tags.
  const uint8_t s[] = "g";
  bam_aux_append(a.b, "RG", 'Z', 2, s);
  bam_aux_append(b.b, "RG", 'Z', 2, s);
  // NM still differs, but here tags names the fields to leave out, whereas at level 2 it named the
  // ones to compare. Only the equal RG fields count.
  EXPECT_EQ(bam_compare_records(a.b, b.b, 4, &tags, nullptr, false, 0), 0);
  // A BI value that runs past the record is reported.
  const uint8_t shortBi[] = "NN";
  bam_aux_append(a.b, "BI", 'Z', 3, shortBi);
  bam_aux_append(b.b, "BI", 'Z', 3, shortBi);
  std::vector<std::string> bi{"BI"};
  try {
    bam_compare_records(a.b, b.b, 2, &bi, nullptr, false, 0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Error: Corrupted aux data for tag BI in the first bam file", 0), 0u);
  }
}

TEST(BamRecord, MateHelpers) {
  int x = kBamFUnmap, y = kBamFReverse;
  // Both arguments change: each keeps its own bits and gains the mate bit for the other's state.
  bam_sync_mate_flags(x, y);
  EXPECT_EQ(y, kBamFReverse | kBamFMUnmap);
  EXPECT_EQ(x, kBamFUnmap | kBamFMReverse);
  // The length runs from the forward read's start to the reverse read's end, 300 - 100 = 200, and
  // is negative when seen from the reverse read. Two forward reads at one place, or reads on
  // different contigs, give 0.
  EXPECT_EQ(bam_compute_tlen(0, 0, 100, 250, 0, kBamFReverse, 150, 300), 200);
  EXPECT_EQ(bam_compute_tlen(0, kBamFReverse, 150, 300, 0, 0, 100, 250), -200);
  EXPECT_EQ(bam_compute_tlen(0, 0, 100, 250, 0, 0, 100, 250), 0);
  EXPECT_EQ(bam_compute_tlen(0, 0, 100, 250, 1, 0, 100, 250), 0);
}

TEST(BamRecord, PackUnpackRoundTrip) {
  RecordPtr a, b;
  build(a.b, "pair/1", 1234, "3S5M", "ACGTACGT", kBamFPaired | kBamFRead1, 2);
  a.b->core.mtid = 2;
  a.b->core.mpos = 1500;
  a.b->core.isize = 300;
  std::vector<uint8_t> bytes(kBamCoreSize + static_cast<size_t>(a.b->data_len));
  bam_pack_core(a.b, bytes.data());
  memcpy(bytes.data() + kBamCoreSize, a.b->data, static_cast<size_t>(a.b->data_len));
  ASSERT_EQ(bam_unpack_record(bytes.data(), bytes.size(), b.b), nullptr);
  EXPECT_EQ(bam_compare_records(a.b, b.b, 5, nullptr, nullptr, false, 0), 0);
  EXPECT_EQ(b.b->core.bin, a.b->core.bin);
  EXPECT_STREQ(bam_unpack_record(bytes.data(), kBamCoreSize, b.b), "record shorter than its core");
  std::string sam;
  bam_format_sam(nullptr, a.b, sam);
  // Flag 65 is paired (1) plus first read (64). Positions are printed one higher than stored, 1234
  // as 1235 and 1500 as 1501. With no header the contig appears as its number, the mate's equal
  // contig as "=", and missing qualities as "*".
  EXPECT_EQ(sam, "pair/1\t65\t2\t1235\t60\t3S5M\t=\t1501\t300\tACGTACGT\t*");
}

}  // namespace
