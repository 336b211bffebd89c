// What tells an input from another file: the kind of identity a file gets
// by what it holds, and changes its size and ends do not show.

#include "algo/FileIdentity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "readdata/io/BGZFHandle.h"
#include "support/TestUtil.h"

namespace {

std::string kindOf(const FileIdentity& id) { return id.content.substr(0, id.content.find(':')); }

// A BGZF file of a BAM header whose text is text, then records bytes.
void writeBamLike(const std::string& path, const std::string& text, const std::string& records) {
  BGZFHandle out;
  // Stored, not compressed: a changed byte moves no block.
  ASSERT_EQ(out.openPath(path.c_str(), "w0"), 0);
  const uint32_t length = uint32_t(text.size()), refs = 0;
  std::string bytes = "BAM\1";
  bytes.append(reinterpret_cast<const char*>(&length), 4).append(text).append(reinterpret_cast<const char*>(&refs), 4);
  bytes += records;
  ASSERT_EQ(out.write(bytes.data(), bytes.size()), int64_t(bytes.size()));
  ASSERT_EQ(out.close(), 0);
}

// Bytes that do not compress, so that a header of them spans many blocks.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, ' ');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = char('a' + (seed >> 16) % 26);
  }
  return s;
}

// Each file is of the kind its bytes make it, whatever its name: the
// reference and other plain files are read whole, reads and indexed
// records by their header, ends and index.
TEST(FileIdentity, AFileIsKnownByWhatItHolds) {
  testutil::TempDir dir;
  const std::string fastaGz = dir.file("ref.bam");  // a bgzipped FASTA, named as reads
  testutil::shellOutput("bgzip -c " + testutil::dataPath("ref.fa") + " > " + fastaGz);
  testutil::writeFile(dir.file("list.bed"), "NC_016823.1\t0\t100\n");
  const struct {
    std::string path, kind;
  } cases[] = {
      {testutil::dataPath("ref.fa"), "all"},        {fastaGz, "all"},
      {dir.file("list.bed"), "all"},                {testutil::dataPath("sample.bam"), "reads"},
      {testutil::dataPath("sample.cram"), "reads"}, {testutil::dataPath("truth.vcf.gz"), "reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FileIdentity id = fileIdentity(c.path);
    ASSERT_GE(id.size, 0) << id.error;
    EXPECT_EQ(kindOf(id), c.kind);
    EXPECT_TRUE(isContentText(id.content)) << id.content;
  }
}

// A change inside a file, where its size and first and last 64 KiB stay:
// a stretch of the reference masked; a BAM's header changed past its
// first 64 KiB (in stored blocks, whose CRC-32 trailers make a CRC-32 of
// the file's bytes blind to a change of their data); its index made again
// otherwise. Each is another file,
// and the difference says what the ends did not show. The identity of a
// file is taken again once it has been rewritten in place.
TEST(FileIdentity, AChangeInsideIsAnotherFile) {
  testutil::TempDir dir;
  const std::string ref = dir.file("ref.fa"), bam = dir.file("x.bam");
  testutil::shellOutput("cp " + testutil::dataPath("ref.fa") + " " + ref);
  const std::string header = "@HD\tVN:1.6\n@CO\t" + noise(200000, 1) + "\n";
  writeBamLike(bam, header, noise(300000, 2));
  testutil::writeFile(bam + ".bai", "BAI\1index one");
  const FileIdentity refBefore = fileIdentity(ref), bamBefore = fileIdentity(bam);

  auto editAt = [](const std::string& path, size_t at, const std::string& with) {
    std::string bytes = testutil::readFile(path);
    bytes.replace(at, with.size(), with);
    testutil::writeFile(path, bytes);
  };
  struct Case {
    const char* what;
    std::string path;
    const FileIdentity* before;
    std::function<void()> change;
    std::string why;
  } cases[] = {
      {"a stretch of the reference masked", ref, &refBefore,
       [&] { editAt(ref, 120000, std::string(20000, 'N')); }, "not its content"},
      {"the header changed past its first 64 KiB", bam, &bamBefore,
       [&] {
         std::string changed = header;
         changed[150000] = changed[150000] == 'a' ? 'b' : 'a';
         writeBamLike(bam, changed, noise(300000, 2));
       },
       "not its header or its index"},
      {"its index made again", bam, &bamBefore,
       [&] {
         writeBamLike(bam, header, noise(300000, 2));
         testutil::writeFile(bam + ".bai", "BAI\1index two");
       },
       "not its header or its index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const FileIdentity now = fileIdentity(c.path);
    ASSERT_EQ(now.size, c.before->size);
    EXPECT_EQ(now.crc, c.before->crc);  // the ends tell nothing
    EXPECT_NE(now.content, c.before->content);
    const std::string why = identityDifference(*c.before, now, "then", "now");
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }

  // A record of an older build holds no content: size and ends decide.
  FileIdentity older = refBefore;
  older.content.clear();
  EXPECT_EQ(identityDifference(older, fileIdentity(ref), "then", "now"), "");
}

// A BAM file's index is the one its reader loads: X.bam's X.bai is, while
// the X.bai beside a BAM file named otherwise is not, and changes nothing.
TEST(FileIdentity, ABamFileIsKnownByTheIndexItsReaderLoads) {
  testutil::TempDir dir;
  const std::string header = "@HD\tVN:1.6\n";
  const struct {
    std::string path, index;
    bool seen;
  } cases[] = {
      {dir.file("x.bam"), dir.file("x.bai"), true},
      {dir.file("y.reads"), dir.file("y.bai"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    writeBamLike(c.path, header, noise(1000, 3));
    testutil::writeFile(c.index, "BAI\1index one");
    const FileIdentity before = fileIdentity(c.path);
    testutil::writeFile(c.index, "BAI\1index two");
    EXPECT_EQ(fileIdentity(c.path).content != before.content, c.seen);
  }
}

}  // namespace
