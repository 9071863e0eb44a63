/*
 * Implements the handler's C API over one heap Handler that every call reaches through H() and
 * guards with its mutex. Setters and getters take the lock through NUBRA_LOCKED_INITED and answer
 * NUBRA_ERR_NOT_INITED before initialisation. Network calls copy what they need with Take, drop
 * the lock and send one GET through Get. Status then turns Get's OVK transport code into a handler
 * status and detail. Events are queued by Fire and delivered by EventLoop on the thread that
 * NubraHandlerInitializeEx starts and NubraHandlerDeinitialize joins. A per-thread cancel set by
 * NubraSetThreadCancel can end that thread's requests while they wait.
 */
#include "nubra_handler.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "nubra_pattern_dir.h"
#include "nubra_url.h"
#include "ovk_http.h"
#include "ovkufeng.h"
#include "zorb_decimal.h"
#include "zorb_thread_start.h"

namespace {

// Reported as is by NubraHandlerGetVersionInfo.
constexpr uint32_t kVersion[4] = {6, 2, 0, 1050};
// Get joins this name to the base directory, or to "." when that is empty.
constexpr char kCaFile[] = "nubra-ca.pem";
// 16 MiB, the answer cap for a pattern download; other requests use kOvkMaxAnswer.
constexpr size_t kMaxPattern = 16u << 20;

std::string Narrow(const wchar_t* w, size_t cap) {
  std::string s;
  for (size_t i = 0; i < cap && w[i] != 0; ++i) {
    const wchar_t c = w[i];
    if (c < 0x80) s += static_cast<char>(c);
    else s += '?';  // URLs and names are ASCII on the wire
  }
  return s;
}

struct Handler {
  std::mutex mutex;
  bool inited = false;
  NUBRA_GLOBAL_CONFIG global{};
  _NUBRA_SERVER_CONFIG_EX server{};
  NUBRA_SSL_OPTION ssl{2, 1, 1};
  std::wstring agent;
  int scan_mode = NUBRA_CLOUD_SCAN;
  uint32_t query_timeout_ms = 3000;
  // Only stored and returned; no code here acts on it.
  uint32_t force_period_s = 0;
  uint32_t pattern_version = 0;
  // Set while a download runs, so a second one is refused with NUBRA_ERR_ANOTHER_UPDATE.
  bool updating = false;
  NubraEventCallbackFn event_cb = nullptr;
  void* event_ctx = nullptr;
  NubraAskUpdateFn ask_update = nullptr;
  int ask_policy = 0;
  // Events wait here for the handler's own thread.
  std::deque<_NUBRA_EVENT> events;
  std::condition_variable events_cv;
  // Tells EventLoop to leave once the queue is empty.
  bool stopping = false;
  std::thread event_thread;
};

// Made when the library is loaded. Unloading it (the daemon does at every
// reload of its scan control) frees the state once the handler is
// deinitialised; one still initialised at the process's end is left to its
// callers, which may still run then.
Handler* const g_handler = new Handler();

Handler& H() { return *g_handler; }

// The calling thread's cancel (NubraSetThreadCancel).
thread_local NubraCancelFn t_cancel = nullptr;
// thread_local, so a cancel set by one thread is asked only by that thread's calls.
thread_local void* t_cancel_context = nullptr;

// Calls the function again each time it is asked; nothing remembers an earlier answer.
bool ThreadCancelled() { return t_cancel != nullptr && t_cancel(t_cancel_context) != 0; }

// Runs at unload and frees the state only when it is not initialised and no event thread is
// joinable, so a live event thread never touches freed memory.
[[gnu::destructor]] void FreeHandlerOnUnload() {
  {
    std::lock_guard<std::mutex> lock(g_handler->mutex);
    if (g_handler->inited || g_handler->event_thread.joinable()) return;
  }
  // Deleted after the guard's scope ends, because a mutex must not be destroyed while it is
  // locked.
  delete g_handler;
}

void EventLoop() {
  Handler& h = H();
  std::unique_lock<std::mutex> lock(h.mutex);
  for (;;) {
    h.events_cv.wait(lock, [&] { return h.stopping || !h.events.empty(); });
    // Events still queued are delivered first; NubraHandlerDeinitialize empties the queue before
    // it sets stopping, so a stop returns here at once.
    if (h.events.empty()) return;  // stopping with nothing left
    const _NUBRA_EVENT e = h.events.front();
    h.events.pop_front();
    // Copied under the lock and called without it, so a callback may call back into the handler
    // without deadlocking on the mutex.
    NubraEventCallbackFn cb = h.event_cb;
    void* ctx = h.event_ctx;
    lock.unlock();
    if (cb != nullptr) cb(&e, ctx);
    lock.lock();
  }
}

void Fire(int32_t type, uint32_t param) {
  Handler& h = H();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.inited) return;
    // Events raised while not initialised are dropped; iVersion is always 1.
    h.events.push_back({type, param, 1});
  }
  // Notified after the lock is released, so the woken thread can take it at once.
  h.events_cv.notify_all();
}

