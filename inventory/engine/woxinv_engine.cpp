/*
 * Runs two singleton caches, one for digests and one for file types, behind an init, query and
 * deinit lifecycle for a host. Init reads the config, starts both caches and then registers the
 * host's helper callbacks. Query sends a file-type request to one cache and every other requested
 * bit to the other, both writing into one output. GetStatus, Query, GetMetrics and ResetMetrics
 * count themselves in inside_ for their whole run, and Deinit clears initialised_ before waiting
 * for that count to reach zero; initialised_ is only touched under lock_.
 */
#include "woxinv_engine.h"

#include <string.h>
#include <unistd.h>

#include "woxinv.h"
#include "woxinv_cache.h"
#include "woxinv_log.h"

namespace {

// Both caches are process-wide singletons, so every engine object shares them.
LRUCache* HashCache() { return WOXINV_Singleton<LRUCache>::GetInstance(); }
FileTypeCache* TypeCache() { return WOXINV_Singleton<FileTypeCache>::GetInstance(); }

}  // namespace

bool WOXINV_ENGINE::IsInit() const {
  WOXINV_ScopeLock guard(&lock_);
  return initialised_;
}

uint32_t WOXINV_ENGINE::Init(const metadata_query_fptrs_s* helpers) {
  // A repeated Init fails before touching the config or the caches.
  if (IsInit()) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "WOX Inventory Engine init failed: already been initialized");
    return WOXINV_INITIALIZED;
  }
  if (helpers == nullptr || helpers->hashHelper == nullptr || helpers->fileTypeHelper == nullptr) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "WOX Inventory Engine register query callback failed: invalid parameter");
    return WOXINV_INVALID_CALLBACK;
  }
  WOXINV_LOGF(WOXINV_LOG_INFO, "WOX Inventory Engine is initializing, version=%s", kVersion);
  WOXINV_Config* config = WOXINV_Singleton<WOXINV_Config>::GetInstance();
  // A missing or unreadable config file is not an error, and the current settings stay.
  if (config->ReadConfig(WOXINV_Config::ConfigFilePath) == 0) config->SetConfig();
  int rc = HashCache()->InitLRUCache();
  if (rc != 0) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "WOX Inventory Engine init failed: cache init failed, rc=%d", rc);
    return static_cast<uint32_t>(rc);
  }
  // If the type cache fails to start, the hash cache that did start is shut down again, so a
  // failed Init leaves neither cache running.
  rc = TypeCache()->InitLRUCache();
  if (rc != 0) {
    HashCache()->DeinitLRUCache();
    WOXINV_LOGF(WOXINV_LOG_ERROR, "WOX Inventory Engine init failed: file type cache init failed, rc=%d", rc);
    return static_cast<uint32_t>(rc);
  }
  // Helpers are registered only after both caches started.
  HashCache()->RegisterMetaQueryCallback(helpers->hashHelper);
  TypeCache()->RegisterMetaQueryCallback(helpers->fileTypeHelper);
  inside_ = 0;
  {
    WOXINV_ScopeLock guard(&lock_);
    initialised_ = true;
  }
  WOXINV_LOGF(WOXINV_LOG_INFO, "WOX Inventory Engine init successfully");
  return WOXINV_STATUS_OK;
}

// Returns only when no caller is inside any more: the host unloads the
// helpers' code right after.
uint32_t WOXINV_ENGINE::Deinit() {
  {
    WOXINV_ScopeLock guard(&lock_);
    if (!initialised_) {
      WOXINV_LOGF(WOXINV_LOG_ERROR, "WOX Inventory Engine deinit failed: Engine is not inited");
      return WOXINV_NOT_INITIALIZED;
    }
    // Clearing the flag first makes every later Query, GetMetrics and ResetMetrics return
    // NOT_INITIALIZED, so only callers already inside keep the count above zero.
    initialised_ = false;
  }
  // Each cache's deinit waits for its own callers and flushes before this loop waits for callers
  // still on their way out of the engine.
  HashCache()->DeinitLRUCache();
  TypeCache()->DeinitLRUCache();
  // Polls every 100 ms with no bound. It logs each of the first ten retries, once more at the
  // tenth, and then stays silent.
  for (int retry = 0;; ++retry) {
    const int32_t inside = WOXINV_atomic_read_32(&inside_);
    if (inside == 0) {
      WOXINV_LOGF(WOXINV_LOG_WARNING, "WOX Inventory Engine deinit: All threads leaves successfully, retry=%d", retry);
      break;
    }
    if (retry < 10)
      WOXINV_LOGF(WOXINV_LOG_WARNING, "WOX Inventory Engine deinit: Waiting for threads(%d) to leave, retry=%d",
                  inside, retry);
    else if (retry == 10)
      WOXINV_LOGF(WOXINV_LOG_WARNING, "WOX Inventory Engine deinit: Threads(%d) still running after max retry",
                  inside);
    usleep(100000);
  }
  WOXINV_LOGF(WOXINV_LOG_WARNING, "WOX Inventory Engine deinit successfully");
  return WOXINV_STATUS_OK;
}

uint32_t WOXINV_ENGINE::GetStatus() {
  // Counts itself in like the other calls, so Deinit waits for it too.
  WOXINV_ScopeRefCnt inside(const_cast<int32_t*>(&inside_), 32);
  return IsInit() ? WOXINV_INITIALIZED : WOXINV_NOT_INITIALIZED;
}

