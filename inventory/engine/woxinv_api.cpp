// The library's exported C functions: thin calls into the singletons.
#include "woxinv.h"
#include "woxinv_cache.h"
#include "woxinv_engine.h"
#include "woxinv_log.h"

// Marks a function with C linkage and default visibility, so it is exported under its plain name.
#define WOXINV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Each accessor returns the process-wide instance, so every export below works on the same engine
// and caches.
WOXINV_ENGINE* Engine() { return WOXINV_Singleton<WOXINV_ENGINE>::GetInstance(); }
LRUCache* HashCache() { return WOXINV_Singleton<LRUCache>::GetInstance(); }
FileTypeCache* TypeCache() { return WOXINV_Singleton<FileTypeCache>::GetInstance(); }

}  // namespace

WOXINV_EXPORT uint32_t woxinv_init(metadata_query_fptrs_s* helpers) { return Engine()->Init(helpers); }
WOXINV_EXPORT uint32_t woxinv_deinit(void) { return Engine()->Deinit(); }
WOXINV_EXPORT uint32_t woxinv_get_status(void) { return Engine()->GetStatus(); }
WOXINV_EXPORT uint32_t woxinv_query(metadata_input_s* in, metadata_output_s* out, void* user) {
  return Engine()->Query(in, out, user);
}
WOXINV_EXPORT uint32_t woxinv_get_metrics(woxinv_metrics_s* metrics, uint32_t size, uint32_t* copied) {
  return Engine()->GetMetrics(metrics, size, copied);
}
WOXINV_EXPORT uint32_t woxinv_reset_metrics(void) { return Engine()->ResetMetrics(); }
WOXINV_EXPORT void woxinv_dump_metrics(void) { Engine()->DumpMetrics(); }

// Only the hash and file-type cache ids are accepted. The cache's int result is returned as is.
WOXINV_EXPORT uint32_t woxinv_flush_cache(uint32_t cache) {
  if (cache == WOXINV_CACHE_HASH) return static_cast<uint32_t>(HashCache()->FlushCache());
  if (cache == WOXINV_CACHE_FILE_TYPE) return static_cast<uint32_t>(TypeCache()->FlushCache());
  return WOXINV_INVALID_PARAMETER;
}

// The cache clamps the value: 0 or 5000 become 4096, 100 stays 100, and it evicts down to the new
// limit. OK is returned even when the value was clamped.
WOXINV_EXPORT uint32_t woxinv_set_cache_capacity(uint32_t cache, uint32_t capacity) {
  if (cache == WOXINV_CACHE_HASH)
    HashCache()->SetCapacity(capacity);
  else if (cache == WOXINV_CACHE_FILE_TYPE)
    TypeCache()->SetCapacity(capacity);
  else
    return WOXINV_INVALID_PARAMETER;
  return WOXINV_STATUS_OK;
}

// The three callbacks are stored atomically, so queries already running pick up the new policy.
// NULL means no bound or never cancelled.
WOXINV_EXPORT void woxinv_set_hash_wait(woxinv_bound_ms_fn bound_ms, woxinv_wait_fn wait,
                                        woxinv_cancelled_fn cancelled) {
  HashCache()->SetWaitPolicy(bound_ms, wait, cancelled);
}

// A NULL held callback means a wait is never told that its computing thread was given up.
WOXINV_EXPORT void woxinv_set_hash_held(woxinv_held_fn held) { HashCache()->SetHeldPolicy(held); }

WOXINV_EXPORT void woxinv_dump_cache(void) {
  WOXINV_LOGF(WOXINV_LOG_DEBUG, ">>> DumpCache");
  HashCache()->DumpCache();
  TypeCache()->DumpCache();
}

// Stores the answer in the hash cache only, and reports OK whatever that update returned.
WOXINV_EXPORT uint32_t woxinv_update_metadata(metadata_input_s* in, metadata_output_s* out) {
  HashCache()->UpdateMetaData(in, out);
  return WOXINV_STATUS_OK;
}

WOXINV_EXPORT uint32_t woxinv_register_log_cb(woxinv_log_cb callback) {
  // A NULL callback is refused, and any callback already registered is kept.
  if (callback == nullptr) return WOXINV_INVALID_PARAMETER;
  WOXINV_LOGGER::GetInstance()->RegisterLogCallback(callback);
  return WOXINV_STATUS_OK;
}

// Sets the process-wide profiling switch and always returns 0.
WOXINV_EXPORT uint32_t woxinv_profiling_set_enable(bool enable) {
  WOXINV_Profiling::EnableProfiling = enable;
  return 0;
}

WOXINV_EXPORT uint32_t woxinv_profiling_get_enable(bool* enable) {
  if (enable != nullptr) *enable = WOXINV_Profiling::EnableProfiling;
  return 0;
}

// The database entry points ignore their arguments and always report not supported.
WOXINV_EXPORT uint32_t woxinv_db_init(void*) { return WOXINV_DB_NOT_SUPPORTED; }
WOXINV_EXPORT uint32_t woxinv_db_set_enable(bool) { return WOXINV_DB_NOT_SUPPORTED; }
WOXINV_EXPORT uint32_t woxinv_db_get_enable(void*) { return WOXINV_DB_NOT_SUPPORTED; }
WOXINV_EXPORT uint32_t woxinv_db_get_status(void*) { return WOXINV_DB_NOT_SUPPORTED; }