// One GET of path below the server's path; 1 with the body, else an OVK
// code. Ended (OVK_ERR_CANCELLED) by the calling thread's cancel or by
// cancelled, asked with the bytes received so far.
int Get(const _NUBRA_SERVER_CONFIG_EX& config, const NUBRA_SSL_OPTION& ssl, uint32_t timeout_ms,
        const std::string& what, std::string& body, std::string base_dir, size_t max_answer = kOvkMaxAnswer,
        const std::function<bool(size_t)>& cancelled = nullptr) {
  NubraUrl url;
  // Parses the server of the config passed in, not the stored one; an empty or bad URL fails here
  // and reaches the caller as NUBRA_ERR_PARAM through Status.
  if (!NubraParseUrl(Narrow(config.server, NUBRA_PATH_CHARS + 1), url)) return OVK_ERR_PARAM;
  // OVK_ERR_PROXY has no case in Status and so comes out as NUBRA_ERR_CONNECT.
  if (config.use_proxy) return OVK_ERR_PROXY;  // no tunnelling in this handler
  OvkEndpoint ep;
  ep.host = url.host;
  ep.port = url.port;
  ep.tls = url.tls;
  ep.verify_peer = ssl.verify_peer != 0;
  ep.verify_host = ssl.verify_host != 0;
  // Milliseconds are rounded down to whole seconds, at least 1: 2500 gives 2 and 500 gives 1, used
  // for both connect and I/O.
  const uint32_t seconds = timeout_ms < 1000 ? 1 : timeout_ms / 1000;
  ep.conn_timeout_s = seconds;
  ep.io_timeout_s = seconds;
  ep.max_answer = max_answer;
  // The hook is installed only when there is something to ask; it captures cancelled by reference,
  // which holds because ep lives only until OvkExchange returns.
  if (t_cancel != nullptr || cancelled)
    ep.cancelled = [&cancelled](size_t received) { return ThreadCancelled() || (cancelled && cancelled(received)); };
  ep.ca_file = (base_dir.empty() ? std::string(".") : base_dir) + "/" + kCaFile;
  std::string agent;
  {
    std::lock_guard<std::mutex> lock(H().mutex);
    // Read under the lock; anything outside printable ASCII becomes '?', which also keeps CR and
    // LF out of the header line.
    for (wchar_t c : H().agent) agent += c > 0x1f && c < 0x7f ? static_cast<char>(c) : '?';
  }
  // An IPv6 literal is bracketed in the Host header: host ::1 on port 443 gives "[::1]:443".
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  // what is appended to the server's path exactly as given.
  const std::string request = "GET " + url.path + what + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(url.port) + "\r\nUser-Agent: " + agent +
                              "\r\nConnection: close\r\n\r\n";
  return OvkExchange(ep, request, body);
}

