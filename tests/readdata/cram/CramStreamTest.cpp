/*
 * Exercises the cram_stream functions on real files, a gzip file, /dev/full and a pipe. Most tests
 * write through one handle, close it so the bytes reach the file or pipe, then read them back
 * through a second handle. Return values matter as much as the data, since they carry byte counts,
 * end of input and failures.
 */
#include "readdata/cram/CramStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "readdata/io/IOHandle.h"
#include "support/TestUtil.h"

namespace {

TEST(CramStreamTest, ReadsWritesAndSeeks) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.bin");
  IOHandle* w = cram_stream_open(path.c_str(), "w");
  ASSERT_TRUE(w);
  EXPECT_EQ(cram_stream_write("ab", 1, 2, w), 2);
  // Only the low byte is written, and it comes back as 0xff, not as -1.
  EXPECT_EQ(cram_stream_putc(0x1ff, w), 0xff);
  EXPECT_EQ(cram_stream_write("c", 1, 1, w), 1);
  // The position is 2 + 1 + 1 = 4 even before the flush.
  EXPECT_EQ(cram_stream_tell(w), 4);
  EXPECT_EQ(cram_stream_flush(w), 0);
  EXPECT_EQ(cram_stream_close(w), 0);

  IOHandle* r = cram_stream_open(path.c_str(), "r");
  ASSERT_TRUE(r);
  char buf[16];
  // A short read reports the bytes there are, not items.
  EXPECT_EQ(cram_stream_read(buf, 1, 10, r), 4);
  EXPECT_EQ(cram_stream_read(buf, 1, 10, r), 0);
  EXPECT_EQ(cram_stream_getc(r), -1);
  EXPECT_EQ(cram_stream_seek(r, 0, SEEK_END), 0);
  EXPECT_EQ(cram_stream_tell(r), 4);
  EXPECT_EQ(cram_stream_seek(r, 2, SEEK_SET), 0);
  // The byte 0xff reads as 255, so it stays distinct from the -1 that marks the end.
  EXPECT_EQ(cram_stream_getc(r), 0xff);
  IOHandle* d = cram_stream_dup(r, path.c_str());
  ASSERT_TRUE(d);
  // The duplicate starts at offset 0 with its own position, so reading 'a' from it leaves r at
  // offset 3, where 'c' is. Each handle needs its own close.
  EXPECT_EQ(cram_stream_getc(d), 'a');
  EXPECT_EQ(cram_stream_getc(r), 'c');
  EXPECT_EQ(cram_stream_close(d), 0);
  EXPECT_EQ(cram_stream_close(r), 0);
  // A seek before the start fails (and the handle keeps the failure).
  IOHandle* bad = cram_stream_open(path.c_str(), "r");
  EXPECT_EQ(cram_stream_seek(bad, -1, SEEK_SET), -1);
  cram_stream_close(bad);
  EXPECT_EQ(cram_stream_open(dir.file("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(cram_stream_gzopen(dir.file("missing").c_str(), "r"), nullptr);
}

TEST(CramStreamTest, GetsSplitsLongLines) {
  testutil::TempDir dir;
  const std::string path = dir.file("lines.gz");
  IOHandle* w = cram_stream_gzopen(path.c_str(), "w9");
  ASSERT_TRUE(w);
  const std::string text = "0123456789abcdef\nxy\nlast";
  EXPECT_EQ(cram_stream_write(text.data(), 1, text.size(), w), static_cast<int64_t>(text.size()));
  EXPECT_EQ(cram_stream_close(w), 0);
  IOHandle* r = cram_stream_gzopen(path.c_str(), "r");
  ASSERT_TRUE(r);
  // Eight bytes hold seven characters and the terminator, so the 17-byte first line comes back as
  // 7 + 7 + 3.
  char buf[8];
  std::string pieces;
  while (cram_stream_gets(buf, sizeof buf, r)) pieces += std::string(buf) + "|";
  EXPECT_EQ(pieces, "0123456|789abcd|ef\n|xy\n|last|");
  EXPECT_EQ(cram_stream_close(r), 0);
}

TEST(CramStreamTest, CloseReportsAFailureAndStillReleases) {
  // /dev/full refuses every write at flush time; the stream is destroyed
  // all the same (AddressSanitizer would see a leak otherwise).
  IOHandle* w = cram_stream_open("/dev/full", "w");
  ASSERT_TRUE(w);
  // The write still reports 3 because the bytes are only buffered; the failure first shows in the
  // result of the close.
  EXPECT_EQ(cram_stream_write("abc", 1, 3, w), 3);
  EXPECT_EQ(cram_stream_close(w), -1);
}

TEST(CramStreamTest, DescriptorsServeStandardStreams) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  IOHandle* w = cram_stream_fdopen(fds[1], "wb");
  IOHandle* r = cram_stream_fdopen(fds[0], "rb");
  ASSERT_TRUE(w && r);
  EXPECT_TRUE(w->isWriting());
  EXPECT_FALSE(r->isWriting());
  EXPECT_EQ(cram_stream_write("hello\n", 1, 6, w), 6);
  // The reader sees the end of a pipe only once its write end is closed; otherwise the second gets
  // below would block.
  EXPECT_EQ(cram_stream_close(w), 0);
  char buf[32];
  ASSERT_TRUE(cram_stream_gets(buf, sizeof buf, r));
  EXPECT_STREQ(buf, "hello\n");
  EXPECT_EQ(cram_stream_gets(buf, sizeof buf, r), nullptr);
  EXPECT_EQ(cram_stream_close(r), 0);
}

}  // namespace
