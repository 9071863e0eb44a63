#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
};

// Non-blocking connect bounded by the connection time-out, then blocking I/O
// bounded by the request time-out.
int Connect(const OvkEndpoint& ep, Fd& out) {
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
      pollfd p{s.fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(ep.conn_timeout_s * 1000)) != 1) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(ep.io_timeout_s), 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    out.fd = s.fd;
    s.fd = -1;
    return OVK_OK;
  }
  return OVK_ERR_CONNECT;
}

int PlainExchange(int fd, const std::string& request, std::string& answer, size_t max_answer) {
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return OVK_ERR_RECEIVE;
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return OVK_OK;
    if (n < 0) return OVK_ERR_RECEIVE;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > max_answer) return OVK_ERR_ANSWER;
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

int TlsExchange(const OvkEndpoint& ep, int fd, const std::string& request, std::string& answer) {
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
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return OVK_ERR_NO_MEMORY;
  const bool numeric = ep.host.find(':') != std::string::npos ||
                       ep.host.find_first_not_of("0123456789.") == std::string::npos;
  if (!numeric) SSL_set_tlsext_host_name(ssl.get(), ep.host.c_str());
  if (ep.verify_peer && ep.verify_host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
    if (ok != 1) return OVK_ERR_TLS;
  }
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return OVK_ERR_TLS;
  }
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
    ERR_clear_error();
    return OVK_ERR_RECEIVE;
  }
  char buf[4096];
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (answer.size() > ep.max_answer) return OVK_ERR_ANSWER;
      continue;
    }
    const int err = SSL_get_error(ssl.get(), n);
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
  std::string answer;
  rc = ep.tls ? TlsExchange(ep, fd.fd, request, answer) : PlainExchange(fd.fd, request, answer, ep.max_answer);
  if (rc != OVK_OK) return rc;
  return OvkParseAnswer(answer.data(), answer.size(), body, ep.max_answer);
}