// OVK transport code -> status and detail of this handler.
uint32_t Status(int rc, uint32_t* detail) {
  // The HTTP branch must come first: a code at or below OVK_ERR_HTTP_BASE carries the status as
  // its distance below that base, so base minus 404 gives NUBRA_ERR_HTTP with detail 404.
  uint32_t d = 0;
  uint32_t s;
  if (rc == OVK_OK) s = NUBRA_OK;
  else if (rc <= OVK_ERR_HTTP_BASE) s = NUBRA_ERR_HTTP, d = static_cast<uint32_t>(OVK_ERR_HTTP_BASE - rc);
  else if (rc == OVK_ERR_TLS) s = NUBRA_ERR_TLS, d = static_cast<uint32_t>(-rc);
  else if (rc == OVK_ERR_RECEIVE) s = NUBRA_ERR_TIMEOUT, d = static_cast<uint32_t>(-rc);
  else if (rc == OVK_ERR_ANSWER) s = NUBRA_ERR_ANSWER, d = static_cast<uint32_t>(-rc);
  else if (rc == OVK_ERR_PARAM) s = NUBRA_ERR_PARAM;
  else if (rc == OVK_ERR_CANCELLED) s = NUBRA_ERR_CANCELLED;
  else s = NUBRA_ERR_CONNECT, d = static_cast<uint32_t>(-rc);
  // detail may be NULL when the caller wants only the status.
  if (detail) *detail = d;
  return s;
}

// A copy taken under the lock, so network I/O runs without holding the handler mutex.
struct Snapshot {
  bool inited;
  _NUBRA_SERVER_CONFIG_EX server;
  NUBRA_SSL_OPTION ssl;
  uint32_t timeout_ms;
  int mode;
  std::string base_dir, pattern_dir;
};

Snapshot Take() {
  std::lock_guard<std::mutex> lock(H().mutex);
  const Handler& h = H();
  return {h.inited, h.server, h.ssl, h.query_timeout_ms, h.scan_mode, Narrow(h.global.base_dir, NUBRA_PATH_CHARS + 1),
          Narrow(h.global.pattern_dir, NUBRA_PATH_CHARS + 1)};
}

// "<version> <size>", both decimal, nothing before, between or after.
bool ParsePatternInfo(const std::string& text, uint32_t& version, uint64_t& size) {
  // Splits at the first blank: "7 1024" gives version 7 and size 1024; a version above UINT32_MAX
  // is refused by the limit passed.
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return false;
  uint64_t v = 0;
  const std::string_view all(text);
  if (!zorb_read_decimal(all.substr(0, blank), UINT32_MAX, &v) ||
      !zorb_read_decimal(all.substr(blank + 1), UINT64_MAX, &size))
    return false;
  version = static_cast<uint32_t>(v);
  return true;
}

const char* StatusText(uint32_t status) {
  switch (status) {
    case NUBRA_OK: return "OK";
    case NUBRA_ERR_PARAM: return "invalid parameter";
    case NUBRA_ERR_NOT_INITED: return "handler not initialised";
    case NUBRA_ERR_CONNECT: return "cannot connect to the server";
    case NUBRA_ERR_TLS: return "TLS handshake or certificate check failed";
    case NUBRA_ERR_HTTP: return "the server answered an HTTP error";
    case NUBRA_ERR_TIMEOUT: return "the server did not answer in time";
    case NUBRA_ERR_ANSWER: return "the server's answer is malformed";
    case NUBRA_ERR_NO_PATTERN: return "no pattern";
    case NUBRA_ERR_ANOTHER_UPDATE: return "another update is running";
    case NUBRA_ERR_UPDATE_CANCELLED: return "update cancelled";
    case NUBRA_ERR_BUFFER_TOO_SMALL: return "buffer too small";
    case NUBRA_ERR_CANCELLED: return "cancelled";
    // A status without a case here, NUBRA_ERR_NO_THREAD among them, reads "unknown error".
    default: return "unknown error";
  }
}

}  // namespace

