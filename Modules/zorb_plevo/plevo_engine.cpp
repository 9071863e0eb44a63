/*
 * Runs the Plevo rating engine as a process-wide singleton. It starts and stops the engine, pushes
 * PlevoConfig values into it as options, hands out rating context handles from a capped pool,
 * rates files by SHA-1 or MD5 and reports service health. lifecycle_ serialises start, stop and
 * reconfiguration; config_mutex_ guards config_ and engine_version; mutex_ with drained_ guards
 * the pool. Stop and reconfiguration first refuse new handles, then wait until every handle out
 * has come back, and only then change the engine.
 */
#include "plevo_engine.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "plevo_log.h"
#include "zorb_log.h"
#include "zorb_profiling.h"

extern "C" {
// Rows are looked up by their first value, the category that Category returns. When a message is
// built, __BACKEND_SETTING__ is replaced by the backend text.
const plevo_hc_error_string plevoHCErrorStrings[11] = {
    {-1,
     "Connection to the Plevo service timed out.  Please check network connectivity to __BACKEND_SETTING__ on the "
     "agent's host."},
    {5,
     "Connection to the Plevo service timed out.  Please check network connectivity to __BACKEND_SETTING__ on the "
     "agent's host."},
    {6,
     "Connection to the Plevo service timed out.  Please check network connectivity to __BACKEND_SETTING__ on the "
     "agent's host."},
    {0,
     "Connection to the Plevo service timed out.  Please check the proxy settings of the managing server and "
     "network connectivity to __BACKEND_SETTING__."},
    {7,
     "Connection to the Plevo service timed out.  Please check the proxy settings of the managing server and "
     "network connectivity to __BACKEND_SETTING__."},
    {1,
     "The Plevo service refused the request.  (HTTP error 402)  Please check the license of the agent.  If the "
     "problem persists, contact your support provider."},
    {2,
     "A request to the Plevo service has timed out.  (HTTP error 408)  Please check network connectivity to "
     "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support provider."},
    {3,
     "A request to the Plevo service has timed out.  (Gateway error 504)  Please check network connectivity to "
     "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support provider."},
    {4,
     "A request to the Plevo service has returned a server error (Server error 500, 501, 502, 503, 505).  If the "
     "problem persists, contact your support provider."},
    {8,
     "A request to the Plevo service has timed out.  Please check network connectivity to __BACKEND_SETTING__ on "
     "the agent's host.  If the problem persists, contact your support provider."},
    {9,
     "A request to the Plevo service has timed out.  Please check network connectivity to __BACKEND_SETTING__ on "
     "the agent's host.  If the problem persists, contact your support provider."},
};
}

// Shared with HCEngine; the health-check result and the heap-allocated message are stored here.
hc_srv_data_t PlevoEngine::HCData;

namespace {

// Engine levels 0..3 and above as daemon levels.
int DaemonLevel(int engine_level) {
  // For example, engine level 2 logs at daemon level 4, and level 5 or a negative level logs at 7.
  static const int kTable[] = {2, 3, 4, 6};
  return engine_level >= 0 && engine_level < 4 ? kTable[engine_level] : 7;
}

void EngineLogWrite(int level, const char* function, const char* file, int line, const char* text) {
  const int daemon_level = DaemonLevel(level);
  ZORB_LOG(daemon_level, "[PLEVO] %s [%s:%d:%s]", text ? text : "", file ? file : "", line, function ? function : "");
}

// Engine messages at level 5 and above are reported as not wanted.
bool EngineLogCheck(int level) { return level < 5; }

const char* Validity(const void* p) { return p ? "valid" : "NULL"; }

// Exact codes are tested before the ranges, so the order matters: -727 and -747 would otherwise
// fall into 6 and 7. Examples: -2501 gives 4; -650, 0 or any positive code gives 5; -730 gives 6;
// -760 gives 7; -1500 gives 8; -2600 gives 9.
int Category(int code) {
  if (code == -727) return -1;
  if (code == -747) return 0;
  if (code == -2402) return 1;
  if (code == -2408) return 2;
  if (code == -2504) return 3;
  if ((code <= -2500 && code >= -2503) || code == -2505) return 4;
  if (code >= -699) return 5;
  if (code >= -740) return 6;
  if (code >= -799) return 7;
  if (code >= -1999) return 8;
  return 9;
}

}  // namespace

