#include "base/http/HTTPProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/http/TextHelpers.h"

namespace {

const char* const kSocksReplyText[] = {
    nullptr,
    "General SOCKS server failure",
    "Connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "Connection refused",
    "TTL expired",
    "Command not supported",
    "Address type not supported",
};

constexpr size_t kMaxToken = 1023;

// Prints a warning once per process and key.
void warnOnce(std::once_flag& flag, const std::string& text) {
  std::call_once(flag, [&] { fprintf(stderr, "Warning: %s\n", text.c_str()); });
}

bool isSeparator(char c) { return c == '"' || strchr("(),/:;<=>?@[]{}\\ \t", c) != nullptr; }

void skipBlanks(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

bool readToken(const std::string& s, size_t& i, std::string& token) {
  const size_t from = i;
  while (i < s.size() && !isSeparator(s[i])) ++i;
  token = s.substr(from, i - from);
  return !token.empty() && token.size() <= kMaxToken;
}

void fail(HTTPResponse& response, const std::string& body) {
  response.status = 400;
  response.reason = "Failed to open connection";
  response.body = body;
}

bool writeAll(BIO* b, const std::string& bytes) {
  return BIO_write(b, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()) &&
         BIO_flush(b) == 1;
}

bool readExactly(BIO* b, unsigned char* out, int count) {
  while (count > 0) {
    const int n = BIO_read(b, out, count);
    if (n <= 0) return false;
    out += n;
    count -= n;
  }
  return true;
}

}  // namespace

void BasicAuth::sign(HTTPRequest& request) {
  const char* name = proxy_ ? "Proxy-Authorization" : "Authorization";
  if (request.headers.count(name)) return;
  const std::string credentials = request.user + ":" + request.password;
  request.headers[name] =
      "Basic " + base64Encode(credentials.data(), static_cast<uint32_t>(credentials.size()), true);
}

bool parseChallenges(const std::string& s, std::vector<AuthChallenge>& challenges) {
  challenges.clear();
  size_t i = 0;
  for (;;) {
    AuthChallenge c;
    skipBlanks(s, i);
    if (i == s.size()) return !challenges.empty();
    if (!readToken(s, i, c.scheme)) return false;
    c.scheme = toLower(c.scheme);
    if (i == s.size() || (s[i] != ' ' && s[i] != '\t')) {
      if (i < s.size()) {
        if (s[i] != ',') return false;
        ++i;
        skipBlanks(s, i);
      }
      challenges.push_back(c);
      continue;
    }
    // Parameters: name=value pairs separated by ",".
    for (;;) {
      skipBlanks(s, i);
      if (i == s.size()) break;
      std::string name;
      const size_t nameAt = i;
      if (!readToken(s, i, name)) return false;
      name = toLower(name);
      skipBlanks(s, i);
      if (i == s.size()) return false;
      if (s[i] != '=') {
        // Not a parameter: the scheme of the next challenge.
        i = nameAt;
        break;
      }
      ++i;
      skipBlanks(s, i);
      std::string value;
      if (i < s.size() && s[i] == '"') {
        ++i;
        for (;;) {
          if (i == s.size()) return false;
          char ch = s[i++];
          if (ch == '"') break;
          if (ch == '\\') {
            if (i == s.size()) return false;
            ch = s[i++];
          }
          value += ch;
          if (value.size() > kMaxToken) return false;
        }
      } else if (!readToken(s, i, value)) {
        return false;
      }
      skipBlanks(s, i);
      if (i < s.size()) {
        if (s[i] != ',') return false;
        ++i;
      }
      c.params.emplace(name, value);
    }
    challenges.push_back(c);
  }
}

ProxySetting parseProxySetting(const std::string& value) {
  ProxySetting p;
  std::string rest = value;
  const size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    p.scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  } else {
    p.scheme = "http";
  }
  rest = rest.substr(0, rest.find('/'));
  const size_t at = rest.find('@');
  if (at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    const size_t colon = info.find(':');
    p.user = info.substr(0, colon);
    if (colon != std::string::npos) p.password = info.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  const size_t colon = rest.find(':');
  p.host = rest.substr(0, colon);
  p.port = colon != std::string::npos ? rest.substr(colon + 1) : p.scheme;
  return p;
}

std::unique_ptr<HTTPOpener> openerFromEnvironment(const HTTPClientSettings& settings) {
  const char* value = getenv("http_proxy");
  if (!value) value = getenv("HTTP_PROXY");
  if (!value) return std::unique_ptr<HTTPOpener>(new HTTPOpener(settings));
  const ProxySetting p = parseProxySetting(value);
  if (p.scheme == "http") return std::unique_ptr<HTTPOpener>(new HTTPProxyOpener(settings, p));
  if (p.scheme == "socks" || p.scheme == "socks5") return std::unique_ptr<HTTPOpener>(new SOCKS5Opener(settings, p));
  static std::once_flag warned;
  warnOnce(warned, "the proxy setting's scheme \"" + p.scheme +
                       "\" is not supported (only http and socks5); connecting directly");
  return std::unique_ptr<HTTPOpener>(new HTTPOpener(settings));
}

bool bypassProxy(const HTTPRequest& request, const std::vector<std::string>& list) {
  if (request.noProxy) return true;
  for (const std::string& entry : list) {
    if (entry == "*") return true;
    if (entry.size() <= request.host.size() &&
        strcasecmp(request.host.c_str() + request.host.size() - entry.size(), entry.c_str()) == 0)
      return true;
  }
  return false;
}

bool bypassProxy(const HTTPRequest& request) {
  const std::vector<std::string>& list = noProxyList();
  for (const std::string& entry : list) {
    if (entry.empty()) {
      static std::once_flag warned;
      warnOnce(warned, "no_proxy holds an empty entry, which sends every host around the proxy");
      break;
    }
  }
  return bypassProxy(request, list);
}

ProxyOpener::ProxyOpener(const HTTPClientSettings& settings, const ProxySetting& proxy)
    : HTTPOpener(settings), proxy_(proxy) {}

std::string ProxyOpener::describe() const {
  std::string d = proxy_.scheme == "http" ? "http://" : "socks5://";
  if (!proxy_.user.empty() || !proxy_.password.empty())
    d += proxy_.user + ":" + (proxy_.password.empty() ? "" : "***") + "@";
  d += proxy_.host;
  if (!proxy_.port.empty()) d += ":" + proxy_.port;
  return d;
}

int ProxyOpener::targetPort(const HTTPRequest& request, HTTPResponse& response) const {
  const std::string text = request.port.empty() ? request.scheme : request.port;
  char* end = nullptr;
  const long n = strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && n > 0 && n < 65536) return static_cast<int>(n);
  if (struct servent* s = getservbyname(text.c_str(), nullptr)) return ntohs(static_cast<uint16_t>(s->s_port));
  fail(response, "Unknown port " + text + "\n");
  return 0;
}

