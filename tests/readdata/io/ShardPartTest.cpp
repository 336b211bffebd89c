#include "readdata/io/ShardPart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/OutputFiles.h"
#include "readdata/io/BGZFHandle.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// Bytes that do not repeat within a few KB, so a misplaced piece shows.
std::string shardPartBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  for (size_t i = 60; i < n; i += 61) s[i] = '\n';
  return s;
}

// Makes the part's file as the engines' makers do: created and registered
// as a temporary of the run; counts the calls.
struct PartFiles {
  explicit PartFiles(const TempDir& dir) : dir(dir) {}
  ShardPart::FileMaker maker() {
    return [this] {
      ++made;
      std::string pattern = dir.file("out.bam_3_XXXXXX");
      const int err = OutputFiles::run().makeTemporary(&pattern[0], 0);
      if (err) throw std::runtime_error(std::string("cannot make: ") + strerror(err));
      return pattern;
    };
  }
  std::string listing() const { return testutil::runShell("ls -A " + dir.path()).out; }
  const TempDir& dir;
  int made = 0;
};

std::string shardPartReadAll(IOHandle& in) {
  std::string out;
  char buf[777];
  for (int64_t n; (n = in.read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Below the limit a part is memory only; past it the part moves to one
// file made at that moment, and gives back every byte either way, through a
// handle (with seek and read_until), a stdio stream and appendTo.
TEST(ShardPart, KeepsSmallPartsInMemoryAndSpillsLargeOnesToOneFile) {
  struct Case {
    const char* label;
    size_t bytes, chunk, limit;
    bool spills;
  } cases[] = {
      {"nothing written", 0, 1, 4096, false},
      {"a little", 100, 7, 4096, false},
      {"exactly the limit", 4096, 512, 4096, false},
      {"one byte past it", 4097, 4097, 4096, true},
      {"far past it, in small writes", 200000, 333, 4096, true},
      {"limit 0: anything spills", 1, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    PartFiles files(dir);
    const std::string bytes = shardPartBytes(c.bytes);
    {
      ShardPart part("out.bam_3", files.maker(), c.limit);
      std::unique_ptr<IOHandle> w = part.writer();
      for (size_t at = 0; at < bytes.size(); at += c.chunk) {
        const size_t n = std::min(c.chunk, bytes.size() - at);
        ASSERT_EQ(w->write(bytes.data() + at, n), int64_t(n));
        EXPECT_EQ(w->seek(0, SEEK_CUR), int64_t(at + n));
      }
      ASSERT_EQ(w->close(), 0);
      EXPECT_EQ(part.size(), int64_t(bytes.size()));
      EXPECT_EQ(files.made, c.spills ? 1 : 0);
      EXPECT_EQ(part.path().empty(), !c.spills);
      EXPECT_EQ(part.name(), c.spills ? part.path() : std::string("out.bam_3"));
      EXPECT_LE(part.memoryBytes(), c.spills ? sizeof(std::string) : std::max<size_t>(c.limit, 4096));
      if (c.spills) {
        EXPECT_EQ(testutil::readFile(part.path()), bytes);
      }
      EXPECT_EQ(files.listing().empty(), !c.spills);

      std::unique_ptr<IOHandle> in = part.reader();
      ASSERT_TRUE(in);
      EXPECT_EQ(in->size(), int64_t(bytes.size()));
      EXPECT_EQ(shardPartReadAll(*in), bytes);
      if (bytes.size() > 100) {
        ASSERT_EQ(in->seek(30, SEEK_SET), 30);
        char line[200];
        EXPECT_EQ(in->read_until(line, sizeof line, '\n'), 31);
        EXPECT_EQ(std::string(line, 31), bytes.substr(30, 31));
      }
      FILE* stream = part.readStream("test");
      ASSERT_TRUE(stream);
      std::string viaStream;
      for (int ch; (ch = fgetc(stream)) != EOF;) viaStream += char(ch);
      fclose(stream);
      EXPECT_EQ(viaStream, bytes);
      const std::string appended = dir.path() + "/appended";
      FILE* out = fopen(appended.c_str(), "w");
      ASSERT_EQ(part.appendTo(out), 0);
      fclose(out);
      EXPECT_EQ(testutil::readFile(appended), bytes);
      unlink(appended.c_str());
    }
    // The part's file goes with the part.
    EXPECT_EQ(files.listing(), "");
  }
}

// A BGZF stream written into a part is the stream written to a file, byte
// for byte, block boundaries included, whether the part spills or not.
TEST(ShardPart, ABgzfStreamInAPartIsTheStreamInAFile) {
  const std::string text = shardPartBytes(300000);
  for (size_t limit : {size_t(0), size_t(20000), size_t(1) << 20}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    PartFiles files(dir);
    BGZFHandle file;
    ASSERT_EQ(file.openPath(dir.file("whole.gz").c_str(), "w3"), 0);
    ShardPart part("x", files.maker(), limit);
    BGZFHandle inPart(part.writer(), 3);
    for (size_t at = 0; at < text.size(); at += 9000) {
      const size_t n = std::min<size_t>(9000, text.size() - at);
      ASSERT_EQ(file.write(text.data() + at, n), int64_t(n));
      ASSERT_EQ(inPart.write(text.data() + at, n), int64_t(n));
      if (at % 27000 == 0) {
        file.flush();
        inPart.flush();
      }
    }
    ASSERT_EQ(file.close(), 0);
    ASSERT_EQ(inPart.close(), 0);
    std::unique_ptr<IOHandle> in = part.reader();
    ASSERT_TRUE(in);
    EXPECT_EQ(shardPartReadAll(*in), testutil::readFile(dir.file("whole.gz")));
    BGZFHandle back(part.reader());
    EXPECT_EQ(shardPartReadAll(back), text);
  }
}

// Text through the part's stdio stream, and the failures a writer sees: a
// maker that cannot make the file fails the write that needed it (the
// handle's strerror tells the maker's reason) and the stream's close.
TEST(ShardPart, StreamsWriteIntoItAndAFailedSpillFailsTheWriter) {
  TempDir dir;
  PartFiles files(dir);
  {
    ShardPart part("table_2", files.maker(), 64);
    FILE* f = part.stream();
    ASSERT_TRUE(f);
    for (int i = 0; i < 20; ++i) fprintf(f, "row %d\n", i);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(files.made, 1);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "row " + std::to_string(i) + "\n";
    EXPECT_EQ(part.size(), int64_t(expected.size()));
    EXPECT_EQ(testutil::readFile(part.path()), expected);
    const std::string path = part.path();
    EXPECT_EQ(part.remove(), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
  }
  auto refuse = [] () -> std::string { throw std::runtime_error("Algo: Failed to create a temporary file in /nowhere"); };
  {
    ShardPart part("out.vcf_7", refuse, 10);
    std::unique_ptr<IOHandle> w = part.writer();
    EXPECT_EQ(w->write("0123456789", 10), 10);
    EXPECT_EQ(w->write("x", 1), -1);
    EXPECT_STREQ(w->strerror(), "Algo: Failed to create a temporary file in /nowhere");
    EXPECT_EQ(part.error(), "Algo: Failed to create a temporary file in /nowhere");
    EXPECT_EQ(w->close(), -1);
  }
  {
    ShardPart part("out.vcf_7", refuse, 10);
    FILE* f = part.stream();
    ASSERT_TRUE(f);
    fputs("more than ten bytes of text", f);
    EXPECT_EQ(fclose(f), EOF);
  }
}

// The cleanup of a stopped run (on another thread) that comes between the
// making of a part's file and its opening removes the file; the part then
// makes it no more: its write fails, and nothing of the part is on disk
// while the process ends. Before, the open made the file again, after the
// cleanup, and it stayed. The run is a child: its cleanup is the process's.
TEST(ShardPart, APartWhoseFileTheCleanupRemovedMakesItNoMore) {
  TempDir dir;
  PartFiles files(dir);
  const int status = testutil::statusInChild([&] {
    ShardPart::FileMaker makeThenStop = [&] {
      const std::string path = files.maker()();
      OutputFiles::run().discard();
      return path;
    };
    ShardPart part("out.bam_3", makeThenStop, 10);
    std::unique_ptr<IOHandle> w = part.writer();
    if (w->write("0123456789", 10) != 10) throw std::runtime_error("in memory");
    const bool refused = w->write("x", 1) == -1 && part.error().find(strerror(ECANCELED)) != std::string::npos;
    if (!refused || files.listing() != "") throw std::runtime_error("the part made its file again");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(files.listing(), "");
}

}  // namespace
