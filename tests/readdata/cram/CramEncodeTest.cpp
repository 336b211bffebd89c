#include "readdata/cram/CramEncode.h"

#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/coop.h"
#include "readdata/bam/BamHeader.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramStats.h"
#include "readdata/cram/SamHeaderDict.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamCompare.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

std::string cramEncodeCramtool() { return DRIVER_CRAMTOOL_EXE; }
const std::string kHts = "/usr/share/htslib-test/test/";

std::vector<uint32_t> parseCigar(const std::string& s) {
  std::vector<uint32_t> out;
  if (s == "*") return out;
  uint32_t n = 0;
  for (char ch : s) {
    if (isdigit(static_cast<unsigned char>(ch))) {
      n = n * 10 + static_cast<uint32_t>(ch - '0');
      continue;
    }
    out.push_back(bam_cigar_gen(n, static_cast<int>(strchr("MIDNSHP=X", ch) - "MIDNSHP=X")));
    n = 0;
  }
  return out;
}

// A record from its parts; tags as raw BAM bytes.
struct Rec {
  std::string name = "r";
  int flag = 0;
  int tid = 0;
  int pos = 0;  // 0-based
  std::string cigar = "*";
  std::string seq = "*";
  std::string aux;
  int mtid = -1, mpos = -1, isize = 0;
};

bam1_t* build(const Rec& r) {
  bam1_t* b = bam_init1();
  auto cig = parseCigar(r.cigar);
  const std::string seq = r.seq == "*" ? "" : r.seq;
  std::vector<uint8_t> qual(seq.size(), 30);
  BamBuildParts p{r.name.c_str(), r.name.size(), static_cast<uint16_t>(r.flag), r.tid, r.pos, r.pos + 1, 60,
                  static_cast<int>(cig.size()), cig.data(), r.mtid, r.mpos, r.isize, static_cast<int32_t>(seq.size()),
                  seq.c_str(), qual.data(), static_cast<int32_t>(r.aux.size()),
                  reinterpret_cast<const uint8_t*>(r.aux.data())};
  EXPECT_EQ(bam_build(b, p), 0);
  return b;
}

std::string tagI(const char* t, int32_t v) {
  std::string s(t, 2);
  s += 'i';
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}
std::string tagZ(const char* t, const std::string& v) { return std::string(t, 2) + "Z" + v + std::string(1, '\0'); }

// A writer's file and a slice with 40 reference bases held.
struct Encoder {
  testutil::TempDir dir;
  cram_fd* fd;
  cram_slice* s;
  std::string ref = "ACGTACGTACCCGGGTTTAAACGTACGTACGTTTTTGGGG";
  std::vector<bam1_t*> held;

  explicit Encoder(int version = kCramVersion30, bool noRef = false) {
    fd = cram_open(dir.file("x.cram").c_str(), "wb");
    fd->version = version;
    fd->no_ref = noRef;
    cram_set_option(fd, CRAM_OPT_VERSION, version == kCramVersion30 ? "3.0" : version == kCramVersion21 ? "2.1" : "1.0");
    const std::string text = "@SQ\tSN:c\tLN:40\n@RG\tID:g1\tSM:x\n@RG\tID:g2\tSM:x\n";
    cram_set_header(fd, sam_header_dict_parse(text.c_str(), text.size()));
    s = cram_new_slice(MAPPED_SLICE, 100);
    s->enc = cram_enc_slice_new();
    s->enc->ref = ref.data();
    s->enc->ref_start = 1;
    s->enc->ref_end = static_cast<int>(ref.size());
    s->enc->ref_id = 0;
    s->last_apos = 1;
  }
  ~Encoder() {
    for (bam1_t* b : held) bam_destroy1(b);
    cram_free_slice(s);
    cram_close(fd);
  }
  // Encodes one more record of the slice; -1 on refusal.
  int add(const Rec& r) {
    bam1_t* b = build(r);
    held.push_back(b);
    s->crecs.emplace_back();
    return cram_process_one_read(fd, s, &s->crecs.back(), b, static_cast<int>(s->crecs.size()) - 1);
  }
  const cram_record& last() const { return s->crecs.back(); }
  // Features of the last record as "code@pos:a" words.
  std::string features() const {
    std::string out;
    const cram_record& r = last();
    for (int i = 0; i < r.nfeature; ++i) {
      const cram_feature& f = s->features[static_cast<size_t>(r.feature + i)];
      if (!out.empty()) out += ' ';
      out += static_cast<char>(f.code) + std::string("@") + std::to_string(f.pos) + ":" +
             (f.code == 'B' || f.code == 'i' ? std::string(1, static_cast<char>(f.a)) : std::to_string(f.a));
    }
    return out;
  }
};

// Reads against the reference "ACGTACGTACCCGGGTTTAAACGTACGTACGTTTTTGGGG".
TEST(CramEncodeTest, ReadFeatures) {
  struct Case {
    int version;
    bool noRef;
    int pos;
    std::string cigar, seq, features;
  };
  const std::string ref = "ACGTACGTACCCGGGTTTAAACGTACGTACGTTTTTGGGG";
  const std::vector<Case> cases = {
      {kCramVersion30, false, 0, "10M", ref.substr(0, 10), ""},
      // A->G at read position 5 is the second other base of A: code 1.
      {kCramVersion30, false, 0, "10M", "ACGTGCGTAC", "X@5:1"},
      // N against C is the last code; R against C is kept as a base.
      {kCramVersion30, false, 8, "4M", "ANCC", "X@2:3"},
      {kCramVersion30, false, 8, "4M", "ARCC", "B@2:R"},
      {kCramVersion30, false, 3, "5S5M", "GGGGGTACGT", "S@1:5"},
      {kCramVersion30, false, 0, "4M2I4M", "ACGTTTACGT", "I@5:2"},
      {kCramVersion30, false, 0, "4M1I4M", "ACGTTACGT", "i@5:T"},
      {kCramVersion30, false, 0, "4M3D3M", "ACGTTAC", "D@5:3"},
      {kCramVersion30, false, 0, "2M5N2M2H", "ACTA", "N@3:5 H@5:2"},
      // Past the reference's end the bases are stored as they are.
      {kCramVersion30, false, 36, "6M", "GGGGAC", "B@5:A B@6:C"},
      // Without the reference: one stretch (3.0), or every base (2.1).
      {kCramVersion30, true, 0, "3M", "ACG", "b@1:0"},
      {kCramVersion21, true, 0, "3M", "ACG", "B@1:A B@2:C B@3:G"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cigar + " " + k.seq);
    Encoder e(k.version, k.noRef);
    Rec r;
    r.pos = k.pos;
    r.cigar = k.cigar;
    r.seq = k.seq;
    ASSERT_EQ(e.add(r), 0);
    EXPECT_EQ(e.features(), k.features);
  }
}

