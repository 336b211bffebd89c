/*
 * Tests the CRAM reading and writing layer from two sides, against samtools and against bytes made
 * by hand. Files from samtools and shipped files go through the cramtool executable or the
 * library's own calls, and record counts, header text and end-of-file state are compared. Files
 * from the library's writer are given back to samtools or read again block by block. Tests of a
 * single header or block skip the file definition: they wrap a stream with cram_dopen and set
 * version and mode on the handle themselves before reading.
 */
#include "readdata/cram/CramIo.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/SamHeaderDict.h"
#include "support/TestUtil.h"

namespace {

using testutil::runShell;

std::string cramIoCramtool() { return DRIVER_CRAMTOOL_EXE; }

// Trailing newlines are dropped first, so the last line with text is found even when the output
// ends in blank lines. For "a\nb\n" end becomes 3, the newline found is at 1, and the result is
// "b".
std::string lastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  // The search begins at the last kept character, which is no newline, so a match ends the line
  // before. The test on end keeps end - 1 from wrapping around when nothing is left.
  size_t start = text.rfind('\n', end ? end - 1 : 0);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Every container and block of samtools' CRAMs (each version and option
// set) and of the shipped CRAMs is walked and checked by the dump tool; the
// record counts and the header text agree with samtools.
TEST(CramIoTest, PeerFilesWalkCleanly) {
  testutil::TempDir dir;
  // The small SAM keeps the run short; sample.cram covers a full-size file.
  const std::string bam = testutil::dataPath("slice.sam"), ref = testutil::dataPath("ref.fa");
  struct Case {
    // Used in two ways: with options it is the stem of the file samtools will write, without them
    // it is the path of a shipped file.
    const char* name;
    const char* options;  // samtools output options; null: a shipped file
    // Null together with null options means a file of the test data directory, read with the
    // default ref.fa.
    const char* fasta;    // for a shipped file, its reference
  };
  const Case cases[] = {{"v20", "version=2.0", nullptr},
                        {"v21", "version=2.1", nullptr},
                        {"v30", "version=3.0", nullptr},
                        {"v30bz", "version=3.0,use_bzip2=1,use_lzma=1", nullptr},
                        {"v30emb", "version=3.0,embed_ref=1", nullptr},
                        {"v30noref", "version=3.0,no_ref=1", nullptr},
                        {"v21multi", "version=2.1,seqs_per_slice=50,multi_seq_per_slice=1", nullptr},
                        {"data/sample.cram", nullptr, nullptr},
                        {"range.cram", nullptr, "ce.fa"},
                        {"ce#5b_java.cram", nullptr, "ce.fa"},
                        {"auxf#values_java.cram", nullptr, "auxf.fa"},
                        {"xx#large_aux_java.cram", nullptr, "xx.fa"}};
  const std::string fixtures = "/usr/share/htslib-test/test/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file, fasta = ref;
    if (c.options) {
      file = dir.file(std::string(c.name) + ".cram");
      std::string opts;
      // Each comma-separated part becomes an option of its own: "version=3.0,embed_ref=1" gives "
      // --output-fmt-option version=3.0 --output-fmt-option embed_ref=1".
      for (const char* p = c.options; *p;) {
        const char* comma = strchr(p, ',');
        std::string one = comma ? std::string(p, comma) : std::string(p);
        opts += " --output-fmt-option " + one;
        // Without a further comma p moves to the terminating zero, which ends the loop.
        p = comma ? comma + 1 : p + strlen(p);
      }
      auto made = runShell("samtools view -C -T " + ref + opts + " -o " + file + " " + bam);
      ASSERT_EQ(made.status, 0) << made.err;
    } else {
      // substr(5) takes off the leading "data/", because dataPath is given names relative to the
      // data directory. A row with neither options nor fasta must therefore start with these five
      // characters.
      file = c.fasta ? fixtures + c.name : testutil::dataPath(std::string(c.name).substr(5));
      if (c.fasta) fasta = fixtures + c.fasta;
    }
    auto dump = testutil::run({cramIoCramtool(), "dump", file});
    ASSERT_EQ(dump.status, 0) << dump.err;
    auto count = runShell("samtools view -c -T " + fasta + " '" + file + "' 2>/dev/null");
    ASSERT_EQ(count.status, 0);
    std::string records = lastLine(dump.out);
    // The count starts after the first eight characters of the dump's last line, and stoll stops
    // at the first character that is no digit, so the eof state behind it does no harm. A last
    // line shorter than eight characters would throw here.
    EXPECT_EQ(std::stoll(records.substr(8)), std::stoll(count.out));
    EXPECT_NE(records.find(" eof 1"), std::string::npos) << records;
    auto ourHeader = testutil::run({cramIoCramtool(), "header", file});
    // --no-PG keeps samtools from adding a @PG line for this very command, which would make the
    // two headers differ.
    auto peerHeader = runShell("samtools view -H --no-PG '" + file + "'");
    ASSERT_EQ(peerHeader.status, 0);
    EXPECT_EQ(ourHeader.out, peerHeader.out);
  }
}

