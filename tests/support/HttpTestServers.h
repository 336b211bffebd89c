#ifndef DRIVER_TESTS_SUPPORT_HTTPTESTSERVERS_H
#define DRIVER_TESTS_SUPPORT_HTTPTESTSERVERS_H

// Servers the HTTP tests start themselves, on loopback only.
//
// LoopbackServer: a plain TCP server in a thread; for each connection it
// reads one request (head and a Content-Length body), records it, sends what
// the handler returns and closes. TlsTestServer: a python3 TLS server that
// answers every request with "sni=<the name the client sent>".
// TestCertificates: a CA and server certificates made with `openssl req`.
// Python and certificates are made once per test, so each test groups its
// cases over one server.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

class LoopbackServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  explicit LoopbackServer(Handler handler, const std::string& address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const;
  // First lines of the requests received.
  std::vector<std::string> requestLines() const;

 private:
  void serve();

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closedLoopbackPort();

// For the lifetime of the object, no source of object-store credentials:
// the AWS_* variables unset, HOME an empty temporary directory and the
// metadata service a closed loopback port, so that opening an s3:// path
// in a test sends nothing anywhere.
class NoObjectStoreCredentials {
 public:
  NoObjectStoreCredentials();
  ~NoObjectStoreCredentials();
  NoObjectStoreCredentials(const NoObjectStoreCredentials&) = delete;
  NoObjectStoreCredentials& operator=(const NoObjectStoreCredentials&) = delete;

 private:
  std::map<std::string, std::string> saved_;
  testutil::TempDir home_;
};

// Files of a CA and of server certificates signed by it, made once per test
// binary: "server" (localhost and 127.0.0.1), "other" (other.example),
// "expired" (localhost, expired), "store" (bucket.s3.amazonaws.com, the
// object store's name for a bucket "bucket") and "selfsigned" (localhost,
// its own issuer).
// Each NAME has NAME.pem and NAME.key; the CA is ca.pem.
class TestCertificates {
 public:
  static const TestCertificates& get();
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TestCertificates();
  testutil::TempDir dir_;
};

// A python3 program run for a test: the first line it prints is kept (the
// port or ports it listens on); killed when the object goes.
class PythonProcess {
 public:
  explicit PythonProcess(const std::vector<std::string>& args);
  ~PythonProcess();
  PythonProcess(const PythonProcess&) = delete;
  PythonProcess& operator=(const PythonProcess&) = delete;
  const std::string& firstLine() const { return firstLine_; }

 private:
  int pid_ = -1;
  std::string firstLine_;
};

// Serves each named certificate of TestCertificates on its own port.
class TlsTestServer {
 public:
  explicit TlsTestServer(const std::vector<std::string>& certs);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  int port(const std::string& cert) const { return ports_.at(cert); }

 private:
  std::unique_ptr<PythonProcess> process_;
  std::map<std::string, int> ports_;
};

#endif
