#include "readdata/cram/CramDecode.h"

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramCodecs.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramStream.h"
#include "support/TestUtil.h"
#include "readdata/cram/SamCompare.h"

namespace {

using samcompare::compareSam;
using samcompare::fields;
using samcompare::lines;
using Bytes = std::vector<unsigned char>;

std::string cramtool() { return DRIVER_CRAMTOOL_EXE; }

// samtools' CRAMs of several shapes, and the shipped CRAMs, decode to what
// samtools prints.
TEST(CramDecodeTest, RecordsEqualThePeers) {
  testutil::TempDir dir;
  const std::string fixtures = "/usr/share/htslib-test/test/";
  const std::string ref = testutil::dataPath("ref.fa");
  struct Case {
    std::string input;    // SAM, BAM or (options empty) a CRAM
    std::string options;  // samtools output options, comma-separated
    std::string fasta;
  };
  const std::string slice = testutil::dataPath("slice.sam");
  const std::vector<Case> cases = {
      {slice, "version=2.0", ref},
      {slice, "version=2.1", ref},
      {slice, "version=3.0,use_bzip2=1,use_lzma=1", ref},
      {slice, "version=3.0,embed_ref=1", ref},
      {slice, "version=3.0,no_ref=1", ref},
      {slice, "version=3.0,lossy_names=1", ref},
      {slice, "version=2.1,seqs_per_slice=40,multi_seq_per_slice=1", ref},
      {fixtures + "ce#5b.sam", "version=3.0", fixtures + "ce.fa"},
      {fixtures + "xx#tlen.sam", "version=2.1", fixtures + "xx.fa"},
      {fixtures + "xx#minimal.sam", "version=3.0", fixtures + "xx.fa"},
      {fixtures + "c1#noseq.sam", "version=3.0", fixtures + "c1.fa"},
      {fixtures + "auxf#values.sam", "version=3.0", fixtures + "auxf.fa"},
      {fixtures + "md#1.sam", "version=2.1", fixtures + "md.fa"},
      {testutil::dataPath("sample.cram"), "", ref},
      {fixtures + "ce#5b_java.cram", "", fixtures + "ce.fa"},
      {fixtures + "range.cram", "", fixtures + "ce.fa"},
      {fixtures + "auxf#values_java.cram", "", fixtures + "auxf.fa"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.options);
    std::string file = c.input;
    if (!c.options.empty()) {
      file = dir.file("in" + std::to_string(n++) + ".cram");
      std::string opts;
      std::istringstream in(c.options);
      std::string one;
      while (std::getline(in, one, ',')) opts += " --output-fmt-option " + one;
      auto made = testutil::runShell("samtools view -C -T '" + c.fasta + "'" + opts + " -o " + file + " '" + c.input + "'");
      ASSERT_EQ(made.status, 0) << made.err;
    }
    auto ours = testutil::run({cramtool(), "view", file, c.fasta});
    ASSERT_EQ(ours.status, 0) << ours.err;
    auto theirs = testutil::runShell("samtools view -T '" + c.fasta + "' '" + file + "'");
    ASSERT_EQ(theirs.status, 0);
    EXPECT_EQ(compareSam(ours.out, theirs.out), "");
    if (c.options.find("lossy_names") != std::string::npos) {
      // Generated names: one per pair, unique otherwise.
      std::map<std::string, int> names;
      for (const std::string& l : lines(ours.out)) ++names[fields(l)[0]];
      for (const auto& kv : names) EXPECT_LE(kv.second, 2) << kv.first;
    }
  }
}

TEST(CramDecodeTest, MdAndNmEqualCalmd) {
  testutil::TempDir dir;
  const std::string cram = dir.file("s.cram"), ref = testutil::dataPath("ref.fa");
  ASSERT_EQ(testutil::runShell("samtools view -C -T " + ref + " -o " + cram + " " + testutil::dataPath("slice.sam")).status, 0);
  auto ours = testutil::run({cramtool(), "view", cram, ref});
  ASSERT_EQ(ours.status, 0);
  auto calmd = testutil::runShell("samtools view -h -T " + ref + " " + cram + " | samtools calmd - " + ref +
                                  " 2>/dev/null | grep -v '^@'");
  EXPECT_EQ(compareSam(ours.out, calmd.out), "");
  auto o = lines(ours.out);
  ASSERT_FALSE(o.empty());
  EXPECT_NE(o[0].find("\tMD:Z:"), std::string::npos);
  // decode_md=0 leaves them out.
  auto plain = testutil::run({cramtool(), "view", cram, ref, "decode_md=0"});
  EXPECT_EQ(plain.out.find("\tMD:Z:"), std::string::npos);
}

// A range walked from the start of the file gives what samtools prints for
// the region; slices beside it are passed over and counted as skipped.
TEST(CramDecodeTest, RangesSkipWhatLiesBeside) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), cram = dir.file("r.cram");
  ASSERT_EQ(testutil::runShell("samtools view -C -T " + ref +
                               " --output-fmt-option seqs_per_slice=20 --output-fmt-option slices_per_container=2 -o " +
                               cram + " " + testutil::dataPath("slice.sam") + " && samtools index " + cram)
                .status,
            0);
  struct Case {
    int first, last;
    bool skips;  // slices or records before the range are passed over (whole
                 // containers are passed unread and uncounted)
  };
  for (const Case& c : {Case{1, 99000, false}, Case{99853, 99853, false}, Case{100500, 100700, true},
                        Case{101400, 200000, true}, Case{300000, 400000, false}}) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
    auto ours = testutil::run({cramtool(), "view", cram, ref,
                               "range=0:" + std::to_string(c.first) + "-" + std::to_string(c.last)});
    ASSERT_EQ(ours.status, 0) << ours.err;
    auto out = lines(ours.out);
    ASSERT_FALSE(out.empty());
    const std::string skipped = out.back();
    out.pop_back();
    std::string records;
    for (const std::string& l : out) records += l + "\n";
    auto theirs = testutil::runShell("samtools view -T " + ref + " " + cram + " NC_016833.1:" + std::to_string(c.first) +
                                     "-" + std::to_string(c.last));
    EXPECT_EQ(compareSam(records, theirs.out), "");
    EXPECT_EQ(skipped != "skipped 0", c.skips) << skipped;
  }
}