BIO* ProxyOpener::finishTunnel(BIO* tunnel, const HTTPRequest& request, HTTPResponse& response) {
  if (request.scheme != "https") return tunnel;
  // TLS goes between the socket and the buffer: take the buffer off (it holds
  // nothing yet, as the target has not spoken) and build the chain anew.
  BIO* socket = BIO_pop(tunnel);
  BIO_free(tunnel);
  return finishConnection(socket, request, response);
}

HTTPProxyOpener::~HTTPProxyOpener() { delete credentials_.load(); }

BIO* HTTPProxyOpener::openTunnel(const HTTPRequest& request, int port, HTTPResponse& response) {
  HTTPRequest tunnel;
  tunnel.method = "CONNECT";
  tunnel.scheme = "http";
  tunnel.host = proxy_.host;
  tunnel.port = proxy_.port;
  tunnel.user = proxy_.user;
  tunnel.password = proxy_.password;
  const std::string host = request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
  tunnel.path = host + ":" + std::to_string(port);
  tunnel.headers["Host"] = request.host;
  BIO* stream = HTTPOpener::connect(tunnel, response);
  if (!stream) return nullptr;
  if (BasicAuth* auth = credentials_.load()) auth->sign(tunnel);
  if (!writeRequest(stream, tunnel) || !readResponseHead(stream, response) ||
      (response.status != 200 && !readResponseBody(stream, response))) {
    BIO_free_all(stream);
    if (response.status == 0) fail(response, "The proxy " + describe() + " did not answer the tunnel request\n");
    return nullptr;
  }
  if (response.status != 200) {
    BIO_free_all(stream);
    return nullptr;
  }
  return stream;
}

BIO* HTTPProxyOpener::connect(HTTPRequest& request, HTTPResponse& response) {
  if (bypassProxy(request)) return HTTPOpener::connect(request, response);
  const int port = targetPort(request, response);
  if (port == 0) return nullptr;
  BIO* stream = openTunnel(request, port, response);
  if (!stream && response.status == 407) {
    const auto challenge = response.headers.find("proxy-authenticate");
    if (challenge == response.headers.end()) return nullptr;
    std::vector<AuthChallenge> challenges;
    if (!parseChallenges(challenge->second, challenges)) {
      response.body = "Failed to parse authentiation challenge: " + challenge->second + "\n";
      return nullptr;
    }
    if (credentials_.load()) {
      response.body = "Proxy authentiation failed\n";
      return nullptr;
    }
    response.body.clear();
    bool basic = false;
    for (const AuthChallenge& c : challenges) {
      if (c.scheme == "basic") {
        // The first one installed stays: another thread may be signing with
        // it, and all hold the same proxy user and password.
        BasicAuth* fresh = new BasicAuth(true);
        BasicAuth* none = nullptr;
        if (!credentials_.compare_exchange_strong(none, fresh)) delete fresh;
        basic = true;
        break;
      }
      response.body += "Unsupported authentication scheme: " + c.scheme;
    }
    if (!basic) return nullptr;
    response.headers.clear();
    response.body.clear();
    stream = openTunnel(request, port, response);
  }
  if (!stream) return nullptr;
  response.headers.clear();
  response.body.clear();
  return finishTunnel(stream, request, response);
}