// Files of a version later than 3.0 are refused at open, before their
// header is read, and the version is kept for the message.
TEST(CramIoTest, LaterVersionsAreRefusedAtOpen) {
  testutil::TempDir dir;
  const std::string file = dir.file("v31.cram");
  ASSERT_EQ(runShell("samtools view -C -T " + testutil::dataPath("ref.fa") +
                     " --output-fmt-option version=3.1 -o " + file + " " + testutil::dataPath("slice.sam") +
                     " 2>/dev/null")
                .status,
            0);
  EXPECT_EQ(cram_open(file.c_str(), "rb"), nullptr);
  // The major version is in the high byte and the minor in the low one: 3.1 is 3 * 256 + 1 = 769.
  EXPECT_EQ(cram_refused_version(), 3 * 256 + 1);
  cram_fd* fd = cram_open(testutil::dataPath("ref.fa").c_str(), "rb");  // not CRAM at all
  EXPECT_EQ(fd, nullptr);
  // The open just before failed for another reason, so the 769 of the first file must be gone. A
  // caller can thus tell a refused version from a file that is not CRAM.
  EXPECT_EQ(cram_refused_version(), 0);
  auto dump = testutil::run({cramIoCramtool(), "dump", file});
  EXPECT_EQ(dump.status, 1);
}

// n must not exceed the file's size: the subtraction is unsigned and would wrap, and substr would
// then throw.
std::string tail(const std::string& path, size_t n) {
  std::string all = testutil::readFile(path);
  return all.substr(all.size() - n);
}

// Header-only files of our writer are accepted by samtools and end with the
// same end-of-file container as samtools' files of that version.
TEST(CramIoTest, HeaderOnlyFilesMatchThePeer) {
  testutil::TempDir dir;
  const std::string text = "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:c1\tLN:100\tM5:0123456789abcdef0123456789abcdef\n"
                           "@RG\tID:g1\tSM:s\n";
  testutil::writeFile(dir.file("h.sam"), text);
  for (const char* version : {"2.1", "3.0"}) {
    SCOPED_TRACE(version);
    // The file goes into a subdirectory so that the file id check below can show that the
    // directory part is left out.
    const std::string ours = dir.file(std::string("sub/ours") + version + ".cram");
    ASSERT_EQ(runShell("mkdir -p " + dir.file("sub")).status, 0);
    cram_fd* fd = cram_open(ours.c_str(), "wb");
    ASSERT_TRUE(fd);
    // Version and reference options are set before the header is written, since the written form
    // depends on the version.
    ASSERT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, version), 0);
    ASSERT_EQ(cram_set_option(fd, CRAM_OPT_NO_REF, 1), 0);
    ASSERT_EQ(cram_set_header(fd, sam_header_dict_parse(text.data(), text.size())), 0);
    ASSERT_EQ(cram_write_sam_header(fd, fd->header), 0);
    ASSERT_EQ(cram_close(fd), 0);
    // The file id is the file's name, without its directory.
    EXPECT_EQ(testutil::readFile(ours).substr(6, 20), std::string("ours") + version + ".cram" +
                                                          std::string(20 - strlen("ours2.1.cram"), '\0'));
    EXPECT_EQ(runShell("samtools quickcheck " + ours).status, 0);
    auto h = runShell("samtools view -H --no-PG " + ours);
    EXPECT_EQ(h.out, text);
    const std::string theirs = dir.file(std::string("theirs") + version + ".cram");
    ASSERT_EQ(runShell("samtools view -C --no-PG --output-fmt-option version=" + std::string(version) +
                       " --output-fmt-option no_ref=1 -o " + theirs + " " + dir.file("h.sam"))
                  .status,
              0);
    // A 3.0 end-of-file container is 8 bytes longer than a 2.1 one: it has a four-byte CRC after
    // the container header and another after its block.
    const size_t eof = std::string(version) == "3.0" ? 38 : 30;
    EXPECT_EQ(tail(ours, eof), tail(theirs, eof));
    auto dump = testutil::run({cramIoCramtool(), "dump", ours});
    EXPECT_EQ(dump.status, 0) << dump.err;
  }
}