extern "C" {

int NubraHandlerGetVersionInfo(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  if (!a || !b || !c || !d) return NUBRA_ERR_PARAM;
  *a = kVersion[0], *b = kVersion[1], *c = kVersion[2], *d = kVersion[3];
  return NUBRA_OK;
}

// flags is ignored; size is set so NubraHandlerInitializeEx's size check passes.
int NubraLoadDefaultGlobalConfigEx(uint32_t version, uint32_t, NUBRA_GLOBAL_CONFIG* config) {
  if (config == nullptr) return NUBRA_ERR_PARAM;
  memset(config, 0, sizeof *config);
  config->size = sizeof *config;
  config->version = version;
  config->enable_cache = 1;
  config->query_retries = 3;
  config->cache_entries = 4096;
  config->bEnableScheduledThread = true;
  return NUBRA_OK;
}

int NubraHandlerInitializeEx(const NUBRA_GLOBAL_CONFIG* config) {
  // size must equal this build's structure size, which rejects a caller compiled against another
  // layout.
  if (config == nullptr || config->size != sizeof *config) return NUBRA_ERR_PARAM;
  Handler& h = H();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.inited) return NUBRA_ERR_ALREADY;
  h.global = *config;
  // Server, SSL options, scan mode, pattern version and the queue are reset on each start; agent,
  // timeouts and the ask-update callback carry over from an earlier run.
  h.server = _NUBRA_SERVER_CONFIG_EX{};
  h.ssl = {2, 1, 1};
  h.scan_mode = NUBRA_CLOUD_SCAN;
  h.pattern_version = 0;
  h.events.clear();
  h.stopping = false;
  // On failure inited stays false, so the handler can be initialised again.
  if (ZorbStartThread(&h.event_thread, EventLoop) != 0) return NUBRA_ERR_NO_THREAD;
  h.inited = true;
  return NUBRA_OK;
}

int NubraHandlerDeinitialize(void) {
  Handler& h = H();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.inited) return NUBRA_ERR_NOT_INITED;
    h.inited = false;
    h.stopping = true;
    // Dropping the callback and the queue means no pending event is delivered after
    // deinitialisation, while a callback already running finishes before the join returns.
    h.event_cb = nullptr;
    h.events.clear();
    // The thread is moved out under the lock and joined only after the lock is released, because
    // EventLoop needs the mutex to see stopping; joining with the lock held would deadlock.
    t = std::move(h.event_thread);
  }
  h.events_cv.notify_all();
  if (t.joinable()) t.join();
  return NUBRA_OK;
}

// Declares a guard named lock in the caller's scope, held until that function returns.
#define NUBRA_LOCKED_INITED()                    \
  std::lock_guard<std::mutex> lock(H().mutex); \
  if (!H().inited) return NUBRA_ERR_NOT_INITED

int NubraSetUserAgent(const wchar_t* agent) {
  // An agent of 4096 characters or more is refused, and wcsnlen reads no further than that.
  if (agent == nullptr || wcsnlen(agent, 4096) == 4096) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  H().agent = agent;
  return NUBRA_OK;
}

int NubraGetUserAgent(wchar_t* agent, uint32_t chars) {
  if (agent == nullptr || chars == 0) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  // Keeps room for the terminator: a 10-character agent with chars 5 copies 4 and then the 0.
  const size_t n = H().agent.size() < chars - 1 ? H().agent.size() : chars - 1;
  wmemcpy(agent, H().agent.data(), n);
  agent[n] = 0;
  return NUBRA_OK;
}

int NubraSetScanMode(int mode) {
  if (mode != NUBRA_CLOUD_SCAN && mode != NUBRA_LOCAL_SCAN) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  H().scan_mode = mode;
  return NUBRA_OK;
}

int NubraGetScanMode(int* mode) {
  if (mode == nullptr) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  *mode = H().scan_mode;
  return NUBRA_OK;
}

