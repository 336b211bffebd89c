/*
 * Supplies HTTP tests with peers that run on this machine. One server answers plain HTTP from a
 * thread of the test process, through a handler the test gives; another speaks TLS from a Python
 * child, with certificates that openssl makes once per process. Both listen on ports the kernel
 * picks and know them before their constructors return, so a test can connect at once. A further
 * object empties the environment of object store credentials for its lifetime and puts the old
 * values back.
 */
#include "HttpTestServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// The storage is large enough for either address family; length is the size of the one actually
// filled in, which bind needs.
struct SocketAddress {
  sockaddr_storage storage;
  socklen_t length;
};

SocketAddress loopback(const std::string& address, int port) {
  SocketAddress a;
  memset(&a.storage, 0, sizeof a.storage);
  if (address.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &s6->sin6_addr);
    a.length = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &s4->sin_addr);
    a.length = sizeof *s4;
  }
  return a;
}

int boundPort(int fd) {
  sockaddr_storage s;
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// One request: the head up to the empty line and a Content-Length body.
std::string readRequest(int fd) {
  // For "POST / HTTP/1.1" with "Content-Length: 5" as its one header, the empty line is found at
  // 34, headEnd becomes 38 and want 5, so the request is complete at 43 bytes. The length counts
  // only if it stands inside the head; without one, want is 0.
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        headEnd += 4;
        const size_t at = data.find("Content-Length: ");
        want = at != std::string::npos && at < headEnd ? strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
      }
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + want) return data;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A client that closes early, or a failed recv, yields whatever has arrived, possibly nothing;
    // serve() records that and hands it to the handler too.
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, const std::string& address) : handler_(std::move(handler)) {
  const SocketAddress a = loopback(address, 0);
  fd_ = socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 || listen(fd_, 16) != 0)
    throw std::runtime_error("LoopbackServer: cannot listen on " + address + ": " + strerror(errno));
  port_ = boundPort(fd_);
  // The thread starts last, because serve() uses fd_ and handler_. The socket already listens, so
  // connections made before the first accept wait in its queue.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // The order matters: fd_ may be closed only once the thread that polls it has ended.
  stop_ = true;
  thread_.join();
  close(fd_);
}