TEST(CramEncodeTest, InsertedAndClippedBasesGoToTheirBlocks) {
  Encoder e;
  Rec r;
  r.cigar = "3S4M2I";
  r.seq = "TTTACGTGG";
  ASSERT_EQ(e.add(r), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e.s->soft_blk->data), e.s->soft_blk->byte), std::string("TTT\0", 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e.s->base_blk->data), e.s->base_blk->byte), std::string("GG\0", 3));
  // Qualities are stored whole.
  EXPECT_EQ(e.s->qual_blk->byte, 9u);
  EXPECT_EQ(e.last().aend, 4);
}

TEST(CramEncodeTest, UnmappedAndBaselessReads) {
  Encoder e;
  Rec unmapped;
  unmapped.flag = kBamFUnmap;
  unmapped.seq = "ACGTN";
  ASSERT_EQ(e.add(unmapped), 0);
  EXPECT_EQ(e.last().nfeature, 0);
  EXPECT_TRUE(e.last().cram_flags & kCramFlagPreserveQualities);
  EXPECT_EQ(e.last().aend, e.last().apos);

  // No CIGAR: stored as unmapped.
  Rec noCigar;
  noCigar.seq = "ACG";
  ASSERT_EQ(e.add(noCigar), 0);
  EXPECT_TRUE(e.last().flags & kBamFUnmap);

  // Mapped without bases: the CIGAR's length, qualities 255, shown without
  // bases by the reader.
  Rec noSeq;
  noSeq.cigar = "4M1D3M";
  const size_t qualBefore = e.s->qual_blk->byte;
  ASSERT_EQ(e.add(noSeq), 0);
  EXPECT_EQ(e.last().len, 7);
  EXPECT_TRUE(e.last().cram_flags & kCramFlagNoSeq);
  EXPECT_EQ(e.s->qual_blk->byte - qualBefore, 7u);
  EXPECT_EQ(e.s->qual_blk->data[qualBefore], 255);
}

TEST(CramEncodeTest, BadRecordsAreRefusedNamingTheRead) {
  struct Case {
    std::string cigar, seq, aux;
  };
  std::string badArray = "XBB";
  badArray += 'q';
  badArray.append(4, '\0');
  const std::vector<Case> cases = {
      {"10M", "ACGTA", ""},                      // CIGAR longer than the bases
      {"3M", "ACGTA", ""},                       // and shorter
      {"5M", "ACGTA", std::string("XQq\x01", 4)},  // unknown tag type
      {"5M", "ACGTA", badArray},                 // unknown array type
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cigar);
    Encoder e;
    Rec r;
    r.name = "badread";
    r.cigar = k.cigar;
    r.seq = k.seq;
    r.aux = k.aux;
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.add(r), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("badread"), std::string::npos);
  }
}

TEST(CramEncodeTest, TagLinesAndRouting) {
  Encoder e;
  Rec a;
  a.cigar = "4M";
  a.seq = "ACGT";
  a.aux = tagI("NM", 0) + tagZ("MD", "4") + tagZ("RG", "g2") + tagZ("XA", "text") + tagI("XY", 7);
  ASSERT_EQ(e.add(a), 0);
  EXPECT_EQ(e.last().rg, 1);
  const int32_t line = e.last().TL;
  // The same stored tags without NM, MD and RG share the line.
  Rec b = a;
  b.aux = tagZ("XA", "other") + tagI("XY", 9);
  ASSERT_EQ(e.add(b), 0);
  EXPECT_EQ(e.last().TL, line);
  EXPECT_EQ(e.last().rg, -1);
  const cram_block* td = e.s->enc->td;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(td->data), td->byte), std::string("XAZXYi\0", 7));
  // XA text with its NUL and a TAB in block 9; XY in block 1.
  const cram_block* other = e.s->aux_extra[DS_AUX_OTHER];
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(other->data), other->byte), std::string("text\0\tother\0\t", 13));
  EXPECT_EQ(e.s->aux_blk->byte, 8u);
  // A record without tags gets the empty line; an unknown read group is kept
  // as a tag.
  Rec c = a;
  c.aux = "";
  ASSERT_EQ(e.add(c), 0);
  EXPECT_EQ(e.last().TL, 1);
  Rec d = a;
  d.aux = tagZ("RG", "nosuch");
  ASSERT_EQ(e.add(d), 0);
  EXPECT_EQ(e.last().rg, -1);
  EXPECT_TRUE(e.s->enc->tags_used.count('R' << 16 | 'G' << 8 | 'Z'));
}

