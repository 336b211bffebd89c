/*
 * Checks how reads are made from BAM records, changed, and turned back into records. The tests
 * build small records, wrap them in reads and compare fields, lazily decoded bases, indel
 * qualities and CIGAR with what went in. Much of the attention goes to state that must be renewed
 * when the record's data moves or is replaced: adding default qualities lengthens the data, and
 * assign puts a new record into a used read. The remaining tests cover writing a read to BAM, with
 * or without a record of its own.
 */
#include "readdata/reads/Read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>

#include "readdata/reads/BAMRead.h"
#include "readdata/bam/BamRecord.h"

namespace {

// Owns one BAM record for the length of a scope. It must not be copied, since both copies would
// free the same record.
struct ReadRec {
  bam1_t* b = bam_init1();
  ~ReadRec() { bam_destroy1(b); }
};

// A record with CIGAR "<len>M" (or none), qualities 30 and optional aux tags.
void makeRecord(bam1_t* b, const std::string& name, const std::string& bases, uint16_t flag, int32_t tid,
                int32_t pos, int32_t mtid, uint8_t mapq, bool withCigar = true) {
  // A single M operation spans the whole sequence. Without a CIGAR the count passed below is 0,
  // though the pointer still refers to this value.
  uint32_t cigar = bam_cigar_gen(static_cast<uint32_t>(bases.size()), kCigarM);
  std::string quals(bases.size(), static_cast<char>(30));
  BamBuildParts p{};
  p.name = name.c_str();
  p.nameLen = name.size();
  p.flag = flag;
  p.tid = tid;
  p.pos = pos;
  p.end = pos + static_cast<int32_t>(bases.size());
  p.mapq = mapq;
  p.nCigar = withCigar ? 1 : 0;
  p.cigar = &cigar;
  p.mtid = mtid;
  p.mpos = 500;
  p.isize = 0;
  p.lQseq = static_cast<int32_t>(bases.size());
  p.bases = bases.c_str();
  // Name, bases and qualities are passed by pointer, and quals dies with this function, so the
  // record is usable afterwards because bam_build has copied them into it.
  p.quals = reinterpret_cast<const uint8_t*>(quals.data());
  ASSERT_EQ(bam_build(b, p), 0);
}

TEST(Read, StatusBitsAndMaskText) {
  // The rows show which condition sets which status bit. Bit 1 needs a paired read whose mapped
  // mate lies on another contig (mtid 1 against tid 0), bit 4 goes with mapping quality 255 and
  // bit 8 with quality 0. A paired read with a distant mate and quality 0 gets 1 + 8 = 9.
  struct Case {
    uint16_t flag;
    int32_t mtid;
    uint8_t mapq;
    uint8_t status;
  } cases[] = {
      {kBamFPaired, 1, 60, 1},
      {kBamFPaired, 1, 0, 9},
      {kBamFPaired | kBamFMUnmap, 1, 60, 0},
      {0, 1, 255, 4},
      {0, -1, 0, 8},
      {kBamFPaired, 0, 60, 0},
  };
  ReadRec r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    makeRecord(r.b, "r", "ACGT", c.flag, 0, 10, c.mtid, c.mapq);
    BAMRead read(r.b, nullptr, false, 0);
    EXPECT_EQ(read.status, c.status);
  }
  makeRecord(r.b, "r", "ACGT", kBamFPaired, 0, 10, 1, 0);
  BAMRead read(r.b, nullptr, false, 0);
  // The long form is 21 characters plus the terminator.
  char text[22];
  formatReadFlagMask(read.filterMask(), text);
  EXPECT_EQ(strlen(text), 21u);
  EXPECT_EQ(std::string(text, 5), "-0--M");
  // The text runs from the highest bit to the lowest. In the 12-character form 0x400 is bit 10, at
  // index 1, and 0x4 is bit 2, at index 9.
  formatReadFlagMask(0x404, text);
  EXPECT_STREQ(text, "-d-------u--");
  // Status bits sit above the 16 flag bits, and having one set selects the long form: bit 16 shows
  // as M at index 4, since 20 - 16 = 4.
  formatReadFlagMask(0x10001, text);
  EXPECT_STREQ(text, "----M---------------p");
  // Bits 12 to 15 have no letter and do not lengthen the text, so only the S of 0x800 shows.
  formatReadFlagMask(0xf000 | 0x800, text);
  EXPECT_STREQ(text, "S-----------");
}

TEST(Read, FieldsFromRecord) {
  ReadRec r;
  makeRecord(r.b, "noCigar", "ACGTA", kBamFReverse, 2, 99, -1, 40, false);
  BAMRead read(r.b, nullptr, false, 3);
  EXPECT_EQ(read.start, 99u);
  // Without a CIGAR the read covers one position, so it ends at 100 although it has five bases.
  EXPECT_EQ(read.end, 100u);
  EXPECT_STREQ(read.name, "noCigar");
  EXPECT_EQ(read.len, 5);
  EXPECT_EQ(read.input, 3);
  // Bases are decoded on the first call of bases(); until then seq is null.
  EXPECT_EQ(read.seq, nullptr);
  EXPECT_EQ(std::string(read.bases(), 5), "ACGTA");
  EXPECT_EQ(read.quals()[4], 30);
  EXPECT_EQ(read.contigName(), nullptr);
  // No tags: the defaults, as long as the read.
  EXPECT_EQ(std::string(read.biQuals(), 5), "NNNNN");
}

