#ifndef DRIVER_BASE_HTTP_HTTPCLIENT_H
#define DRIVER_BASE_HTTP_HTTPCLIENT_H

// An HTTP/1.1 client for remote objects and credential services, plain or
// over TLS. Every exchange uses a fresh connection from the client's opener
// and sends "Connection: close"; nothing is pooled.
//
// No call throws for a network or protocol fault: it returns false and the
// response tells what went wrong (status 400 and a reason for faults the
// client finds itself; the body then holds the details).
//
// Secrets: the values of Authorization, Proxy-Authorization and
// X-Amz-Security-Token are never printed (dump() shows "<redacted>"), nor
// is any URL password (redactedUrl() shows "user:***@"); response bodies
// are never printed either.
//
// A server that stops sending fails the exchange once nothing has arrived
// for ioTimeoutMs (the response says stalled). A caller that gives up on it
// tells the client (noteStalled), which then fails every later request to
// that server (scheme, host, port) at once: a run does not wait for it
// again and again.
//
// Thread-safety: a client is shared by all threads; each call works on the
// caller's own request and response and its own connection.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct bio_st BIO;
class HTTPOpener;

struct HTTPRequest {
  std::string method = "GET";
  std::string scheme;    // "http" or "https"
  std::string host;      // name or address literal, without port or brackets
  std::string port;      // decimal port or service name; empty: the scheme's
  std::string user, password;  // of the URL; for authenticators only
  std::string path;      // request target, normally from "/"
  std::string query;     // after "?", without it
  int32_t version = 11;
  int32_t noProxy = 0;   // non-zero: connect directly even through a proxy opener
  std::map<std::string, std::string> headers;  // names as given
  std::string body;
  // The most response body bytes accepted (0: any); a longer body fails the
  // exchange before it is read (the response says bodyTooLarge).
  uint64_t maxBody = 0;

  // Fills scheme, host, port, user, password, path and query from url and
  // sets the method to "GET".
  bool setUrl(const std::string& url);

  // The URL without its password, for messages.
  std::string redactedUrl() const;

  // The value for the "Host" header: the host, with ":port" when the port is
  // not the scheme's default.
  std::string hostHeader() const;

  // Prints the request and response heads to standard error, secrets
  // redacted; of the body only its size.
  void dump(const struct HTTPResponse& response) const;
};

struct HTTPResponse {
  int32_t version = 11;  // 11, 10 or 9
  int32_t status = 0;    // 0 while nothing was read
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined with ","
  std::string body;
  bool stalled = false;  // the server stopped sending (now or in an earlier exchange)
  bool answered = false;  // status and reason are the server's (its status line was read)
  bool bodyTooLarge = false;  // longer than the request's maxBody: not read
};

// Completes a request before it is sent (signing); the base adds nothing.
class HTTPAuth {
 public:
  virtual ~HTTPAuth() = default;
  virtual void sign(HTTPRequest& request);
  // Whether the request may follow a redirect to next (which the client
  // has already checked); false with why set refuses it. The base accepts.
  virtual bool acceptRedirect(const HTTPRequest& next, std::string& why);
};

// How a client connects. Certificates are DER bytes. The system's trust
// store (honouring SSL_CERT_FILE and SSL_CERT_DIR) is always used, and peers
// and host names are always verified; caCert and extraCAs add trust.
struct HTTPClientSettings {
  std::string caCert;
  std::string clientCert;
  std::string clientKey;
  const std::vector<std::string>* extraCAs = nullptr;  // not owned; must outlive the client
  int connectTimeoutMs = 30000;
  int ioTimeoutMs = 300000;  // the longest a read or write may wait for the peer
  int rateLimitPauseMs = -1;  // pause after a 429; -1: (pid mod 100) * 10 ms
};

class HTTPClient {
 public:
  // A client with a direct opener.
  explicit HTTPClient(const HTTPClientSettings& settings = HTTPClientSettings());
  // A client with the given opener (a proxy opener).
  HTTPClient(const HTTPClientSettings& settings, std::unique_ptr<HTTPOpener> opener);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Up to five exchanges: follows 301, 302, 303 and 307 (a redirect to
  // another origin drops credentials; one from https to http is refused)
  // and pauses after a 429. True when a complete response was read; the
  // caller judges its status.
  bool request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);

  // One connection, one request, one response.
  bool exchange(HTTPRequest& request, HTTPResponse& response);

  // Chooses the opener from http_proxy (else HTTP_PROXY): a CONNECT proxy,
  // a SOCKS5 proxy or a direct connection. Call before the client is shared.
  void initOpener();

  // The server of request stopped sending for good.
  void noteStalled(const HTTPRequest& request);

  const HTTPClientSettings& settings() const { return settings_; }
  HTTPOpener& opener() { return *opener_; }

 private:
  bool stalledBefore(const HTTPRequest& request) const;

  HTTPClientSettings settings_;
  std::unique_ptr<HTTPOpener> opener_;
  mutable std::mutex stalledMutex_;
  std::set<std::string> stalled_;  // origins that stopped sending
};

// How long a remote transfer may stop sending before the run gives it up:
// KELMARON_REMOTE_TIMEOUT seconds (default 60, at most 86400), split between
// a first try and its one retry. Any other value set is refused with
// std::invalid_argument naming the variable (envWholeNumber).
int remoteStallLimitSeconds();

// The process's client, shared by every remote file, with its opener chosen
// from the environment when first used (each read may wait half the stall
// limit); never destroyed. Throws what remoteStallLimitSeconds throws, at
// every call until the setting is good.
HTTPClient& defaultHTTPClient();

// Framing of one exchange on a connection stream (a buffered BIO chain).
bool writeRequest(BIO* stream, const HTTPRequest& request);
bool readResponse(BIO* stream, HTTPResponse& response, bool headOnly);
// readResponse in two steps: the status line and headers, then the body.
bool readResponseHead(BIO* stream, HTTPResponse& response);
// A body over maxBody bytes (when not 0) fails, with bodyTooLarge set.
bool readResponseBody(BIO* stream, HTTPResponse& response, uint64_t maxBody = 0);

// Splits scheme://user:password@host:port/path?query; missing parts are
// empty. An IPv6 literal host is written in brackets. Always true.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query);

// Whether a request or response header's value is a secret never printed.
bool isSecretHeader(const std::string& name);

#endif