// The header container is written with a second block of padding after the text. The file is read
// twice: once normally, to see that the padding stays out of the header text, and once block by
// block, to see its size.
TEST(CramIoTest, SamHeaderContainerPadding) {
  testutil::TempDir dir;
  struct Case {
    int level;           // 0 keeps the text block raw, so its size is known
    size_t textLength;   // text bytes after the int32 length
    // Expected size of the second block. 32 is half of 65 rounded down, while half of the long
    // text would already be more than the 10000 expected for it.
    int32_t padding;
  };
  // A raw block of 52 + 4 text bytes is written as 2 + 1 + 1 + 1 + 56 + 4
  // = 65 bytes: padding 32. A long text pads with 10000.
  const Case cases[] = {{0, 52, 32}, {0, 30000, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textLength);
    std::string text = "@HD\tVN:1.5\n@CO\t";
    // The fill brings the text to exactly textLength with its final newline: the two line starts
    // take 15 characters, so for 52 there are 36 x and one newline.
    text += std::string(c.textLength - text.size() - 1, 'x') + "\n";
    const std::string path = dir.file("pad.cram");
    cram_fd* fd = cram_open(path.c_str(), ("wb" + std::to_string(c.level)).c_str());
    cram_set_option(fd, CRAM_OPT_VERSION, "3.0");
    cram_set_option(fd, CRAM_OPT_NO_REF, 1);
    cram_set_header(fd, sam_header_dict_parse(text.data(), text.size()));
    ASSERT_EQ(cram_write_sam_header(fd, fd->header), 0);
    ASSERT_EQ(cram_close(fd), 0);
    cram_fd* in = cram_open(path.c_str(), "rb");
    ASSERT_TRUE(in);
    EXPECT_EQ(std::string(sam_header_dict_text(in->header), sam_header_dict_text_length(in->header)), text);
    cram_close(in);
    // The second block of the header container holds the padding.
    IOHandle* s = cram_stream_open(path.c_str(), "r");
    cram_fd* raw = cram_dopen(s, path.c_str(), "rb");
    // 26 is the size of the file definition, 4 + 2 + 20 bytes, so the next read begins at the
    // header container whatever opening the handle has consumed.
    cram_seek(raw, 26, SEEK_SET);
    cram_container* ctr = cram_read_container(raw);
    ASSERT_TRUE(ctr);
    EXPECT_EQ(ctr->num_blocks, 2);
    cram_block* b1 = cram_read_block(raw);
    cram_block* b2 = cram_read_block(raw);
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(b2->uncomp_size, c.padding);
    // Landmarks count from the end of the container header, so the second block's landmark equals
    // the written size of the first.
    EXPECT_EQ(ctr->landmark[1], cram_block_size(b1, raw->version));
    cram_free_block(b1);
    cram_free_block(b2);
    cram_free_container(ctr);
    cram_close(raw);
  }
}