TEST(CramEncodeTest, MatesAttachOnlyWhenTheReaderRebuildsThem) {
  struct Case {
    int isize1, isize2;
    bool attached;
  };
  for (const Case& k : std::vector<Case>{{19, -19, true}, {18, -18, false}}) {
    Encoder e;
    Rec r1;
    r1.name = "p";
    r1.flag = kBamFPaired | kBamFRead1 | kBamFMReverse;
    r1.cigar = "5M";
    r1.seq = "ACGTA";
    r1.mtid = 0;
    r1.mpos = 14;
    r1.isize = k.isize1;
    Rec r2 = r1;
    r2.flag = kBamFPaired | kBamFRead2 | kBamFReverse;
    r2.pos = 14;
    r2.seq = "GTTTA";
    r2.mpos = 0;
    r2.isize = k.isize2;
    ASSERT_EQ(e.add(r1), 0);
    ASSERT_EQ(e.add(r2), 0);
    const cram_record& first = e.s->crecs[0];
    const cram_record& second = e.s->crecs[1];
    if (k.attached) {
      EXPECT_EQ(first.cram_flags & (kCramFlagDetached | kCramFlagMateDownstream), kCramFlagMateDownstream);
      EXPECT_EQ(first.mate_line, 0);  // NF: the mate is the next record
      EXPECT_FALSE(second.cram_flags & kCramFlagDetached);
      EXPECT_EQ(e.s->enc->stats[DS_NP]->nsamp, 0);
    } else {
      EXPECT_TRUE(first.cram_flags & kCramFlagDetached);
      EXPECT_TRUE(second.cram_flags & kCramFlagDetached);
      EXPECT_EQ(e.s->enc->stats[DS_NP]->nsamp, 2);
    }
  }
}

// ---------------------------------------------------------------------------
// Whole files through cramtool encode.

struct Sam {
  std::string header;
  std::vector<std::string> lines;
};

// Writes SAM text as BAM; the path.
std::string toBam(testutil::TempDir& dir, const std::string& name, const std::string& sam) {
  const std::string s = dir.file(name + ".sam"), b = dir.file(name + ".bam");
  testutil::writeFile(s, sam);
  auto r = testutil::runShell("samtools view -b -o " + b + " " + s);
  EXPECT_EQ(r.status, 0) << r.err;
  return b;
}

std::vector<std::string> grepLines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

std::string dump(const std::string& cram) {
  auto d = testutil::run({cramEncodeCramtool(), "dump", cram});
  EXPECT_EQ(d.status, 0) << d.err;
  return d.out;
}

// A reference of short contigs and reads on them, sorted.
struct ShortContigs {
  std::string fasta, bam;
  ShortContigs(testutil::TempDir& dir, int contigs, int readsPerContig) {
    fasta = dir.file("m.fa");
    std::string fa, sam = "@HD\tVN:1.6\tSO:coordinate\n";
    const std::string seq = "ACGTTGCAACGTAGCTAGCTAGGATCGATCGTAGCTAGCTAGCATCGATCGACTAGCTACGATCGATCGTAGCTAGCA";
    for (int i = 0; i < contigs; ++i) {
      fa += ">c" + std::to_string(i) + "\n" + seq + "\n";
      sam += "@SQ\tSN:c" + std::to_string(i) + "\tLN:" + std::to_string(seq.size()) + "\n";
    }
    for (int i = 0; i < contigs; ++i)
      for (int k = 0; k < readsPerContig; ++k)
        sam += "r" + std::to_string(i) + "_" + std::to_string(k) + "\t0\tc" + std::to_string(i) + "\t" +
               std::to_string(1 + k % 20) + "\t40\t30M\t*\t0\t0\t" + seq.substr(k % 20, 30) + "\t" +
               std::string(30, 'I') + "\n";
    testutil::writeFile(fasta, fa);
    EXPECT_EQ(testutil::runShell("samtools faidx " + fasta).status, 0);
    bam = toBam(dir, "m", sam);
  }
};

