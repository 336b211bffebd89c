#include "base/http/HTTPProxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "HttpTestServers.h"

namespace {

// The proxy tests decide themselves what goes around the proxy; a no_proxy
// of the machine running them must not.
const bool kNoProxyCleared = (unsetenv("no_proxy"), unsetenv("NO_PROXY"), true);

const std::string kFakes = std::string(DRIVER_SOURCE_DIR) + "/tests/base/http/proxy_fakes.py";

HTTPClientSettings httpProxyQuickSettings() {
  HTTPClientSettings s;
  s.connectTimeoutMs = 5000;
  s.ioTimeoutMs = 5000;
  return s;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A proxy fake of proxy_fakes.py with its state folder.
class Fake {
 public:
  Fake(const char* kind, const std::string& user, const std::string& password)
      : process_({kFakes, kind, user, password, dir_.path()}), port_(std::stoi(process_.firstLine())) {}
  int port() const { return port_; }
  void setMode(const std::string& mode) { testutil::writeFile(dir_.file("mode"), mode + "\n"); }
  // The messages received since the last call, in hex.
  std::vector<std::string> takeLog() {
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    unlink(dir_.file("log").c_str());
    return lines;
  }

 private:
  testutil::TempDir dir_;
  PythonProcess process_;
  int port_;
};

LoopbackServer& target() {
  static LoopbackServer* server =
      new LoopbackServer([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"); });
  return *server;
}

HTTPResponse fetch(HTTPClient& client, const std::string& url, bool* ok = nullptr) {
  HTTPRequest request;
  request.setUrl(url);
  HTTPResponse response;
  HTTPAuth none;
  const bool r = client.request(request, response, none);
  if (ok) *ok = r;
  return response;
}

template <typename Opener>
std::unique_ptr<HTTPClient> through(const std::string& proxy) {
  const HTTPClientSettings s = httpProxyQuickSettings();
  return std::unique_ptr<HTTPClient>(new HTTPClient(s, std::unique_ptr<HTTPOpener>(new Opener(s, parseProxySetting(proxy)))));
}

TEST(ProxySetting, EnvironmentValues) {
  struct Case {
    const char* value;
    const char* describe;  // of the opener chosen
    const char *scheme, *host, *port, *user, *password;
  } cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128", "http", "proxy.example", "3128", "", ""},
      {"socks5://s.example", "socks5://s.example:socks5", "socks5", "s.example", "socks5", "", ""},
      {"socks://u:p@s.example:1080", "socks5://u:***@s.example:1080", "socks", "s.example", "1080", "u", "p"},
      {"https://p.example:443", "DIRECT", "https", "p.example", "443", "", ""},
      {"", "http://:http", "http", "", "http", "", ""},
      {"http://u:secret@p.example:8080/some/path", "http://u:***@p.example:8080", "http", "p.example", "8080", "u",
       "secret"},
      {"http://u@p.example", "http://u:@p.example:http", "http", "p.example", "http", "u", ""},
  };
  const char* saved = getenv("http_proxy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ProxySetting p = parseProxySetting(c.value);
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    setenv("http_proxy", c.value, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(openerFromEnvironment(httpProxyQuickSettings())->describe(), c.describe);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("secret"), std::string::npos);
  }
  // HTTP_PROXY counts only without http_proxy.
  unsetenv("http_proxy");
  setenv("HTTP_PROXY", "socks5://upper:1", 1);
  EXPECT_EQ(openerFromEnvironment(httpProxyQuickSettings())->describe(), "socks5://upper:1");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(openerFromEnvironment(httpProxyQuickSettings())->describe(), "DIRECT");
  if (saved) setenv("http_proxy", saved, 1);
}

TEST(ProxySetting, NoProxyEntries) {
  struct Case {
    const char* host;
    std::vector<std::string> list;
    bool bypass;
  } cases[] = {
      {"a.example", {"*"}, true},
      {"Data.Example.ORG", {"example.org"}, true},
      {"badexample.org", {"example.org"}, true},
      {"example.org", {" example.org"}, false},
      {"x example.org", {" example.org"}, true},
      {"other.net", {"example.org", ""}, true},
      {"other.net", {"example.org"}, false},
      {"org", {"example.org"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HTTPRequest r;
    r.host = c.host;
    EXPECT_EQ(bypassProxy(r, c.list), c.bypass);
  }
  HTTPRequest flagged;
  flagged.host = "x";
  flagged.noProxy = 1;
  EXPECT_TRUE(bypassProxy(flagged, {}));

  bool set = false;
  setenv("NO_PROXY", "upper.example", 1);
  EXPECT_EQ(noProxyFromEnvironment(&set), std::vector<std::string>{"upper.example"});
  setenv("no_proxy", "a, b,", 1);
  EXPECT_EQ(noProxyFromEnvironment(&set), (std::vector<std::string>{"a", " b", ""}));
  setenv("no_proxy", "", 1);
  EXPECT_EQ(noProxyFromEnvironment(&set), std::vector<std::string>{""});
  EXPECT_TRUE(set);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  EXPECT_TRUE(noProxyFromEnvironment(&set).empty());
  EXPECT_FALSE(set);
}

TEST(ProxySetting, Challenges) {
  std::vector<AuthChallenge> c;
  ASSERT_TRUE(parseChallenges("Basic realm=\"say \\\"hi\\\"\", charset=UTF-8", c));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].scheme, "basic");
  EXPECT_EQ(c[0].params["realm"], "say \"hi\"");
  EXPECT_EQ(c[0].params["charset"], "UTF-8");
  ASSERT_TRUE(parseChallenges("NTLM, Negotiate", c));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].scheme, "negotiate");
  ASSERT_TRUE(parseChallenges("Digest realm=x, nonce=\"n\", Basic realm=y", c));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].scheme, "basic");
  EXPECT_EQ(c[1].params["realm"], "y");
  ASSERT_TRUE(parseChallenges("Basic", c));
  for (const char* bad : {"", "   ", "Basic realm=", "Basic realm=\"open", "Basic realm x", "Basic;"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseChallenges(bad, c));
  }
}

