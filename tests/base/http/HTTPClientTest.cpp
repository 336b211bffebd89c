#include "base/http/HTTPClient.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "HttpTestServers.h"
#include "base/http/HTTPOpener.h"
#include "base/http/UrlSecrets.h"

namespace {

HTTPClientSettings quickSettings() {
  HTTPClientSettings s;
  s.connectTimeoutMs = 2000;
  s.ioTimeoutMs = 2000;
  s.rateLimitPauseMs = 1;
  return s;
}

std::string header(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t from = at + 4 + name.size();
  return request.substr(from, request.find("\r\n", from) - from);
}

TEST(ParseUrl, SplitsEveryPart) {
  struct Case {
    const char* url;
    const char *scheme, *host, *port, *user, *password, *path, *query;
  } cases[] = {
      {"https://u:p@example.org:8443/a/b?x=1&y=2", "https", "example.org", "8443", "u", "p", "/a/b", "x=1&y=2"},
      {"example.org", "", "example.org", "", "", "", "", ""},
      {"http://example.org", "http", "example.org", "", "", "", "", ""},
      {"s3://bucket/key/with:colon", "s3", "bucket", "", "", "", "/key/with:colon", ""},
      {"http://user@[::1]:81/p", "http", "::1", "81", "user", "", "/p", ""},
      {"http://h/p?", "http", "h", "", "", "", "/p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string scheme = "x", host = "x", port = "x", user = "x", password = "x", path = "x", query = "x";
    EXPECT_TRUE(parseUrl(c.url, scheme, host, port, user, password, path, query));
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(HTTPRequest, HostHeaderAndSecretsInMessages) {
  HTTPRequest r;
  r.setUrl("https://me:hunter2@example.org:443/p?q=1");
  EXPECT_EQ(r.hostHeader(), "example.org");
  EXPECT_EQ(r.redactedUrl(), "https://me:***@example.org:443/p?q=1");
  r.setUrl("http://[::1]:8080/");
  EXPECT_EQ(r.hostHeader(), "[::1]:8080");
  r.setUrl("http://example.org:80");
  EXPECT_EQ(r.hostHeader(), "example.org");

  r.headers = {{"Authorization", "AWS4 secret"},
               {"proxy-authorization", "Basic c2VjcmV0"},
               {"X-Amz-Security-Token", "token"},
               {"X-Amz-Date", "20130524T000000Z"}};
  HTTPResponse response;
  response.status = 403;
  response.reason = "Forbidden";
  response.headers = {{"authorization", "echoed"}};
  response.body = std::string("\x1f\x8b binary body", 15);
  testing::internal::CaptureStderr();
  r.dump(response);
  const std::string dump = testing::internal::GetCapturedStderr();
  for (const char* secret : {"AWS4 secret", "c2VjcmV0", "token", "echoed"})
    EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  EXPECT_NE(dump.find("Authorization: <redacted>\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("X-Amz-Date: 20130524T000000Z\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Response 403 Forbidden\n"), std::string::npos) << dump;
  // Of the body only its size.
  EXPECT_EQ(dump.find("binary body"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(body of 15 bytes)\n"), std::string::npos) << dump;
}

TEST(UrlSecrets, PasswordsAreRedactedAndTakenBack) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"https://u:p:q@h:8443/x?k=a@b", "https://u:***@h:8443/x?k=a@b"},
      {"-i=http://a:b@h/1,http://c:d@g/2", "-i=http://a:***@h/1,http://c:***@g/2"},
      {"https://user@h/x", "https://user@h/x"},
      {"s3://bucket/key", "s3://bucket/key"},
      {"a:b@c", "a:b@c"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrlPasswords(c.text), c.redacted) << c.text;

  std::string program = "driver", arg = "http://me:hunter2@127.0.0.1:1/x.bam", other = "-t";
  char* argv[] = {&program[0], &other[0], &arg[0], nullptr};
  hideUrlPasswords(3, argv);
  EXPECT_EQ(std::string(argv[2]), "http://me:***@127.0.0.1:1/x.bam");
  EXPECT_EQ(arg, "http://me:*******@127.0.0.1:1/x.bam");  // what the process list shows
  EXPECT_EQ(std::string(argv[1]), "-t");
  HTTPRequest r;
  r.setUrl(std::string(argv[2]) + ".bai");
  EXPECT_EQ(r.password, "hunter2");
  EXPECT_EQ(r.redactedUrl(), "http://me:***@127.0.0.1:1/x.bam.bai");
  r.setUrl("http://me:***@127.0.0.1:2/x.bam");  // another server: nothing to take back
  EXPECT_EQ(r.password, "***");
}

// What one exchange makes of a server's bytes.
TEST(HTTPClient, ReadsResponseFraming) {
  const std::string longValue(1500, 'v');
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    int status;
    std::string body;
    std::string headerName, headerValue;
    const char* method;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true, 200, "hello", "", "", "GET"},
      {"chunked with extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
       true, 200, "hello world", "", "", "GET"},
      {"length then chunks", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc2\r\nde\r\n0\r\n\r\n",
       true, 200, "abcde", "", "", "GET"},
      {"ended by closing", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it", true, 200, "all of it", "", "", "GET"},
      {"HEAD reads no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200, "", "content-length", "99",
       "HEAD"},
      {"a header twice, in two cases", "HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nset-cookie: b\r\nContent-Length: 0\r\n\r\n",
       true, 200, "", "set-cookie", "a,b", "GET"},
      {"continuation lines", "HTTP/1.1 200 OK\r\nX-Long: one\r\n two\r\n\tthree\r\nContent-Length: 0\r\n\r\n", true, 200,
       "", "x-long", "one two\tthree", "GET"},
      {"a 1500-character header", "HTTP/1.1 200 OK\r\nX-Big: " + longValue + "\r\nContent-Length: 0\r\n\r\n", true, 200,
       "", "x-big", longValue, "GET"},
      {"no reason after the space", "HTTP/1.1 204 \r\n\r\n", true, 204, "", "", "", "GET"},
      {"no space after the status", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, 0, "", "", "", "GET"},
      {"version 2", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, "", "", "", "GET"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, 0, "", "", "", "GET"},
      {"continuation first", "HTTP/1.1 200 OK\r\n\tstray\r\n\r\n", false, 200, "", "", "", "GET"},
      {"a header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, 200, "", "", "", "GET"},
      {"a header line over 64 KiB", "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(70000, 'h') + "\r\n\r\n", false, 200, "",
       "", "", "GET"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, 200, "short", "", "",
       "GET"},
      {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello", false, 200, "hello", "",
       "", "GET"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx", false, 200, "", "",
       "", "GET"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx", false, 200, "", "", "", "GET"},
      {"chunks cut before the last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false, 200,
       "hello", "", "", "GET"},
      {"a chunk size beyond 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000005\r\nhello", false,
       200, "hello", "", "", "GET"},
  };
  HTTPClient client(quickSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const std::string&) { return c.answer; });
    HTTPRequest request;
    request.setUrl(server.url("/x"));
    request.method = c.method;
    HTTPResponse response;
    EXPECT_EQ(client.exchange(request, response), c.ok);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (!c.headerName.empty()) {
      EXPECT_EQ(response.headers[c.headerName], c.headerValue);
    }
  }
}

// The request loop: redirects, 429 pauses, and what each next request says.
TEST(HTTPClient, FollowsRedirectsAndPauses) {
  struct Case {
    const char* name;
    const char* method;
    const char* start;  // path and query of the first request
    // request line -> answer; "{P}" stands for the server's port
    std::vector<std::pair<std::string, std::string>> answers;
    int status;
    std::vector<std::string> lines;  // request lines the server sees
  } cases[] = {
      {"a path-only 301", "GET", "/a?q=1",
       {{"GET /a?q=1", "HTTP/1.1 301 Moved\r\nLocation: /b\r\n\r\n"}, {"GET /b", "HTTP/1.1 200 OK\r\n\r\nb"}},
       200, {"GET /a?q=1 HTTP/1.1", "GET /b HTTP/1.1"}},
      {"a 302 to an absolute URL with port and query", "GET", "/a?old=1",
       {{"GET /a?old=1", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{P}/c/d?x=2\r\n\r\n"},
        {"GET /c/d?x=2", "HTTP/1.1 200 OK\r\n\r\nc"}},
       200, {"GET /a?old=1 HTTP/1.1", "GET /c/d?x=2 HTTP/1.1"}},
      {"a relative target", "GET", "/dir/a",
       {{"GET /dir/a", "HTTP/1.1 302 Found\r\nLocation: b?z\r\n\r\n"}, {"GET /dir/b?z", "HTTP/1.1 200 OK\r\n\r\n"}},
       200, {"GET /dir/a HTTP/1.1", "GET /dir/b?z HTTP/1.1"}},
      {"a 303 keeps HEAD", "HEAD", "/a",
       {{"HEAD /a", "HTTP/1.1 303 See Other\r\nLocation: /b\r\n\r\n"},
        {"HEAD /b", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n"}},
       200, {"HEAD /a HTTP/1.1", "HEAD /b HTTP/1.1"}},
      {"a 307 to a bare host", "GET", "/a",
       {{"GET /a", "HTTP/1.1 307 Temporary\r\nLocation: http://127.0.0.1:{P}\r\n\r\n"},
        {"GET /", "HTTP/1.1 200 OK\r\n\r\n"}},
       200, {"GET /a HTTP/1.1", "GET / HTTP/1.1"}},
      {"a redirect without Location is the answer", "GET", "/a",
       {{"GET /a", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}}, 302, {"GET /a HTTP/1.1"}},
      {"five 429s", "GET", "/a", {{"GET /a", "HTTP/1.1 429 Too Many\r\nContent-Length: 4\r\n\r\nslow"}}, 429,
       std::vector<std::string>(5, "GET /a HTTP/1.1")},
      {"a 429 then an answer", "GET", "/n", {{"GET /n", ""}}, 200, {"GET /n HTTP/1.1", "GET /n HTTP/1.1"}},
      {"a redirect loop", "GET", "/a", {{"GET /a", "HTTP/1.1 301 Moved\r\nLocation: /a\r\n\r\n"}}, 301,
       std::vector<std::string>(5, "GET /a HTTP/1.1")},
  };
  HTTPClient client(quickSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0, seen = 0;
    LoopbackServer server([&](const std::string& req) {
      if (std::string(c.name) == "a 429 then an answer")
        return std::string(seen++ == 0 ? "HTTP/1.1 429 Slow\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\nfine");
      for (const auto& a : c.answers) {
        if (req.compare(0, a.first.size() + 1, a.first + " ") != 0) continue;
        std::string answer = a.second;
        const size_t at = answer.find("{P}");
        if (at != std::string::npos) answer.replace(at, 3, std::to_string(port));
        return answer;
      }
      return std::string("HTTP/1.1 404 Not Found\r\n\r\n");
    });
    port = server.port();
    HTTPRequest request;
    request.setUrl(server.url(c.start));
    request.method = c.method;
    HTTPResponse response;
    HTTPAuth none;
    EXPECT_TRUE(client.request(request, response, none)) << response.reason << response.body;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(server.requestLines(), c.lines);
    if (c.status == 429 || c.status == 301) {
      EXPECT_TRUE(response.body.empty());
      EXPECT_TRUE(response.headers.empty());
    }
    for (const std::string& r : server.requests()) {
      EXPECT_EQ(header(r, "Host"), "127.0.0.1:" + std::to_string(port));
      EXPECT_EQ(header(r, "Connection"), "close");
    }
  }
}

// Credentials go to the origin they were given for, never to another one.
TEST(HTTPClient, RedirectToAnotherOriginDropsCredentials) {
  LoopbackServer other([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\nother"); });
  LoopbackServer first([&](const std::string&) {
    return "HTTP/1.1 307 Temporary\r\nLocation: http://localhost:" + std::to_string(other.port()) + "/o\r\n\r\n";
  });
  HTTPClient client(quickSettings());
  HTTPRequest request;
  request.setUrl("http://user:pw@127.0.0.1:" + std::to_string(first.port()) + "/f");
  request.headers = {{"Authorization", "secret"}, {"X-Amz-Date", "d"}, {"x-amz-security-token", "t"}, {"Range", "r"}};
  HTTPResponse response;
  HTTPAuth none;
  ASSERT_TRUE(client.request(request, response, none));
  EXPECT_EQ(response.body, "other");
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(header(first.requests()[0], "Authorization"), "secret");
  ASSERT_EQ(other.requests().size(), 1u);
  const std::string seen = other.requests()[0];
  EXPECT_EQ(header(seen, "Host"), "localhost:" + std::to_string(other.port()));
  for (const char* name : {"Authorization", "X-Amz-Date", "x-amz-security-token"})
    EXPECT_EQ(header(seen, name), "<none>") << name;
  EXPECT_EQ(header(seen, "Range"), "r");
  EXPECT_TRUE(request.user.empty() && request.password.empty());

}

TEST(HTTPClient, StalledServerFailsTheExchange) {
  LoopbackServer server([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return std::string("HTTP/1.1 200 OK\r\n\r\nlate");
  });
  HTTPClientSettings s = quickSettings();
  s.ioTimeoutMs = 200;
  HTTPClient client(s);
  HTTPRequest request;
  request.setUrl(server.url("/slow"));
  HTTPResponse response;
  HTTPAuth none;
  EXPECT_FALSE(client.request(request, response, none));
  EXPECT_NE(response.body, "late");
  EXPECT_TRUE(response.stalled);
  EXPECT_EQ(response.reason, "The server stopped sending");
  EXPECT_EQ(server.requests().size(), 1u);
  // Once the caller gives the server up, the client sends it nothing more.
  client.noteStalled(request);
  request.setUrl(server.url("/other"));
  EXPECT_FALSE(client.request(request, response, none));
  EXPECT_TRUE(response.stalled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPClient, BodiesOverTheLimitAreNotRead) {
  const std::string big(5000, 'b');
  LoopbackServer server([&](const std::string& request) {
    const bool chunked = request.find("/chunked") != std::string::npos;
    return chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n"
                   : "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big;
  });
  HTTPClient client(quickSettings());
  HTTPAuth none;
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    HTTPRequest request;
    request.setUrl(server.url(path));
    request.maxBody = 4999;
    HTTPResponse response;
    EXPECT_FALSE(client.request(request, response, none));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.bodyTooLarge);
    EXPECT_TRUE(response.body.empty());  // not even the first chunk
    request.maxBody = 5000;
    EXPECT_TRUE(client.request(request, response, none));
    EXPECT_EQ(response.body, big);
  }
}

TEST(HTTPClient, UnknownSchemeAndConnectionFailures) {
  HTTPClient client(quickSettings());
  HTTPRequest request;
  HTTPResponse response;
  request.setUrl("ftp://127.0.0.1/x");
  EXPECT_FALSE(client.exchange(request, response));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.reason, "Unknown scheme ftp");

  request.setUrl("http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x");
  EXPECT_FALSE(client.exchange(request, response));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.reason, "Failed to open connection");
  EXPECT_EQ(response.body, "Failed to connect: Connection refused\n");

  // Not a valid host name, so no query leaves the machine.
  request.setUrl("http://no such host/x");
  EXPECT_FALSE(client.exchange(request, response));
  EXPECT_EQ(response.body.rfind("Failed to resolve hostname no such host: ", 0), 0u) << response.body;
}

TEST(TcpConnect, TriesTheNextAddressAndSetsKeepAlive) {
  LoopbackServer server([](const std::string&) { return std::string(); });
  sockaddr_in refusing{}, listening{};
  refusing.sin_family = listening.sin_family = AF_INET;
  refusing.sin_addr.s_addr = listening.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  refusing.sin_port = htons(static_cast<uint16_t>(closedLoopbackPort()));
  listening.sin_port = htons(static_cast<uint16_t>(server.port()));
  addrinfo second{}, first{};
  second.ai_family = first.ai_family = AF_INET;
  second.ai_socktype = first.ai_socktype = SOCK_STREAM;
  second.ai_addrlen = first.ai_addrlen = sizeof(sockaddr_in);
  first.ai_addr = reinterpret_cast<sockaddr*>(&refusing);
  second.ai_addr = reinterpret_cast<sockaddr*>(&listening);
  first.ai_next = &second;

  HTTPResponse response;
  BIO* b = tcpConnectAddresses(&first, response, 2000, 2000);
  ASSERT_NE(b, nullptr) << response.body;
  const int fd = static_cast<int>(BIO_get_fd(b, nullptr));
  auto option = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 600);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 75);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 8);
  BIO_free_all(b);

  second.ai_addr = reinterpret_cast<sockaddr*>(&refusing);
  EXPECT_EQ(tcpConnectAddresses(&first, response, 2000, 2000), nullptr);
  EXPECT_EQ(response.body, "Failed to connect: Connection refused\n");
}

}  // namespace