int NubraSetServerConfigEx(const _NUBRA_SERVER_CONFIG_EX* config) {
  if (config == nullptr || config->version != 1) return NUBRA_ERR_PARAM;
  NubraUrl url;
  // An empty URL is no server: every query fails until one is set.
  if (config->server[0] != 0 && !NubraParseUrl(Narrow(config->server, NUBRA_PATH_CHARS + 1), url))
    return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  // The whole structure is stored, proxy fields included, although Get refuses any proxy.
  H().server = *config;
  return NUBRA_OK;
}

int NubraGetServerConfigEx(_NUBRA_SERVER_CONFIG_EX* config) {
  if (config == nullptr) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  *config = H().server;
  return NUBRA_OK;
}

int NubraCachePurge(void) {
  NUBRA_LOCKED_INITED();
  // Succeeds only when initialised.
  return NUBRA_OK;  // answers are not kept: nothing to drop
}

int NubraLoadDefaultSSLOptionEx(uint32_t version, NUBRA_SSL_OPTION* ssl) {
  if (ssl == nullptr || version != 2) return NUBRA_ERR_PARAM;
  *ssl = {2, 1, 1};
  return NUBRA_OK;
}

int NubraSetSSLOptionsEx(const NUBRA_SSL_OPTION* ssl) {
  if (ssl == nullptr || ssl->version != 2) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  H().ssl = *ssl;
  return NUBRA_OK;
}

int NubraGetSSLOptionsEx(NUBRA_SSL_OPTION* ssl) {
  if (ssl == nullptr) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  *ssl = H().ssl;
  return NUBRA_OK;
}

int NubraChkServerStatusEx(const _NUBRA_SERVER_CONFIG_EX* config, const NUBRA_SSL_OPTION* ssl, uint32_t* timeout_ms,
                           uint32_t* detail, double* elapsed) {
  if (config == nullptr || ssl == nullptr || timeout_ms == nullptr) return NUBRA_ERR_PARAM;
  const Snapshot s = Take();
  if (!s.inited) return NUBRA_ERR_NOT_INITED;
  const auto start = std::chrono::steady_clock::now();
  std::string body;
  // Uses the caller's config and SSL options; only the CA file's directory comes from the handler.
  const int rc = Get(*config, *ssl, *timeout_ms, "status", body, s.base_dir);
  // elapsed is measured on failure too.
  if (elapsed) *elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<int>(Status(rc, detail));
}

int NubraErrorStr(uint32_t status, uint32_t detail, char* status_text, uint32_t* status_len, char* detail_text,
                  uint32_t* detail_len) {
  if (status_len == nullptr || detail_len == nullptr) return NUBRA_ERR_PARAM;
  const std::string s = StatusText(status);
  char d[64];
  snprintf(d, sizeof d, "detail code %u", detail);
  const uint32_t need_s = static_cast<uint32_t>(s.size() + 1), need_d = static_cast<uint32_t>(strlen(d) + 1);
  // Any missing or short buffer sets both lengths: status 0 with detail 7 needs 3 ("OK") and 14
  // ("detail code 7").
  if (status_text == nullptr || detail_text == nullptr || *status_len < need_s || *detail_len < need_d) {
    *status_len = need_s;
    *detail_len = need_d;
    return static_cast<int>(NUBRA_ERR_BUFFER_TOO_SMALL);
  }
  memcpy(status_text, s.c_str(), need_s);
  memcpy(detail_text, d, need_d);
  return NUBRA_OK;
}

