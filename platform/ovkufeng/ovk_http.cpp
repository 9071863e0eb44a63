#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "ovk_http.h"
#include "ovkufeng.h"

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct SslFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline; 0 once it has passed.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// One exchange's bounds: its deadline and its caller's cancel, asked with
// the answer's bytes so far.
struct Bounds {
  Clock::time_point deadline;
  const OvkEndpoint& ep;
  const std::string& answer;
  bool cancelled = false;
  bool Cancelled() {
    if (!cancelled && ep.cancelled) cancelled = ep.cancelled(answer.size());
    return cancelled;
  }
};

// Waits until fd is ready for events before the deadline, asking the cancel
// between slices of the wait.
bool WaitReady(int fd, short events, Bounds& bounds) {
  for (;;) {
    if (bounds.Cancelled()) return false;
    const int left = MsLeft(bounds.deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, bounds.ep.cancelled ? std::min(left, kOvkCancelSliceMs) : left);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Non-blocking connect bounded by the connection time-out. The socket stays
// non-blocking: every later wait is a poll bounded by the exchange's deadline.
int Connect(const OvkEndpoint& ep, Fd& out) {
  const std::string none;
  Bounds bounds{Clock::now() + std::chrono::seconds(ep.conn_timeout_s), ep, none};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(ep.port);
  if (ep.port == 0 || ep.port > 65535 || getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &list) != 0)
    return OVK_ERR_CONNECT;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    Fd s;
    s.fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s.fd < 0) continue;
    if (connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      bounds.deadline = Clock::now() + std::chrono::seconds(ep.conn_timeout_s);
      if (!WaitReady(s.fd, POLLOUT, bounds)) {
        if (bounds.cancelled) return OVK_ERR_CANCELLED;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    out.fd = s.fd;
    s.fd = -1;
    return OVK_OK;
  }
  return OVK_ERR_CONNECT;
}

int PlainExchange(int fd, const std::string& request, std::string& answer, size_t max_answer, Bounds& bounds) {
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitReady(fd, POLLOUT, bounds)) return OVK_ERR_RECEIVE;
      continue;
    }
    if (n <= 0) return OVK_ERR_RECEIVE;
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return OVK_OK;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitReady(fd, POLLIN, bounds)) return OVK_ERR_RECEIVE;
      continue;
    }
    if (n < 0) return OVK_ERR_RECEIVE;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > max_answer) return OVK_ERR_ANSWER;
  }
}

// A socket BIO that sends with MSG_NOSIGNAL: a server that went away fails
// the write instead of raising SIGPIPE in whatever process loaded us. The
// descriptor is non-blocking; a call that would block asks to be retried.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int NoSignalWrite(BIO* bio, const char* data, size_t length, size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = send(SocketOf(bio), data, length, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<size_t>(n);
  return 1;
}

int NoSignalRead(BIO* bio, char* data, size_t length, size_t* read_bytes) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = recv(SocketOf(bio), data, length, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return 0;
  }
  if (n == 0) return 0;  // end of stream
  *read_bytes = static_cast<size_t>(n);
  return 1;
}

long NoSignalCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

std::unique_ptr<BIO_METHOD, SslFree> NoSignalSocketMethod() {
  std::unique_ptr<BIO_METHOD, SslFree> method(
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal socket"));
  if (!method || BIO_meth_set_write_ex(method.get(), NoSignalWrite) != 1 ||
      BIO_meth_set_read_ex(method.get(), NoSignalRead) != 1 || BIO_meth_set_ctrl(method.get(), NoSignalCtrl) != 1)
    return nullptr;
  return method;
}

// Runs one TLS operation until it completes, waiting for the socket as the
// operation asks, within its bounds. Its last result, or -1 at the deadline or a cancel.
template <typename Operation>
int TlsStep(SSL* ssl, int fd, Bounds& bounds, Operation operation) {
  for (;;) {
    const int rc = operation();
    if (rc > 0) return rc;
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitReady(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, bounds)) return -1;
      continue;
    }
    return rc;
  }
}

