// The plug-in table: init, fini, start, stop, the reputation handle and the
// callbacks of the scan engine and the handler.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_nubra.h"

namespace {

constexpr wchar_t kDefaultAgent[] =
    L"WOX;9.5;0001;12345678-1234-1234-1234-123456789AAA;12345678-1234-1234-1234-123456789BBB";

__attribute__((constructor)) void zorb_nubra_so_loaded() { ZORB_LOG(4, "*** zorb_nubra_so_loaded() ***"); }
__attribute__((destructor)) void zorb_nubra_so_unloading() { ZORB_LOG(4, "*** zorb_nubra_so_unloading() ***"); }

// Progress callback for handler downloads, which always returns 0. The static mark keeps the last
// logged byte count, so a line is logged at most once per 1048576 bytes of progress and once at
// completion; a total of 0 resets the mark. Example: last 1500000 and done 2600000 give a
// difference of 1100000, which logs and moves the mark to 2600000.
int DownloadLogger(double total, double done) {
  static std::atomic<double> last{0};
  if (total == 0) {
    last = 0;
    return 0;
  }
  if (done - last.load() >= 1048576) {
    ZORB_LOG(7, "[NUBRA] Download CRCZ %.0f/%.0f", done, total);
    last = done;
  } else if (done == total) {
    ZORB_LOG(5, "[NUBRA] Download CRCZ %.0f/%.0f done", done, total);
    last = 0;
  }
  return 0;
}

// Forwards to NubraQuery and only adds an error log line naming the return code. The code itself
// is returned as it is, and codes other than 0 and -1 to -4 are logged as unknown.
int nubra_query_crc(void* hctx, uint32_t kind, const uint8_t* data, uint32_t length, uint8_t** bucket,
                    uint32_t* bucket_size, uint32_t flags, void** extra) {
  const int rc = NubraQuery(hctx, kind, data, length, bucket, bucket_size, flags, extra);
  switch (rc) {
    case 0: break;
    case -1: ZORB_LOG(3, "ERROR NubraQuery() NUBRA_QUERY_FAIL_GET_RESULT"); break;
    case -2: ZORB_LOG(3, "ERROR NubraQuery() NUBRA_QUERY_TIMEOUT"); break;
    case -3: ZORB_LOG(3, "ERROR NubraQuery() NUBRA_QUERY_INVALID_BUCKETID"); break;
    case -4: ZORB_LOG(3, "ERROR NubraQuery() NUBRA_QUERY_REQUIRE_SS"); break;
    default: ZORB_LOG(3, "ERROR NubraQuery() UNKNOWN"); break;
  }
  return rc;
}

int nubra_free_bucket(void* hctx, uint8_t* bucket) { return NubraFreeBucket(hctx, bucket); }

int nubra_lcrcenum(void*, uint8_t**, uint32_t*) {
  ZORB_LOG(7, "nubra_lcrcenum() >>");
  ZORB_LOG(7, "nubra_lcrcenum() <<");
  return 0;
}

int nubra_vinfenum(void*, uint32_t, uint8_t**, uint32_t*) {
  ZORB_LOG(7, "nubra_vinfenum() >>");
  ZORB_LOG(7, "nubra_vinfenum() <<");
  return 0;
}

// Frees the owned config strings, the server list and the global server URL before the context
// itself, since each of them is reached through ctx.
void FreeContext(zorb_nubra_ctx* ctx) {
  nubra_config_freestr(&ctx->config);
  nubra_serverlist_delete(ctx);
  g_free(ctx->global_server.url);
  delete ctx;
}

// Shared exit for init failures. It does not deinitialize the handler, so paths that got past
// NubraHandlerInitializeEx call NubraHandlerDeinitialize before coming here.
zorb_nubra_ctx* Fail(zorb_nubra_ctx* ctx) {
  ZORB_LOG(3, "[Nubra] zorb_nubra_init() failed.");
  if (ctx != nullptr) FreeContext(ctx);
  zorb_nubra_failopen_fini(&zorb_nubra_failopen);  // made first; nothing else ends it after a failed init
  return nullptr;
}

// Builds a context step by step: the fail-open state, then the context, then handler defaults
// overwritten with local paths and cache settings, then handler initialization, the user agent and
// cloud scan mode, and only then the callbacks and the handle table. Any failing step undoes what
// came before it and returns null. A null option leaves callback null and try_update zero, since
// the context is value-initialized.
zorb_nubra_ctx* zorb_nubra_init(_nubra_init_option* option) {
  char cwd[4096];
  // If getcwd fails, the base and pattern directories fall back to ".".
  const std::string dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
  const std::string log_dir = zorb_log_path ? zorb_log_path : "";
  if (zorb_nubra_failopen_init(&zorb_nubra_failopen) != 0) return Fail(nullptr);
  auto* ctx = new (std::nothrow) zorb_nubra_ctx{};
  if (ctx == nullptr) {
    ZORB_LOG(3, "zorb_nubra_ctx calloc() failed.");
    return Fail(nullptr);
  }
  uint32_t v[4] = {};
  NubraHandlerGetVersionInfo(&v[0], &v[1], &v[2], &v[3]);
  ZORB_LOG(2, "[NUBRA] Nubra engine: %u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  NubraLoadDefaultGlobalConfigEx(8, 0, &ctx->global_config);
  ZORB_LOG(6, "[Nubra] global config size=%u version=%u", ctx->global_config.size, ctx->global_config.version);
  // Capacity in wchar_t units; each conversion below keeps at most kPath - 1 characters and
  // terminates the string.
  constexpr size_t kPath = sizeof ctx->global_config.base_dir / sizeof(wchar_t);
  nubra_utf8_to_wchar(ctx->global_config.base_dir, dir.c_str(), kPath);
  nubra_utf8_to_wchar(ctx->global_config.temp_dir, "./tolvi/tmp", kPath);
  nubra_utf8_to_wchar(ctx->global_config.pattern_dir, dir.c_str(), kPath);
  nubra_utf8_to_wchar(ctx->global_config.log_dir, log_dir.c_str(), kPath);
  ctx->global_config.enable_cache = 1;
  ctx->global_config.query_retries = 5;
  ctx->global_config.query_flags = 0;
  ctx->global_config.cache_mode = 1;
  ctx->global_config.cache_entries = 10000;
  ctx->global_config.bEnableScheduledThread = false;
  ZORB_LOG(6, "[Nubra] set bEnableScheduledThread = false");
  int rc = NubraHandlerInitializeEx(&ctx->global_config);
  if (rc != 0) {
    ZORB_LOG(3, "[Nubra] NubraHandlerInitialize() failed =0X%X", static_cast<unsigned>(rc));
    return Fail(ctx);
  }
  rc = NubraSetUserAgent(kDefaultAgent);
  if (rc != 0) {
    ZORB_LOG(3, "[Nubra] ERROR NubraSetUserAgent() failed = 0X%X)", static_cast<unsigned>(rc));
    NubraHandlerDeinitialize();
    return Fail(ctx);
  }
  rc = NubraSetScanMode(NUBRA_CLOUD_SCAN);
  if (rc != 0) {
    ZORB_LOG(3, "[NUBRA] NubraSetScanMode(CLOUD_SCAN) failed: %d", rc);
    NubraHandlerDeinitialize();
    return Fail(ctx);
  }
  ZORB_LOG(3, "[NUBRA] NubraSetScanMode(CLOUD_SCAN) ok");
  // The context is passed as the event callback's argument, which is how NubraEventCallBack
  // reaches ctx->callback for purges.
  RegisterNubraHandlerEventCallback(NubraEventCallBack, ctx);
  RegisterNubraHandlerUpdateProgressCallback(DownloadLogger, nullptr);
  ctx->handle.size = sizeof(VS_NUBRA_HANDLE);
  ctx->handle.reserved = 0;
  ctx->handle.query = nubra_query_crc;
  ctx->handle.free_bucket = nubra_free_bucket;
  ctx->handle.lcrc_enum = nubra_lcrcenum;
  ctx->handle.vinf_enum = nubra_vinfenum;
  if (option != nullptr) {
    ctx->callback = option->callback;
    ctx->try_update = option->try_update;
  }
  ZORB_LOG(6, "[Nubra] m_try_update() %d", ctx->try_update);
  ZORB_LOG(7, "[Nubra] zorb_nubra_init() ctx=%p callback=%p", static_cast<void*>(ctx),
           reinterpret_cast<void*>(ctx->callback));
  return ctx;
}

// Joins the check runs before the handler is deinitialized and the context freed, then releases
// the fail-open state made by init.
zorb_nubra_ctx* zorb_nubra_fini(zorb_nubra_ctx* ctx) {
  if (ctx == nullptr) {
    ZORB_LOG(3, "ERROR zorb_nubra_fini()");
    return nullptr;
  }
  ZORB_LOG(7, "[Nubra] global config %p, server config %p", static_cast<void*>(&ctx->global_config),
           static_cast<void*>(&ctx->server_config));
  nubra_join_check_runs(ctx);  // a run left going would outlive its context and this code
  NubraHandlerDeinitialize();
  FreeContext(ctx);
  zorb_nubra_failopen_fini(&zorb_nubra_failopen);
  return ctx;
}

// Reads only ctx->config, so the configuration must be set first for the check thread to start. A
// failing pattern version query returns the handler's code and starts nothing.
int zorb_nubra_start(zorb_nubra_ctx* ctx) {
  if (ctx == nullptr) {
    ZORB_LOG(3, "NULL == pctx");
    return -1;
  }
  uint32_t version = 0;
  const int rc = NubraGetBloomFilterPatternVersion(&version);
  if (rc != 0) {
    ZORB_LOG(3, "NubraGetBloomFilterPatternVersion() failed =%X", static_cast<unsigned>(rc));
    return rc;
  }
  ZORB_LOG(6, "NubraGetBloomFilterPatternVersion() = %u", version);
  if (ctx->config.nubra_enable) {
    ZORB_LOG(6, "Nubra enable = 1, start check thread.");
    start_check_server(ctx);
  } else {
    ZORB_LOG(6, "Nubra enable = 0, *NOT* to start check thread.");
  }
  return 0;
}

int zorb_nubra_stop(zorb_nubra_ctx* ctx) {
  if (ctx == nullptr) {
    ZORB_LOG(3, "NULL == pctx");
    return -1;
  }
  stop_check_server(ctx);
  return 0;
}

VS_NUBRA_HANDLE* zorb_nubra_get_handle(zorb_nubra_ctx* ctx, int) {
  if (ctx == nullptr) {
    ZORB_LOG(3, "zorb_nubra_ctx calloc() failed.");
    return nullptr;
  }
  return &ctx->handle;
}

// A nonzero flag adds one to the atomic failure count and zero clears it, so callers report each
// failed query separately.
void zorb_nubra_freeback_query_fail(zorb_nubra_ctx* ctx, int flag) {
  if (ctx == nullptr) {
    ZORB_LOG(3, "zorb_nubra_ctx calloc() failed.");
    return;
  }
  if (flag) ctx->query_error_count.fetch_add(1);
  else ctx->query_error_count.store(0);
}

}  // namespace

// Positional initialization: the order must match the fields of nubra_module_operations, from init
// through freeback_query_fail.
nubra_module_operations nubra_module_ope = {zorb_nubra_init, zorb_nubra_fini,       zorb_nubra_start,
                                            zorb_nubra_stop, zorb_nubra_get_handle, zorb_nubra_set_config,
                                            zorb_nubra_freeback_query_fail};

nubra_module_operations* get_nubra_operations(void) {
  ZORB_LOG(6, "[Nubra] Nubra is supported");
  return &nubra_module_ope;
}

// Converts through UCS-4 and copies min(n, capacity - 1) code points followed by a terminator. A
// null source or destination, a zero capacity (which would underflow capacity - 1) or invalid
// UTF-8 returns -1 before dst is written. Example: capacity 5 with "abcdefgh" gives n 8, count 4
// and "abcd".
int nubra_utf8_to_wchar(wchar_t* dst, const char* utf8, size_t capacity) {
  if (utf8 == nullptr) {
    ZORB_LOG(3, "utf8_str == NULL");
    return -1;
  }
  if (dst == nullptr || capacity == 0) return -1;
  glong n = 0;
  gunichar* wide = g_utf8_to_ucs4(utf8, -1, nullptr, &n, nullptr);
  if (wide == nullptr) {
    ZORB_LOG(3, "utf8_str is not UTF-8");
    return -1;
  }
  const size_t count = static_cast<size_t>(n) < capacity - 1 ? static_cast<size_t>(n) : capacity - 1;
  for (size_t i = 0; i < count; ++i) dst[i] = static_cast<wchar_t>(wide[i]);
  dst[count] = 0;
  g_free(wide);
  return 0;
}

// Routes handler events. Types 1 and 3 always count one failure toward fail-open, and type 2
// counts only with dwParam 404. Type 0 calls the purge callback when ctx and the callback are set,
// and other types are ignored. A null event returns before anything is read.
void NubraEventCallBack(const _NUBRA_EVENT* event, void* context) {
  auto* ctx = static_cast<zorb_nubra_ctx*>(context);
  ZORB_LOG(7, "NubraEventCallBack() ctx=%p", context);
  if (event == nullptr) return;
  ZORB_LOG(7, "NUBRA_EVENT: %sevtType=%d, dwParam=0X%X, iVersion=%d", "", event->evtType, event->dwParam,
           event->iVersion);
  switch (event->evtType) {
    case 1:
      ZORB_LOG(7, "ERROR NubraEventCallBack() NUBRA_QUERY_ERR_NETWORK_TIMEOUT");
      zorb_nubra_failopen_update_status(&zorb_nubra_failopen, 0);
      break;
    case 2:
      // Other server statuses, such as 500, are logged only at the generic line above and do not
      // count toward fail-open.
      if (event->dwParam == 404) {
        ZORB_LOG(5, "ERROR NubraEventCallBack() NUBRA_QUERY_ERR_SERVER_ERROR");
        zorb_nubra_failopen_update_status(&zorb_nubra_failopen, 0);
      }
      break;
    case 3:
      ZORB_LOG(5, "ERROR NubraEventCallBack() NUBRA_QUERY_ERR_NETWORK_ERROR");
      zorb_nubra_failopen_update_status(&zorb_nubra_failopen, 0);
      break;
    case 0:
      ZORB_LOG(4, "NubraEventCallBack() NUBRA_NEW_BLOOM_PATTERN_DOWNLOADED");
      if (ctx != nullptr) {
        ZORB_LOG(7, "Send Purge Cache f= %p", reinterpret_cast<void*>(ctx->callback));
        if (ctx->callback != nullptr) ctx->callback();
      }
      break;
    default:
      break;
  }
  ZORB_LOG(7, "NubraEventCallBack() <<");
}