PlevoEngine* PlevoEngine::GetInstance() {
  static PlevoEngine engine;
  return &engine;
}

// Engine logging is routed to the daemon log before any other engine call. The health-check record
// is prepared here but only registered by StartEngine.
PlevoEngine::PlevoEngine() {
  OVK_CS_initLog(true, EngineLogWrite, EngineLogCheck);
  OVK_UF_initLog(true, EngineLogWrite, EngineLogCheck);
  HCEngine::GetInstance();
  HCEngine::InitHCSrvData(0, 0, &HCData, HealthCheckCallbackFunc, ShouldRunHCFunc);
}

// The pool is drained even when the engine was never started.
PlevoEngine::~PlevoEngine() {
  if (inited) StopEngine();
  DeleteAllHandlesInPool();
  free(HCData.message);
  HCData.message = nullptr;
}

// Each step after OVK_CS_initEng that fails undoes the partial start through StopEngineLocked.
// Handle gets are allowed, and inited is set, only after health-check registration has succeeded.
bool PlevoEngine::StartEngine() {
  std::lock_guard<std::mutex> life(lifecycle_);
  if (inited) return true;
  const int rc = OVK_CS_initEng(kServiceId, kClientName, 0);
  if (rc != 1) {
    PLEVO_LOG(3, "OVK_CS_initEng() failed: rc=%d", rc);
    return false;
  }
  if (!SetEngineDefaultConfig()) {
    PLEVO_LOG(3, "SetEngineDefaultConfig() failed");
    StopEngineLocked();
    return false;
  }
  apply_failed_ = false;  // the defaults are in force
  ReadEngineVersion();
  monitor.SetThreadName("PlevoEngineMT");
  monitor.SetCounter(0);
  monitor.SetFailOpenCallback(FailOpenCallbackFunc);
  if (!monitor.ThreadStart()) {
    PLEVO_LOG(3, "Start monitoring thread failed");
    StopEngineLocked();
    return false;
  }
  if (!HCEngine::GetInstance()->RegisterSrv(&HCData)) {
    PLEVO_LOG(3, "Register health check failed");
    StopEngineLocked();
    return false;
  }
  PLEVO_LOG(7, "Init Plevo engine ok, version=%s", EngineVersion().c_str());
  AllowHandleGet(true);
  inited = true;
  return true;
}

bool PlevoEngine::StopEngine() {
  std::lock_guard<std::mutex> life(lifecycle_);
  return StopEngineLocked();
}

// The caller must hold lifecycle_. Gets are refused first so that draining can finish; the engine
// is released last, and inited stays false even if that release fails.
bool PlevoEngine::StopEngineLocked() {
  inited = false;
  AllowHandleGet(false);
  DeleteAllHandlesInPool();
  OVK_CS_purgeCache();
  HCEngine::GetInstance()->UnregisterSrv(&HCData);
  monitor.ThreadStop();
  const int rc = OVK_CS_uninitEng();
  if (rc != 1) {
    PLEVO_LOG(3, "OVK_CS_uninitEng() failed: rc=%d", rc);
    return false;
  }
  return true;
}

// Logged as "name=text(number)": the host and port, the token and its
// length, or an empty text and the value.
bool PlevoEngine::SetOption(uint32_t id, const void* value, uint32_t size, const char* name, const char* text,
                            uint32_t number) {
  // Any rc of 1 or more counts as success.
  const int rc = OVK_CS_setOption(id, value, size);
  if (rc >= 1) {
    PLEVO_LOG(7, "OVK_CS_setOption(%s=%s(%u)) successfully", name, text, number);
    return true;
  }
  PLEVO_LOG(3, "OVK_CS_setOption(%s=%s(%u)) failed: rc=%d", name, text, number, rc);
  return false;
}