// A CONNECT proxy demanding Basic credentials: the first tunnel request is
// answered with a 407, the retry carries the credentials, later tunnels carry
// them from the start.
TEST(HTTPProxy, TunnelsWithBasicCredentials) {
  Fake proxy("connect", "u", "p");
  auto client = through<HTTPProxyOpener>("http://u:p@127.0.0.1:" + std::to_string(proxy.port()));
  const std::string t = std::to_string(target().port());
  bool ok = false;
  HTTPResponse r = fetch(*client, "http://127.0.0.1:" + t + "/x", &ok);
  EXPECT_TRUE(ok) << r.reason << r.body;
  EXPECT_EQ(r.body, "hello");
  std::vector<std::string> log = proxy.takeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], hex("CONNECT 127.0.0.1:" + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(log[1], hex("CONNECT 127.0.0.1:" + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n"));
  r = fetch(*client, "http://localhost:" + t + "/y", &ok);
  EXPECT_TRUE(ok) << r.body;
  log = proxy.takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], hex("CONNECT localhost:" + t + " HTTP/1.1\r\nHost: localhost\r\nProxy-Authorization: Basic dTpw\r\n\r\n"));

  // A second 407 once credentials are held is final at once.
  proxy.setMode("challenge Basic realm=\"x\"");
  r = fetch(*client, "http://127.0.0.1:" + t + "/x", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(r.status, 407);
  EXPECT_EQ(r.body, "Proxy authentiation failed\n");

  // A refusal other than 407 is passed on.
  proxy.setMode("deny");
  r = fetch(*client, "http://127.0.0.1:" + t + "/x", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "not here");
}

TEST(HTTPProxy, ChallengeFlows) {
  Fake proxy("connect", "u", "p");
  const std::string p = std::to_string(proxy.port());
  const std::string url = "http://127.0.0.1:" + std::to_string(target().port()) + "/x";
  struct Case {
    const char* name;
    const char* mode;
    std::string proxy;
    int status;
    std::string body;
    size_t tunnels;  // CONNECT requests the proxy saw
  } cases[] = {
      {"a second 407 on the retry", "challenge Basic realm=\"a \\\"b\\\"\"", "http://u:p@127.0.0.1:" + p, 407, "who", 2},
      {"NTLM and Negotiate only", "challenge NTLM, Negotiate", "http://u:p@127.0.0.1:" + p, 407,
       "Unsupported authentication scheme: ntlmUnsupported authentication scheme: negotiate", 1},
      {"an unparsable challenge", "challenge Basic realm=\"open", "http://u:p@127.0.0.1:" + p, 407,
       "Failed to parse authentiation challenge: Basic realm=\"open\n", 1},
      {"a 407 without a challenge", "noheader", "http://u:p@127.0.0.1:" + p, 407, "who", 1},
      {"no user configured", "ok", "http://127.0.0.1:" + p, 407, "credentials, please", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.setMode(c.mode);
    auto client = through<HTTPProxyOpener>(c.proxy);
    bool ok = true;
    const HTTPResponse r = fetch(*client, url, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const std::vector<std::string> log = proxy.takeLog();
    EXPECT_EQ(log.size(), c.tunnels);
    if (std::string(c.name) == "no user configured" && log.size() == 2) {
      // Basic credentials of an empty user and password.
      EXPECT_NE(log[1].find(hex("Proxy-Authorization: Basic Og==\r\n")), std::string::npos);
    }
  }
}

// HTTPS through either proxy still checks the target's certificate.
TEST(HTTPProxy, TlsThroughTunnelsIsVerified) {
  const char* saved = getenv("SSL_CERT_FILE");
  const std::string old = saved ? saved : "";
  setenv("SSL_CERT_FILE", TestCertificates::get().file("ca.pem").c_str(), 1);
  TlsTestServer tls({"server", "other"});
  Fake connect("connect", "-", "-");
  Fake socks("socks", "-", "-");
  const std::vector<std::unique_ptr<HTTPClient>> clients = [&] {
    std::vector<std::unique_ptr<HTTPClient>> v;
    v.push_back(through<HTTPProxyOpener>("http://127.0.0.1:" + std::to_string(connect.port())));
    v.push_back(through<SOCKS5Opener>("socks5://127.0.0.1:" + std::to_string(socks.port())));
    return v;
  }();
  for (const auto& client : clients) {
    SCOPED_TRACE(client->opener().describe());
    bool ok = false;
    HTTPResponse r = fetch(*client, "https://localhost:" + std::to_string(tls.port("server")) + "/", &ok);
    EXPECT_TRUE(ok) << r.reason << r.body;
    EXPECT_EQ(r.body, "sni=localhost");
    r = fetch(*client, "https://localhost:" + std::to_string(tls.port("other")) + "/", &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(r.body.find("hostname mismatch"), std::string::npos) << r.body;
  }
  if (saved)
    setenv("SSL_CERT_FILE", old.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

TEST(SOCKS5Proxy, ConnectsByAddressOrName) {
  Fake proxy("socks", "u", "p");
  auto client = through<SOCKS5Opener>("socks5://u:p@127.0.0.1:" + std::to_string(proxy.port()));
  const int t = target().port();
  const std::string port2 = hex(std::string{static_cast<char>(t >> 8), static_cast<char>(t & 0xFF)});
  struct Case {
    std::string host;
    std::string address;  // as sent, in hex
  } cases[] = {
      {"127.0.0.1", "01" + hex(std::string("\x7f\x00\x00\x01", 4))},
      {"[::1]", "04" + hex(std::string(15, '\0') + "\x01")},
      {"data.example", "030c" + hex("data.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    bool ok = false;
    const HTTPResponse r = fetch(*client, "http://" + c.host + ":" + std::to_string(t) + "/x", &ok);
    EXPECT_TRUE(ok) << r.body;
    EXPECT_EQ(r.body, "hello");
    const std::vector<std::string> log = proxy.takeLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "05020002");
    EXPECT_EQ(log[1], "0101" + hex("u") + "01" + hex("p"));
    EXPECT_EQ(log[2], "050100" + c.address + port2);
  }
  Fake open("socks", "-", "-");
  auto anonymous = through<SOCKS5Opener>("socks5://127.0.0.1:" + std::to_string(open.port()));
  EXPECT_EQ(fetch(*anonymous, "http://127.0.0.1:" + std::to_string(t) + "/x").body, "hello");
  EXPECT_EQ(open.takeLog().at(0), "050100");
}

TEST(SOCKS5Proxy, Failures) {
  Fake proxy("socks", "u", "p");
  auto client = through<SOCKS5Opener>("socks5://u:p@127.0.0.1:" + std::to_string(proxy.port()));
  const std::string url = "http://127.0.0.1:" + std::to_string(target().port()) + "/x";
  struct Case {
    std::string mode;
    std::string body;
  } cases[] = {
      {"version", "Unknown SOCKS version 4\n"},
      {"method255", "Auth methods not supported\n"},
      {"authversion", "Unknown basic auth version 2\n"},
      {"authfail", "Basic auth failed\n"},
      {"reply 1", "General SOCKS server failure\n"},
      {"reply 2", "Connection not allowed by ruleset\n"},
      {"reply 3", "Network unreachable\n"},
      {"reply 4", "Host unreachable\n"},
      {"reply 5", "Connection refused\n"},
      {"reply 6", "TTL expired\n"},
      {"reply 7", "Command not supported\n"},
      {"reply 8", "Address type not supported\n"},
      {"reply 9", "SOCKS protocol error\n"},
      {"bound200", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    proxy.setMode(c.mode);
    bool ok = false;
    const HTTPResponse r = fetch(*client, url, &ok);
    EXPECT_EQ(ok, c.mode == "bound200");
    EXPECT_EQ(r.body, c.body);
    if (!ok) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.reason, "Failed to open connection");
    }
  }
  auto longUser = through<SOCKS5Opener>("socks5://" + std::string(256, 'u') + ":p@127.0.0.1:" +
                                        std::to_string(proxy.port()));
  EXPECT_EQ(fetch(*longUser, url).body, "The SOCKS5 user name is longer than 255 bytes\n");
}

// curl, through the same fakes, gets what we get: they behave as proxies.
TEST(HTTPProxy, FakesServeCurlToo) {
  Fake connect("connect", "u", "p");
  Fake socks("socks", "u", "p");
  const std::string t = std::to_string(target().port());
  testutil::CommandResult r = testutil::run(
      {"curl", "-sS", "--proxy", "http://u:p@127.0.0.1:" + std::to_string(connect.port()), "--proxytunnel",
       "http://127.0.0.1:" + t + "/x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  r = testutil::run({"curl", "-sS", "--proxy", "socks5h://u:p@127.0.0.1:" + std::to_string(socks.port()),
                     "http://data.example:" + t + "/x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  const std::vector<std::string> log = socks.takeLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].substr(6, 4 + 2 * 12), "030c" + hex("data.example"));
}

}  // namespace