TEST(CramEncodeTest, SlicesAndContainersByRecordCounts) {
  testutil::TempDir dir;
  ShortContigs m(dir, 1, 25000);
  const std::string out = dir.file("o.cram");
  auto r = testutil::run({cramEncodeCramtool(), "encode", m.bam, out, m.fasta, "slices_per_container=10"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d = dump(out);
  auto containers = grepLines(d, "container");
  ASSERT_EQ(containers.size(), 2u) << d;  // and the end-of-file container
  EXPECT_NE(containers[0].find("records 25000 "), std::string::npos);
  EXPECT_NE(containers[0].find("landmarks 3"), std::string::npos);
  auto slices = grepLines(d, "  slice");
  ASSERT_EQ(slices.size(), 3u);
  int blocks = 1;
  const char* counts[] = {"records 10000 counter 0 ", "records 10000 counter 10000 ", "records 5000 counter 20000 "};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(slices[i].find(counts[i]), std::string::npos) << slices[i];
    blocks += std::stoi(slices[i].substr(slices[i].rfind(' ') + 1)) + 1;
  }
  EXPECT_NE(containers[0].find("blocks " + std::to_string(blocks) + " "), std::string::npos) << containers[0];
}

TEST(CramEncodeTest, ShortReferenceRunsSwitchToMultiReferenceSlices) {
  testutil::TempDir dir;
  ShortContigs m(dir, 30, 5);
  const std::string out = dir.file("o.cram");
  ASSERT_EQ(testutil::run({cramEncodeCramtool(), "encode", m.bam, out, m.fasta}).status, 0);
  const std::string d = dump(out);
  // The first two runs go one container each; then the switch holds.
  auto slices = grepLines(d, "  slice");
  ASSERT_GE(slices.size(), 3u);
  EXPECT_EQ(slices[0].find("slice ref 0 "), 2u);
  EXPECT_NE(slices.back().find("slice ref -2 start 0 span 0"), std::string::npos) << d;
  auto view = testutil::runShell("samtools view -T " + m.fasta + " " + out + " | wc -l");
  EXPECT_EQ(std::stoi(view.out), 150);
  // With embedded references it never switches.
  ASSERT_EQ(testutil::run({cramEncodeCramtool(), "encode", m.bam, out, m.fasta, "embed_ref=1"}).status, 0);
  const std::string e = dump(out);
  EXPECT_EQ(e.find("slice ref -2"), std::string::npos);
  EXPECT_NE(e.find("EXTERNAL id 10 "), std::string::npos);
  EXPECT_EQ(testutil::runShell("samtools quickcheck " + out).status, 0);
}

// The compression header of the first container, and the first slice's
// header, as the reader parses them.
struct FirstContainer {
  std::string headerBytes;
  unsigned char md5[16] = {};
  std::vector<int> contentIds;
  explicit FirstContainer(const std::string& path) {
    cram_fd* fd = cram_open(path.c_str(), "rb");
    EXPECT_NE(fd, nullptr);
    cram_container* c = cram_read_container(fd);
    cram_block* h = cram_read_block(fd);
    EXPECT_EQ(h->method, RAW);
    headerBytes.assign(reinterpret_cast<const char*>(h->data), static_cast<size_t>(h->uncomp_size));
    cram_slice* s = cram_read_slice(fd);
    memcpy(md5, s->hdr->md5, 16);
    for (cram_block* b : s->block) contentIds.push_back(b->content_type == EXTERNAL ? b->content_id : -1);
    cram_free_slice(s);
    cram_free_block(h);
    cram_free_container(c);
    cram_close(fd);
  }
};

TEST(CramEncodeTest, CompressionHeaderAndSliceFields) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string bam = toBam(dir, "t",
                                "@SQ\tSN:NC_016833.1\tLN:215774\n"
                                "r1\t0\tNC_016833.1\t100\t40\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tXY:i:-100000\n");
  const std::string out = dir.file("o.cram");
  auto encode = [&](std::vector<std::string> opts) {
    std::vector<std::string> argv = {cramEncodeCramtool(), "encode", bam, out, ref};
    argv.insert(argv.end(), opts.begin(), opts.end());
    auto r = testutil::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  const std::string xy("\xe0\x58\x59\x69\x04\x09\x03\x04\x01\x04\x01\x00\x01\x01\x01", 15);
  encode({"version=2.1"});
  {
    FirstContainer f(out);
    EXPECT_NE(f.headerBytes.find(xy), std::string::npos);
    // Preservation map of 2.1 without embedding: TD, SM, RN, AP.
    const size_t td = f.headerBytes.find("TD"), sm = f.headerBytes.find("SM"), rn = f.headerBytes.find("RN\x01"),
                 ap = f.headerBytes.find("AP\x01");
    EXPECT_TRUE(td < sm && sm < rn && rn < ap) << td << " " << sm << " " << rn << " " << ap;
    EXPECT_EQ(f.headerBytes.find("RR"), std::string::npos);
    EXPECT_NE(std::vector<unsigned char>(f.md5, f.md5 + 16), std::vector<unsigned char>(16, 0));
  }
  encode({"version=3.0", "embed_ref=1"});
  {
    FirstContainer f(out);
    EXPECT_NE(f.headerBytes.find(std::string("RR\0", 3)), std::string::npos);
    EXPECT_NE(std::find(f.contentIds.begin(), f.contentIds.end(), 10), f.contentIds.end());
  }
  for (const char* v : {"version=2.1", "version=3.0"}) {
    encode({v, "no_ref=1"});
    FirstContainer f(out);
    EXPECT_EQ(std::vector<unsigned char>(f.md5, f.md5 + 16), std::vector<unsigned char>(16, 0));
    const bool bb = std::find(f.contentIds.begin(), f.contentIds.end(), DS_BB) != f.contentIds.end();
    EXPECT_EQ(bb, std::string(v) == "version=3.0") << v;
    EXPECT_EQ(f.headerBytes.find("BB") != std::string::npos, std::string(v) == "version=3.0") << v;
  }
  encode({"level=0"});
  const std::string d = dump(out);
  EXPECT_EQ(d.find("GZIP"), std::string::npos);
  EXPECT_NE(d.find("block RAW EXTERNAL"), std::string::npos);
}

// Encoded containers renumbered past the one-, two- and three-byte ITF8
// boundaries of their record counters still read back, landmarks at the
// slice headers.
TEST(CramEncodeTest, RenumberedContainersStayReadable) {
  testutil::TempDir dir;
  ShortContigs m(dir, 1, 300);
  for (int64_t offset : {int64_t{0}, int64_t{127}, int64_t{16383}, int64_t{2097151}}) {
    SCOPED_TRACE(offset);
    const std::string out = dir.file("r.cram");
    cram_fd* fd = cram_open(out.c_str(), "wb");
    FAHandle fasta(m.fasta.c_str());
    fd->refs = CramRef::instance(&fasta);
    cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, 100);
    cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 3);
    const std::string text = "@SQ\tSN:c0\tLN:78\n";
    sam_header_dict* h = sam_header_dict_parse(text.c_str(), text.size());
    ASSERT_EQ(cram_set_header(fd, h), 0);
    ASSERT_EQ(cram_write_sam_header(fd, h), 0);
    BAMImpl in(m.bam);
    ASSERT_GE(in.open("r"), 0);
    ASSERT_GE(in.readHeader(), 0);
    bam1_t* b = bam_init1();
    while (in.bam_read1(b) > 0) ASSERT_EQ(cram_container_add_record(fd, b), 0);
    bam_destroy1(b);
    cram_container* c = fd->ctr;
    fd->ctr = nullptr;
    cram_container_close_slice(fd, c);
    ASSERT_EQ(cram_encode_container(fd, c), 0);
    fd->record_counter = offset;
    ASSERT_EQ(cram_container_renumber(fd, c), 0);
    EXPECT_EQ(fd->record_counter, offset + 300);
    ASSERT_EQ(cram_write_container(fd, c), 0);
    cram_free_container(c);
    ASSERT_EQ(cram_close(fd), 0);
    CramRef::release(&fasta);
    const std::string d = dump(out);
    EXPECT_NE(d.find("counter " + std::to_string(offset + 200) + " "), std::string::npos) << d;
    auto view = testutil::run({cramEncodeCramtool(), "view", out, m.fasta});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(grepLines(view.out, "r0_").size(), 300u);
  }
}