namespace {

struct U32Option {
  uint32_t id;
  const char* name;
  uint32_t PlevoConfig::*field;  // nullptr: the fixed value
  uint32_t fixed;
};

const U32Option kTuningOptions[] = {
    {OVK_CS_OPTION_RATING_TYPE, "OVK_CS_OPTION_RATING_TYPE", &PlevoConfig::rating_type, 0},
    {OVK_CS_OPTION_CACHE_SIZE, "OVK_CS_OPTION_CACHE_SIZE", &PlevoConfig::cache_size, 0},
    {OVK_CS_OPTION_RS_TIMEOUT, "OVK_CS_OPTION_RS_TIMEOUT", &PlevoConfig::rs_timeout, 0},
    {OVK_CS_OPTION_RS_CONN_TIMEOUT, "OVK_CS_OPTION_RS_CONN_TIMEOUT", &PlevoConfig::rs_conn_timeout, 0},
};
const U32Option kProtocolOption = {OVK_CS_OPTION_RATING_PROTOCOL, "OVK_CS_OPTION_RATING_PROTOCOL",
                                   &PlevoConfig::rating_protocol, 0};
const U32Option kSslOptions[] = {
    {OVK_CS_OPTION_SSL_MIN_VERSION, "OVK_CS_OPTION_SSL_MIN_VERSION", nullptr, 2},
    {OVK_CS_OPTION_SSL_VERIFYPEER, "OVK_CS_OPTION_SSL_VERIFYPEER", nullptr, 1},
    {OVK_CS_OPTION_SSL_VERIFYHOST, "OVK_CS_OPTION_SSL_VERIFYHOST", nullptr, 1},
    {OVK_CS_OPTION_SSL_CIPHER_SUITES, "OVK_CS_OPTION_SSL_CIPHER_SUITES", nullptr, 1},
};

// Copies at most capacity - 1 bytes and terminates.
void CopyField(char* dst, size_t capacity, const std::string& src) {
  // capacity must be at least 1. For example, capacity 4 and "abcdef" store "abc" and a
  // terminator.
  const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

// The caller must hold config_mutex_. This must run before SetProtocolAndSsl, since
// ConvertServerHostString is what sets rating_protocol from the port. A refused server text is
// logged with OVK_ERR_PARAM and never reaches the engine.
bool PlevoEngine::SetRsInfo() {
  std::string host;
  int port = 443;
  if (!config_.ConvertServerHostString(host, port)) {
    PLEVO_LOG(3, "OVK_CS_setOption(OVK_CS_OPTION_RS_INFO=%s(%u)) failed: rc=%d", config_.server.c_str(), 0u,
              OVK_ERR_PARAM);
    return false;
  }
  OVK_CS_RS_INFO info{};
  info.port = static_cast<uint32_t>(port);
  CopyField(info.host, sizeof info.host, host);
  return SetOption(OVK_CS_OPTION_RS_INFO, &info, sizeof info, "OVK_CS_OPTION_RS_INFO", info.host, info.port);
}

// The caller must hold config_mutex_. The fixed SSL values are set only for protocol 4, that is
// server port 443, and the first failing option stops the sequence.
bool PlevoEngine::SetProtocolAndSsl() {
  const uint32_t protocol = config_.rating_protocol;
  if (!SetOption(kProtocolOption.id, &protocol, 4, kProtocolOption.name, "", protocol)) return false;
  if (protocol == 4)
    for (const U32Option& o : kSslOptions)
      if (!SetOption(o.id, &o.fixed, 4, o.name, "", o.fixed)) return false;
  return true;
}

bool PlevoEngine::SetEngineDefaultConfig() {
  // The order is endpoint, the four tuning values, protocol and SSL, then the token. The token is
  // passed by its length, without a terminator. A failure returns at once and leaves the earlier
  // options set.
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_.SetDefaultConfig();
  if (!SetRsInfo()) return false;
  for (const U32Option& o : kTuningOptions) {
    const uint32_t v = config_.*(o.field);
    if (!SetOption(o.id, &v, 4, o.name, "", v)) return false;
  }
  if (!SetProtocolAndSsl()) return false;
  return SetOption(OVK_CS_OPTION_AUTH_TOKEN, config_.auth_token.data(), static_cast<uint32_t>(config_.auth_token.size()),
                   "OVK_CS_OPTION_AUTH_TOKEN", config_.auth_token.c_str(),
                   static_cast<uint32_t>(config_.auth_token.size()));
}

// A null record returns false and changes nothing. A previous failed apply forces a new one, so a
// failure is retried on the next call even with an equal record. While the engine is not inited,
// the values are only stored in config_.
bool PlevoEngine::UpdateEngineGlobalConfig(const zorb_global_config* config) {
  if (config == nullptr) return false;
  std::lock_guard<std::mutex> life(lifecycle_);
  bool changed;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_.UpdateConfig(config);
    changed = config_.changed || apply_failed_;
  }
  if (inited && changed) {
    PLEVO_LOG(7, "New global config is different from current one, update");
    // Every handle that is out is returned before the options change. Gets are allowed again
    // whether or not the apply succeeded.
    AllowHandleGet(false);
    DeleteAllHandlesInPool();
    const bool ok = ApplyGlobalConfig();
    apply_failed_ = !ok;
    AllowHandleGet(true);
    return ok;
  }
  PLEVO_LOG(7, "New global config is the same as current one, skip");
  return true;
}

bool PlevoEngine::ApplyGlobalConfig() {
  std::lock_guard<std::mutex> lock(config_mutex_);
  if (!SetRsInfo() || !SetProtocolAndSsl()) return false;
  // When use_proxy is false, the zero-filled record is sent as it is. proxy_port is narrowed to 16
  // bits.
  OVK_CS_PROXY_INFO proxy{};
  if (config_.use_proxy) {
    proxy.type = static_cast<uint32_t>(config_.proxy_type);
    proxy.port = static_cast<uint16_t>(config_.proxy_port);
    CopyField(proxy.host, sizeof proxy.host, config_.proxy_host);
    CopyField(proxy.name, sizeof proxy.name, config_.proxy_user);
    CopyField(proxy.passwd, sizeof proxy.passwd, config_.proxy_password);
  }
  if (OVK_CS_setOption(OVK_CS_OPTION_PROXY_INFO, &proxy, sizeof proxy) != 1) {
    PLEVO_LOG(3, "OVK_CS_setOption(OVK_CS_OPTION_PROXY_INFO=%s(%u)) failed", proxy.host, proxy.port);
    return false;
  }
  PLEVO_LOG(7, "OVK_CS_setOption(OVK_CS_OPTION_PROXY_INFO=%s(%u)) successfully", proxy.host, proxy.port);
  // Cached ratings are dropped only once the new proxy is in force.
  OVK_CS_purgeCache();
  return true;
}

bool PlevoEngine::ReadEngineVersion() {
  // The UF engine is started only to read its version, for example "1.2.3". It is released on
  // every path, also when starting it failed.
  int rc = OVK_UF_initEng(kServiceId, kClientName, 0);
  bool ok = false;
  if (rc != 1) {
    PLEVO_LOG(3, "OVK_UF_initEng() failed, rc=%d", rc);
  } else {
    int major = 0, minor = 0, build = 0;
    rc = OVK_UF_getEngineVersion(&major, &minor, &build);
    if (rc == 1) {
      char text[40];
      snprintf(text, sizeof text, "%d.%d.%d", major, minor, build);
      std::lock_guard<std::mutex> lock(config_mutex_);
      engine_version = text;
      ok = true;
    } else {
      PLEVO_LOG(3, "Can not get Plevo engine version: rc=%d", rc);
    }
  }
  OVK_UF_uninitEng();
  return ok;
}

std::string PlevoEngine::EngineVersion() {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return engine_version;
}

std::string PlevoEngine::Backend() {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_.backend;
}

int PlevoEngine::CreateHandle(OVK_UF_CTX_HANDLE*& handle) { return OVK_UF_initHandle(&handle); }
int PlevoEngine::DeleteHandle(OVK_UF_CTX_HANDLE* handle) { return OVK_UF_uninitHandle(handle); }

// Returns 1 with a handle, 0 when gets are refused or kMaxHandles handles are out, or else
// CreateHandle's code. Idle handles are reused last in, first out. A new handle is created outside
// mutex_ with its slot already counted. allow_get_ is checked again afterwards because a stop may
// have begun in between. Every failure gives the slot back and wakes drained_.
int PlevoEngine::GetHandleFromPool(OVK_UF_CTX_HANDLE*& handle) {
  handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!allow_get_) {
      PLEVO_LOG(3, "get handle while not allowed");
      return 0;
    }
    if (!free_handles_.empty()) {
      handle = free_handles_.back();
      free_handles_.pop_back();
      ++busy_count_;
      return 1;
    }
    if (busy_count_ >= kMaxHandles) {
      PLEVO_LOG(3, "handle count > %d", kMaxHandles);
      return 0;
    }
    ++busy_count_;  // reserved now, so that concurrent callers see the cap
  }
  const int rc = CreateHandle(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (rc != 1) {
    PLEVO_LOG(3, "CreateHandle() failed: rc=%d", rc);
    --busy_count_;
    drained_.notify_all();
    handle = nullptr;
    return rc;
  }
  if (!allow_get_) {
    PLEVO_LOG(3, "CreateHandle() while not allowed");
    DeleteHandle(handle);
    handle = nullptr;
    --busy_count_;
    drained_.notify_all();
    return 0;
  }
  PLEVO_LOG(6, "new handle created, free handle count=%d, busy handle count=%d",
            static_cast<int>(free_handles_.size()), busy_count_);
  return 1;
}