TEST(CramDecodeTest, ReferenceMismatchFailsTheSlice) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), cram = dir.file("s.cram");
  ASSERT_EQ(testutil::runShell("samtools view -C -T " + ref + " -o " + cram + " " + testutil::dataPath("slice.sam")).status, 0);
  // One base edited under the first read: its file offset from the .fai
  // (name, length, offset, bases per line, bytes per line).
  const std::string firstRead = lines(testutil::runShell("grep -v '^@' " + testutil::dataPath("slice.sam")).out)[0];
  const int64_t pos = std::stoll(fields(firstRead)[3]) - 1 + 5;
  auto fai = fields(lines(testutil::readFile(ref + ".fai"))[0]);
  ASSERT_EQ(fai[0], fields(firstRead)[2]);
  const int64_t lineBases = std::stoll(fai[3]), lineBytes = std::stoll(fai[4]);
  const size_t at = static_cast<size_t>(std::stoll(fai[2]) + pos / lineBases * lineBytes + pos % lineBases);
  std::string fasta = testutil::readFile(ref);
  fasta[at] = fasta[at] == 'A' ? 'C' : 'A';
  const std::string edited = dir.file("edited.fa");
  testutil::writeFile(edited, fasta);
  ASSERT_EQ(testutil::run({"samtools", "faidx", edited}).status, 0);
  auto bad = testutil::run({cramtool(), "view", cram, edited});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("ERROR: md5sum reference mismatch for ref 0 pos "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("\nCRAM: "), std::string::npos);
  EXPECT_NE(bad.err.find("\nRef : "), std::string::npos);
  EXPECT_NE(bad.err.find("Failure to decode slice"), std::string::npos);
  auto let = testutil::run({cramtool(), "view", cram, edited, "ignore_md5=1"});
  EXPECT_EQ(let.status, 0) << let.err;
}