// Containers of one file encoded on eight threads at once (as the CRAM
// writer does) and written in order read back whole.
TEST(CramEncodeTest, ContainersEncodeOnThreads) {
  testutil::TempDir dir;
  ShortContigs m(dir, 1, 4000);
  const std::string out = dir.file("t.cram");
  cram_fd* fd = cram_open(out.c_str(), "wb");
  FAHandle fasta(m.fasta.c_str());
  fd->refs = CramRef::instance(&fasta);
  cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, 250);
  cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 2);
  const std::string text = "@SQ\tSN:c0\tLN:78\n";
  sam_header_dict* h = sam_header_dict_parse(text.c_str(), text.size());
  ASSERT_EQ(cram_set_header(fd, h), 0);
  ASSERT_EQ(cram_write_sam_header(fd, h), 0);
  BAMImpl in(m.bam);
  ASSERT_GE(in.open("r"), 0);
  ASSERT_GE(in.readHeader(), 0);
  std::vector<cram_container*> containers;
  bam1_t* b = bam_init1();
  while (in.bam_read1(b) > 0) {
    if (fd->ctr && fd->ctr->curr_c_rec == fd->ctr->max_c_rec) {
      containers.push_back(fd->ctr);
      fd->ctr = nullptr;
    }
    ASSERT_EQ(cram_container_add_record(fd, b), 0);
  }
  containers.push_back(fd->ctr);
  fd->ctr = nullptr;
  bam_destroy1(b);
  ASSERT_EQ(containers.size(), 8u);
  std::vector<int> results(containers.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < containers.size(); ++i)
    threads.emplace_back([&, i] {
      cram_container* c = containers[i];
      cram_container_close_slice(fd, c);
      results[i] = cram_encode_container(fd, c);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < containers.size(); ++i) {
    EXPECT_EQ(results[i], 0);
    EXPECT_EQ(cram_write_container(fd, containers[i]), 0);
    cram_free_container(containers[i]);
  }
  ASSERT_EQ(cram_close(fd), 0);
  CramRef::release(&fasta);
  auto view = testutil::run({cramEncodeCramtool(), "view", out, m.fasta});
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(grepLines(view.out, "r0_").size(), 4000u);
}

// The writer with a pool (slices prepared and blocks compressed on any of
// its threads, in any order) writes the bytes of the writer without one:
// also with more than 51 slices per container (a second trial cycle for
// each series), every compressor, embedded references, and shard files.
// The records of the example slice and the input they were read from,
// whose header the writers take.
struct SliceRecords {
  explicit SliceRecords(testutil::TempDir& dir)
      : in(toBam(dir, "slice", testutil::readFile(testutil::dataPath("slice.sam")))) {
    if (in.open("r") < 0 || in.readHeader() < 0) return;
    for (;;) {
      bam1_t* b = bam_init1();
      if (in.bam_read1(b) <= 0) {
        bam_destroy1(b);
        break;
      }
      records.push_back(b);
    }
  }
  ~SliceRecords() {
    for (bam1_t* b : records) bam_destroy1(b);
  }
  // Share i of n of the records written by w to path under header (its
  // index too when asked); the file's bytes.
  std::string writeShare(ReadWriter& w, const std::string& path, const bam_header_t* header, size_t i, size_t n,
                         bool index) const {
    w.open(path.c_str(), header, false, index);
    for (size_t r = i * records.size() / n; r < (i + 1) * records.size() / n; ++r) w.write(records[r]);
    w.close();
    return testutil::readFile(path);
  }
  SliceRecords(const SliceRecords&) = delete;
  SliceRecords& operator=(const SliceRecords&) = delete;

  BAMImpl in;
  std::vector<bam1_t*> records;
};

TEST(CramEncodeTest, PooledWriterGivesTheBytesOfOneThread) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  SliceRecords slice(dir);
  ASSERT_GT(slice.records.size(), 300u);
  BAMImpl& in = slice.in;
  const std::vector<bam1_t*>& records = slice.records;
  thread_coop pool;
  pool.start(4);
  FAHandle fasta(ref.c_str());
  struct Case {
    WriterOptions options;
    bool header;
  } cases[] = {
      {{{"version", "3.0"}, {"reads_per_slice", "5"}, {"slices_per_container", "60"},
        {"compressor", "gzip+bzip2+lzma+rans"}},
       true},
      {{{"reads_per_slice", "17"}, {"embed_ref", "1"}, {"bases_per_container", "20000"}}, true},
      {{{"version", "3.0"}, {"reads_per_slice", "20"}, {"compression_level", "7"}}, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& kv : c.options) label += kv.first + "=" + kv.second + " ";
    SCOPED_TRACE(label);
    std::string bytes[2];
    for (int pooled = 0; pooled < 2; ++pooled) {
      // One name (the file id holds it) in two folders.
      const std::string folder = dir.file(pooled ? "pooled" : "serial");
      testutil::runShell("mkdir -p " + folder);
      const std::string out = folder + "/o.cram";
      std::unique_ptr<ReadWriter> w = ReadWriter::create(out, &fasta, c.options, "cram");
      w->open(nullptr, in.header(), c.header, c.header);
      if (pooled) w->setThreadCoop(&pool);
      for (const bam1_t* b : records) w->write(b);
      w->close();
      bytes[pooled] = testutil::readFile(out);
      if (c.header) {
        auto view = testutil::runShell("samtools view -c -T " + ref + " " + out);
        EXPECT_EQ(view.out, std::to_string(records.size()) + "\n") << view.err;
      }
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << bytes[0].size() << " and " << bytes[1].size() << " bytes";
  }
  pool.leave();
  pool.join();
  CramRef::release(&fasta);
}

