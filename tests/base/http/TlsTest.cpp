#include <gtest/gtest.h>
#include <stdlib.h>

#include "HttpTestServers.h"
#include "base/http/HTTPClient.h"

namespace {

// The client trusts the test CA through SSL_CERT_FILE, as a user would point
// it at a private CA; the environment is read when a client is made.
class Tls : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("SSL_CERT_FILE");
    saved_ = old ? old : "";
    hadOld_ = old != nullptr;
    setenv("SSL_CERT_FILE", TestCertificates::get().file("ca.pem").c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_)
      setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  static HTTPResponse get(const std::string& url, bool* ok = nullptr) {
    HTTPClientSettings s;
    s.connectTimeoutMs = 5000;
    s.ioTimeoutMs = 5000;
    HTTPClient client(s);
    HTTPRequest request;
    request.setUrl(url);
    HTTPResponse response;
    HTTPAuth none;
    const bool r = client.request(request, response, none);
    if (ok) *ok = r;
    return response;
  }

 private:
  std::string saved_;
  bool hadOld_ = false;
};

// A verified server answers and sees the name; an untrusted, misnamed or
// expired certificate fails the connection with the TLS library's reason.
TEST_F(Tls, ChecksCertificatesAndNames) {
  TlsTestServer server({"server", "selfsigned", "other", "expired"});
  const std::string port = std::to_string(server.port("server"));
  bool ok = false;
  HTTPResponse r = get("https://localhost:" + port + "/", &ok);
  EXPECT_TRUE(ok) << r.reason << "\n" << r.body;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "sni=localhost");
  // An address is checked against the certificate's addresses; no name is
  // sent for it.
  r = get("https://127.0.0.1:" + port + "/", &ok);
  EXPECT_TRUE(ok) << r.body;
  EXPECT_EQ(r.body, "sni=None");

  struct Case {
    const char* cert;
    const char* reason;
  } cases[] = {
      {"selfsigned", "self-signed certificate"},
      {"other", "hostname mismatch"},
      {"expired", "certificate has expired"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cert);
    ok = true;
    r = get("https://localhost:" + std::to_string(server.port(k.cert)) + "/", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_NE(r.body.find(k.reason), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("certificate verify failed"), std::string::npos) << r.body;
  }
}

TEST_F(Tls, RedirectMayNotLeaveTls) {
  TlsTestServer server({"server"});
  LoopbackServer plain([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\nplain"); });
  bool ok = true;
  const HTTPResponse r =
      get("https://localhost:" + std::to_string(server.port("server")) + "/redirect?to=" + plain.url("/x"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(r.reason, "Redirect refused");
  EXPECT_NE(r.body.find("it leaves TLS"), std::string::npos) << r.body;
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