TEST(Read, IndelQualsAppendedOnlyWhereMissing) {
  ReadRec r;
  makeRecord(r.b, "r", "ACGTAC", 0, 0, 10, -1, 60);
  const uint8_t bi[] = "ABCDEF";
  // Length 7 counts the six letters and the terminator of the Z tag.
  bam_aux_append(r.b, "BI", 'Z', 7, bi);
  BAMRead read(r.b, nullptr, true, 0);
  EXPECT_STREQ(read.biQuals(), "ABCDEF");
  EXPECT_STREQ(read.bdQuals(), "NNNNNN");
  // The missing tag is added to the read's own record, while the BI tag already there keeps its
  // value.
  EXPECT_STREQ(bam_aux_to_str(bam_aux_find(&read.record, "BD")), "NNNNNN");
  EXPECT_EQ(std::string(read.bases(), 6), "ACGTAC");
  // Already complete: nothing changes.
  const int32_t len = read.record.data_len;
  read.addDefaultIndelQuals();
  EXPECT_EQ(read.record.data_len, len);
}

TEST(Read, AddDefaultIndelQualsLater) {
  ReadRec r;
  makeRecord(r.b, "late", "ACGTACGT", 0, 0, 10, -1, 60);
  BAMRead read(r.b, nullptr, false, 0);
  // Decoding before the tags are added makes the read hold bases already when its record data
  // grows; they and the name must still be right afterwards.
  EXPECT_EQ(std::string(read.bases(), 8), "ACGTACGT");
  read.tid = 7;  // a remapped tid is re-derived from the record
  read.addDefaultIndelQuals();
  EXPECT_EQ(read.tid, 0);
  EXPECT_STREQ(read.biQuals(), "NNNNNNNN");
  EXPECT_STREQ(read.bdQuals(), "NNNNNNNN");
  EXPECT_EQ(std::string(read.bases(), 8), "ACGTACGT");
  EXPECT_STREQ(read.name, "late");
  EXPECT_EQ(bam_check_record(&read.record), nullptr);
}

TEST(Read, ReusedReadIsTheNewRecordAlone) {
  // The read cache reuses evicted reads: whatever the read held before (a
  // longer or shorter record, decoded bases, appended tags, changed fields),
  // it must then equal a read made from the new record.
  struct Case {
    const char* name;
    std::string bases;
    uint16_t flag;
    bool withCigar;
    bool indelQuals;
  } cases[] = {
      {"long", std::string(300, 'C') + "GT", kBamFPaired, true, true},
      {"s", "ACGTA", kBamFReverse, false, false},
      {"mid", "ACGTACGTACGTACGTAC", 0, true, true},
      {"mid2", "TTGCA", 0, true, false},
  };
  ReadRec first;
  // 150 bases make the first case (302 bases) longer than the old record and the second (5 bases)
  // shorter, so the buffer is both outgrown and left partly filled.
  makeRecord(first.b, "previous-read-name", std::string(150, 'G'), 0, 1, 7, 1, 30);
  BAMRead reused(first.b, nullptr, true, 1);
  // Leaves decoded bases and a changed flag behind for assign to clear.
  reused.bases();
  reused.flag = 0xffff;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRec r;
    makeRecord(r.b, c.name, c.bases, c.flag, 2, 40, 2, 50, c.withCigar);
    reused.assign(r.b, nullptr, c.indelQuals, 4);
    BAMRead fresh(r.b, nullptr, c.indelQuals, 4);
    // The old decoded bases must be forgotten, or bases() would return those of the previous
    // record.
    EXPECT_EQ(reused.seq, nullptr);
    EXPECT_STREQ(reused.name, fresh.name);
    EXPECT_EQ(std::string(reused.bases(), static_cast<size_t>(reused.len)), c.bases);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reused.quals()), static_cast<size_t>(reused.len)),
              std::string(reinterpret_cast<const char*>(fresh.quals()), static_cast<size_t>(fresh.len)));
    EXPECT_EQ(std::string(reused.biQuals(), c.bases.size()), std::string(fresh.biQuals(), c.bases.size()));
    EXPECT_EQ(std::string(reused.bdQuals(), c.bases.size()), std::string(fresh.bdQuals(), c.bases.size()));
    EXPECT_EQ(reused.biOffset, fresh.biOffset);
    EXPECT_EQ(reused.record.data_len, fresh.record.data_len);
    EXPECT_EQ(0, std::memcmp(reused.record.data, fresh.record.data, static_cast<size_t>(fresh.record.data_len)));
    EXPECT_EQ(reused.ncigar, fresh.ncigar);
    // The second case has no CIGAR, so the first operation is compared only if there is one.
    EXPECT_TRUE(reused.ncigar == 0 || reused.cigar[0] == fresh.cigar[0]);
    EXPECT_EQ(std::make_tuple(reused.flag, reused.start, reused.end, reused.mapq, reused.status, reused.input),
              std::make_tuple(fresh.flag, fresh.start, fresh.end, fresh.mapq, fresh.status, fresh.input));
    EXPECT_EQ(bam_check_record(&reused.record), nullptr);
  }
}