// Where the blocks of a CRAM file of version 2.1 lie (no checksum after a
// block's data), in file order.
struct BlockPlace {
  int32_t contentType, contentId, method;
  int64_t data, stored;  // file offset of the stored bytes, their number
};

std::vector<BlockPlace> blockPlaces(const std::string& path) {
  std::vector<BlockPlace> places;
  cram_fd* fd = cram_open(path.c_str(), "r");
  if (!fd) return places;
  while (cram_container* c = cram_read_container(fd)) {
    for (int32_t i = 0; i < c->num_blocks; ++i) {
      cram_block* b = cram_read_block(fd);
      if (!b) break;
      const int64_t end = cram_stream_tell(fd->fp);
      places.push_back({b->content_type, b->content_id, b->method, end - b->comp_size, b->comp_size});
      cram_free_block(b);
    }
    cram_free_container(c);
  }
  cram_close(fd);
  return places;
}

// Before 3.0 a slice's blocks carry no checksum: damage shows only where
// the records stop holding together. A damaged distance to a mate, a record
// count one short or positions no longer delta-coded: samtools refuses the
// file (but for a mate of another name, which it pairs), and so does the
// reader, naming the slice as it does ("Failure to decode slice"); the
// driver ends the run with status 1 and writes nothing.
TEST(CramDecodeTest, DamagedVersion21SlicesAreRefusedAsThePeerRefusesThem) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), cram = dir.file("in.cram");
  ASSERT_EQ(testutil::runShell("samtools view -C -T " + ref + " --output-fmt-option version=2.1 -o " + cram + " " +
                               testutil::dataPath("slice.sam"))
                .status,
            0);
  const std::string good = testutil::readFile(cram);
  const std::vector<BlockPlace> places = blockPlaces(cram);
  // The records' container: its compression header, then its one slice.
  const BlockPlace* nf = nullptr;
  const BlockPlace* sliceHeader = nullptr;
  const BlockPlace* compression = nullptr;
  for (size_t i = 1; i < places.size(); ++i) {
    const BlockPlace& b = places[i];
    if (b.contentType == EXTERNAL && b.contentId == DS_NF) nf = &b;
    if (b.contentType == MAPPED_SLICE && !sliceHeader) {
      sliceHeader = &b;
      compression = &places[i - 1];
    }
  }
  ASSERT_TRUE(nf && sliceHeader && compression->contentType == COMPRESSION_HEADER);
  ASSERT_EQ(nf->method, RAW) << "the mate distances are no longer stored as they are";
  ASSERT_GE(nf->stored, 8);

  struct Case {
    std::string what;
    std::string data;
    bool peerRefuses;
  };
  std::vector<Case> cases;
  // A record's mate moved by 16: onto the mate of an earlier record (bytes
  // 2 and 23), onto a record of another name (1 and 6: samtools refuses
  // those too; 0: samtools pairs the two names).
  for (int64_t k : {0, 1, 2, 6, 23}) {
    Case c{"mate distance byte " + std::to_string(k), good, k != 0};
    c.data[static_cast<size_t>(nf->data + k)] = static_cast<char>(c.data[static_cast<size_t>(nf->data + k)] + 16);
    cases.push_back(c);
  }
  {
    // Reference id (one byte), start (three), span (two), then the record
    // count of two bytes: its low byte one less.
    Case c{"record count one short", good, true};
    ASSERT_EQ(static_cast<unsigned char>(good[static_cast<size_t>(sliceHeader->data + 6)]) & 0xc0, 0x80);
    --c.data[static_cast<size_t>(sliceHeader->data + 7)];
    cases.push_back(c);
  }
  {
    const size_t ap = good.find(std::string("AP\1", 3), static_cast<size_t>(compression->data));
    ASSERT_LT(ap, static_cast<size_t>(compression->data + compression->stored));
    Case c{"positions not delta-coded", good, true};
    c.data[ap + 2] = 0;
    cases.push_back(c);
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = dir.file("damaged" + std::to_string(n++) + ".cram");
    testutil::writeFile(damaged, c.data);
    auto theirs = testutil::runShell("samtools view -T " + ref + " " + damaged + " 2>&1 >/dev/null");
    EXPECT_EQ(theirs.status != 0 || theirs.out.find("[E::") != std::string::npos, c.peerRefuses) << theirs.out;
    auto ours = testutil::run({cramtool(), "view", damaged, ref});
    EXPECT_NE(ours.status, 0);
    EXPECT_NE(ours.err.find("Failure to decode slice\n"), std::string::npos) << ours.err;
    ASSERT_EQ(testutil::run({"samtools", "index", damaged}).status, 0);
    const std::string out = dir.file("out" + std::to_string(n) + ".bam");
    auto run = testutil::run({testutil::driverExe(), "-r", ref, "-i", damaged, "--algo", "ReadWriter", out});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Error: Failed to read cram file " + damaged + ": "), std::string::npos) << run.err;
    EXPECT_NE(testutil::runShell("test -e " + out + " || test -e " + out + ".bai").status, 0);
  }
}

