/*
 * Implements the rating engine as one process-wide Engine guarded by a single mutex.
 * OVK_CS_initEng resets the options, OVK_CS_setOption fills them, and OVK_CS_rateFileCtx copies
 * them under the lock, builds a GET query from the hash handle, the handle's GUID and the
 * identities, and answers from the cache when that key is stored. Otherwise it sends the request
 * through OvkExchange with the lock released, then caches the answer in an insertion-ordered list
 * bounded by the cache size option. Handles are heap objects owned by the caller, and the UF init
 * calls only keep a count that getEngineVersion checks.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "ovk_http.h"
#include "ovkufeng.h"

// Each digest counts only with its flag set; a rating needs at least one flag and puts sha1 before
// md5 in the query.
struct _tagOVK_CS_HASH_HANDLE_INTERNAL {
  bool has_sha1 = false;
  bool has_md5 = false;
  uint8_t sha1[20] = {};
  uint8_t md5[16] = {};
};

// Holds only the GUID, which goes both into the X-Machine-GUID header and into the cache key, so
// handles with different GUIDs are cached apart.
struct _tagOVK_UF_CTX_HANDLE_INTERNAL {
  std::string guid;
};

namespace {

constexpr char kCaFile[] = "ovkufeng-ca.pem";
// Reported by OVK_UF_getEngineVersion.
constexpr int kVersion[3] = {3, 1, 7};
// Longest auth token setOption takes; a longer size is OVK_ERR_OPTION.
constexpr size_t kMaxToken = 255;
// Longest GUID buffer setHandleOption reads; the GUID ends at the first NUL inside it.
constexpr size_t kMaxGuid = 47;

// Defaults restored by every initEng: HTTPS (protocol 4) on port 443, 3-second timeouts, peer and
// host checks on, and cache_size 0, which lets no answer into the cache. The host stays empty
// until set, and a rating fails on an empty host.
struct Options {
  std::string host;  // as set, brackets kept
  uint32_t port = 443;
  OVK_CS_PROXY_INFO proxy{};
  uint32_t rating_type = 0;
  uint32_t cache_size = 0;
  uint32_t rs_timeout = 3;
  uint32_t conn_timeout = 3;
  uint32_t protocol = 4;
  std::string token;
  uint32_t ssl_min = 0;
  uint32_t verify_peer = 1;
  uint32_t verify_host = 1;
  uint32_t ciphers = 0;
};

struct Engine {
  std::mutex mutex;
  bool cs_inited = false;
  // Count of OVK_UF_initEng calls not yet matched by an uninit; getEngineVersion and
  // OVK_UF_uninitEng need it above zero.
  int uf_inits = 0;
  std::string service, client;
  Options options;
  // Answers of successful ratings, oldest first, within options.cache_size bytes.
  std::list<std::pair<std::string, std::string>> cache;
  // Points each cache key at its list node, so a lookup needs no scan; list iterators stay valid
  // across other insertions and erasures. A hit does not move its entry, so eviction follows
  // insertion order, not use.
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index;
  // Sum of key and answer lengths over all cached entries, compared with options.cache_size by
  // TrimCache.
  size_t cache_bytes = 0;
  OVK_LOG_WRITE_FN log_write = nullptr;
  OVK_LOG_CHECK_FN log_check = nullptr;
  bool log_enabled = false;
};

Engine& E() {
  static Engine* engine = new Engine();  // outlives callers running at exit
  return *engine;
}

// Read by OVK_getStats; atomic, so handle calls and ratings update them without taking the engine
// lock.
std::atomic<int64_t> g_handles{0}, g_requests{0}, g_cache_hits{0};

void Log(int level, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies the callbacks under the lock and calls them after releasing it, so a callback may call
// back into the engine without blocking on the non-recursive mutex. A null check passes every
// level, and text beyond 511 bytes is cut by vsnprintf.
void Log(int level, const char* function, const char* fmt, ...) {
  OVK_LOG_WRITE_FN write;
  OVK_LOG_CHECK_FN check;
  {
    std::lock_guard<std::mutex> lock(E().mutex);
    if (!E().log_enabled) return;
    write = E().log_write;
    check = E().log_check;
  }
  if (write == nullptr || (check != nullptr && !check(level))) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  write(level, function, "ovk_engine.cpp", 0, text);
}

// A u32 option must be exactly 4 bytes; memcpy reads it at any alignment, and on failure out keeps
// its old value.
int ReadU32(const void* value, uint32_t size, uint32_t& out) {
  if (value == nullptr || size != 4) return OVK_ERR_OPTION;
  memcpy(&out, value, 4);
  return OVK_OK;
}

// Header values go into the request as they are: no line breaks or controls.
bool HeaderSafe(const std::string& s) {
  // Bytes 0x80 and above pass, so UTF-8 text is allowed; tab is rejected along with the other
  // controls.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Two uppercase digits per byte, high nibble first: byte 0x3a gives "3A", so a SHA-1 becomes 40
// characters and an MD5 32.
std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Caller holds the lock. Drops the oldest entries until the total fits: with cache_size 100 and
// entries of 60 then 50 bytes, the 60-byte one goes and 50 remain.
void TrimCache(Engine& e) {
  while (!e.cache.empty() && e.cache_bytes > e.options.cache_size) {
    auto& front = e.cache.front();
    e.cache_bytes -= front.first.size() + front.second.size();
    e.index.erase(front.first);
    e.cache.pop_front();
  }
}

// Both faces share one set of callbacks, so whichever initLog ran last sets them for both.
int InitLog(bool enable, OVK_LOG_WRITE_FN write, OVK_LOG_CHECK_FN check) {
  std::lock_guard<std::mutex> lock(E().mutex);
  E().log_enabled = enable;
  E().log_write = write;
  E().log_check = check;
  return OVK_OK;
}

}  // namespace

extern "C" {

int OVK_CS_initLog(bool enable, OVK_LOG_WRITE_FN write, OVK_LOG_CHECK_FN check) {
  return InitLog(enable, write, check);
}
int OVK_UF_initLog(bool enable, OVK_LOG_WRITE_FN write, OVK_LOG_CHECK_FN check) {
  return InitLog(enable, write, check);
}

int OVK_CS_enableLog(bool enable) {
  std::lock_guard<std::mutex> lock(E().mutex);
  E().log_enabled = enable;
  return OVK_OK;
}

// Arguments are checked before locking; a second init without an uninit is OVK_ERR_ALREADY. Log
// settings and the UF count are left as they are.
int OVK_CS_initEng(const char* service, const char* client, int flags) {
  if (service == nullptr || client == nullptr || flags != 0 || !HeaderSafe(service) || !HeaderSafe(client))
    return OVK_ERR_PARAM;
  std::lock_guard<std::mutex> lock(E().mutex);
  if (E().cs_inited) return OVK_ERR_ALREADY;
  E().cs_inited = true;
  E().service = service;
  E().client = client;
  E().options = Options{};
  return OVK_OK;
}

// A rating already in its network exchange still finishes, but its answer is not cached, because
// insertion rechecks cs_inited.
int OVK_CS_uninitEng(void) {
  std::lock_guard<std::mutex> lock(E().mutex);
  if (!E().cs_inited) return OVK_ERR_NOT_INITED;
  E().cs_inited = false;
  E().cache.clear();
  E().index.clear();
  E().cache_bytes = 0;
  return OVK_OK;
}

// Runs wholly under the lock, so a rating copies the options either before or after the change. An
// unknown id or a wrong size gives OVK_ERR_OPTION, and a right size with a bad value gives
// OVK_ERR_PARAM.
int OVK_CS_setOption(uint32_t id, const void* value, uint32_t size) {
  std::lock_guard<std::mutex> lock(E().mutex);
  if (!E().cs_inited) return OVK_ERR_NOT_INITED;
  Options& o = E().options;
  switch (id) {
    case OVK_CS_OPTION_RS_INFO: {
      if (value == nullptr || size != sizeof(OVK_CS_RS_INFO)) return OVK_ERR_OPTION;
      OVK_CS_RS_INFO info;
      memcpy(&info, value, sizeof info);
      const size_t len = strnlen(info.host, sizeof info.host);
      // The host must end with a NUL inside its 256 bytes and be non-empty, and the port must be 1
      // to 65535.
      if (len == sizeof info.host || len == 0 || info.port == 0 || info.port > 65535) return OVK_ERR_PARAM;
      o.host.assign(info.host, len);
      if (!HeaderSafe(o.host)) return OVK_ERR_PARAM;
      o.port = info.port;
      return OVK_OK;
    }
    case OVK_CS_OPTION_PROXY_INFO: {
      if (value == nullptr || size != sizeof(OVK_CS_PROXY_INFO)) return OVK_ERR_OPTION;
      OVK_CS_PROXY_INFO p;
      memcpy(&p, value, sizeof p);
      // Each text field must end inside its array. Once stored, a proxy with a type and a host
      // makes ratings that miss the cache fail with OVK_ERR_PROXY.
      if (p.type > 3 || memchr(p.host, 0, sizeof p.host) == nullptr || memchr(p.name, 0, sizeof p.name) == nullptr ||
          memchr(p.passwd, 0, sizeof p.passwd) == nullptr)
        return OVK_ERR_PARAM;
      o.proxy = p;
      return OVK_OK;
    }
    case OVK_CS_OPTION_RATING_TYPE: return ReadU32(value, size, o.rating_type);
    case OVK_CS_OPTION_CACHE_SIZE: {
      const int rc = ReadU32(value, size, o.cache_size);
      // Trimmed at once, so a smaller size frees entries before the next rating.
      if (rc == OVK_OK) TrimCache(E());
      return rc;
    }
    case OVK_CS_OPTION_RS_TIMEOUT: return ReadU32(value, size, o.rs_timeout);
    case OVK_CS_OPTION_RS_CONN_TIMEOUT: return ReadU32(value, size, o.conn_timeout);
    case OVK_CS_OPTION_RATING_PROTOCOL: {
      uint32_t v = 0;
      const int rc = ReadU32(value, size, v);
      if (rc != OVK_OK) return rc;
      if (v != 1 && v != 4) return OVK_ERR_PARAM;
      o.protocol = v;
      return OVK_OK;
    }
    case OVK_CS_OPTION_AUTH_TOKEN: {
      // size is a byte count with no NUL expected; size 0 stores an empty token, which is still
      // sent as an empty X-Auth-Token header.
      if (value == nullptr || size > kMaxToken) return OVK_ERR_OPTION;
      std::string token(static_cast<const char*>(value), size);
      if (!HeaderSafe(token)) return OVK_ERR_PARAM;
      o.token = token;
      return OVK_OK;
    }
    case OVK_CS_OPTION_SSL_MIN_VERSION: {
      uint32_t v = 0;
      const int rc = ReadU32(value, size, v);
      if (rc != OVK_OK) return rc;
      if (v > 3) return OVK_ERR_PARAM;
      o.ssl_min = v;
      return OVK_OK;
    }
    // Any u32 is accepted here; a rating treats nonzero as on.
    case OVK_CS_OPTION_SSL_VERIFYPEER: return ReadU32(value, size, o.verify_peer);
    case OVK_CS_OPTION_SSL_VERIFYHOST: return ReadU32(value, size, o.verify_host);
    case OVK_CS_OPTION_SSL_CIPHER_SUITES: return ReadU32(value, size, o.ciphers);
    default: return OVK_ERR_OPTION;
  }
}

int OVK_CS_purgeCache(void) {
  std::lock_guard<std::mutex> lock(E().mutex);
  if (!E().cs_inited) return OVK_ERR_NOT_INITED;
  E().cache.clear();
  E().index.clear();
  E().cache_bytes = 0;
  return OVK_OK;
}

// The nothrow new turns an allocation failure into OVK_ERR_NO_MEMORY, so no exception crosses the
// C interface; hash handles are not counted in the stats.
int OVK_CS_initHashHandle(OVK_CS_HASH_HANDLE** out) {
  if (out == nullptr) return OVK_ERR_PARAM;
  *out = new (std::nothrow) _tagOVK_CS_HASH_HANDLE_INTERNAL();
  return *out ? OVK_OK : OVK_ERR_NO_MEMORY;
}

int OVK_CS_uninitHashHandle(OVK_CS_HASH_HANDLE* hash) {
  if (hash == nullptr) return OVK_ERR_PARAM;
  delete hash;
  return OVK_OK;
}

// Reads 20 bytes for SHA-1 and 16 for MD5; setting the same kind again overwrites it.
int OVK_CS_setHashToHandle(OVK_CS_HASH_HANDLE* hash, int kind, const uint8_t* bytes) {
  if (hash == nullptr || bytes == nullptr) return OVK_ERR_PARAM;
  if (kind == OVK_CS_HASH_SHA1) {
    memcpy(hash->sha1, bytes, sizeof hash->sha1);
    hash->has_sha1 = true;
  } else if (kind == OVK_CS_HASH_MD5) {
    memcpy(hash->md5, bytes, sizeof hash->md5);
    hash->has_md5 = true;
  } else {
    return OVK_ERR_PARAM;
  }
  return OVK_OK;
}

int OVK_CS_rateFileCtx(int, int, tagOVK_CS_RATE_DATA* rate, int, int, const tagOVK_CS_IDENTITY* identities,
                       uint32_t count, OVK_UF_CTX_HANDLE* handle) {
  if (rate == nullptr || rate->hash == nullptr || handle == nullptr || (count != 0 && identities == nullptr) ||
      (!rate->hash->has_sha1 && !rate->hash->has_md5))
    return OVK_ERR_PARAM;
  std::string idents;
  for (uint32_t i = 0; i < count; ++i) {
    const tagOVK_CS_IDENTITY& id = identities[i];
    if (id.kind != 1 || id.key == nullptr || id.value == nullptr || !HeaderSafe(id.key) || !HeaderSafe(id.value) ||
        strchr(id.key, ':') != nullptr || strchr(id.key, ' ') != nullptr)
      return OVK_ERR_PARAM;
    // Key "os" with value "linux" gives "X-Identity-os: linux\r\n"; a key without ':' or ' ' keeps
    // the header name one token.
    idents += std::string("X-Identity-") + id.key + ": " + id.value + "\r\n";
  }
  const OVK_CS_HASH_HANDLE& h = *rate->hash;
  // Copies taken under the lock, so the exchange runs unlocked and a later setOption does not
  // change this rating.
  Options o;
  std::string service, client;
  {
    std::lock_guard<std::mutex> lock(E().mutex);
    if (!E().cs_inited) return OVK_ERR_NOT_INITED;
    o = E().options;
    service = E().service;
    client = E().client;
  }
  if (o.host.empty()) return OVK_ERR_PARAM;
  std::string query = "/rating?";
  if (h.has_sha1) query += "sha1=" + Hex(h.sha1, sizeof h.sha1);
  if (h.has_md5) query += std::string(h.has_sha1 ? "&" : "") + "md5=" + Hex(h.md5, sizeof h.md5);
  // With both hashes and type 0: "/rating?sha1=<40 hex>&md5=<32 hex>&type=0".
  query += "&type=" + std::to_string(o.rating_type);
  // The key joins GUID, query and identity headers; host, port, token and protocol are not part of
  // it.
  const std::string key = handle->guid + "|" + query + "|" + idents;
  {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto it = E().index.find(key);
    if (it != E().index.end()) {
      // Cached texts were already cut to fit rating, so they are copied whole.
      snprintf(rate->rating, sizeof rate->rating, "%s", it->second->second.c_str());
      rate->status = OVK_OK;
      ++g_cache_hits;
      return OVK_OK;
    }
  }
  // Checked after the lookup, so a cached answer is still returned while a proxy is set.
  if (o.proxy.type != 0 && o.proxy.host[0] != '\0') return rate->status = OVK_ERR_PROXY;

  OvkEndpoint ep;
  ep.host = o.host;
  // Brackets of an IPv6 literal are stripped for connecting but kept in the Host header below.
  if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']') ep.host = ep.host.substr(1, ep.host.size() - 2);
  ep.port = o.port;
  ep.tls = o.protocol == 4;
  ep.verify_peer = o.verify_peer != 0;
  ep.verify_host = o.verify_host != 0;
  ep.min_version = o.ssl_min;
  ep.strong_ciphers = o.ciphers != 0;
  // A zero timeout becomes 1 second.
  ep.conn_timeout_s = o.conn_timeout ? o.conn_timeout : 1;
  ep.io_timeout_s = o.rs_timeout ? o.rs_timeout : 1;
  ep.ca_file = kCaFile;
  const std::string request = "GET " + query + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                              "\r\nUser-Agent: " + client + " (" + service + ")\r\nX-Auth-Token: " + o.token +
                              "\r\nX-Machine-GUID: " + handle->guid + "\r\n" + idents + "Connection: close\r\n\r\n";
  ++g_requests;
  std::string body;
  const int rc = OvkExchange(ep, request, body);
  // status takes the exchange's result whether it succeeded or not.
  rate->status = rc;
  if (rc != OVK_OK) {
    Log(1, __func__, "rating request to %s:%u failed: rc=%d", o.host.c_str(), o.port, rc);
    return rc;
  }
  // Answers longer than 4095 bytes are cut, and the cut text is what gets cached.
  const size_t n = body.size() < sizeof rate->rating - 1 ? body.size() : sizeof rate->rating - 1;
  memcpy(rate->rating, body.data(), n);
  rate->rating[n] = '\0';
  std::lock_guard<std::mutex> lock(E().mutex);
  Engine& e = E();
  // Built from rating, so it ends at the first NUL the answer holds.
  const std::string text(rate->rating);
  // Stored only if the engine is still initialised, the entry fits within cache_size on its own,
  // and no other thread stored the same key meanwhile; with cache_size 0 nothing is stored.
  if (e.cs_inited && key.size() + text.size() <= e.options.cache_size && e.index.count(key) == 0) {
    e.cache.emplace_back(key, text);
    e.index[key] = std::prev(e.cache.end());
    e.cache_bytes += key.size() + text.size();
    TrimCache(e);
  }
  return OVK_OK;
}

// Only counts; service and client are checked for null and not kept.
int OVK_UF_initEng(const char* service, const char* client, int flags) {
  if (service == nullptr || client == nullptr || flags != 0) return OVK_ERR_PARAM;
  std::lock_guard<std::mutex> lock(E().mutex);
  ++E().uf_inits;
  return OVK_OK;
}

int OVK_UF_uninitEng(void) {
  std::lock_guard<std::mutex> lock(E().mutex);
  if (E().uf_inits == 0) return OVK_ERR_NOT_INITED;
  --E().uf_inits;
  return OVK_OK;
}

int OVK_UF_getEngineVersion(int* major, int* minor, int* build) {
  if (major == nullptr || minor == nullptr || build == nullptr) return OVK_ERR_PARAM;
  std::lock_guard<std::mutex> lock(E().mutex);
  if (E().uf_inits == 0) return OVK_ERR_NOT_INITED;
  *major = kVersion[0];
  *minor = kVersion[1];
  *build = kVersion[2];
  return OVK_OK;
}

int OVK_UF_initHandle(OVK_UF_CTX_HANDLE** out) {
  if (out == nullptr) return OVK_ERR_PARAM;
  *out = new (std::nothrow) _tagOVK_UF_CTX_HANDLE_INTERNAL();
  if (*out == nullptr) return OVK_ERR_NO_MEMORY;
  ++g_handles;
  return OVK_OK;
}

int OVK_UF_uninitHandle(OVK_UF_CTX_HANDLE* handle) {
  if (handle == nullptr) return OVK_ERR_PARAM;
  delete handle;
  --g_handles;
  return OVK_OK;
}

int OVK_UF_cleanHandle(OVK_UF_CTX_HANDLE* handle) {
  if (handle == nullptr) return OVK_ERR_PARAM;
  handle->guid.clear();
  return OVK_OK;
}

// The GUID ends at the first NUL within size bytes: a 47-byte buffer holding "abc" then a NUL
// gives "abc".
int OVK_UF_setHandleOption(OVK_UF_CTX_HANDLE* handle, uint32_t id, const void* value, uint32_t size) {
  if (handle == nullptr || value == nullptr) return OVK_ERR_PARAM;
  if (id != OVK_UF_HANDLE_OPTION_GUID) return OVK_ERR_OPTION;
  if (size > kMaxGuid) return OVK_ERR_OPTION;
  std::string guid(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
  if (!HeaderSafe(guid)) return OVK_ERR_PARAM;
  handle->guid = guid;
  return OVK_OK;
}

// Each counter is read on its own, so the three values need not come from one moment.
void OVK_getStats(OVK_STATS* out) {
  if (out == nullptr) return;
  out->handles = g_handles;
  out->requests = g_requests;
  out->cache_hits = g_cache_hits;
}

}  // extern "C"
