#include "readdata/io/IOHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestServers.h"

#include "readdata/io/POSIXIOHandle.h"
#include "support/TestUtil.h"

namespace {

std::string ioHandlePattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7 + i / 13) % 26);
  return s;
}

std::string ioHandleReadAll(IOHandle& h, size_t chunk = 1000) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    int64_t n = h.read(buf.data(), chunk);
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    out.append(buf.data(), (size_t)n);
  }
  return out;
}

TEST(IOHandleTest, WriteThenReadBackAcrossBufferBoundaries) {
  testutil::TempDir dir;
  std::string path = dir.file("a.bin");
  std::string data = ioHandlePattern(100000);
  {
    auto w = openIOHandle(path.c_str(), "w");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->isWriting());
    // Writes of awkward sizes cross the 16384-byte buffer many times.
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
      size_t n = std::min(step, data.size() - pos);
      ASSERT_EQ(w->write(data.data() + pos, n), (int64_t)n);
      pos += n;
      step = step * 3 % 20011 + 1;
    }
    EXPECT_EQ(w->seek(0, SEEK_CUR), (int64_t)data.size());
    EXPECT_EQ(w->close(), 0);
  }
  EXPECT_EQ(getFileSize(path.c_str()), (int64_t)data.size());
  auto r = openIOHandle(path.c_str(), "r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), (int64_t)data.size());
  EXPECT_GT(r->mtime(), 0);
  EXPECT_EQ(ioHandleReadAll(*r, 777), data);
  char c;
  EXPECT_EQ(r->read(&c, 1), 0);
  EXPECT_EQ(r->read(&c, 1), 0);
}

TEST(IOHandleTest, PositionOfWritingHandle) {
  testutil::TempDir dir;
  auto w = openIOHandle(dir.file("p").c_str(), "w");
  ASSERT_TRUE(w);
  std::string a(16384, 'x');
  ASSERT_EQ(w->write(a.data(), a.size()), 16384);
  ASSERT_EQ(w->write("0123456789", 10), 10);
  EXPECT_EQ(w->seek(0, SEEK_CUR), 16394);
  // Any other seek on a writer fails.
  EXPECT_EQ(w->seek(0, SEEK_SET), -1);
  EXPECT_EQ(w->error(), EBADF);
  char c;
  EXPECT_EQ(w->read(&c, 1), -1);
  // The failures recorded make close fail, but the data is written.
  EXPECT_EQ(w->close(), -1);
  EXPECT_EQ(getFileSize(dir.file("p").c_str()), 16394);
}

TEST(IOHandleTest, SeekTable) {
  testutil::TempDir dir;
  std::string path = dir.file("s");
  std::string data = ioHandlePattern(50000);
  testutil::writeFile(path, data);
  struct Case {
    int64_t offset;
    int whence;
    int64_t expect;  // -1: fails with EINVAL
  } cases[] = {
      {0, SEEK_SET, 0},          {49999, SEEK_SET, 49999}, {50000, SEEK_SET, 50000},
      {50001, SEEK_SET, -1},     {-1, SEEK_SET, -1},       {-10, SEEK_END, 49990},
      {0, SEEK_END, 50000},      {1, SEEK_END, -1},        {20000, SEEK_SET, 20000},
  };
  auto r = openIOHandle(path.c_str(), "r");
  ASSERT_TRUE(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.whence));
    // Start from a mid-buffer position so both the buffered and the
    // unbuffered paths are taken.
    ASSERT_EQ(r->seek(100, SEEK_SET), 100);
    char tmp[10];
    ASSERT_EQ(r->read(tmp, 10), 10);
    int64_t got = r->seek(c.offset, c.whence);
    EXPECT_EQ(got, c.expect);
    if (c.expect < 0) {
      EXPECT_EQ(r->error(), EINVAL);
      EXPECT_EQ(r->seek(0, SEEK_CUR), 110);
      continue;
    }
    EXPECT_EQ(r->seek(0, SEEK_CUR), c.expect);
    std::string rest = ioHandleReadAll(*r);
    EXPECT_EQ(rest, data.substr((size_t)c.expect));
  }
  // SEEK_CUR, forward and back.
  ASSERT_EQ(r->seek(1000, SEEK_SET), 1000);
  EXPECT_EQ(r->seek(-500, SEEK_CUR), 500);
  char c4[4];
  ASSERT_EQ(r->read(c4, 4), 4);
  EXPECT_EQ(std::string(c4, 4), data.substr(500, 4));
}

