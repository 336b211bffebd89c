/*
 * Carries out HTTP/1.1 requests over OpenSSL BIO streams, one connection for each exchange.
 * request() signs and calls exchange(), which connects through the opener, writes the request,
 * reads head and body, and frees the stream; request() then returns the answer, follows its
 * redirect or pauses and goes round again. The readers return false for cut or malformed input,
 * and exchange() turns a failure caused by a socket timeout into response.stalled. Response header
 * names are stored in lower case, which the later lookups rely on. Origins given to noteStalled()
 * are refused without connecting.
 */
#include "base/http/HTTPClient.h"

#include <openssl/bio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/EnvSetting.h"
#include "base/http/HTTPOpener.h"
#include "base/http/HTTPProxy.h"
#include "base/http/TextHelpers.h"
#include "base/http/UrlSecrets.h"

namespace {

// Header lines longer than this fail the response: no server we talk to
// sends such lines, and a stream of bytes without a newline must not grow
// memory without bound.
constexpr int kMaxLine = 64 * 1024;
// Counts the first exchange as well, so a request is repeated at most four times.
constexpr int kMaxExchanges = 5;
constexpr size_t kReadPiece = 64 * 1024;

const char kRedacted[] = "<redacted>";

// A read that gave up because nothing arrived within the socket's timeout.
bool timedOut(BIO* stream) { return errno == EAGAIN || errno == EWOULDBLOCK || BIO_should_retry(stream); }

std::string originOf(const HTTPRequest& r) {
  return r.scheme + "://" + toLower(r.host) + ":" + (r.port.empty() ? r.scheme : r.port);
}

// One line without its trailing "\r" and "\n" characters. False at the end of
// the stream, on a read error and for a line over kMaxLine; eof tells the
// first apart.
bool readLine(BIO* stream, std::string& line, bool* eof = nullptr) {
  // BIO_gets stores at most size - 1 characters and a terminator, so this size lets in kMaxLine
  // characters and their newline. A result of kMaxLine + 1 characters not ending in a newline
  // therefore means that the line goes on.
  line.resize(kMaxLine + 2);
  const int n = BIO_gets(stream, &line[0], kMaxLine + 2);
  if (eof) *eof = n == 0;
  if (n <= 0) {
    line.clear();
    return false;
  }
  line.resize(static_cast<size_t>(n));
  if (n == kMaxLine + 1 && line.back() != '\n') return false;  // too long
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

// Exactly count bytes appended to body.
bool readBody(BIO* stream, std::string& body, uint64_t count) {
  char piece[kReadPiece];
  while (count > 0) {
    const int want = static_cast<int>(count < kReadPiece ? count : kReadPiece);
    const int n = BIO_read(stream, piece, want);
    // The end of the stream is a failure here, unlike in readToEnd, because bytes of the announced
    // count are still due. What did arrive stays in body.
    if (n <= 0) return false;
    body.append(piece, static_cast<size_t>(n));
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

// Everything up to the end of the stream; false when it ends with an error
// (a timeout, or a TLS stream cut without its closing message), or when the
// body passes maxBody (not 0: *tooLarge set).
bool readToEnd(BIO* stream, std::string& body, uint64_t maxBody, bool* tooLarge) {
  char piece[kReadPiece];
  for (;;) {
    const int n = BIO_read(stream, piece, static_cast<int>(kReadPiece));
    if (n == 0) return true;
    if (n < 0) return false;
    // The limit is tested after appending, so body can exceed maxBody by up to one piece before
    // the read is given up.
    body.append(piece, static_cast<size_t>(n));
    if (maxBody && body.size() > maxBody) {
      *tooLarge = true;
      return false;
    }
  }
}

// A count made only of digits of the base (after blanks), within int64.
bool parseCount(const std::string& text, int base, uint64_t& count) {
  const std::string t = trimBlanks(text);
  // strtoll would take a sign, so the first character has to be a digit: "-5" and "+5" are
  // refused.
  if (t.empty() || !isxdigit(static_cast<unsigned char>(t[0])) || (base == 10 && !isdigit(static_cast<unsigned char>(t[0]))))
    return false;
  // strtoll sets errno only on failure; a value left from an earlier call would look like an
  // overflow.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(t.c_str(), &end, base);
  if (errno == ERANGE || v < 0) return false;
  // A decimal count must use up the whole text. This also refuses a repeated content-length, which
  // readHeaders joins into a text such as "5,5".
  if (base == 10 && *end != '\0') return false;
  count = static_cast<uint64_t>(v);
  return true;
}

bool readStatusLine(BIO* stream, HTTPResponse& response) {
  std::string line;
  if (!readLine(stream, line)) return false;
  if (line.compare(0, 5, "HTTP/") != 0) return false;
  const size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  const std::string version = line.substr(5, space - 5);
  if (version == "1.1") {
    response.version = 11;
  } else if (version == "1.0") {
    response.version = 10;
  } else if (version == "0.9") {
    response.version = 9;
  } else {
    return false;
  }
  // The space after the code is required even when no reason follows. "HTTP/1.1 200 OK" gives
  // version 11, status 200 and reason "OK".
  const size_t second = line.find(' ', space + 1);
  if (second == std::string::npos) return false;
  const std::string code = line.substr(space + 1, second - space - 1);
  if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos) return false;
  response.status = static_cast<int32_t>(strtol(code.c_str(), nullptr, 10));
  response.reason = line.substr(second + 1);
  // Set only once the whole line is accepted, so it stays true when the headers or the body fail
  // afterwards.
  response.answered = true;
  return true;
}

bool readHeaders(BIO* stream, HTTPResponse& response) {
  std::string line;
  std::string* last = nullptr;
  for (;;) {
    bool eof = false;
    // A stream that ends here ends the headers as an empty line would; a read error or an overlong
    // line fails.
    if (!readLine(stream, line, &eof)) return eof;
    if (line.empty()) return true;
    // A line starting with a blank continues the value before it and is appended with that blank.
    // As the very first line it has nothing to continue and fails.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!last) return false;
      *last += line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = toLower(line.substr(0, colon));
    const size_t valueAt = line.find_first_not_of(" \t", colon + 1);
    const std::string value = valueAt == std::string::npos ? std::string() : line.substr(valueAt);
    auto it = response.headers.find(name);
    // Repeated headers become one value in order of arrival: "a" and then "b" are stored as "a,b".
    if (it != response.headers.end()) {
      it->second += "," + value;
    } else {
      it = response.headers.emplace(name, value).first;
    }
    last = &it->second;
  }
}

bool readChunkedBody(BIO* stream, std::string& body, uint64_t maxBody, bool* tooLarge) {
  std::string line;
  for (;;) {
    // The end of the stream before the last chunk is a cut body.
    if (!readLine(stream, line)) return false;
    uint64_t size = 0;
    // The size is hexadecimal, and anything from ";" on is dropped: "1a;x=y" announces 26 bytes.
    if (!parseCount(line.substr(0, line.find(';')), 16, size)) return false;
    if (size == 0) {
      // Trailer lines, up to the empty line that ends the message.
      bool eof = false;
      while (readLine(stream, line, &eof))
        if (line.empty()) return true;
      return eof;
    }
    // Tested before the chunk is read, so body never grows past maxBody. The sum cannot wrap,
    // since parseCount keeps size within int64.
    if (maxBody && body.size() + size > maxBody) {
      *tooLarge = true;
      return false;
    }
    if (!readBody(stream, body, size)) return false;
    // The line break that closes a chunk's data reads as an empty line; anything else means the
    // announced size was wrong.
    if (!readLine(stream, line) || !line.empty()) return false;
  }
}

// A port may also be given as the scheme's name, so "https" counts as the default port of https.
bool isDefaultPort(const std::string& scheme, const std::string& port) {
  return port.empty() || port == scheme || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

bool sameOrigin(const HTTPRequest& a, const HTTPRequest& b) {
  auto port = [](const HTTPRequest& r) {
    if (r.port.empty() || r.port == r.scheme) return std::string(r.scheme == "https" ? "443" : "80");
    return r.port;
  };
  return a.scheme == b.scheme && toLower(a.host) == toLower(b.host) && port(a) == port(b);
}

// Rewrites request for a redirect to location; false when the target is
// refused (why says so).
bool followRedirect(HTTPRequest& request, const std::string& location, std::string& why) {
  // All changes go into a copy, so a refused redirect leaves request as it was.
  HTTPRequest next = request;
  const size_t sep = location.find("://");
  std::string target = location;
  if (sep == std::string::npos && location.compare(0, 2, "//") == 0) target = request.scheme + ":" + location;
  if (target.find("://") != std::string::npos) {
    // A user or password inside the target is parsed but not used; next keeps those of the request
    // unless the origin changes.
    std::string user, password;
    parseUrl(target, next.scheme, next.host, next.port, user, password, next.path, next.query);
    next.scheme = toLower(next.scheme);
  } else {
    // A reference on the same host: an absolute path, or one relative to
    // the current path's folder. It brings its own query, if any.
    std::string path = target;
    const size_t q = path.find('?');
    next.query = q == std::string::npos ? std::string() : path.substr(q + 1);
    if (q != std::string::npos) path.resize(q);
    // "?x=1" alone keeps the current path with the new query, and "c" seen from "/a/b" leads to
    // "/a/c".
    if (path.empty()) {
      path = request.path;
    } else if (path[0] != '/') {
      const size_t slash = request.path.rfind('/');
      path = (slash == std::string::npos ? std::string("/") : request.path.substr(0, slash + 1)) + path;
    }
    next.path = path;
  }
  if (request.scheme == "https" && next.scheme != "https") {
    why = "Refused redirect from " + request.redactedUrl() + " to " + next.redactedUrl() +
          ": it leaves TLS\n";
    return false;
  }
  if (!sameOrigin(request, next)) {
    // Credentials were meant for the first origin only.
    next.user.clear();
    next.password.clear();
    for (auto it = next.headers.begin(); it != next.headers.end();) {
      const std::string name = toLower(it->first);
      if (name == "authorization" || name == "proxy-authorization" || name.compare(0, 6, "x-amz-") == 0)
        it = next.headers.erase(it);
      else
        ++it;
    }
    // The copied header still names the old host, and writeRequest sends the headers as they
    // stand.
    next.headers["Host"] = next.hostHeader();
  }
  request = next;
  return true;
}

// A negative setting derives the pause from the process id, from 0 to 990 ms: process 1234 waits
// 340 ms. Processes limited at the same moment thus tend to come back at different times.
int rateLimitPauseMs(const HTTPClientSettings& s) {
  return s.rateLimitPauseMs >= 0 ? s.rateLimitPauseMs : static_cast<int>(getpid() % 100) * 10;
}

}  // namespace

// The base authenticator leaves requests unsigned and adds no redirect rule to those of
// followRedirect.
void HTTPAuth::sign(HTTPRequest&) {}

bool HTTPAuth::acceptRedirect(const HTTPRequest&, std::string&) { return true; }

// Decides what dump() hides, in requests and responses alike; a new header that carries a secret
// has to be added here.
bool isSecretHeader(const std::string& name) {
  const std::string n = toLower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "x-amz-security-token";
}

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query) {
  scheme.clear();
  host.clear();
  port.clear();
  user.clear();
  password.clear();
  path.clear();
  query.clear();
  std::string rest = url;
  const size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  // The path is cut off first, so that an "@" or ":" inside it is not taken for a user or a port.
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    path = rest.substr(slash);
    rest.resize(slash);
  }
  const size_t at = rest.find('@');
  if (at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    const size_t colon = info.find(':');
    user = info.substr(0, colon);
    if (colon != std::string::npos) password = info.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  // For an empty rest, rest[0] is the terminator, so the index is valid. The host is stored
  // without its brackets; hostHeader() and redactedUrl() put them back.
  const size_t close = rest[0] == '[' ? rest.find(']') : std::string::npos;
  if (!rest.empty() && close != std::string::npos) {
    // An IPv6 literal: [address] or [address]:port
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  const size_t q = path.find('?');
  if (q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  return true;
}

bool HTTPRequest::setUrl(const std::string& url) {
  parseUrl(url, scheme, host, port, user, password, path, query);
  // Needs the parsed scheme, user, host and port, so it has to follow parseUrl.
  password = revealUrlPassword(scheme, user, host, port, password);
  // Any other method has to be set after this call; headers and body are left alone.
  method = "GET";
  return true;
}

// A colon in the host marks an IPv6 address: "::1" with port 8080 gives "[::1]:8080", while a
// default port is left out.
std::string HTTPRequest::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!isDefaultPort(scheme, port)) h += ":" + port;
  return h;
}

std::string HTTPRequest::redactedUrl() const {
  std::string url = scheme + "://";
  if (!user.empty() || !password.empty()) url += user + (password.empty() ? "" : ":***") + "@";
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) url += ":" + port;
  url += path;
  if (!query.empty()) url += "?" + query;
  return url;
}

void HTTPRequest::dump(const HTTPResponse& response) const {
  std::string text = "Request " + method + "\nHOST: " + host + "\nPATH: " + path + "\n";
  for (const auto& h : headers) text += h.first + ": " + (isSecretHeader(h.first) ? kRedacted : h.second) + "\n";
  text += "Response " + std::to_string(response.status) + " " + response.reason + "\n";
  for (const auto& h : response.headers)
    text += h.first + ": " + (isSecretHeader(h.first) ? kRedacted : h.second) + "\n";
  // A body may hold anything, binary data included: only its size is shown.
  text += "(body of " + std::to_string(response.body.size()) + " bytes)\n";
  // The text goes out in one call, so that dumps from several threads do not mix line by line.
  fputs(text.c_str(), stderr);
}

bool writeRequest(BIO* stream, const HTTPRequest& request) {
  // An empty target (a URL of a host alone) asks for the root.
  std::string head = request.method + " " + (request.path.empty() ? std::string("/") : request.path);
  if (!request.query.empty()) head += "?" + request.query;
  head += " HTTP/1.1\r\n";
  // Only headers already in the request are written; the length of a body has to be among them.
  for (const auto& h : request.headers) head += h.first + ": " + h.second + "\r\n";
  head += "\r\n";
  auto put = [stream](const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t left = bytes.size() - done;
      // BIO_write takes an int and may write less than asked, so large bodies go in pieces of at
      // most 1 GiB and the loop resumes after the bytes taken.
      const int n = BIO_write(stream, bytes.data() + done, static_cast<int>(left > (1u << 30) ? (1u << 30) : left));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  // Without the flush, bytes could stay in a buffering BIO while both sides wait for each other.
  return put(head) && put(request.body) && BIO_flush(stream) == 1;
}

bool readResponse(BIO* stream, HTTPResponse& response, bool headOnly) {
  if (!readResponseHead(stream, response)) return false;
  return headOnly || readResponseBody(stream, response, 0);
}

bool readResponseHead(BIO* stream, HTTPResponse& response) {
  return readStatusLine(stream, response) && readHeaders(stream, response);
}

bool readResponseBody(BIO* stream, HTTPResponse& response, uint64_t maxBody) {
  // Answers that never carry a body.
  if (response.status / 100 == 1 || response.status == 204 || response.status == 304) return true;
  const auto length = response.headers.find("content-length");
  const auto encoding = response.headers.find("transfer-encoding");
  const bool chunked = encoding != response.headers.end() && toLower(trimBlanks(encoding->second)) == "chunked";
  if (length != response.headers.end()) {
    uint64_t count = 0;
    if (!parseCount(length->second, 10, count)) return false;
    // An announced length over the limit is refused before any of the body is read.
    if (maxBody && count > maxBody) {
      response.bodyTooLarge = true;
      return false;
    }
    if (!readBody(stream, response.body, count)) return false;
  }
  if (chunked) return readChunkedBody(stream, response.body, maxBody, &response.bodyTooLarge);
  // Without either the body runs to the end of the connection, which the
  // server closes after the answer ("Connection: close").
  if (length == response.headers.end()) return readToEnd(stream, response.body, maxBody, &response.bodyTooLarge);
  return true;
}

// The opener is built from the member settings_, so settings_ must be declared before opener_ in
// the class.
HTTPClient::HTTPClient(const HTTPClientSettings& settings)
    : settings_(settings), opener_(new HTTPOpener(settings_)) {}

HTTPClient::HTTPClient(const HTTPClientSettings& settings, std::unique_ptr<HTTPOpener> opener)
    : settings_(settings), opener_(std::move(opener)) {}

// Deleting the opener needs its complete type, which is included here.
HTTPClient::~HTTPClient() = default;

bool HTTPClient::exchange(HTTPRequest& request, HTTPResponse& response) {
  // The comparison is exact, so the scheme must already be in lower case, as followRedirect makes
  // it.
  if (request.scheme != "http" && request.scheme != "https") {
    response.status = 400;
    response.reason = "Unknown scheme " + request.scheme;
    return false;
  }
  // request() passes the same response for each attempt; headers left from the last answer would
  // be joined with the new ones by readHeaders.
  response.status = 0;
  response.headers.clear();
  response.body.clear();
  response.stalled = false;
  response.answered = false;
  response.bodyTooLarge = false;
  // timedOut() and the connect check read errno, so a value from earlier work must not pass for a
  // timeout.
  errno = 0;
  BIO* stream = opener_->connect(request, response);
  if (!stream) {
    // A handshake the server never answers is a stall like any other.
    const bool stalled = errno == EAGAIN || errno == EWOULDBLOCK;
    // A status set by the opener is kept together with its reason; only a failure without one gets
    // 400.
    if (response.status == 0) {
      response.status = 400;
      response.reason = stalled ? "The server stopped sending" : "Failed to open connection";
      response.body = tlsErrorText();
    }
    response.stalled = stalled;
    return false;
  }
  bool ok = writeRequest(stream, request);
  if (!ok) {
    response.reason = "Failed to send the request";
  } else {
    // An answer to HEAD may announce a length but carries no body, so waiting for one would end in
    // a timeout.
    ok = readResponseHead(stream, response) &&
         (request.method == "HEAD" || readResponseBody(stream, response, request.maxBody));
  }
  // Asked before the stream is freed, because the test looks at the stream and freeing could
  // change errno.
  if (!ok && timedOut(stream)) {
    response.stalled = true;
    response.reason = "The server stopped sending";
  }
  BIO_free_all(stream);
  return ok;
}

bool HTTPClient::stalledBefore(const HTTPRequest& request) const {
  std::lock_guard<std::mutex> lock(stalledMutex_);
  return stalled_.count(originOf(request)) != 0;
}

// request() only consults this set; recording a stall is left to the caller.
void HTTPClient::noteStalled(const HTTPRequest& request) {
  std::lock_guard<std::mutex> lock(stalledMutex_);
  stalled_.insert(originOf(request));
}

bool HTTPClient::request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
  // Both headers are set before the loop, so that they are in place when auth.sign() first sees
  // the request.
  request.headers["Host"] = request.hostHeader();
  request.headers["Connection"] = "close";
  for (int attempt = 1;; ++attempt) {
    // Checked on each round, since a redirect may have led to an origin that stalled before.
    if (stalledBefore(request)) {
      response = HTTPResponse();
      response.reason = "The server stopped sending";
      response.stalled = true;
      return false;
    }
    // Signed anew each time: a redirect changes the host and path that a signature may cover.
    auth.sign(request);
    if (!exchange(request, response)) return false;
    const int status = response.status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307;
    // True means that an answer arrived, not that it was a success: a 404 or 500 returns here too.
    if (!redirect && status != 429) return true;
    if (redirect) {
      const auto location = response.headers.find("location");
      // A redirect without a target is the final answer.
      if (location == response.headers.end() || trimBlanks(location->second).empty()) return true;
      std::string why;
      HTTPRequest next = request;
      // The authenticator is asked only about a target followRedirect has accepted, and whichever
      // refuses fills why, which becomes the body. The request then still holds the URL last
      // asked, while an accepted redirect replaces it for the caller as well.
      if (!followRedirect(next, trimBlanks(location->second), why) || !auth.acceptRedirect(next, why)) {
        response.status = 400;
        response.reason = "Redirect refused";
        response.headers.clear();
        response.body = why;
        return false;
      }
      request = std::move(next);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(rateLimitPauseMs(settings_)));
    }
    response.headers.clear();
    response.body.clear();
    // The fifth answer, if still a redirect or a 429, is returned with its status but with headers
    // and body emptied.
    if (attempt == kMaxExchanges) return true;
  }
}

void HTTPClient::initOpener() { opener_ = openerFromEnvironment(settings_); }

int remoteStallLimitSeconds() {
  return static_cast<int>(envWholeNumber("KELMARON_REMOTE_TIMEOUT", 60, 1, 86400, "seconds"));
}

HTTPClient& defaultHTTPClient() {
  // Built once by the first caller, even with several threads, so the environment is read only
  // then. It is never deleted and stays usable while other static objects are destroyed.
  static HTTPClient* client = [] {
    HTTPClientSettings settings;
    // Half the limit, in milliseconds: 60 seconds give a timeout of 30000.
    settings.ioTimeoutMs = remoteStallLimitSeconds() * 500;
    auto* c = new HTTPClient(settings);
    c->initOpener();
    return c;
  }();
  return *client;
}