TEST(Read, DefaultIndelQualsServeLongReads) {
  const std::string bases(10000, 'A');
  ReadRec r;
  makeRecord(r.b, "long", bases, 0, 0, 10, -1, 60);
  BAMRead read(r.b, nullptr, false, 0);
  const char* bi = read.biQuals();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(bi[i], 'N') << i;
  // A plain read has no record to look tags up in; its length alone decides how many default
  // qualities it needs.
  Read plain;
  plain.len = 20000;
  const char* bd = plain.bdQuals();
  EXPECT_EQ(bd[19999], 'N');
  // Shorter reads keep working after the buffer grew.
  EXPECT_EQ(defaultIndelQuals(5)[4], 'N');
}

TEST(Read, BamReadToBamRemapsAndDropsPg) {
  ReadRec r, out;
  makeRecord(r.b, "r", "ACGT", kBamFPaired, 0, 10, 0, 60);
  const uint8_t pg[] = "bwa";
  bam_aux_append(r.b, "PG", 'Z', 4, pg);
  const uint8_t rg[] = "g1";
  bam_aux_append(r.b, "RG", 'Z', 3, rg);
  BAMRead read(r.b, nullptr, false, 0);
  // The tid, mate tid and flag changed on the read must win over the values still in its record.
  read.tid = 4;
  read.mateTid = 5;
  read.flag |= kBamFDup;
  read.toBam(out.b);
  EXPECT_EQ(out.b->core.tid, 4);
  EXPECT_EQ(out.b->core.mtid, 5);
  EXPECT_EQ(out.b->core.flag, kBamFPaired | kBamFDup);
  // The PG tag is left out of the output while RG is carried over.
  EXPECT_EQ(bam_aux_find(out.b, "PG"), nullptr);
  EXPECT_STREQ(bam_aux_to_str(bam_aux_find(out.b, "RG")), "g1");
}

TEST(Read, BaseToBamBuildsRecord) {
  ReadRec src, out;
  makeRecord(src.b, "view", "ACGTT", 0, 1, 1000, -1, 50);
  Read view;
  view.fromBam(src.b);
  const std::string bases = "ACGTT";
  // The text of the bases is supplied by hand and must outlive toBam, which reads it through this
  // pointer.
  view.seq = bases.c_str();
  view.toBam(out.b);
  EXPECT_EQ(bam_check_record(out.b), nullptr);
  // Five bases from 1000 end at 1005, and the bin is worked out from that span.
  EXPECT_EQ(out.b->core.bin, bam_reg2bin(1000, 1005));
  EXPECT_EQ(out.b->l_aux, 0);
  std::string a, b;
  bam_format_sam(nullptr, src.b, a);
  bam_format_sam(nullptr, out.b, b);
  EXPECT_EQ(a, b);
}

TEST(Read, OverlongNameIsRejected) {
  // BAM keeps the name length, terminator included, in one byte, so 300 characters cannot be
  // stored.
  const std::string name(300, 'q');
  Read read;
  read.name = name.c_str();
  ReadRec out;
  try {
    read.toBam(out.b);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error: Read: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("qqqq"), std::string::npos);
  }
}

}  // namespace

namespace {

TEST(Read, CigarIsAlignedWhateverTheNameLength) {
  // With the terminator these names take 2, 3, 4 and 5 bytes, which covers the four remainders
  // modulo 4. The CIGAR that follows the name in the record needs padding to be readable as 32-bit
  // values.
  for (const char* name : {"a", "ab", "abc", "abcd"}) {
    SCOPED_TRACE(name);
    ReadRec r;
    makeRecord(r.b, name, "ACGTA", 0, 0, 10, -1, 60);
    BAMRead read(r.b, nullptr, false, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(read.cigar) % 4, 0u);
    EXPECT_EQ(read.cigar[0], bam_cigar_gen(5, kCigarM));
    EXPECT_EQ(std::string(read.bases(), 5), "ACGTA");
    // Adding the tags may move the record data, so the pointer and its alignment are checked
    // again.
    read.addDefaultIndelQuals();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(read.cigar) % 4, 0u);
    EXPECT_EQ(read.cigar[0], bam_cigar_gen(5, kCigarM));
    EXPECT_EQ(std::string(read.bases(), 5), "ACGTA");
  }
}

}  // namespace