TEST(IOHandleTest, ReadUntilTable) {
  testutil::TempDir dir;
  std::string path = dir.file("lines");
  std::string data = "ab\ncdef\n\nlast-no-newline";
  testutil::writeFile(path, data);
  struct Case {
    size_t count;
    std::vector<std::string> pieces;
  } cases[] = {
      {100, {"ab\n", "cdef\n", "\n", "last-no-newline"}},
      {3, {"ab\n", "cde", "f\n", "\n", "las", "t-n", "o-n", "ewl", "ine"}},
      {1, {"a", "b", "\n", "c", "d", "e", "f", "\n", "\n", "l", "a", "s", "t", "-", "n", "o", "-", "n", "e", "w",
           "l", "i", "n", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    auto r = openIOHandle(path.c_str(), "r");
    ASSERT_TRUE(r);
    // A tiny buffer forces the delimiter search across refills.
    ASSERT_EQ(r->setbuf(2), 0);
    std::vector<std::string> got;
    char buf[128];
    EXPECT_EQ(r->read_until(buf, 0, '\n'), 0);
    for (;;) {
      int64_t n = r->read_until(buf, c.count, '\n');
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.emplace_back(buf, (size_t)n);
    }
    EXPECT_EQ(got, c.pieces);
  }
}

TEST(IOHandleTest, SetbufKeepsUnreadBytes) {
  testutil::TempDir dir;
  std::string path = dir.file("sb");
  std::string data = ioHandlePattern(40000);
  testutil::writeFile(path, data);
  auto r = openIOHandle(path.c_str(), "r");
  ASSERT_TRUE(r);
  char buf[100];
  ASSERT_EQ(r->read(buf, 100), 100);
  ASSERT_EQ(r->setbuf(65536), 0);
  EXPECT_EQ(r->seek(0, SEEK_CUR), 100);
  EXPECT_EQ(ioHandleReadAll(*r), data.substr(100));
}

TEST(IOHandleTest, ErrnoStyleFailures) {
  testutil::TempDir dir;
  errno = 0;
  EXPECT_FALSE(openIOHandle(dir.file("missing").c_str(), "r"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(getFileSize(dir.file("missing").c_str()), -1);
  EXPECT_FALSE(openIOHandle(dir.file("no/such/dir").c_str(), "w"));

  testutil::writeFile(dir.file("f"), "hello");
  auto r = openIOHandle(dir.file("f").c_str(), "r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->write("x", 1), -1);
  EXPECT_EQ(r->error(), EBADF);
  EXPECT_STREQ(r->strerror(), strerror(EBADF));
  EXPECT_EQ(r->flush(), -1);
  EXPECT_EQ(r->close(), -1);  // earlier failures are remembered
  char c;
  EXPECT_EQ(r->read(&c, 1), -1);
  EXPECT_EQ(r->seek(0, SEEK_CUR), -1);
  EXPECT_FALSE(r->dup());
}

TEST(IOHandleTest, RemotePathsFailClearly) {
  // No credentials anywhere (and no metadata service): an s3 object cannot
  // be opened, and nothing is sent.
  {
    NoObjectStoreCredentials none;
    try {
      openIOHandle("s3://bucket/key", "r");
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "IOHandle: Cannot open s3://bucket/key: No aws credential configured");
    }
    EXPECT_EQ(getFileSize("s3://bucket/key"), -1);
  }
  // An http object nobody serves: no handle, and the cause in errno.
  testing::internal::CaptureStderr();
  const std::string url = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x";
  EXPECT_EQ(openIOHandle(url.c_str(), "r"), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(getFileSize(url.c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to connect: Connection refused"), std::string::npos);
}

// Only the last path component's extension decides.
TEST(IOHandleTest, GzExtensionOfLastComponent) {
  struct Case {
    const char* path;
    bool gz;
  } cases[] = {
      {"a.vcf.gz", true}, {"dir/a.gz", true}, {".gz", true},         {"a.vcf", false},
      {"a.GZ", false},    {"a.gzip", false},  {"dir.gz/a", false},   {"dir.gz/a.vcf", false},
      {"gz", false},      {"a.gz.tbi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hasGzExtension(c.path), c.gz);
  }
}

TEST(IOHandleTest, DuplicatesReadIndependently) {
  testutil::TempDir dir;
  std::string data = ioHandlePattern(70000);
  testutil::writeFile(dir.file("d"), data);
  auto r = openIOHandle(dir.file("d").c_str(), "r");
  ASSERT_TRUE(r);
  char buf[10];
  ASSERT_EQ(r->seek(30000, SEEK_SET), 30000);
  auto d1 = r->dup();
  auto d2 = r->dup();
  ASSERT_TRUE(d1 && d2);
  EXPECT_TRUE(d1->isPositional());
  EXPECT_EQ(d1->seek(0, SEEK_CUR), 0);
  EXPECT_EQ(d1->size(), 70000);
  ASSERT_EQ(d2->seek(60000, SEEK_SET), 60000);
  ASSERT_EQ(d1->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  ASSERT_EQ(d2->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(60000, 10));
  ASSERT_EQ(r->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(30000, 10));
  // Closing a duplicate leaves the shared descriptor open.
  EXPECT_EQ(d1->close(), 0);
  EXPECT_EQ(ioHandleReadAll(*r), data.substr(30010));
}

TEST(IOHandleTest, DescriptorHandleOnPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped data", 10), 10);
  ::close(fds[1]);
  POSIXIOHandle h(fds[0], false);
  EXPECT_EQ(h.size(), -1);
  char buf[5];
  ASSERT_EQ(h.read(buf, 5), 5);
  EXPECT_EQ(h.seek(0, SEEK_CUR), 5);
  EXPECT_EQ(h.seek(0, SEEK_SET), -1);
  EXPECT_EQ(h.error(), EBADF);
  ASSERT_EQ(h.read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), " data");
}

TEST(IOHandleTest, PrintfStackAndHeapPaths) {
  testutil::TempDir dir;
  std::string path = dir.file("pf");
  std::string a(1023, 'a'), b(1024, 'b'), c(5000, 'c');
  {
    auto w = openIOHandle(path.c_str(), "w");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->printf("%s", a.c_str()), 1023);
    EXPECT_EQ(w->printf("%s", b.c_str()), 1024);
    EXPECT_EQ(w->printf("%d:%s|", 42, c.c_str()), 5004);
    EXPECT_EQ(w->close(), 0);
  }
  EXPECT_EQ(testutil::readFile(path), a + b + "42:" + c + "|");
}

TEST(IOHandleTest, WriterDeletedWithoutCloseWritesPendingBytes) {
  testutil::TempDir dir;
  {
    auto w = openIOHandle(dir.file("x").c_str(), "w");
    ASSERT_TRUE(w);
    w->printf("pending %d", 7);
  }
  EXPECT_EQ(testutil::readFile(dir.file("x")), "pending 7");
}

TEST(IOHandleTest, GenericCopy) {
  testutil::TempDir dir;
  std::string data = ioHandlePattern(10000);
  testutil::writeFile(dir.file("src"), data);
  {
    auto src = openIOHandle(dir.file("src").c_str(), "r");
    auto dst = openIOHandle(dir.file("dst").c_str(), "w");
    ASSERT_TRUE(src && dst);
    EXPECT_EQ(dst->copy(src.get(), 1234, 9000, nullptr), IOHandle::kCopyOk);
    EXPECT_EQ(dst->copy(src.get(), 0, 0, nullptr), IOHandle::kCopyOk);
    EXPECT_EQ(dst->close(), 0);
  }
  EXPECT_EQ(testutil::readFile(dir.file("dst")), data.substr(1234, 9000 - 1234));
  {
    // A source that ends before the requested end is a read failure.
    auto src = openIOHandle(dir.file("src").c_str(), "r");
    auto dst = openIOHandle(dir.file("dst2").c_str(), "w");
    EXPECT_EQ(dst->copy(src.get(), 5000, 20000, nullptr), IOHandle::kCopyReadFailed);
    EXPECT_NE(src->error(), 0);
    // Copying into a reading handle is a write failure.
    auto ro = openIOHandle(dir.file("src").c_str(), "r");
    auto src2 = openIOHandle(dir.file("src").c_str(), "r");
    EXPECT_EQ(ro->copy(src2.get(), 0, 100, nullptr), IOHandle::kCopyWriteFailed);
    EXPECT_EQ(ro->error(), EBADF);
  }
}

TEST(IOHandleTest, FlushReportsWriteFailure) {
  // /dev/full accepts the open but fails every write with ENOSPC.
  auto w = openIOHandle("/dev/full", "w");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->write("abc", 3), 3);
  EXPECT_EQ(w->flush(), -1);
  EXPECT_EQ(w->error(), ENOSPC);
  EXPECT_EQ(w->close(), -1);
}

}  // namespace
