#include "readdata/io/GzipHandle.h"

#include <zlib.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "readdata/io/BGZFHandle.h"
#include "support/TestUtil.h"

namespace {

std::string text(size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size() * seed % 9973) + " of some gzip text\n";
  s.resize(n);
  return s;
}

std::unique_ptr<GzipHandle> openGzip(const std::string& path, const char* mode = "r", int level = -1) {
  auto inner = openIOHandle(path.c_str(), mode);
  EXPECT_TRUE(inner) << path;
  return std::unique_ptr<GzipHandle>(new GzipHandle(std::move(inner), level));
}

// Reads to the end; returns -1 on the first failure.
int64_t gzipHandleReadAll(IOHandle& h, std::string& out) {
  char buf[5000];
  int64_t n;
  while ((n = h.read(buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  return n;
}

TEST(GzipHandleTest, WrittenStreamPassesGzipAndReadsBack) {
  testutil::TempDir dir;
  std::string path = dir.file("w.gz");
  std::string data = text(300000, 3);
  {
    auto w = openGzip(path, "w");
    ASSERT_TRUE(w->isWriting());
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min<size_t>(7777, data.size() - pos);
      ASSERT_EQ(w->write(data.data() + pos, n), (int64_t)n);
      pos += n;
    }
    EXPECT_EQ(w->seek(0, SEEK_CUR), -1);
    EXPECT_EQ(w->error(), EINVAL);
    EXPECT_FALSE(w->dup());
  }
  EXPECT_EQ(testutil::run({"gzip", "-t", path}).status, 0);
  EXPECT_TRUE(testutil::run({"gzip", "-dc", path}).out == data);
  auto r = openGzip(path);
  std::string got;
  EXPECT_EQ(gzipHandleReadAll(*r, got), 0);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(r->close(), 0);

  // Ten bytes and a close make a whole stream.
  std::string small = dir.file("small.gz");
  {
    auto w = openGzip(small, "w", 9);
    ASSERT_EQ(w->write("0123456789", 10), 10);
    EXPECT_EQ(w->close(), 0);
  }
  EXPECT_EQ(testutil::run({"gzip", "-dc", small}).out, "0123456789");
}

TEST(GzipHandleTest, MultiMemberBgzfAndEmptyStreams) {
  testutil::TempDir dir;
  std::string a = text(50000, 1), b = text(70000, 2);
  testutil::writeFile(dir.file("a"), a);
  testutil::writeFile(dir.file("b"), b);
  ASSERT_EQ(testutil::runShell("cd " + dir.path() + " && gzip -c a > a.gz && gzip -c b > b.gz && cat a.gz b.gz > ab.gz")
                .status,
            0);
  {
    BGZFHandle w;
    ASSERT_EQ(w.openPath(dir.file("bg.gz").c_str(), "w"), 0);
    w.write(b.data(), b.size());
    ASSERT_EQ(w.close(), 0);
  }
  testutil::writeFile(dir.file("empty"), "");
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"ab.gz", a + b}, {"bg.gz", b}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = openGzip(dir.file(c.name));
    std::string got;
    EXPECT_EQ(gzipHandleReadAll(*r, got), 0) << r->strerror();
    EXPECT_TRUE(got == c.content);
  }
}

TEST(GzipHandleTest, TruncatedAndForeignStreamsFail) {
  testutil::TempDir dir;
  std::string data = text(100000, 5);
  testutil::writeFile(dir.file("t"), data);
  ASSERT_EQ(testutil::runShell("gzip -c " + dir.file("t") + " > " + dir.file("t.gz")).status, 0);
  std::string gz = testutil::readFile(dir.file("t.gz"));
  for (size_t cut : {(size_t)5, (size_t)40, gz.size() / 2, gz.size() - 4, gz.size() - 1}) {
    SCOPED_TRACE(cut);
    testutil::writeFile(dir.file("cut.gz"), gz.substr(0, cut));
    auto r = openGzip(dir.file("cut.gz"));
    std::string got;
    EXPECT_EQ(gzipHandleReadAll(*r, got), -1);
    EXPECT_NE(std::string(r->strerror()).find("truncated"), std::string::npos) << r->strerror();
    EXPECT_TRUE(got == data.substr(0, got.size()));
  }
  // zlib-wrapped data and trailing junk are not gzip.
  uLongf len = compressBound(data.size());
  std::string z(len, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&z[0]), &len, reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
  z.resize(len);
  testutil::writeFile(dir.file("z"), z);
  testutil::writeFile(dir.file("junk.gz"), gz + "not gzip at all");
  for (const char* name : {"z", "junk.gz"}) {
    SCOPED_TRACE(name);
    auto r = openGzip(dir.file(name));
    std::string got;
    EXPECT_EQ(gzipHandleReadAll(*r, got), -1);
    EXPECT_EQ(r->error(), EIO);
  }
}

TEST(GzipHandleTest, InvalidLevelAndMissingInner) {
  testutil::TempDir dir;
  GzipHandle bad(openIOHandle(dir.file("x.gz").c_str(), "w"), 12);
  EXPECT_EQ(bad.error(), ENOMEM);
  EXPECT_EQ(bad.write("a", 1), -1);
  GzipHandle none(nullptr);
  char c;
  EXPECT_EQ(none.read(&c, 1), -1);
  EXPECT_EQ(none.error(), EBADF);
  // open() makes a sibling on another path with the level from the mode.
  GzipHandle w(openIOHandle(dir.file("y.gz").c_str(), "w"));
  auto sibling = w.open(dir.file("z.gz").c_str(), "w1");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->printf("hello %s\n", "gz"), 9);
  EXPECT_EQ(sibling->close(), 0);
  EXPECT_EQ(testutil::run({"gzip", "-dc", dir.file("z.gz")}).out, "hello gz\n");
}

}  // namespace