int TlsVersion(uint32_t option) {
  switch (option) {
    case 1: return TLS1_1_VERSION;
    case 2: return TLS1_2_VERSION;
    case 3: return TLS1_3_VERSION;
    default: return 0;
  }
}

int TlsExchange(const OvkEndpoint& ep, int fd, const std::string& request, std::string& answer,
                Bounds& bounds) {
  std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return OVK_ERR_NO_MEMORY;
  if (ep.min_version != 0 && !SSL_CTX_set_min_proto_version(ctx.get(), TlsVersion(ep.min_version)))
    return OVK_ERR_TLS;
  if (ep.strong_ciphers && !SSL_CTX_set_cipher_list(ctx.get(), "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES"))
    return OVK_ERR_TLS;
  if (ep.verify_peer) {
    // Our CA file only: a certificate the service's owner did not issue is refused.
    if (SSL_CTX_load_verify_locations(ctx.get(), ep.ca_file.c_str(), nullptr) != 1) {
      ERR_clear_error();
      return OVK_ERR_TLS;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  // Declared before the connection, so it outlives the BIO made of it.
  std::unique_ptr<BIO_METHOD, SslFree> method = NoSignalSocketMethod();
  if (!method) return OVK_ERR_NO_MEMORY;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  BIO* bio = ssl ? BIO_new(method.get()) : nullptr;
  if (bio == nullptr) return OVK_ERR_NO_MEMORY;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);  // the connection owns the BIO now
  const bool numeric = ep.host.find(':') != std::string::npos ||
                       ep.host.find_first_not_of("0123456789.") == std::string::npos;
  if (!numeric) SSL_set_tlsext_host_name(ssl.get(), ep.host.c_str());
  if (ep.verify_peer && ep.verify_host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
    if (ok != 1) return OVK_ERR_TLS;
  }
  SSL* s = ssl.get();
  const int handshake = TlsStep(s, fd, bounds, [s] { return SSL_connect(s); });
  if (handshake != 1) {
    ERR_clear_error();
    // A handshake the deadline cut is a stalled server, not a refused one.
    return handshake < 0 && MsLeft(bounds.deadline) == 0 ? OVK_ERR_RECEIVE : OVK_ERR_TLS;
  }
  // SSL_write completes the whole request (no partial writes by default).
  const int length = static_cast<int>(request.size());
  if (TlsStep(s, fd, bounds, [s, &request, length] { return SSL_write(s, request.data(), length); }) != length) {
    ERR_clear_error();
    return OVK_ERR_RECEIVE;
  }
  char buf[4096];
  for (;;) {
    const int n = TlsStep(s, fd, bounds, [s, &buf] { return SSL_read(s, buf, sizeof buf); });
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (answer.size() > ep.max_answer) return OVK_ERR_ANSWER;
      continue;
    }
    if (n < 0 && MsLeft(bounds.deadline) == 0) {
      ERR_clear_error();
      return OVK_ERR_RECEIVE;
    }
    const int err = SSL_get_error(s, n);
    ERR_clear_error();
    // A peer that closes without close_notify still ends the answer.
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) || err == SSL_ERROR_SSL)
      return answer.empty() ? OVK_ERR_RECEIVE : OVK_OK;
    return OVK_ERR_RECEIVE;
  }
}

}  // namespace

int OvkExchange(const OvkEndpoint& ep, const std::string& request, std::string& body) {
  body.clear();
  Fd fd;
  int rc = Connect(ep, fd);
  if (rc != OVK_OK) return rc;
  // One deadline for all that follows the connect: a server that answers a
  // byte at a time cannot hold a rating (or its caller) longer.
  std::string answer;
  Bounds bounds{Clock::now() + std::chrono::seconds(ep.io_timeout_s), ep, answer};
  rc = ep.tls ? TlsExchange(ep, fd.fd, request, answer, bounds)
              : PlainExchange(fd.fd, request, answer, ep.max_answer, bounds);
  if (bounds.cancelled) return OVK_ERR_CANCELLED;
  if (rc != OVK_OK) return rc;
  return OvkParseAnswer(answer.data(), answer.size(), body, ep.max_answer);
}
