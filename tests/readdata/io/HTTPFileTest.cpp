#include "readdata/io/HTTPFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "HttpTestServers.h"
#include "TestUtil.h"

namespace {

// Objects served over HTTP with HEAD and ranged GETs, as object stores and
// web servers answer them; how it answers can be bent per test.
class ObjectServer {
 public:
  ObjectServer()
      : server_([this](const std::string& request) { return answer(request); }) {}
  void put(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[path] = bytes;
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const std::string& r : server_.requests())
      if (r.compare(0, 4, "GET ") == 0) {
        const size_t at = r.find("\r\nRange: ");
        out.push_back(at == std::string::npos ? "" : r.substr(at + 9, r.find("\r\n", at + 2) - at - 9));
      }
    return out;
  }
  size_t heads() const {
    size_t n = 0;
    for (const std::string& r : server_.requests()) n += r.compare(0, 5, "HEAD ") == 0;
    return n;
  }
  int headStatus = 200;
  bool sendLength = true;
  bool ignoreRange = false;
  bool shortBodies = false;

 private:
  std::string answer(const std::string& request) {
    const std::string method = request.substr(0, request.find(' '));
    const size_t p = method.size() + 1;
    const std::string path = request.substr(p, request.find(' ', p) - p);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = objects_.find(path);
    if (it == objects_.end()) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string& data = it->second;
    if (method == "HEAD") {
      if (headStatus != 200) return "HTTP/1.1 " + std::to_string(headStatus) + " No\r\n\r\n";
      return "HTTP/1.1 200 OK\r\n" +
             (sendLength ? "Content-Length: " + std::to_string(data.size()) + "\r\n" : std::string()) +
             "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n";
    }
    const size_t at = request.find("\r\nRange: bytes=");
    if (at == std::string::npos || ignoreRange)
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    unsigned long long from = 0, to = 0;
    sscanf(request.c_str() + at + 15, "%llu-%llu", &from, &to);
    to = std::min<unsigned long long>(to, data.size() - 1);
    std::string body = data.substr(from, to - from + 1);
    if (shortBodies) body.resize(body.size() / 2);
    return "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
           std::to_string(data.size()) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  LoopbackServer server_;
};

std::string readAll(IOHandle& h) {
  std::string out;
  char buf[70000];
  for (;;) {
    const int64_t n = h.read(buf, sizeof buf);
    if (n <= 0) {
      EXPECT_EQ(n, 0);
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
  return s;
}

TEST(HTTPFile, ReadsWithOneRangedGetPerMebibyte) {
  ObjectServer server;
  const std::string data = pattern(1048577);
  server.put("/big", data);
  std::unique_ptr<IOHandle> h = openIOHandle(server.url("/big").c_str(), "r");
  ASSERT_NE(h, nullptr) << strerror(errno);
  EXPECT_EQ(h->size(), 1048577);
  EXPECT_EQ(h->mtime(), 784887151);
  EXPECT_EQ(readAll(*h), data);
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-1048576"}));
  EXPECT_EQ(h->read(nullptr, 0), 0);

  // Seeks send nothing; the end is a place, one byte more is not.
  EXPECT_EQ(h->seek(5, SEEK_SET), 5);
  char c = 0;
  EXPECT_EQ(h->read(&c, 1), 1);
  EXPECT_EQ(c, data[5]);
  EXPECT_EQ(h->seek(0, SEEK_END), 1048577);
  EXPECT_EQ(h->read(&c, 1), 0);
  EXPECT_EQ(h->seek(1048578, SEEK_SET), -1);
  EXPECT_EQ(h->error(), EINVAL);
  EXPECT_EQ(server.heads(), 1u);

  // A duplicate starts at 0 without a HEAD.
  std::unique_ptr<IOHandle> d = h->dup();
  EXPECT_EQ(d->read(&c, 1), 1);
  EXPECT_EQ(c, data[0]);
  EXPECT_EQ(server.heads(), 1u);
  EXPECT_EQ(getFileSize(server.url("/big").c_str()), 1048577);
}

TEST(HTTPFile, FailedOpensAndShortAnswers) {
  ObjectServer server;
  server.put("/o", pattern(3000));
  struct Case {
    int head;
    int error;
  } cases[] = {{404, ENOENT}, {403, EACCES}, {500, EIO}, {204, EIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    ObjectServer s;
    s.put("/o", "x");
    s.headStatus = c.head;
    testing::internal::CaptureStderr();
    std::unique_ptr<IOHandle> h = openIOHandle(s.url("/o").c_str(), "r");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(s.heads(), 3u);
    EXPECT_NE(err.find("Request HEAD\n"), std::string::npos) << err;
  }
  EXPECT_EQ(openIOHandle(server.url("/o").c_str(), "w"), nullptr);
  EXPECT_EQ(errno, EROFS);

  // No size, a server that ignores ranges past the start, cut bodies: each
  // is an error, never a short input.
  server.sendLength = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(openIOHandle(server.url("/o").c_str(), "r"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gives no size"), std::string::npos);
  server.sendLength = true;
  for (bool* bend : {&server.ignoreRange, &server.shortBodies}) {
    std::unique_ptr<IOHandle> h = openIOHandle(server.url("/o").c_str(), "r");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->seek(100, SEEK_SET), 100);
    *bend = true;
    char buf[10];
    testing::internal::CaptureStderr();
    EXPECT_EQ(h->read(buf, sizeof buf), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h->error(), EIO);
    EXPECT_EQ(h->close(), -1);
    *bend = false;
  }
}

TEST(HTTPFile, DatesInTheirThreeForms) {
  EXPECT_EQ(HTTPFile::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(HTTPFile::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(HTTPFile::parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(HTTPFile::parseHttpDate("yesterday"), -1);
  EXPECT_EQ(HTTPFile::parseHttpDate(""), -1);
}

// The whole driver on remote inputs: the reference with its .fai and the BAM
// with its .bai, served over HTTP, give the records of the local run.
TEST(HTTPFile, DriverReadsRemoteInputs) {
  ObjectServer server;
  for (const char* name : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"})
    server.put(std::string("/d/") + name, testutil::readFile(testutil::dataPath(name)));
  testutil::TempDir dir;
  const testutil::CommandResult remote =
      testutil::run({testutil::driverExe(), "-t", "8", "-r", server.url("/d/ref.fa"), "-i", server.url("/d/sample.bam"),
                     "--algo", "ReadWriter", dir.file("remote.bam")});
  ASSERT_EQ(remote.status, 0) << remote.err;
  const testutil::CommandResult local =
      testutil::run({testutil::driverExe(), "-t", "8", "-r", testutil::dataPath("ref.fa"), "-i",
                     testutil::dataPath("sample.bam"), "--algo", "ReadWriter", dir.file("local.bam")});
  ASSERT_EQ(local.status, 0) << local.err;
  const std::string a = testutil::runShell("samtools view " + dir.file("remote.bam") + " | md5sum").out;
  const std::string b = testutil::runShell("samtools view " + dir.file("local.bam") + " | md5sum").out;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
}

}  // namespace