// A slice with one external block (id 1) and an empty core block.
struct FakeSlice {
  cram_slice* s = cram_new_slice(MAPPED_SLICE, 0);
  cram_block* core = cram_new_block(CORE, 0);
  explicit FakeSlice(const Bytes& external, const Bytes& bits = {}) {
    cram_block* e = cram_new_block(EXTERNAL, 1);
    cram_block_append(e, external.data(), external.size());
    e->uncomp_size = static_cast<int32_t>(external.size());
    cram_block_append(core, bits.data(), bits.size());
    core->uncomp_size = static_cast<int32_t>(bits.size());
    core->byte = 0;
    core->bit = 7;
    s->block = {core, e};
  }
  ~FakeSlice() {
    for (cram_block* b : s->block) cram_free_block(b);
    s->block.clear();
    cram_free_slice(s);
  }
};

std::vector<int32_t> decodeInts(cram_codec* c, FakeSlice& f, int n) {
  std::vector<int32_t> out(static_cast<size_t>(n));
  int count = n;
  if (c->decode(f.s, c, f.core, reinterpret_cast<char*>(out.data()), &count) < 0) return {};
  return out;
}

TEST(CramDecodeTest, BitCodecs) {
  struct Case {
    const char* what;
    int kind;
    Bytes params;
    Bytes bits;
    std::vector<int32_t> values;  // empty: the decode fails
  };
  const Case cases[] = {
      // Symbols 5 (1 bit), 9 and 7 (2 bits) are 0, 11 and 10.
      {"huffman", CRAM_CODEC_HUFFMAN, {3, 5, 9, 7, 3, 1, 2, 2}, {0x5c}, {5, 7, 9, 7, 5}},
      {"huffman one symbol", CRAM_CODEC_HUFFMAN, {1, 42, 1, 0}, {}, {42, 42, 42}},
      {"huffman bits run out", CRAM_CODEC_HUFFMAN, {3, 5, 9, 7, 3, 1, 2, 2}, {0xff}, {}},
      {"beta offset 0, 0 bits", CRAM_CODEC_BETA, {0, 0}, {}, {0, 0, 0}},
      // k = 0: 0 -> 0, 10 -> 1, 1100 -> 2, 1101 -> 3.
      {"subexp", CRAM_CODEC_SUBEXP, {0, 0}, {0x59, 0xa0}, {0, 1, 2, 3}},
      // 1 -> 1, 010 -> 2, 011 -> 3.
      {"gamma", CRAM_CODEC_GAMMA, {0}, {0xa6}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cram_codec* codec = cram_decoder_init(c.kind, c.params.data(), static_cast<int32_t>(c.params.size()),
                                          CRAM_VALUE_INT, kCramVersion30);
    ASSERT_TRUE(codec);
    FakeSlice f({}, c.bits);
    const int n = c.values.empty() ? 5 : static_cast<int>(c.values.size());
    EXPECT_EQ(decodeInts(codec, f, n), c.values);
    codec->free(codec);
  }
  // BETA over 10..13: offset -10 (five-byte ITF8), two bits each.
  Bytes beta = {0xff, 0xff, 0xff, 0xff, 0x06, 2};
  cram_codec* b = cram_decoder_init(CRAM_CODEC_BETA, beta.data(), 6, CRAM_VALUE_INT, kCramVersion30);
  ASSERT_TRUE(b);
  FakeSlice f({}, {0x1b});
  EXPECT_EQ(decodeInts(b, f, 4), (std::vector<int32_t>{10, 11, 12, 13}));
  b->free(b);
}

TEST(CramDecodeTest, MalformedAndUnknownCodecs) {
  struct Case {
    int kind;
    Bytes params;
    int valueType;
    const char* message;
  };
  const Case cases[] = {
      {CRAM_CODEC_HUFFMAN, {1, 42, 1, 1}, CRAM_VALUE_INT, "Malformed huffman header stream\n"},
      {CRAM_CODEC_HUFFMAN, {1, 42, 1, 0}, CRAM_VALUE_BYTES_BLOCK, "Malformed huffman header stream\n"},
      {CRAM_CODEC_BETA, {0, 2}, CRAM_VALUE_BYTES_BLOCK, "Malformed beta header stream\n"},
      {CRAM_CODEC_BETA, {0, 32}, CRAM_VALUE_INT, "Malformed beta header stream\n"},
      {CRAM_CODEC_EXTERNAL, {1, 2}, CRAM_VALUE_INT, "Malformed external header stream\n"},
      {CRAM_CODEC_GOLOMB, {}, CRAM_VALUE_INT, "Unimplemented codec of type GOLOMB\n"},
      {12, {}, CRAM_VALUE_INT, "Unimplemented codec of type (unknown)\n"},
      {-1, {}, CRAM_VALUE_INT, "Unimplemented codec of type (unknown)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_decoder_init(c.kind, c.params.data(), static_cast<int32_t>(c.params.size()), c.valueType,
                                kCramVersion30),
              nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  // Version 1 stores the stop codec's content id in four bytes.
  const Bytes v1 = {'\t', 1, 0, 0, 0};
  cram_codec* ok = cram_decoder_init(CRAM_CODEC_BYTE_ARRAY_STOP, v1.data(), 5, CRAM_VALUE_BYTES, kCramVersion10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->content_id, 1);
  ok->free(ok);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_decoder_init(CRAM_CODEC_BYTE_ARRAY_STOP, v1.data(), 4, CRAM_VALUE_BYTES, kCramVersion10), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Malformed byte_array_stop header stream\n");
}

TEST(CramDecodeTest, ExternalAndStopReadsStayInTheirBlock) {
  const Bytes ext = {1};
  cram_codec* bytes = cram_decoder_init(CRAM_CODEC_EXTERNAL, ext.data(), 1, CRAM_VALUE_BYTES, kCramVersion30);
  {
    FakeSlice f({'a', 'b', 'c'});
    char out[4] = {0};
    int n = 3;
    EXPECT_EQ(bytes->decode(f.s, bytes, f.core, out, &n), 0);  // ends exactly at the end
    EXPECT_STREQ(out, "abc");
    n = 1;
    EXPECT_EQ(bytes->decode(f.s, bytes, f.core, out, &n), -1);  // one more
  }
  bytes->free(bytes);
  const Bytes stop = {'\t', 1};
  cram_codec* buf = cram_decoder_init(CRAM_CODEC_BYTE_ARRAY_STOP, stop.data(), 2, CRAM_VALUE_BYTES, kCramVersion30);
  cram_codec* blk = cram_decoder_init(CRAM_CODEC_BYTE_ARRAY_STOP, stop.data(), 2, CRAM_VALUE_BYTES_BLOCK, kCramVersion30);
  {
    FakeSlice f({'x', 'y', '\t', 'z', 'w'});
    char out[8] = {0};
    int n = 8;
    EXPECT_EQ(buf->decode(f.s, buf, f.core, out, &n), 0);
    EXPECT_EQ(n, 2);
    n = 8;
    EXPECT_EQ(buf->decode(f.s, buf, f.core, out, &n), -1);  // no stop byte left
    cram_block* o = cram_new_block(EXTERNAL, 0);
    n = -1;
    EXPECT_EQ(blk->decode(f.s, blk, f.core, reinterpret_cast<char*>(o), &n), 0);  // the rest, unterminated
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o->data), o->byte), "zw");
    EXPECT_EQ(blk->decode(f.s, blk, f.core, reinterpret_cast<char*>(o), &n), -1);
    cram_free_block(o);
  }
  buf->free(buf);
  blk->free(blk);
}

