#include "readdata/io/HTTPFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <functional>
#include <stdexcept>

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
  std::vector<std::string> requests() const { return server_.requests(); }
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
  int getStatus = 0;  // a status every GET answers instead of the data
  bool sendLength = true;
  bool ignoreRange = false;
  bool shortBodies = false;
  // GETs get no answer until released (or for a second at most).
  std::atomic<bool> stallGets{false};
  std::atomic<bool> released{false};
  size_t gets() const { return ranges().size(); }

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
    if (stallGets) {
      for (int i = 0; i < 50 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::string();
    }
    // The body is binary: never printed.
    if (getStatus)
      return "HTTP/1.1 " + std::to_string(getStatus) + " Internal Server Error\r\nContent-Length: 5\r\n\r\n" +
             std::string("\x1f\x8b\x08" "ab", 5);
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

std::string httpFileReadAll(IOHandle& h) {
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
  EXPECT_EQ(httpFileReadAll(*h), data);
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
    EXPECT_EQ(s.heads(), 2u);  // one retry
    EXPECT_EQ(err, "HTTPFile: HEAD " + s.url("/o") + ": the server answered " + std::to_string(c.head) + " No\n");
  }
  EXPECT_EQ(openIOHandle(server.url("/o").c_str(), "w"), nullptr);
  EXPECT_EQ(errno, EROFS);

  // No size: an error, never an empty input.
  server.sendLength = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(openIOHandle(server.url("/o").c_str(), "r"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gives no size"), std::string::npos);
  server.sendLength = true;

  // A read that cannot be served says why, naming the URL, and never
  // prints the body: a server that ignores ranges (the whole object is not
  // even read), a status, cut bodies.
  struct Bend {
    const char* name;
    std::function<void()> on, off;
    std::string message;
    size_t gets;
  } bends[] = {
      {"range", [&] { server.ignoreRange = true; }, [&] { server.ignoreRange = false; },
       "Error: the server does not support range requests: " + server.url("/o") + "\n", 1},
      {"500", [&] { server.getStatus = 500; }, [&] { server.getStatus = 0; },
       "Error: Failed to read " + server.url("/o") + ": the server answered 500 Internal Server Error\n", 2},
      {"short", [&] { server.shortBodies = true; }, [&] { server.shortBodies = false; },
       "Error: the server's answer to bytes=100-2999 is not that range: " + server.url("/o") + "\n", 2},
  };
  for (const Bend& b : bends) {
    SCOPED_TRACE(b.name);
    std::unique_ptr<IOHandle> h = openIOHandle(server.url("/o").c_str(), "r");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->seek(100, SEEK_SET), 100);
    const size_t before = server.gets();
    b.on();
    char buf[10];
    testing::internal::CaptureStderr();
    try {
      h->read(buf, sizeof buf);
      ADD_FAILURE() << "read served";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(server.gets() - before, b.gets);
    EXPECT_EQ(h->error(), EIO);
    EXPECT_EQ(h->close(), -1);
    b.off();
  }
}

// A server that stops sending: the read is tried once more, then fails
// saying so; the server is then given up, so other handles fail at once.
TEST(HTTPFile, StalledServerFailsAfterOneRetry) {
  ObjectServer server;
  server.put("/o", pattern(3000));
  HTTPClientSettings settings;
  settings.connectTimeoutMs = 2000;
  settings.ioTimeoutMs = 300;
  HTTPClient client(settings);
  HTTPAuth none;
  HTTPFile h(server.url("/o"), "r", client, none);
  ASSERT_EQ(h.error(), 0);
  server.stallGets = true;
  char buf[10];
  const auto start = std::chrono::steady_clock::now();
  try {
    h.read(buf, sizeof buf);
    ADD_FAILURE() << "read served";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Failed to read " + server.url("/o") +
                                         ": the server stopped sending (nothing for 0.3 s; KELMARON_REMOTE_TIMEOUT "
                                         "allows longer)\n");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  // The server takes the retry once its first answer gives up.
  server.released = true;
  for (int i = 0; i < 200 && server.gets() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.gets(), 2u);
  testing::internal::CaptureStderr();
  HTTPFile again(server.url("/o"), "r", client, none);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the server stopped sending"), std::string::npos);
  EXPECT_EQ(again.error(), EIO);
  EXPECT_EQ(server.heads(), 1u);
}

TEST(HTTPFile, DatesInTheirThreeForms) {
  EXPECT_EQ(HTTPFile::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(HTTPFile::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(HTTPFile::parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(HTTPFile::parseHttpDate("yesterday"), -1);
  EXPECT_EQ(HTTPFile::parseHttpDate(""), -1);
}

// The whole driver on remote inputs: the reference with its .fai and the BAM
// with its .bai, served over HTTP, give the records of the local run. A
// password in a URL shows as "***" in every message and in the output's
// header, and is not sent.
TEST(HTTPFile, DriverReadsRemoteInputs) {
  ObjectServer server;
  for (const char* name : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"})
    server.put(std::string("/d/") + name, testutil::readFile(testutil::dataPath(name)));
  auto withPassword = [&](const std::string& path) {
    const std::string url = server.url(path);
    return url.substr(0, 7) + "reader:hunter2@" + url.substr(7);
  };
  testutil::TempDir dir;
  const testutil::CommandResult remote =
      testutil::run({testutil::driverExe(), "-t", "8", "-r", server.url("/d/ref.fa"), "-i",
                     withPassword("/d/sample.bam"), "--algo", "ReadWriter", dir.file("remote.bam")});
  ASSERT_EQ(remote.status, 0) << remote.err;
  const testutil::CommandResult local =
      testutil::run({testutil::driverExe(), "-t", "8", "-r", testutil::dataPath("ref.fa"), "-i",
                     testutil::dataPath("sample.bam"), "--algo", "ReadWriter", dir.file("local.bam")});
  ASSERT_EQ(local.status, 0) << local.err;
  const std::string a = testutil::runShell("samtools view " + dir.file("remote.bam") + " | md5sum").out;
  const std::string b = testutil::runShell("samtools view " + dir.file("local.bam") + " | md5sum").out;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
  const std::string header = testutil::runShell("samtools view -H " + dir.file("remote.bam")).out;
  // The recorded command line names the URL with its password hidden, one
  // shell word (the stars are quoted).
  EXPECT_NE(header.find("-i 'http://reader:***@127.0.0.1:"), std::string::npos) << header;
  for (const std::string& text : {header, remote.err}) EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  for (const std::string& r : server.requests()) EXPECT_EQ(r.find("Authorization"), std::string::npos) << r;

  const testutil::CommandResult missing =
      testutil::run({testutil::driverExe(), "-r", server.url("/d/ref.fa"), "-i", withPassword("/d/missing.bam"),
                     "--algo", "ReadWriter", dir.file("missing.bam")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("reader:***@127.0.0.1:"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find("hunter2"), std::string::npos) << missing.err;
}

}  // namespace
