// One HTTP/1.1 exchange with the rating service, plain or over TLS.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

struct OvkEndpoint {
  std::string host;  // name or address, without brackets
  uint32_t port = 443;
  bool tls = true;
  bool verify_peer = true;
  bool verify_host = true;
  uint32_t min_version = 0;  // OVK_CS_OPTION_SSL_MIN_VERSION value
  bool strong_ciphers = false;
  uint32_t conn_timeout_s = 3;
  uint32_t io_timeout_s = 3;  // the whole exchange after the connect
  std::string ca_file;
  size_t max_answer = 64 * 1024;  // larger answers are refused
  // Asked with the answer's bytes so far at least every kOvkCancelSliceMs
  // while the exchange waits (connect included); true ends it at once with
  // OVK_ERR_CANCELLED. Empty: the exchange runs to its deadlines.
  std::function<bool(size_t received)> cancelled;
};

// The exchange was ended by its endpoint's cancel.
constexpr int OVK_ERR_CANCELLED = -748;
constexpr int kOvkCancelSliceMs = 100;

// The default bound of an answer.
constexpr size_t kOvkMaxAnswer = 64 * 1024;

// Sends request whole and reads the answer until the peer closes; 1 with the
// answer's body, else an OVK_ERR_* code. The connect has conn_timeout_s; the
// TLS handshake, the request and the whole answer together io_timeout_s
// (OVK_ERR_RECEIVE when that passes, however steadily the server drips).
// A cancel asked meanwhile ends it within kOvkCancelSliceMs.
// Writes never raise SIGPIPE.
int OvkExchange(const OvkEndpoint& endpoint, const std::string& request, std::string& body);

// Reads an HTTP/1.x answer: 1 and the body for status 200, -2000 - status for
// other statuses, OVK_ERR_ANSWER when it is not a well-formed answer or
// larger than max_answer. The body
// ends at Content-Length when given; with Transfer-Encoding: chunked it is
// decoded (a framing that is not whole and exact is OVK_ERR_ANSWER, and so
// is any other transfer coding, or both framings at once); else it ends at
// the end of data.
int OvkParseAnswer(const char* data, size_t size, std::string& body, size_t max_answer = kOvkMaxAnswer);
