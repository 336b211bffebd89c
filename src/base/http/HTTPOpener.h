#ifndef DRIVER_BASE_HTTP_HTTPOPENER_H
#define DRIVER_BASE_HTTP_HTTPOPENER_H

// Openers turn a request into a connected stream for one exchange: TCP with
// keep-alive probing and time limits, TLS for "https", a buffering layer on
// top. The stream is an OpenSSL BIO chain the caller frees with BIO_free_all
// (which closes the socket).
//
// TLS: version 1.2 or later; the server's chain is verified against the
// system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) plus the
// client's own CAs, and its name against the request's host; SNI is sent for
// host names. The context is built once per opener and shared by all
// threads.

#include <string>
#include <vector>

#include "base/http/HTTPClient.h"

typedef struct ssl_ctx_st SSL_CTX;
struct addrinfo;

class HTTPOpener {
 public:
  explicit HTTPOpener(const HTTPClientSettings& settings);
  virtual ~HTTPOpener();
  HTTPOpener(const HTTPOpener&) = delete;
  HTTPOpener& operator=(const HTTPOpener&) = delete;

  // A stream to the request's own host, or null; for resolution, connection
  // and TLS failures the response says why.
  virtual BIO* connect(HTTPRequest& request, HTTPResponse& response);
  virtual std::string describe() const;

 protected:
  // Wraps a connected socket stream for the request: TLS when its scheme is
  // "https" (checking the certificate against request.host), then buffering.
  // Takes the socket stream; null on failure, with the response filled.
  BIO* finishConnection(BIO* socket, const HTTPRequest& request, HTTPResponse& response);

  HTTPClientSettings settings_;
  SSL_CTX* tls_ = nullptr;  // owned; null when it could not be built
  std::string tlsError_;    // why, then
};

// Connects to host and service (a port or a service name), trying each
// address in turn; null on failure with status 400, reason "Failed to open
// connection" and the cause in the body.
BIO* tcpConnect(const std::string& host, const std::string& service, HTTPResponse& response, int connectTimeoutMs,
                int ioTimeoutMs);

// The address walk of tcpConnect: the first address of list that accepts a
// connection is used; the others are not tried.
BIO* tcpConnectAddresses(const struct addrinfo* list, HTTPResponse& response, int connectTimeoutMs, int ioTimeoutMs);

// The no_proxy (else NO_PROXY) list, split at ",", read once per process;
// empty when neither is set.
const std::vector<std::string>& noProxyList();

// What noProxyList() reads: the list, and whether either variable is set.
std::vector<std::string> noProxyFromEnvironment(bool* set);

// Whether noProxyList() was set at all (an empty value gives one empty entry).
bool noProxyListSet();

// The TLS library's queued error text (emptying the queue).
std::string tlsErrorText();

#endif
