#ifndef DRIVER_BASE_HTTP_HTTPPROXY_H
#define DRIVER_BASE_HTTP_HTTPPROXY_H

// Proxies named in the environment (http_proxy, else HTTP_PROXY):
//
//   http://[user[:password]@]host[:port]     HTTPProxyOpener (CONNECT tunnel)
//   socks5://[user[:password]@]host[:port]   SOCKS5Opener ("socks" too)
//   host[:port]                               as http://
//
// Requests whose host matches no_proxy (else NO_PROXY) connect directly.
// Through either proxy the request runs end to end in the tunnel, with TLS
// to the target for "https" and the same certificate and name checks as a
// direct connection. Proxy passwords are shown as "***".
//
// Thread-safety: openers are shared by all threads; the only state that
// changes is the CONNECT proxy's credentials, installed once and never freed
// while the opener lives.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/HTTPOpener.h"

// Adds "Authorization" (or "Proxy-Authorization" for a proxy) with the
// request's own user and password, unless the request has that header.
class BasicAuth final : public HTTPAuth {
 public:
  explicit BasicAuth(bool proxy) : proxy_(proxy) {}
  void sign(HTTPRequest& request) override;

 private:
  bool proxy_;
};

// One challenge of a Proxy-Authenticate header: the scheme in lower case and
// its parameters (names in lower case; the first of a name wins).
struct AuthChallenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};

// Parses a Proxy-Authenticate value into challenges; false when it is
// malformed or holds none.
bool parseChallenges(const std::string& value, std::vector<AuthChallenge>& challenges);

// A proxy setting split into its parts; port is the scheme when none is given.
struct ProxySetting {
  std::string scheme, host, port, user, password;
};
ProxySetting parseProxySetting(const std::string& value);

// The opener for http_proxy (else HTTP_PROXY); direct when neither is set or
// the scheme is neither "http" nor "socks"/"socks5" (an "https" proxy is
// ignored with a warning, given once).
std::unique_ptr<HTTPOpener> openerFromEnvironment(const HTTPClientSettings& settings);

// Whether the request goes around the proxy: its noProxy flag, or an entry
// of list that is "*" or ends its host (ignoring case). An empty entry matches
// every host.
bool bypassProxy(const HTTPRequest& request, const std::vector<std::string>& list);
bool bypassProxy(const HTTPRequest& request);

class ProxyOpener : public HTTPOpener {
 public:
  ProxyOpener(const HTTPClientSettings& settings, const ProxySetting& proxy);
  std::string describe() const override;

 protected:
  // The target's port as a number, or 0 with the response filled.
  int targetPort(const HTTPRequest& request, HTTPResponse& response) const;
  // Puts TLS for request on a tunnel whose top is a buffering BIO.
  BIO* finishTunnel(BIO* tunnel, const HTTPRequest& request, HTTPResponse& response);

  ProxySetting proxy_;
};

class HTTPProxyOpener final : public ProxyOpener {
 public:
  HTTPProxyOpener(const HTTPClientSettings& settings, const ProxySetting& proxy) : ProxyOpener(settings, proxy) {}
  ~HTTPProxyOpener() override;
  BIO* connect(HTTPRequest& request, HTTPResponse& response) override;

 private:
  // One CONNECT exchange: the tunnel, or null with the response filled.
  BIO* openTunnel(const HTTPRequest& request, int port, HTTPResponse& response);

  std::atomic<BasicAuth*> credentials_{nullptr};  // owned; set at the first 407
};

class SOCKS5Opener final : public ProxyOpener {
 public:
  SOCKS5Opener(const HTTPClientSettings& settings, const ProxySetting& proxy) : ProxyOpener(settings, proxy) {}
  BIO* connect(HTTPRequest& request, HTTPResponse& response) override;
};

#endif