int NubraQuery(void*, uint32_t kind, const uint8_t* data, uint32_t length, uint8_t** bucket, uint32_t* bucket_size,
               uint32_t, void**) {
  // Invalid arguments answer NUBRA_QUERY_INVALID_BUCKETID; context, flags and extra are not used.
  if (bucket == nullptr || bucket_size == nullptr || data == nullptr || kind != 1 || length != 20)
    return NUBRA_QUERY_INVALID_BUCKETID;
  const Snapshot s = Take();
  if (!s.inited) return NUBRA_QUERY_FAIL_GET_RESULT;
  if (s.mode == NUBRA_LOCAL_SCAN) return NUBRA_QUERY_REQUIRE_SS;
  char hex[41];
  // Each pass writes two uppercase digits and a 0 that the next pass overwrites, leaving 40 digits
  // and one terminator in hex.
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", data[i]);
  std::string body;
  const int rc = Get(s.server, s.ssl, s.timeout_ms, std::string("query?sha1=") + hex, body, s.base_dir);
  uint32_t detail = 0;
  const uint32_t status = Status(rc, &detail);
  if (status == NUBRA_ERR_TIMEOUT) {
    Fire(1, 0);
    return NUBRA_QUERY_TIMEOUT;
  }
  if (status == NUBRA_ERR_HTTP) {
    Fire(2, detail);
    return NUBRA_QUERY_FAIL_GET_RESULT;
  }
  // A verdict is exactly "0" or "1": anything else, even one that starts
  // like one, is a failed query, which the caller fails open.
  if (status != NUBRA_OK || (body != "0" && body != "1")) {
    // A body that is not a verdict, with status OK, is reported with detail 0.
    Fire(3, detail);
    return NUBRA_QUERY_FAIL_GET_RESULT;
  }
  *bucket = new uint8_t[1]{static_cast<uint8_t>(body == "1")};
  *bucket_size = 1;
  return NUBRA_QUERY_OK;
}

int NubraFreeBucket(void*, uint8_t* bucket) {
  if (bucket == nullptr) return NUBRA_ERR_PARAM;
  // Matches the new[] of NubraQuery.
  delete[] bucket;
  return NUBRA_OK;
}

int NubraGetQueryTimeout(uint32_t* ms) {
  if (ms == nullptr) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  *ms = H().query_timeout_ms;
  return NUBRA_OK;
}

int NubraSetQueryTimeout(uint32_t ms) {
  // Zero is refused; any other value is stored unchecked.
  if (ms == 0) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  H().query_timeout_ms = ms;
  return NUBRA_OK;
}

int NubraSetForceQueryPeriod(uint32_t seconds) {
  NUBRA_LOCKED_INITED();
  H().force_period_s = seconds;
  return NUBRA_OK;
}

int NubraGetForceQueryPeriod(uint32_t* seconds) {
  if (seconds == nullptr) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  *seconds = H().force_period_s;
  return NUBRA_OK;
}

int NubraGetBloomFilterPatternVersion(uint32_t* version) {
  if (version == nullptr) return NUBRA_ERR_PARAM;
  NUBRA_LOCKED_INITED();
  *version = H().pattern_version;
  return NUBRA_OK;
}

int NubraQueryRemoteServerPtnInfoEx(const _NUBRA_SERVER_CONFIG_EX* config, const NUBRA_SSL_OPTION* ssl,
                                    uint32_t* timeout_ms, NUBRA_PTN_INFO* info) {
  if (config == nullptr || ssl == nullptr || timeout_ms == nullptr || info == nullptr) return NUBRA_ERR_PARAM;
  const Snapshot s = Take();
  if (!s.inited) return NUBRA_ERR_NOT_INITED;
  std::string body;
  const uint32_t status = Status(Get(*config, *ssl, *timeout_ms, "ptninfo", body, s.base_dir), nullptr);
  if (status != NUBRA_OK) return static_cast<int>(status);
  uint32_t version = 0;
  uint64_t size = 0;
  if (!ParsePatternInfo(body, version, size)) return NUBRA_ERR_ANSWER;
  info->version = version;
  info->size = static_cast<double>(size);
  return NUBRA_OK;
}