// A writer reopened for one shard file after another (as a Walker's is)
// keeps what it made of the header and gives the bytes of a fresh writer per
// file; reopened with another header it takes that one: here the read groups
// in the other order, which renumbers the records' read groups.
TEST(CramEncodeTest, ReopenedWriterGivesTheBytesOfFreshOnes) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  SliceRecords slice(dir);
  ASSERT_GT(slice.records.size(), 300u);
  BAMImpl& in = slice.in;
  std::string text(in.header()->text, in.header()->l_text);
  const size_t rg1 = text.find("@RG\tID:HSMALLXX.1"), rg2 = text.find("@RG\tID:HSMALLXX.2");
  ASSERT_LT(rg1, rg2);
  const size_t rg2End = text.find('\n', rg2) + 1;
  const std::string swapped = text.substr(0, rg1) + text.substr(rg2, rg2End - rg2) +
                              text.substr(rg1, rg2 - rg1) + text.substr(rg2End);
  std::string why;
  bam_header_t* other = bam_header_from_text(swapped, &why);
  ASSERT_NE(other, nullptr) << why;
  FAHandle fasta(ref.c_str());

  const bam_header_t* headers[] = {in.header(), in.header(), in.header(), other, other, in.header()};
  const size_t n = sizeof headers / sizeof headers[0];
  auto shard = [&](ReadWriter& w, size_t i, const std::string& path) {
    return slice.writeShare(w, path, headers[i], i, n, false);
  };
  std::unique_ptr<ReadWriter> reopened = ReadWriter::create(dir.file("o.cram"), &fasta, {}, "cram");
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.file("shard" + std::to_string(i));
    const std::string bytes = shard(*reopened, i, path);
    std::unique_ptr<ReadWriter> fresh = ReadWriter::create(dir.file("o.cram"), &fasta, {}, "cram");
    EXPECT_TRUE(bytes == shard(*fresh, i, path + ".fresh"));
    if (i == 3) {
      // The same records under the first header differ.
      std::unique_ptr<ReadWriter> first = ReadWriter::create(dir.file("o.cram"), &fasta, {}, "cram");
      headers[i] = in.header();
      EXPECT_FALSE(bytes == shard(*first, i, path + ".first"));
      headers[i] = other;
    }
  }
  reopened.reset();
  bam_header_free(other);
  CramRef::release(&fasta);
}

// Siblings of one writer (as the engines of a run take) share what the
// writer made of the header while they write shard files on several threads
// at once, and give the bytes of a fresh writer per file, in CRAM and BAM.
TEST(CramEncodeTest, SiblingsOnThreadsGiveTheBytesOfFreshWriters) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  SliceRecords slice(dir);
  ASSERT_GT(slice.records.size(), 300u);
  BAMImpl& in = slice.in;
  constexpr size_t kThreads = 4, kShards = 3;
  auto shard = [&](ReadWriter& w, size_t i, const std::string& path) {
    return slice.writeShare(w, path, in.header(), i, kThreads * kShards, true);
  };
  for (const char* format : {"cram", "bam"}) {
    SCOPED_TRACE(format);
    FAHandle fasta(ref.c_str());
    std::unique_ptr<ReadWriter> model = ReadWriter::create(dir.file("o.cram"), &fasta, {}, format);
    std::vector<std::unique_ptr<FAHandle>> references;
    std::vector<std::unique_ptr<ReadWriter>> siblings;
    for (size_t t = 0; t < kThreads; ++t) {
      references.emplace_back(new FAHandle(fasta));
      siblings.push_back(model->sibling(references.back().get()));
    }
    std::vector<std::string> bytes(kThreads * kShards);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (size_t k = 0; k < kShards; ++k) {
          const size_t i = t * kShards + k;
          bytes[i] = shard(*siblings[t], i, dir.file(std::string(format) + std::to_string(i)));
        }
      });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < bytes.size(); ++i) {
      SCOPED_TRACE(i);
      std::unique_ptr<ReadWriter> fresh = ReadWriter::create(dir.file("o.cram"), &fasta, {}, format);
      const std::string expected = shard(*fresh, i, dir.file(std::string(format) + std::to_string(i) + ".fresh"));
      EXPECT_FALSE(expected.empty());
      EXPECT_TRUE(bytes[i] == expected) << bytes[i].size() << " and " << expected.size() << " bytes";
    }
    siblings.clear();
    model.reset();
    for (auto& r : references) CramRef::release(r.get());
    CramRef::release(&fasta);
  }
}

// Our CRAMs read by samtools and by our reader equal `samtools calmd` of
// the input (columns 1-11, tags as sets, MD/NM where both have them).
struct PeerCase {
  std::string input, fasta;
  std::vector<std::string> options;
};

void checkThroughPeers(testutil::TempDir& dir, const std::vector<PeerCase>& cases) {
  const std::string out = dir.file("o.cram");
  for (const PeerCase& c : cases) {
    std::string label = c.input;
    for (const auto& o : c.options) label += " " + o;
    SCOPED_TRACE(label);
    std::vector<std::string> argv = {cramEncodeCramtool(), "encode", c.input, out, c.fasta};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto enc = testutil::run(argv);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(testutil::runShell("samtools quickcheck " + out).status, 0);
    auto expect = testutil::runShell("samtools calmd " + c.input + " " + c.fasta + " 2>/dev/null | samtools view -");
    auto theirs = testutil::runShell("samtools view -T " + c.fasta + " " + out);
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    auto ours = testutil::run({cramEncodeCramtool(), "view", out, c.fasta});
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(samcompare::compareSam(expect.out, theirs.out), "");
    EXPECT_EQ(samcompare::compareSam(expect.out, ours.out), "");
  }
}

TEST(CramEncodeTest, SampleReadsThroughThePeerAndOurReader) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string slice = toBam(dir, "slice", testutil::readFile(testutil::dataPath("slice.sam")));
  ShortContigs m(dir, 40, 4);
  checkThroughPeers(dir, {
                             {testutil::dataPath("sample.bam"), ref, {"version=2.1"}},
                             {slice, ref, {"version=3.0", "no_ref=1"}},
                             {slice, ref, {"version=2.1", "embed_ref=1", "reads_per_slice=50", "slices_per_container=3"}},
                             {m.bam, m.fasta, {"version=3.0"}},
                         });
}

TEST(CramEncodeTest, FixtureReadsThroughThePeerAndOurReader) {
  testutil::TempDir dir;
  std::vector<PeerCase> cases;
  bool v3 = false;
  for (const char* f : {"auxf#values", "c1#clip", "c1#noseq", "ce#unmap2", "xx#pair", "xx#tlen", "ce#supp"}) {
    const std::string name = f;
    const std::string stem = name.substr(0, name.find('#'));
    const std::string bam = toBam(dir, stem + "_" + name.substr(name.find('#') + 1), testutil::readFile(kHts + name + ".sam"));
    cases.push_back({bam, kHts + stem + ".fa", {v3 ? "version=3.0" : "version=2.1", "rans=1", "bzip2=1", "lzma=1"}});
    v3 = !v3;
  }
  checkThroughPeers(dir, cases);
}