TEST(CramIoTest, FileDefinitionsAndVersions) {
  testutil::TempDir dir;
  struct Case {
    std::string bytes;
    const char* message;  // on standard error
  };
  // The row for 0.1 gives its length of 6 because a string made from the bare literal would end at
  // the zero byte. The last row is too short to hold a file definition.
  const Case cases[] = {
      {std::string("CRAM\x04\x01") + std::string(20, '\0'), ""},  // refused as a later version
      {std::string("CRAM\x00\x01", 6) + std::string(20, '\0'),
       "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got 0.1\n"},
      {std::string("BAM\x01\x02\x01") + std::string(20, '\0'), ""},
      {"CRAM\x03", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::writeFile(dir.file("x.cram"), c.bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_open(dir.file("x.cram").c_str(), "rb"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  cram_fd* fd = cram_open(dir.file("v.cram").c_str(), "wb");
  struct Version {
    const char* text;
    int result;
    const char* message;
  };
  // The rows share one handle and their order matters: 3.0 comes first to turn rANS on, the two
  // refused strings follow, and 1.0 comes last, which the checks after the loop rely on.
  const Version versions[] = {{"3.0", 0, ""},
                              {"2.2", -1, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
                              {"three", -1, "Malformed version string three\n"},
                              {"1.0", 0, ""}};
  for (const Version& v : versions) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, v.text), v.result) << v.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), v.message);
  }
  EXPECT_EQ(fd->version, kCramVersion10);
  EXPECT_EQ(fd->use_rans, 1);  // set by 3.0 and kept
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_set_option(fd, 9, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown CRAM option code 9\n");
  fd->file_def_written = true;
  cram_close(fd);
}

// A container header round-trips in every version, its 3.0 CRC included,
// with counts beyond 28 bits.
TEST(CramIoTest, ContainerHeadersRoundTrip) {
  testutil::TempDir dir;
  for (int version : {kCramVersion10, kCramVersion21, kCramVersion30}) {
    SCOPED_TRACE(version);
    const std::string path = dir.file("c.bin");
    IOHandle* w = cram_stream_open(path.c_str(), "w");
    cram_fd* fd = cram_dopen(w, path.c_str(), "wb");
    fd->version = version;
    cram_container* c = cram_new_container(0, 0);
    c->length = 1234;
    c->ref_seq_id = 3;
    c->ref_seq_start = 100000;
    c->ref_seq_span = 300;
    c->num_records = 10000;
    // Before 3.0 the record counter is a 32-bit value, so only 3.0 gets one that needs more.
    c->record_counter = version >= kCramVersion30 ? (int64_t{1} << 33) : 70000;
    // 2^28 is the first value that no longer fits the four-byte form of CRAM's variable-length
    // integers, which carries 28 bits.
    c->num_bases = int64_t{1} << 28;
    c->num_blocks = 20;
    // The landmarks take one, two and three bytes when encoded: 7 bits hold 7, 14 bits hold 7000
    // and 21 bits hold 300000.
    c->landmark = {7, 7000, 300000};
    ASSERT_EQ(cram_write_container_header(fd, c), 0);
    fd->file_def_written = true;
    fd->mode = 'r';  // nothing more to write
    cram_close(fd);
    IOHandle* r = cram_stream_open(path.c_str(), "r");
    // The file begins with the container header and has no file definition. The handle is
    // therefore opened as a writer and turned into a reader by hand, after its version is set.
    cram_fd* in = cram_dopen(r, path.c_str(), "wb");
    in->version = version;
    in->mode = 'r';
    cram_container* back = cram_read_container(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->length, 1234);
    EXPECT_EQ(back->ref_seq_start, 100000);
    EXPECT_EQ(back->num_records, 10000);
    // A 1.0 container header has no fields for the record counter and the bases, so both come back
    // as 0.
    EXPECT_EQ(back->record_counter, version == kCramVersion10 ? 0 : c->record_counter);
    EXPECT_EQ(back->num_bases, version == kCramVersion10 ? 0 : c->num_bases);
    EXPECT_EQ(back->landmark, c->landmark);
    // The offset kept is the stream position just past the header, where the container's first
    // block would start.
    EXPECT_EQ(back->offset, cram_stream_tell(r));
    cram_free_container(back);
    cram_free_container(c);
    cram_close(in);
  }
}

// Sizes read from a file are checked before they are used.
TEST(CramIoTest, DamagedBlocksAreRefused) {
  testutil::TempDir dir;
  const std::string path = dir.file("b.bin");
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;  // one block, version 2.1
    // Goes into fd->ctr_left. In the row with 6 the block needs nine bytes, five of header and
    // four of data, so it would run past its container. The other rows pass -1, as their fault
    // lies in the block itself.
    int64_t containerLeft;
  };
  const Case cases[] = {
      {"raw sizes differ", {0, EXTERNAL, 11, 3, 4, 'a', 'b', 'c', 'd'}, -1},
      {"negative size", {1, EXTERNAL, 11, 0xff, 0xff, 0xff, 0xff, 0x0f, 4, 'a'}, -1},
      {"raw size above the cap", {1, EXTERNAL, 11, 1, 0xf5, 0, 0, 0, 0, 'a'}, -1},
      {"beyond its container", {0, EXTERNAL, 11, 4, 4, 'a', 'b', 'c', 'd'}, 6},
      {"cut data", {1, EXTERNAL, 11, 0x40, 0x60, 'a', 'b'}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
    cram_fd* fd = cram_dopen(cram_stream_open(path.c_str(), "r"), path.c_str(), "wb");
    fd->mode = 'r';
    fd->version = kCramVersion21;
    fd->ctr_left = c.containerLeft;
    EXPECT_EQ(cram_read_block(fd), nullptr);
    // Only the I/O bit is tested, because err is a set of flags.
    EXPECT_NE(fd->err & kCramErrIo, 0);
    EXPECT_STREQ(cram_fd_strerror(fd), "corrupted or truncated file");
    cram_close(fd);
  }
}

// Every cut of a file ends cleanly (eof 2 or an error); random damage is
// refused or read, never a crash (the long loop runs in cram-fuzz.sh).
TEST(CramIoTest, CutAndDamagedFiles) {
  for (const char* file : {"/usr/share/htslib-test/test/range.cram", "/usr/share/htslib-test/test/ce#5b_java.cram"}) {
    auto r = testutil::run({cramIoCramtool(), "fuzz-file", file, "100", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Files cut right after their last data container: 2.1 and 3.0 files
  // end without their end-of-file container (eof 2); 2.0 files have none to
  // lose (eof 1).
  testutil::TempDir dir;
  struct Cut {
    const char* version;
    size_t eofBytes;
    int eof;
  };
  const Cut cuts[] = {{"2.0", 30, 1}, {"2.1", 30, 2}, {"3.0", 38, 2}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.version);
    const std::string whole = dir.file("whole.cram"), cut = dir.file("cut.cram");
    ASSERT_EQ(runShell("samtools view -C -T " + testutil::dataPath("ref.fa") + " --output-fmt-option version=" +
                       c.version + " -o " + whole + " " + testutil::dataPath("slice.sam"))
                  .status,
              0);
    const std::string src = testutil::readFile(whole);
    testutil::writeFile(cut, src.substr(0, src.size() - c.eofBytes));
    cram_fd* fd = cram_open(cut.c_str(), "rb");
    ASSERT_TRUE(fd);
    int containers = 0;
    while (cram_container* ctr = cram_read_container(fd)) {
      ++containers;
      // The blocks have to be read even though they are not looked at: the next container header
      // is taken from where the stream stands after them.
      for (int i = 0; i < ctr->num_blocks; ++i) cram_free_block(cram_read_block(fd));
      cram_free_container(ctr);
    }
    // Without this check a loop that stopped at once would pass for a clean end.
    EXPECT_GT(containers, 0);
    // A missing end-of-file container is told by cram_eof alone and sets no error flag, so callers
    // have to ask for both.
    EXPECT_EQ(fd->err, 0);
    EXPECT_EQ(cram_eof(fd), c.eof);
    cram_close(fd);
  }
}

// On Linux /dev/full opens normally and fails each write for lack of space. Opening therefore
// succeeds, and the result of cram_close has to carry the failure.
TEST(CramIoTest, CloseReportsAFailedWrite) {
  cram_fd* fd = cram_open("/dev/full", "wb");
  ASSERT_TRUE(fd);
  cram_set_option(fd, CRAM_OPT_NO_REF, 1);
  EXPECT_EQ(cram_close(fd), -1);
}

}  // namespace