// A compression header of the given preservation map and empty encoding maps.
cram_compression_header* headerOf(cram_fd* fd, const Bytes& map, const Bytes& series = {0}) {
  cram_block* b = cram_new_block(COMPRESSION_HEADER, 0);
  itf8_put_blk(b, static_cast<int32_t>(map.size()));
  cram_block_append(b, map.data(), map.size());
  itf8_put_blk(b, static_cast<int32_t>(series.size()));
  cram_block_append(b, series.data(), series.size());
  const unsigned char emptyTags[] = {1, 0};
  cram_block_append(b, emptyTags, 2);
  b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
  cram_compression_header* h = cram_decode_compression_header(fd, b);
  cram_free_block(b);
  return h;
}

TEST(CramDecodeTest, CompressionHeaderMaps) {
  cram_fd fd{};
  fd.version = kCramVersion30;
  // SM: 0x1B for A gives C G T N; 0xE4 gives N T G C.
  cram_compression_header* h = headerOf(&fd, {2, 'S', 'M', 0x1b, 0x1b, 0x1b, 0x1b, 0x1b, 'R', 'R', 0});
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->substitution_matrix[0]), 4), "CGTN");
  EXPECT_EQ(h->no_ref, 1);
  EXPECT_EQ(h->AP_delta, 1);
  EXPECT_EQ(h->read_names_included, 0);
  cram_free_compression_header(h);
  h = headerOf(&fd, {1, 'S', 'M', 0xe4, 0x1b, 0x1b, 0x1b, 0x1b});
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->substitution_matrix[0]), 4), "NTGC");
  EXPECT_EQ(h->no_ref, 0);
  cram_free_compression_header(h);
  // Tag dictionaries.
  struct Td {
    Bytes bytes;
    size_t lines;
  };
  const Td tds[] = {{{'X', 'Y', 'Z', 0}, 1}, {{0, 0}, 2}, {{'A', 'B', 'i'}, 1}};
  for (const Td& td : tds) {
    Bytes map = {1, 'T', 'D', static_cast<unsigned char>(td.bytes.size())};
    map.insert(map.end(), td.bytes.begin(), td.bytes.end());
    h = headerOf(&fd, map);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->TL.size(), td.lines);
    cram_free_compression_header(h);
  }
  // An unknown series key is reported and the rest still read; a codec id
  // of 0 is skipped with its parameters.
  testing::internal::CaptureStderr();
  h = headerOf(&fd, {0}, {2, 'Z', 'Z', 1, 1, 5, 'B', 'F', 0, 2, 9, 9});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unrecognised key: ZZ\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->codecs[DS_BF], nullptr);
  cram_free_compression_header(h);
  // A map whose size disagrees with its entries is refused.
  EXPECT_EQ(headerOf(&fd, {2, 'R', 'N', 1}), nullptr);
  EXPECT_NE(fd.err & kCramErrIo, 0);
}

}  // namespace