// BAM -> CRAM -> BAM keeps every tag of every record, through our CRAM and
// samtools', each read back by our reader and by samtools: reads without
// bases keep MD and NM; values other than those the bases and reference
// give (set by hand), and records with only one of the two, keep their own;
// reads over N of the reference come back as samtools makes them, and so
// do reads that reach far from their start in slices of several references.
//
// Compared: each CRAM gives the same text through both readers, tags in
// order; against `samtools view` of the input, columns 1-11 are equal and
// every tag comes back with its value, in any order (readers put the MD and
// NM they make after the stored tags, and RG last); a tag that comes back
// without being in the input can only be the MD or NM a mapped read with
// bases lacked, which both readers make from the reference.
TEST(CramEncodeTest, MdAndNmComeBackAsTheInputHasThem) {
  testutil::TempDir dir;
  const std::string sampleRef = testutil::dataPath("ref.fa");
  auto sample = testutil::runShell("samtools view -h " + testutil::dataPath("sample.bam") + " NC_016833.1:1-10000");
  ASSERT_EQ(sample.status, 0) << sample.err;
  using Fields = std::vector<std::string>;
  auto setTag = [](Fields& f, const std::string& tag) {
    for (size_t c = 11; c < f.size(); ++c)
      if (f[c].compare(0, 2, tag, 0, 2) == 0) f[c] = tag;
  };
  auto dropTag = [](Fields& f, const char* name) {
    for (size_t c = 11; c < f.size(); ++c)
      if (f[c].compare(0, 2, name) == 0) f.erase(f.begin() + static_cast<std::ptrdiff_t>(c--));
  };
  // The sample's records (numbered from 1) edited.
  auto fromSample = [&](const std::function<void(int, Fields&)>& edit) {
    std::string sam;
    int n = 0;
    for (const std::string& line : samcompare::lines(sample.out)) {
      if (line[0] == '@') {
        sam += line + "\n";
        continue;
      }
      Fields f = samcompare::fields(line);
      edit(++n, f);
      for (size_t c = 0; c < f.size(); ++c) sam += (c ? "\t" : "") + f[c];
      sam += "\n";
    }
    return sam;
  };
  // A reference with Ns: MD and NM as samtools calmd gives them, but for a
  // read that has none; and an unmapped read that has them.
  const std::string nRef = dir.file("n.fa");
  testutil::writeFile(nRef, ">n1\nCAGATTTTCATATTATGCAGNNNNAAATCTACTTCGCCTGATACGAGTCGGTTAGCT\n");
  ASSERT_EQ(testutil::runShell("samtools faidx " + nRef).status, 0);
  const std::string q30(30, 'I');
  const std::string overN = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:n1\tLN:57\n@RG\tID:g\tSM:s\n"
      "asRef\t0\tn1\t1\t60\t30M\t*\t0\t0\tCAGATTTTCATATTATGCAGNNNNAAATCT\t" + q30 +
      "\tRG:Z:g\tNM:i:4\tMD:Z:20N0N0N0N6\n"
      "ownBases\t0\tn1\t1\t60\t30M\t*\t0\t0\tCAGATGTTCATATTATGCAGACGTAAATCT\t" + q30 +
      "\tRG:Z:g\tNM:i:5\tMD:Z:5T14N0N0N0N6\n"
      "deleted\t16\tn1\t3\t60\t20M4D10M\t*\t0\t0\tGATTTTCATATTATGCAGNNATCTACTTCG\t" + q30 +
      "\tRG:Z:g\tNM:i:6\tMD:Z:18N0N0^NNAA10\n"
      "bare\t0\tn1\t5\t60\t30M\t*\t0\t0\tTTTTCATATTATGCAGNNNNAAATCTACTT\t" + q30 + "\tRG:Z:g\n"
      "unmapped\t4\t*\t0\t0\t*\t*\t0\t0\tTTTTCATATTATGCAGNNNNAAATCTACTT\t" + q30 + "\tNM:i:0\tMD:Z:30\tRG:Z:g\n";

  // Contigs with a few reads each, so that both writers switch to slices of
  // several references; on each, a read skips far beyond twice its length.
  const std::string shortRef = dir.file("short.fa");
  std::string shortFa, spliced = "@HD\tVN:1.6\tSO:coordinate\n", reads;
  uint32_t x = 1;
  for (int c = 0; c < 40; ++c) {
    std::string bases;
    for (int k = 0; k < 400; ++k) bases += "ACGT"[((x = x * 1103515245u + 12345u) >> 16) & 3];
    const std::string name = "c" + std::to_string(c);
    shortFa += ">" + name + "\n" + bases + "\n";
    spliced += "@SQ\tSN:" + name + "\tLN:400\n";
    for (int k = 0; k < 3; ++k)
      reads += name + "r" + std::to_string(k) + "\t0\t" + name + "\t" + std::to_string(1 + 5 * k) + "\t60\t30M\t*\t0\t0\t" +
                 bases.substr(static_cast<size_t>(5 * k), 30) + "\t" + q30 + "\tNM:i:0\tMD:Z:30\n";
    reads += name + "s\t0\t" + name + "\t16\t60\t20M300N20M\t*\t0\t0\t" + bases.substr(15, 20) + bases.substr(335, 20) +
               "\t" + std::string(40, 'I') + "\tNM:i:0\tMD:Z:40\n";
  }
  spliced += reads;
  testutil::writeFile(shortRef, shortFa);
  ASSERT_EQ(testutil::runShell("samtools faidx " + shortRef).status, 0);

  struct Fixture {
    std::string name, sam, fasta;
  };
  const std::vector<Fixture> fixtures = {
      {"no bases on every 7th primary mapped read", fromSample([](int n, Fields& f) {
         if (n % 7 == 0 && !(std::stoi(f[1]) & 2308)) f[9] = f[10] = "*";
       }), sampleRef},
      {"NM:i:7 MD:Z:3A146 on every 9th read", fromSample([&](int n, Fields& f) {
         if (n % 9 == 0) setTag(f, "NM:i:7"), setTag(f, "MD:Z:3A146");
       }), sampleRef},
      {"only MD or only NM, set by hand", fromSample([&](int n, Fields& f) {
         if (n % 9 == 0) dropTag(f, "NM"), setTag(f, "MD:Z:3A146");
         if (n % 9 == 4) dropTag(f, "MD"), setTag(f, "NM:i:7");
       }), sampleRef},
      {"reads over N of the reference", overN, nRef},
      {"reads reaching far from their start, in slices of several references", spliced, shortRef},
  };

  for (const Fixture& fx : fixtures) {
    SCOPED_TRACE(fx.name);
    const std::string bam = toBam(dir, "in", fx.sam);
    auto input = testutil::runShell("samtools view " + bam);
    ASSERT_EQ(input.status, 0) << input.err;
    const std::string ours = dir.file("ours.cram"), theirs = dir.file("theirs.cram");
    auto enc = testutil::run({cramEncodeCramtool(), "encode", bam, ours, fx.fasta});
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_EQ(testutil::runShell("samtools view -C -T " + fx.fasta + " -o " + theirs + " " + bam).status, 0);
    for (const std::string& cram : {ours, theirs}) {
      SCOPED_TRACE(cram == ours ? "our CRAM" : "samtools' CRAM");
      auto byUs = testutil::run({cramEncodeCramtool(), "view", cram, fx.fasta});
      auto bySamtools = testutil::runShell("samtools view -T " + fx.fasta + " " + cram);
      ASSERT_EQ(byUs.status, 0) << byUs.err;
      ASSERT_EQ(bySamtools.status, 0) << bySamtools.err;
      EXPECT_EQ(samcompare::firstDifference(byUs.out, bySamtools.out), "");
      EXPECT_EQ(samcompare::compareKeptTags(input.out, byUs.out), "");
    }
  }
}