uint32_t WOXINV_ENGINE::Query(metadata_input_s* in, metadata_output_s* out, void* user) {
  WOXINV_ScopeRefCnt inside(const_cast<int32_t*>(&inside_), 32);
  WOXINV_Profiling profiling("WOXINV_ENGINE::Query");
  if (!IsInit()) return WOXINV_NOT_INITIALIZED;
  if (in == nullptr || out == nullptr) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Invalid parameter: metaIn=0x%08lx, metaOut=0x%08lx", (unsigned long)in,
                (unsigned long)out);
    return WOXINV_INVALID_PARAMETER;
  }
  if ((in->fileOperation & WOXINV_KEY_PATH) && in->path == nullptr) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Invalid parameter: fileOperation=0x%08x with NULL filepath", in->fileOperation);
    return WOXINV_INVALID_PARAMETER;
  }
  uint32_t result = WOXINV_STATUS_OK;
  // Example: queryFlags holding FILE_TYPE and MD5 runs both caches on the same output, while
  // FILE_TYPE alone skips the hash cache.
  if (in->queryFlags & WOXINV_RESULT_FILE_TYPE) {
    const int rc = TypeCache()->Query(in, out, user);
    if (rc != 0) {
      WOXINV_LOGF(WOXINV_LOG_ERROR, "Error query file type cache %d", rc);
      result = static_cast<uint32_t>(rc);
    }
  }
  if (in->queryFlags & ~WOXINV_RESULT_FILE_TYPE) {
    const int rc = HashCache()->Query(in, out, user);
    if (rc != 0) {
      WOXINV_LOGF(WOXINV_LOG_ERROR, "Error query hash cache %d", rc);
      // When both caches fail, the type cache's error is returned; a hash error is returned only
      // if the type query succeeded.
      if (result == WOXINV_STATUS_OK) result = static_cast<uint32_t>(rc);
    }
  }
  return result;
}

uint32_t WOXINV_ENGINE::GetMetrics(woxinv_metrics_s* metrics, uint32_t size, uint32_t* copied) {
  WOXINV_ScopeRefCnt inside(const_cast<int32_t*>(&inside_), 32);
  WOXINV_Profiling profiling("WOXINV_ENGINE::GetMetrics");
  if (!IsInit()) return WOXINV_NOT_INITIALIZED;
  woxinv_metrics_s m;
  memset(&m, 0, sizeof m);
  // A zero size is rejected before either cache is read.
  if (size == 0) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Invalid metrics data size = %d", 0);
    return WOXINV_INVALID_PARAMETER;
  }
  LRUCacheMetrics_s h{};
  int rc = HashCache()->GetMetrics(h);
  if (rc != 0) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Get cache metrics failed: rc=%d", rc);
    return static_cast<uint32_t>(rc);
  }
  FileTypeCacheMetrics_s t{};
  rc = TypeCache()->GetMetrics(t);
  if (rc != 0) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Get file type cache metrics failed: rc=%d", rc);
    return static_cast<uint32_t>(rc);
  }
  // m was zeroed and one byte is held back, so the version string stays terminated even when cut
  // short.
  strncpy(m.engineVersion, kVersion, sizeof m.engineVersion - 1);
  m.numOfCacheQuery = h.query;
  m.numOfCacheMiss = h.miss;
  m.numOfCacheHit = h.hit;
  m.numOfCachePartialHit = h.partialHit;
  m.numOfCacheOutOfDate = h.outOfDate;
  m.numOfCacheNodeWipeOut = h.wipeOuts;
  m.numOfFileTypeCacheHit = t.hit;
  m.numOfFileTypeCacheMiss = t.miss;
  m.numOfFileTypeCacheOutOfDate = t.outOfDate;
  m.numOfFileTypeCacheNodeWipeOut = t.wipeOuts;
  m.numOfFileTypeHelpFuncCalled = t.helpFuncCalled;
  m.numOfCacheUpdateMetaDataSuccess = h.updateSuccess;
  m.numOfCacheUpdateMetaDataFailure = h.updateFailure;
  m.numOfHelpFuncCalled = h.helpFuncCalled;
  m.numOfWaitInHashCalculation = h.waitInHashCalculation;
  // A null buffer is caught only after both caches were read, and it returns 1 rather than a named
  // status.
  if (metrics == nullptr) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Memory copy metrics operation failed");
    return 1;
  }
  // Copies the smaller of size and the record's size. Example: size 8 copies the first 8 bytes and
  // reports 8 in *copied, while a size above the record's copies the whole record.
  const uint32_t n = size < sizeof m ? size : static_cast<uint32_t>(sizeof m);
  memcpy(metrics, &m, n);
  if (copied != nullptr) *copied = n;
  return WOXINV_STATUS_OK;
}

uint32_t WOXINV_ENGINE::ResetMetrics() {
  WOXINV_ScopeRefCnt inside(const_cast<int32_t*>(&inside_), 32);
  if (!IsInit()) return WOXINV_NOT_INITIALIZED;
  HashCache()->ResetMetrics();
  TypeCache()->ResetMetrics();
  return WOXINV_STATUS_OK;
}

// Neither counts itself in nor checks initialisation.
void WOXINV_ENGINE::DumpMetrics() const {
  HashCache()->DumpMetrics();
  TypeCache()->DumpMetrics();
}