void PlevoEngine::PutHandleToPool(OVK_UF_CTX_HANDLE* handle) {
  if (handle == nullptr) return;
  // Cleaning happens outside mutex_, then the handle becomes idle and waiters on drained_ are
  // woken.
  OVK_UF_cleanHandle(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  --busy_count_;
  free_handles_.push_back(handle);
  drained_.notify_all();
}

// Used after a failure on a handle: the handle is destroyed instead of reused, but its slot is
// still given back.
void PlevoEngine::ReleaseBroken(OVK_UF_CTX_HANDLE* handle) {
  PLEVO_LOG(6, "DeleteHandle() because of error");
  DeleteHandle(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  --busy_count_;
  drained_.notify_all();
}

// The shown callers refuse new gets first, so busy_count_ can only fall while this waits. Idle
// handles are destroyed outside the lock.
void PlevoEngine::DeleteAllHandlesInPool() {
  std::vector<OVK_UF_CTX_HANDLE*> idle;
  {
    // Queries end within the engine's own time-outs: wait for all of them.
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [this] { return busy_count_ == 0; });
    idle.swap(free_handles_);
  }
  for (OVK_UF_CTX_HANDLE* h : idle) DeleteHandle(h);
}

void PlevoEngine::AllowHandleGet(bool allow) {
  std::lock_guard<std::mutex> lock(mutex_);
  allow_get_ = allow;
}

// Returns 1 on success, -1 for a null guid or when both hashes are null, and otherwise the failing
// call's code. The identity pointers point into the local copies, which outlive the rating call.
int PlevoEngine::GetFileRating(tagOVK_CS_RATE_DATA& rate, const char* guid, const uint8_t* sha1,
                               const uint8_t* md5) {
  ScopeTimer timer("GetFileRating");
  std::string clp_id, tenant_id, host_guid;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    clp_id = config_.clp_id;
    tenant_id = config_.tenant_id;
    host_guid = config_.host_guid;
  }
  tagOVK_CS_IDENTITY ids[2];
  uint32_t count = 0;
  if (!clp_id.empty()) {
    PLEVO_LOG(7, "Company ID: %s", clp_id.c_str());
    ids[count++] = {1, "clpid", clp_id.c_str()};
  }
  if (!tenant_id.empty()) {
    PLEVO_LOG(7, "Tenant GUID: %s", tenant_id.c_str());
    ids[count++] = {1, "tenantid", tenant_id.c_str()};
  }
  if (guid == nullptr || (sha1 == nullptr && md5 == nullptr)) {
    PLEVO_LOG(3, "Invalid parameters: GUID is %s, sha1Binary is %s, md5Binary is %s", Validity(guid),
              Validity(sha1), Validity(md5));
    return -1;
  }
  OVK_UF_CTX_HANDLE* handle = nullptr;
  int rc = GetHandleFromPool(handle);
  if (rc != 1) {
    PLEVO_LOG(3, "GetHandleFromPool() failed: rc=%d", rc);
    return rc;
  }
  // A guid that starts with the 14 characters of kHostGuid is replaced by the configured
  // host_guid.
  const std::string sent = strncmp(guid, kHostGuid, 14) == 0 ? host_guid : std::string(guid);
  rc = OVK_UF_setHandleOption(handle, OVK_UF_HANDLE_OPTION_GUID, sent.c_str(), static_cast<uint32_t>(sent.size()));
  if (rc != 1) {
    PLEVO_LOG(3, "OVK_UF_setHandleOption(OVK_UF_HANDLE_OPTION_GUID=%s) failed: rc=%d", sent.c_str(), rc);
    ReleaseBroken(handle);
    return rc;
  }
  OVK_CS_HASH_HANDLE* hash = nullptr;
  rc = OVK_CS_initHashHandle(&hash);
  if (rc != 1) {
    PLEVO_LOG(3, "OVK_CS_initHashHandle() failed: rc=%d", rc);
    ReleaseBroken(handle);
    return rc;
  }
  // From here on, the hash handle is released on every return.
  std::unique_ptr<OVK_CS_HASH_HANDLE, int (*)(OVK_CS_HASH_HANDLE*)> hash_owner(hash, OVK_CS_uninitHashHandle);
  if (sha1 != nullptr && (rc = OVK_CS_setHashToHandle(hash, OVK_CS_HASH_SHA1, sha1)) != 1) {
    PLEVO_LOG(3, "OVK_CS_setHashToHandle(OVK_CS_HASH_SHA1) failed: rc=%d", rc);
    ReleaseBroken(handle);
    return rc;
  }
  if (md5 != nullptr && (rc = OVK_CS_setHashToHandle(hash, OVK_CS_HASH_MD5, md5)) != 1) {
    PLEVO_LOG(3, "OVK_CS_setHashToHandle(OVK_CS_HASH_MD5) failed: rc=%d", rc);
    ReleaseBroken(handle);
    return rc;
  }
  rate.status = -1;
  rate.hash = hash;
  rate.reserved = 0;
  memset(rate.rating, 0, sizeof rate.rating);
  rc = OVK_CS_rateFileCtx(0, 0, &rate, 0, 0, ids, count, handle);
  // A failed rating counts towards the monitor's fail-open decision, and its handle is destroyed
  // rather than reused.
  if (rc != 1) {
    PLEVO_LOG(3, "OVK_CS_rateFileCtx() failed: rc=%d", rc);
    monitor.IncreaseFailureCount();
  }
  // The hash handle is released only after rate.hash is cleared, so rate keeps no pointer to it.
  rate.hash = nullptr;
  hash_owner.reset();
  if (rc == 1) PutHandleToPool(handle);
  else ReleaseBroken(handle);
  return rc;
}