// A reference holding the gap and stop signs '*', '-' and '.': the @SQ M5
// and the slices' MD5 are taken over the sequence with those signs kept (as
// `samtools dict` gives it), and reads over them come back as written, both
// ways: our CRAM through samtools and our reader, samtools' through ours.
TEST(CramEncodeTest, ReadsOverGapSignsThroughThePeerAndOurReader) {
  testutil::TempDir dir;
  std::string c1 = "CAGATTTTCATATTATGCAGAAAATCTACTTCGCCTGATACGAGTCGGTT*-.*-CGGATACTGTATAGTGGCCA";
  c1 += "acgtacgtTTGA.CCGTAGGCTAGGACT-TGACCGATTGACGGTAcgtaGCTTAGCATCGATTCGA";
  const std::string fasta = dir.file("gaps.fa");
  testutil::writeFile(fasta, ">c1\n" + c1.substr(0, 60) + "\n" + c1.substr(60, 60) + "\n" + c1.substr(120) + "\n");
  ASSERT_EQ(testutil::runShell("samtools faidx " + fasta).status, 0);
  std::string asRead = c1;
  for (char& c : asRead) c = isalpha(static_cast<unsigned char>(c)) ? static_cast<char>(toupper(c)) : 'N';
  // Reads over the signs: as the reference is read (N there), with bases of
  // their own there, with a deletion and an insertion beside them, clipped.
  std::string acgt = asRead.substr(40, 30);
  acgt.replace(10, 5, "ACGTA");
  std::string mixed = asRead.substr(45, 30);
  mixed.replace(5, 5, "NANCN");
  const std::string sam =
      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(c1.size()) + "\n" +
      "asread\t0\tc1\t41\t60\t30M\t*\t0\t0\t" + asRead.substr(40, 30) + "\t" + std::string(30, 'I') + "\n" +
      "bases\t0\tc1\t41\t60\t30M\t*\t0\t0\t" + acgt + "\t" + std::string(30, 'I') + "\n" +
      "deleted\t0\tc1\t41\t60\t10M5D15M\t*\t0\t0\t" + asRead.substr(40, 10) + asRead.substr(55, 15) + "\t" +
      std::string(25, 'I') + "\n" +
      "inserted\t0\tc1\t43\t60\t8M2I10M\t*\t0\t0\t" + asRead.substr(42, 8) + "GG" + asRead.substr(50, 10) + "\t" +
      std::string(20, 'I') + "\n" +
      "mixed\t0\tc1\t46\t60\t3S27M\t*\t0\t0\t" + mixed + "\t" + std::string(30, 'I') + "\n" +
      "later\t16\tc1\t66\t60\t40M\t*\t0\t0\t" + asRead.substr(65, 40) + "\t" + std::string(40, 'I') + "\n" +
      "dash\t0\tc1\t90\t60\t25M\t*\t0\t0\t" + asRead.substr(89, 25) + "\t" + std::string(25, 'I') + "\n";
  const std::string bam = toBam(dir, "gaps", sam);
  checkThroughPeers(dir, {{bam, fasta, {"version=3.0"}},
                          {bam, fasta, {"version=2.1"}},
                          {bam, fasta, {"version=3.0", "embed_ref=1"}}});

  const std::string out = dir.file("o.cram");
  ASSERT_EQ(testutil::run({cramEncodeCramtool(), "encode", bam, out, fasta}).status, 0);
  auto dict = testutil::runShell("samtools dict " + fasta + " | grep -o 'M5:[0-9a-f]*'");
  ASSERT_EQ(dict.status, 0);
  auto header = testutil::runShell("samtools view -H " + out);
  EXPECT_NE(header.out.find(dict.out.substr(0, dict.out.size() - 1)), std::string::npos) << header.out << dict.out;

  const std::string theirs = dir.file("theirs.cram");
  ASSERT_EQ(testutil::runShell("samtools view -C -T " + fasta + " -o " + theirs + " " + bam).status, 0);
  auto peer = testutil::runShell("samtools view -T " + fasta + " " + theirs);
  auto ours = testutil::run({cramEncodeCramtool(), "view", theirs, fasta});
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(samcompare::compareSam(ours.out, peer.out), "");
  EXPECT_EQ(samcompare::lines(ours.out).size(), 7u);
}

}  // namespace
