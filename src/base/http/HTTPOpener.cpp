#include "base/http/HTTPOpener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/http/TextHelpers.h"

namespace {

struct ProcessSetup {
  bool noProxySet = false;
  std::vector<std::string> noProxy;
};

// Once per process, before the first connection: the proxy exclusion list
// from the environment, and SIGPIPE ignored so that writing to a connection
// the peer closed fails instead of ending the process.
const ProcessSetup& processSetup() {
  static const ProcessSetup* setup = [] {
    auto* s = new ProcessSetup;
    s->noProxy = noProxyFromEnvironment(&s->noProxySet);
    signal(SIGPIPE, SIG_IGN);
    return s;
  }();
  return *setup;
}

bool isAddressLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void fail(HTTPResponse& response, const std::string& body) {
  response.status = 400;
  response.reason = "Failed to open connection";
  response.body = body;
}

// connect() within timeoutMs; 0 or -1 with errno.
int connectWithin(int fd, const struct sockaddr* addr, socklen_t len, int timeoutMs) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int r = ::connect(fd, addr, len);
  if (r < 0 && errno == EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    do {
      r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (r < 0) return -1;
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
    r = 0;
  }
  if (r < 0) return -1;
  return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

}  // namespace

std::vector<std::string> noProxyFromEnvironment(bool* set) {
  const char* v = getenv("no_proxy");
  if (!v) v = getenv("NO_PROXY");
  *set = v != nullptr;
  return v ? splitAtChar(v, ',') : std::vector<std::string>();
}

const std::vector<std::string>& noProxyList() { return processSetup().noProxy; }

bool noProxyListSet() { return processSetup().noProxySet; }

std::string tlsErrorText() {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return std::string();
  ERR_print_errors(mem);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  std::string text = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
  BIO_free(mem);
  return text;
}

BIO* tcpConnect(const std::string& host, const std::string& service, HTTPResponse& response, int connectTimeoutMs,
                int ioTimeoutMs) {
  processSetup();
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    fail(response, "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
    return nullptr;
  }
  BIO* b = tcpConnectAddresses(list, response, connectTimeoutMs, ioTimeoutMs);
  freeaddrinfo(list);
  return b;
}

BIO* tcpConnectAddresses(const struct addrinfo* list, HTTPResponse& response, int connectTimeoutMs,
                         int ioTimeoutMs) {
  int fd = -1;
  const char* step = "connect";
  int lastErrno = 0;
  for (const struct addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      step = "create socket";
      lastErrno = errno;
      continue;
    }
    const int one = 1;
    if (connectWithin(fd, a->ai_addr, a->ai_addrlen, connectTimeoutMs) != 0) {
      step = "connect";
    } else if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
      step = "turn on keepalive";
    } else {
      const int idle = 600, interval = 75, count = 8;
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
      // A stalled peer fails the read or write instead of hanging the run.
      struct timeval tv;
      tv.tv_sec = ioTimeoutMs / 1000;
      tv.tv_usec = (ioTimeoutMs % 1000) * 1000;
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      break;
    }
    lastErrno = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    fail(response, std::string("Failed to ") + step + ": " + strerror(lastErrno) + "\n");
    return nullptr;
  }
  BIO* b = BIO_new_socket(fd, BIO_CLOSE);
  if (!b) close(fd);
  return b;
}

HTTPOpener::HTTPOpener(const HTTPClientSettings& settings) : settings_(settings) {
  processSetup();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    tlsError_ = "Cannot create a TLS context: " + tlsErrorText();
    return;
  }
  tls_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system's trust store; a missing one only leaves fewer CAs trusted.
  SSL_CTX_set_default_verify_paths(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto decode = [](const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  // A certificate or key that does not decode is left out; the peer is
  // verified all the same.
  if (!settings_.caCert.empty()) {
    if (X509* ca = decode(settings_.caCert)) {
      X509_STORE_add_cert(store, ca);
      SSL_CTX_add_client_CA(ctx, ca);
      X509_free(ca);
    } else {
      tlsError_ = "The CA certificate does not decode";
    }
  }
  if (!settings_.clientCert.empty()) {
    if (X509* cert = decode(settings_.clientCert)) {
      SSL_CTX_use_certificate(ctx, cert);
      X509_free(cert);
    } else {
      tlsError_ = "The client certificate does not decode";
    }
  }
  if (!settings_.clientKey.empty()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(settings_.clientKey.data());
    if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(settings_.clientKey.size()))) {
      SSL_CTX_use_PrivateKey(ctx, key);
      EVP_PKEY_free(key);
    } else {
      tlsError_ = "The client key does not decode";
    }
  }
  if (settings_.extraCAs)
    for (const std::string& der : *settings_.extraCAs)
      if (X509* ca = decode(der)) {
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
      }
  ERR_clear_error();
}

HTTPOpener::~HTTPOpener() { SSL_CTX_free(tls_); }

std::string HTTPOpener::describe() const { return "DIRECT"; }

BIO* HTTPOpener::connect(HTTPRequest& request, HTTPResponse& response) {
  const std::string service = request.port.empty() ? request.scheme : request.port;
  BIO* socket = tcpConnect(request.host, service, response, settings_.connectTimeoutMs, settings_.ioTimeoutMs);
  return socket ? finishConnection(socket, request, response) : nullptr;
}

BIO* HTTPOpener::finishConnection(BIO* socket, const HTTPRequest& request, HTTPResponse& response) {
  BIO* top = socket;
  if (request.scheme == "https") {
    if (!tls_) {
      BIO_free_all(socket);
      fail(response, tlsError_ + "\n");
      return nullptr;
    }
    ERR_clear_error();
    BIO* ssl = BIO_new_ssl(tls_, 1);
    SSL* s = nullptr;
    if (ssl) BIO_get_ssl(ssl, &s);
    if (!ssl || !s) {
      BIO_free(ssl);
      BIO_free_all(socket);
      fail(response, "Cannot start TLS: " + tlsErrorText());
      return nullptr;
    }
    bool named;
    if (isAddressLiteral(request.host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), request.host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(s, request.host.c_str()) == 1 && SSL_set1_host(s, request.host.c_str()) == 1;
    }
    top = BIO_push(ssl, socket);
    if (!named || BIO_do_handshake(top) <= 0) {
      std::string why = "TLS connection to " + request.host + " failed";
      const long verify = SSL_get_verify_result(s);
      if (verify != X509_V_OK) why += std::string(": ") + X509_verify_cert_error_string(verify);
      why += "\n" + tlsErrorText();
      BIO_free_all(top);
      fail(response, why);
      return nullptr;
    }
  }
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (!buffer) {
    BIO_free_all(top);
    fail(response, "Cannot create a buffer: " + tlsErrorText());
    return nullptr;
  }
  return BIO_push(buffer, top);
}