bool PlevoEngine::ShouldRunHCFunc() {
  if (GetInstance()->inited) return true;
  PLEVO_LOG(7, "[HealthCheck] Plevo engine is not inited, give up");
  return false;
}

// Rates a fixed probe SHA-1 under the host guid and returns that rating's code.
int PlevoEngine::CheckServerStatus() {
  uint8_t sha1[20];
  HashStringToBinary(kProbeSha1, sha1, sizeof sha1);
  auto rate = std::make_unique<tagOVK_CS_RATE_DATA>();
  return GetFileRating(*rate, kHostGuid, sha1, nullptr);
}

bool PlevoEngine::FailOpenCallbackFunc() { return GetInstance()->CheckServerStatus() == 1; }

// Stops at the first successful probe, which sets result 1 and frees any earlier message.
// Otherwise the last code picks the message; if MaxRetryCount is not positive, rc stays 0 and maps
// to category 5. Only the first marker is replaced, and the previous message is freed before the
// new copy is stored.
void* PlevoEngine::HealthCheckCallbackFunc(hc_srv_data_t* data) {
  if (data == nullptr) return nullptr;
  PlevoEngine* engine = GetInstance();
  int rc = 0;
  for (int i = 0; i < HCEngine::MaxRetryCount(); ++i) {
    rc = engine->CheckServerStatus();
    if (rc == 1) {
      data->result = 1;
      free(data->message);
      data->message = nullptr;
      return nullptr;
    }
  }
  std::string text = GetHCErrorString(rc);
  const std::string marker = "__BACKEND_SETTING__";
  const size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), engine->Backend());
  data->result = 0;
  free(data->message);
  data->message = strdup(text.c_str());
  PLEVO_LOG(3, "[HealthCheck] Lost connectivity to backend service (%d)", rc);
  return nullptr;
}

// Returns the text of the first row whose category matches Category(code).
const char* PlevoEngine::GetHCErrorString(int code) {
  const int category = Category(code);
  for (const plevo_hc_error_string& row : plevoHCErrorStrings)
    if (row.category == category) return row.text;
  return plevoHCErrorStrings[0].text;
}

// Reads 2*n hex digits of either case into n bytes; for example, "0aF1" with n 2 gives 0x0A 0xF1.
// On a bad digit it returns false, and the bytes before it are already written.
bool PlevoEngine::HashStringToBinary(const char* hex, uint8_t* out, size_t n) {
  if (hex == nullptr || out == nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[2 * i + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return false;  // also the terminator of a short text
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The engine is called only when the setting actually changes.
void PlevoEngine::EngineLogControl(bool enable) {
  if (enable == log_enabled) return;
  log_enabled = enable;
  OVK_CS_enableLog(enable);
}