void LoopbackServer::serve() {
  while (!stop_) {
    struct pollfd p = {fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop look at stop_ again when no client comes.
    if (poll(&p, 1, 20) <= 0) continue;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const std::string request = readRequest(c);
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests(). The lock is released before the handler runs, which may therefore call
      // requests() itself.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    const std::string answer = handler_(request);
    size_t done = 0;
    while (done < answer.size()) {
      // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone into an error here instead of a SIGPIPE that would end the test process.
      const ssize_t n = send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(c);
  }
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> LoopbackServer::requestLines() const {
  std::vector<std::string> lines;
  for (const std::string& r : requests()) lines.push_back(r.substr(0, r.find("\r\n")));
  return lines;
}

// The port is bound but never listened on, then released, so a connection to it is refused as long
// as nobody else takes the number.
int closedLoopbackPort() {
  const SocketAddress a = loopback("127.0.0.1", 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
  const int port = boundPort(fd);
  close(fd);
  return port;
}

namespace {

// The constructor and destructor both walk this list. A variable the constructor sets must be in
// it, or its test value would outlive the object.
const char* const kCredentialVariables[] = {"HOME", "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                                            "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                            "AWS_DEFAULT_REGION", "KELMARON_AWS_METADATA"};

}  // namespace

NoObjectStoreCredentials::NoObjectStoreCredentials() {
  for (const char* v : kCredentialVariables) {
    // Only variables that exist are saved, so the destructor can tell one that was empty from one
    // that was not set.
    if (const char* value = getenv(v)) saved_[v] = value;
    unsetenv(v);
  }
  setenv("HOME", home_.path().c_str(), 1);
  setenv("KELMARON_AWS_METADATA", ("127.0.0.1:" + std::to_string(closedLoopbackPort())).c_str(), 1);
}

NoObjectStoreCredentials::~NoObjectStoreCredentials() {
  for (const char* v : kCredentialVariables) {
    unsetenv(v);
    const auto it = saved_.find(v);
    if (it != saved_.end()) setenv(v, it->second.c_str(), 1);
  }
}

const TestCertificates& TestCertificates::get() {
  // A static object, not a leaked one: its scratch folder goes at exit.
  static const TestCertificates certs;
  return certs;
}

TestCertificates::TestCertificates() {
  const std::string d = dir_.path();
  // -nodes leaves the keys without a passphrase, so the Python server can load them unattended.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  std::string script = "set -e; cd " + d + "\n";
  script += "openssl req -x509 " + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Driver Test CA'\n";
  struct Cert {
    const char* name;
    // Each entry is signed by the test CA. "expired" has the names of "server" but -1 days, so its
    // validity ended a day ago; "selfsigned" below has those names without the CA.
    const char* cn;
    const char* san;
    const char* days;
  } certs[] = {{"server", "localhost", "DNS:localhost,IP:127.0.0.1", "2"},
               {"other", "other.example", "DNS:other.example", "2"},
               {"expired", "localhost", "DNS:localhost,IP:127.0.0.1", "-1"},
               {"store", "bucket.s3.amazonaws.com", "DNS:bucket.s3.amazonaws.com", "2"}};
  for (const Cert& c : certs) {
    const std::string n = c.name;
    script += "openssl req " + ec + "-keyout " + n + ".key -out " + n + ".csr -subj '/CN=" + c.cn + "'\n";
    script += "printf 'subjectAltName=" + std::string(c.san) + "\\n' > " + n + ".ext\n";
    script += "openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " + c.days +
              " -extfile " + n + ".ext -out " + n + ".pem\n";
  }
  script += "openssl req -x509 " + ec +
            "-keyout selfsigned.key -out selfsigned.pem -days 2 -subj '/CN=localhost' "
            "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'\n";
  const testutil::CommandResult r = testutil::runShell(script + " 2>&1");
  if (r.status != 0) throw std::runtime_error("TestCertificates: openssl failed: " + r.out + r.err);
}

TlsTestServer::TlsTestServer(const std::vector<std::string>& certs) {
  // Each argument is a path without suffix and gets its own socket and thread. All sockets listen
  // before the ports are printed, in argument order. A request for "/redirect?to=/x" is answered
  // with Location "/x" (the prefix has 13 characters), others with the server name the client
  // sent, or "sni=None". A failed handshake closes that connection and the loop goes on.
  static const char kScript[] = R"(
import socket, ssl, sys, threading
def serve(cert, key, srv):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    sni = [None]
    def note(sock, name, c):
        sni[0] = name
    ctx.sni_callback = note
    while True:
        conn, _ = srv.accept()
        sni[0] = None
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                more = tls.recv(4096)
                if not more:
                    break
                data += more
            target = data.split(b" ")[1] if b" " in data else b""
            if target.startswith(b"/redirect?to="):
                tls.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % target[13:])
            else:
                body = ("sni=%s" % sni[0]).encode()
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            tls.close()
        except (ssl.SSLError, OSError):
            conn.close()
ports = []
for name in sys.argv[1:]:
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    ports.append(str(srv.getsockname()[1]))
    threading.Thread(target=serve, args=(name + ".pem", name + ".key", srv), daemon=True).start()
print(" ".join(ports), flush=True)
threading.Event().wait()
)";
  std::vector<std::string> args = {"-c", kScript};
  for (const std::string& c : certs) args.push_back(TestCertificates::get().file(c));
  process_.reset(new PythonProcess(args));
  std::istringstream ports(process_->firstLine());
  int port = 0;
  while (ports_.size() < certs.size() && ports >> port) ports_[certs[ports_.size()]] = port;
  // The names must differ, as they are the keys: "server" given twice leaves one entry for two
  // ports and ends here.
  if (ports_.size() != certs.size()) throw std::runtime_error("TlsTestServer: no ports");
}

PythonProcess::PythonProcess(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("PythonProcess: pipe");
  // The system's interpreter when there is one: a version manager's wrapper
  // in PATH can take seconds to start.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> words = {python};
  words.insert(words.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    testutil::keepOnlyStandardStreams();
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit keeps a child whose exec failed from running the exit handlers and flushing the stdio
    // buffers it inherited from the test.
    _exit(127);
  }
  // While the parent held the write end, a child that died silently would never bring the read
  // below to its end.
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
  close(out[0]);
  // The destructor does not run for a constructor that throws, so the child is ended and reaped
  // here.
  if (firstLine_.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("PythonProcess: python3 did not start");
  }
}

PythonProcess::~PythonProcess() {
  // The TLS script waits forever and has to be killed; waitpid then keeps it from staying behind
  // as a zombie.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

TlsTestServer::~TlsTestServer() = default;