int NubraTryUpdateGlinterComponentsEx(uint32_t version, const _NUBRA_SERVER_CONFIG_EX* config,
                                      const NUBRA_SSL_OPTION* ssl, uint32_t* timeout_ms,
                                      NubraDownloadProgressFn progress, void* context) {
  if (config == nullptr || ssl == nullptr || timeout_ms == nullptr) return NUBRA_ERR_PARAM;
  NubraAskUpdateFn ask;
  int policy;
  {
    std::lock_guard<std::mutex> lock(H().mutex);
    if (!H().inited) return NUBRA_ERR_NOT_INITED;
    // Checked and set under one lock, so only one download runs at a time.
    if (H().updating) return static_cast<int>(NUBRA_ERR_ANOTHER_UPDATE);
    ask = H().ask_update;
    policy = H().ask_policy;
    H().updating = true;
  }
  // The destructor clears updating on every return from here on.
  struct Done {
    ~Done() {
      std::lock_guard<std::mutex> lock(H().mutex);
      H().updating = false;
    }
  } done;
  // Called without the lock and with 0, 0; an answer of 0 cancels before any request is sent.
  if (ask != nullptr && ask(0, 0, policy) == 0) return static_cast<int>(NUBRA_ERR_UPDATE_CANCELLED);
  const Snapshot s = Take();
  std::string body;
  // Asked while the transfer waits, as a download reports its progress; the
  // size is not known before the answer is whole.
  const std::function<bool(size_t)> stopped = [&](size_t received) {
    // Passes total 0 while the transfer waits; -1 makes Get end with OVK_ERR_CANCELLED.
    return progress != nullptr && progress(static_cast<double>(received), 0, context) == -1;
  };
  const uint32_t status = Status(Get(*config, *ssl, *timeout_ms, "bloom?version=" + std::to_string(version), body,
                                     s.base_dir, kMaxPattern, stopped),
                                 nullptr);
  // Both the thread's cancel and progress's -1 come back as NUBRA_ERR_CANCELLED and are reported
  // as a cancelled update.
  if (status == NUBRA_ERR_CANCELLED) return static_cast<int>(NUBRA_ERR_UPDATE_CANCELLED);
  if (status != NUBRA_OK) return static_cast<int>(status);
  const double total = static_cast<double>(body.size());
  // A -1 on the final call still cancels, before anything is written.
  if (progress != nullptr && progress(total, total, context) == -1) return static_cast<int>(NUBRA_ERR_UPDATE_CANCELLED);
  // Falls back from the pattern directory to the base directory, and from that to ".".
  const std::string dir = s.pattern_dir.empty() ? (s.base_dir.empty() ? "." : s.base_dir) : s.pattern_dir;
  const PatternDir pattern_dir(dir);
  // A failed write is reported as NUBRA_ERR_PARAM.
  if (!pattern_dir.Put(version, body)) return NUBRA_ERR_PARAM;
  {
    std::lock_guard<std::mutex> lock(H().mutex);
    // The new version is recorded before the older files are removed.
    H().pattern_version = version;
  }
  pattern_dir.RemoveAllBut(version);
  Fire(0, version);
  return NUBRA_OK;
}

int NubraSetThreadCancel(NubraCancelFn fn, void* context) {
  t_cancel = fn;
  // The context is dropped along with a NULL function; no initialisation is needed.
  t_cancel_context = fn != nullptr ? context : nullptr;
  return NUBRA_OK;
}

int RegisterNubraHandlerEventCallback(NubraEventCallbackFn callback, void* context) {
  NUBRA_LOCKED_INITED();
  // A NULL callback turns delivery off; EventLoop still empties the queue.
  H().event_cb = callback;
  H().event_ctx = context;
  return NUBRA_OK;
}

int RegisterNubraHandlerUpdateProgressCallback(NubraProgressCallbackFn, void*) {
  // The callback is not kept.
  NUBRA_LOCKED_INITED();
  return NUBRA_OK;
}

int RegisterNubraHandlerAskUpdateCallback(NubraAskUpdateFn callback, int policy) {
  NUBRA_LOCKED_INITED();
  H().ask_update = callback;
  H().ask_policy = policy;
  return NUBRA_OK;
}

}  // extern "C"