BIO* SOCKS5Opener::connect(HTTPRequest& request, HTTPResponse& response) {
  if (bypassProxy(request)) return HTTPOpener::connect(request, response);
  const int port = targetPort(request, response);
  if (port == 0) return nullptr;
  // One-byte lengths carry these: a longer value cannot be sent whole.
  for (const auto& v : {std::make_pair("user name", &proxy_.user), std::make_pair("password", &proxy_.password),
                        std::make_pair("target host name", &request.host)})
    if (v.second->size() > 255) {
      fail(response, std::string("The SOCKS5 ") + v.first + " is longer than 255 bytes\n");
      return nullptr;
    }
  BIO* socket = tcpConnect(proxy_.host, proxy_.port, response, settings_.connectTimeoutMs, settings_.ioTimeoutMs);
  if (!socket) return nullptr;
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (!buffer) {
    BIO_free_all(socket);
    return nullptr;
  }
  BIO* stream = BIO_push(buffer, socket);
  auto failWith = [&](const std::string& body) -> BIO* {
    BIO_free_all(stream);
    if (!body.empty()) fail(response, body);
    return nullptr;
  };
  unsigned char reply[262];
  auto signedByte = [](unsigned char b) { return static_cast<int>(static_cast<signed char>(b)); };
  const bool withUser = !proxy_.user.empty();
  const std::string greeting = withUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (!writeAll(stream, greeting) || !readExactly(stream, reply, 2)) return failWith("");
  char text[64];
  if (reply[0] != 5) {
    snprintf(text, sizeof text, "Unknown SOCKS version %d\n", signedByte(reply[0]));
    return failWith(text);
  }
  if (reply[1] == 2) {
    std::string auth("\x01", 1);
    auth += static_cast<char>(proxy_.user.size());
    auth += proxy_.user;
    auth += static_cast<char>(proxy_.password.size());
    auth += proxy_.password;
    if (!writeAll(stream, auth) || !readExactly(stream, reply, 2)) return failWith("");
    if (reply[0] != 1) {
      snprintf(text, sizeof text, "Unknown basic auth version %d\n", signedByte(reply[0]));
      return failWith(text);
    }
    if (reply[1] != 0) return failWith("Basic auth failed\n");
  } else if (reply[1] != 0) {
    return failWith("Auth methods not supported\n");
  }
  std::string request5("\x05\x01\x00", 3);
  unsigned char address[16];
  if (inet_pton(AF_INET, request.host.c_str(), address) == 1) {
    request5 += '\x01';
    request5.append(reinterpret_cast<const char*>(address), 4);
  } else if (inet_pton(AF_INET6, request.host.c_str(), address) == 1) {
    request5 += '\x04';
    request5.append(reinterpret_cast<const char*>(address), 16);
  } else {
    request5 += '\x03';
    request5 += static_cast<char>(request.host.size());
    request5 += request.host;
  }
  request5 += static_cast<char>(port >> 8);
  request5 += static_cast<char>(port & 0xFF);
  if (!writeAll(stream, request5) || !readExactly(stream, reply, 4)) return failWith("");
  if (reply[0] != 5) {
    snprintf(text, sizeof text, "Unknown SOCKS version %d\n", signedByte(reply[0]));
    return failWith(text);
  }
  if (reply[1] >= 1 && reply[1] <= 8) return failWith(std::string(kSocksReplyText[reply[1]]) + "\n");
  if (reply[1] != 0 || reply[2] != 0) return failWith("SOCKS protocol error\n");
  // The bound address is of no use to us, but must not be read as data.
  int skip = 0;
  if (reply[3] == 1) {
    skip = 6;
  } else if (reply[3] == 4) {
    skip = 18;
  } else if (reply[3] == 3) {
    if (!readExactly(stream, reply, 1)) return failWith("");
    skip = reply[0] + 2;
  }
  if (skip > 0 && !readExactly(stream, reply, skip)) return failWith("");
  return finishTunnel(stream, request, response);
}
