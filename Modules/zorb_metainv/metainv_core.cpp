/*
 * Hosts the inventory engine for the daemon. Init parses the arguments, starts the engine and
 * installs its log, hash-wait and held-place hooks. ReceiveEvent counts each handler in under
 * lock_ and routes queries, credential requests, metrics and machine configurations. Stop turns
 * events away, cancels hashing and waits for the count to reach zero, then stops the engine and
 * removes the hooks. Machine configurations set hash_limit_, which OnQuery compares with each
 * file's size before it asks the engine.
 */
#include "metainv_core.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "meta_inv_util.h"
#include "metainv_helpers.h"
#include "woxinv.h"
#include "zorb_atomic.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"

namespace {

// The metadata inventory's block of the metrics record (bytes 456..783).
constexpr size_t kBlockEngineVersion = 456 - 456;
// Offsets are relative to the block's start: the eleven 8-byte cache counters fill 32..119 and the
// two helper counters fill 312..327, which ends at record byte 783.
constexpr size_t kBlockCacheCounters = 488 - 456;   // eleven counters
constexpr size_t kBlockHelperCounters = 768 - 456;  // numOfHelpFuncCalled, numOfWaitInHashCalculation

void WOXInvLogCallback(uint32_t level, uint32_t line, const char* function, const char* file, const char* message,
                       uint32_t) {
  // Engine levels 0..4 map to daemon levels 2, 3, 4, 6 and 7, and anything higher maps to 7, so
  // engine level 3 is logged at 6. The enabled check comes first, so nothing is formatted for a
  // disabled level.
  static const uint32_t kDaemonLevel[] = {2, 3, 4, 6, 7};
  const uint32_t daemon = level < 5 ? kDaemonLevel[level] : 7;
  if (!ZORB_LOG_ENABLED(daemon)) return;
  g_log(NULL, G_LOG_LEVEL_MESSAGE, "[wox_am/%d] | [WOXINVENG] %s | %s:%u:%s | %s:%d:%s", (int)daemon, message,
        file ? file : "", line, function ? function : "", __FILE_NAME__, __LINE__, "WOXInvLogCallback");
}

metadata_query_fptrs_s g_helpers = {HashHelper, FileTypeHelper};

// 0xff marks an empty slot. When there is no am_configs array, count is 0, so no index passes and
// the null array is never read.
bool ValidIndex(uint8_t index, int32_t count) { return index != 0xff && index < count; }

uint64_t LimitOfProfile(const zorb_am_config* config) {
  // The profile's hash word: flags in byte 0, maxHashFileSizeMB as i32 at byte 4.
  int32_t mb;
  // Bytes 4..7 of bm_block are copied out so no alignment is assumed; a value of 256 gives 256 <<
  // 20 = 268435456 bytes.
  memcpy(&mb, config->bm_block + 4, sizeof mb);
  if (mb == 0) return ZORB_METAINV_DEFAULT_HASH_LIMIT;
  return static_cast<uint64_t>(static_cast<uint32_t>(mb)) << 20;
}

}  // namespace

uint64_t MetaInvHashLimitOf(const zorb_vm_config* config) {
  const int32_t count = config->am_configs != nullptr ? config->am_config_count : 0;
  // Only the first valid real-time slot counts. If its profile pointer is null, the loop stops
  // instead of trying later slots, and the manual and scheduled slots decide.
  for (uint8_t index : config->assignment.rts_idx) {
    if (!ValidIndex(index, count)) continue;
    if (config->am_configs[index] != nullptr) return LimitOfProfile(config->am_configs[index]);
    break;
  }
  uint8_t fallback = 0xff;
  // The scheduled slot is used only when the manual index is invalid. A valid manual index whose
  // profile is null gives the default, without trying the scheduled slot.
  if (ValidIndex(config->assignment.ms_idx, count))
    fallback = config->assignment.ms_idx;
  else if (ValidIndex(config->assignment.ss_idx, count))
    fallback = config->assignment.ss_idx;
  if (fallback != 0xff && config->am_configs[fallback] != nullptr) return LimitOfProfile(config->am_configs[fallback]);
  return ZORB_METAINV_DEFAULT_HASH_LIMIT;
}

namespace {

// The daemon's one bound on calls that may never return, for the engine's
// wait on another thread's digests (that thread may be held in a read).
uint32_t HashWaitBoundMs() { return static_cast<uint32_t>(zorb_hung_watch_bound_seconds()) * 1000u; }

// The engine's wait on another thread's digests, as the daemon's one
// bounded wait, on the engine's own lock and condition.
int HashWait(void* hold, void* cond, uint32_t bound_ms, bool (*waiting)(void*), bool (*ends)(void*), void* arg) {
  // hold and cond must be the engine's std::unique_lock<std::mutex> and std::condition_variable.
  // The wait is done once waiting(arg) turns false and cancelled once ends(arg) turns true; any
  // other end is reported as past the bound.
  const ZorbWaitEnd end = ZorbWaitBounded(
      *static_cast<std::unique_lock<std::mutex>*>(hold), *static_cast<std::condition_variable*>(cond),
      [&] { return !waiting(arg); }, [&] { return ends(arg); }, std::chrono::milliseconds(bound_ms));
  if (end == ZorbWaitEnd::kDone) return WOXINV_WAIT_DONE;
  return end == ZorbWaitEnd::kCancelled ? WOXINV_WAIT_ENDED : WOXINV_WAIT_PAST_BOUND;
}

// A digest computed by a thread the watch gave up (held in a read of that
// file) is not waited for: its place is held until the read comes back.
bool HashPlaceHeld(const char* path) { return zorb_hung_watch_place_held(path) != 0; }

}  // namespace

int MetaInvCore::Init(const char* arguments) {
  // Holding lock_ keeps Init from interleaving with Stop or with an event being counted in. A
  // second Init returns 0 without reparsing the arguments.
  ScopeLock guard(&lock_);
  if (state_ == 1) {
    ZORB_LOG(4, "[METAINV] Metainv has initialized");
    return 0;
  }
  parse_arg(arguments, args_);
  // Registered before woxinv_init so the engine's own start-up messages reach the daemon log.
  woxinv_register_log_cb(WOXInvLogCallback);
  // Clears a cancellation left by an earlier Stop; otherwise hashing would give up at once after a
  // restart.
  MetaInvSetHashingCancelled(false);
  const uint32_t rc = woxinv_init(&g_helpers);
  if (rc != WOXINV_STATUS_OK) {
    ZORB_LOG(3, "[METAINV] Engine initialized failed: rc=%d", static_cast<int>(rc));
    // state_ stays 0 here, so events are rejected and a later Init starts over.
    return -1;
  }
  ZORB_LOG(5, "[METAINV] Engine initialized successfully");
  woxinv_set_hash_wait(HashWaitBoundMs, HashWait, MetaInvHashingCancelled);
  woxinv_set_hash_held(HashPlaceHeld);
  credentials_.Init();
  in_flight_ = 0;
  // Set last, so events are accepted only once the engine, its hooks and the credential cache are
  // ready.
  state_ = 1;
  return 0;
}

MetaInvCore::~MetaInvCore() {
  bool running;
  {
    // Stop takes lock_ itself, so the state is read in its own scope and the lock is released
    // before Stop is called.
    ScopeLock guard(&lock_);
    running = state_ == 1;
  }
  if (running) Stop();
}

// Never leaves with a handler still running: the daemon unloads the code
// they run right after. Hashing in progress is told to give up, so the wait
// is short even for a large file.
int MetaInvCore::Stop() {
  ScopeLock guard(&lock_);
  if (state_ == 0) {
    ZORB_LOG(4, "[METAINV] Metainv has stopped");
    return 0;
  }
  // lock_ is held through the whole wait, and ReceiveEvent counts in under the same lock, so from
  // here in_flight_ can only fall.
  state_ = 0;
  MetaInvSetHashingCancelled(true);
  // Polls every 100 ms without limit. After ten retries (about one second) it logs once at level 3
  // and keeps waiting.
  for (int retry = 0;; ++retry) {
    const int32_t running = zorb_atomic_read_32(&in_flight_);
    if (running == 0) {
      ZORB_LOG(4, "[METAINV] All threads leaves successfully, retry=%d", retry);
      break;
    }
    if (retry < 10)
      ZORB_LOG(7, "[METAINV] Waiting for threads(%d) to leave, retry=%d", running, retry);
    else if (retry == 10)
      ZORB_LOG(3, "[METAINV] Forced to stop, still %d working threads", running);
    usleep(100000);
  }
  credentials_.Deinit();
  woxinv_dump_metrics();
  // A failure here is only logged; Stop still answers 0 and state_ stays 0.
  const uint32_t rc = woxinv_deinit();
  // The engine may outlive this module's code.
  woxinv_set_hash_wait(nullptr, nullptr, nullptr);
  woxinv_set_hash_held(nullptr);
  if (rc != WOXINV_STATUS_OK)
    ZORB_LOG(3, "[METAINV] Engine de-initialized failed: rc=%d", static_cast<int>(rc));
  else
    ZORB_LOG(5, "[METAINV] Engine de-initialized successfully");
  return 0;
}

int MetaInvCore::ReceiveEvent(_zorb_event* event) {
  {
    // Counted in under the lock, so Stop either rejects this event or
    // waits for it.
    ScopeLock guard(&lock_);
    if (state_ != 1) {
      ZORB_LOG(4, "[METAINV] Reject event due to state is not active, state=%d", state_);
      return -1;
    }
    zorb_atomic_increment_32(&in_flight_);
  }
  // Its destructor counts the handler out on every return path below, including each handler's own
  // returns.
  struct CountOut {
    volatile int32_t* count;
    ~CountOut() { zorb_atomic_decrement_32(count); }
  } count_out{&in_flight_};
  switch (event->type) {
    case ZORB_EVENT_DISPATCHER_VM_CONFIG: {
      const auto* config = static_cast<const zorb_vm_config*>(event->data);
      // Updated only when not running on woxva, and a null config is still answered 0. A relaxed
      // store is enough because the limit is a single word that HashSizeLimit reads on its own.
      if (config != nullptr && zorb_running_on_woxva == 0) {
        const uint64_t limit = MetaInvHashLimitOf(config);
        __atomic_store_n(&hash_limit_, limit, __ATOMIC_RELAXED);
        ZORB_LOG(7, "[METAINV] Hash Size Limit is %ju", static_cast<uintmax_t>(limit));
      }
      return 0;
    }
    case ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG:
    case ZORB_EVENT_PROVIDER_PROCESS_POST_CREATE:
    case ZORB_EVENT_PROVIDER_PROCESS_POST_CREATE_EX:
    case ZORB_EVENT_PROVIDER_PROCESS_POST_TERMINATE:
    case ZORB_EVENT_MODULE_34B_3:
    case ZORB_EVENT_MODULE_34B_4:
    case ZORB_EVENT_MODULE_34B_5:
    case ZORB_EVENT_METAINV_QUERY_PROCESS:
    case ZORB_EVENT_METAINV_QUERY_PROCESS_TABLE_ENABLED:
      return 0;
    case ZORB_EVENT_DISPATCHER_GET_METRICS:
      return OnMetrics(event);
    case ZORB_EVENT_METAINV_QUERY:
      return OnQuery(event);
    case ZORB_EVENT_METAINV_QUERY_CREDENTIAL:
      ZORB_LOG(7, "[METAINV] Received ZORB_EVENT_METAINV_QUERY_CREDENTIAL event");
      // A null payload is the only input checked here; the credential cache handles the rest.
      if (event->data == nullptr) {
        ZORB_LOG(3, "[METAINV] Invalid send_data of ZORB_EVENT_METAINV_QUERY_CREDENTIAL event");
        return -1;
      }
      return credentials_.QueryCredential(static_cast<MetaUtilQueryCredentialOption_t*>(event->data)) ? 0 : -1;
    default:
      // Unknown events are logged and still answered 0, not rejected.
      ZORB_LOG(4, "[METAINV] Unsupported event: %x", event->type);
      return 0;
  }
}

int MetaInvCore::OnQuery(_zorb_event* event) {
  auto* query = static_cast<MetaInvQueryPayload_t*>(event->data);
  if (query == nullptr) {
    ZORB_LOG(3, "[METAINV] Invalid data for ZORB_EVENT_METAINV_QUERY event");
    return -1;
  }
  if (query->input == nullptr || query->output == nullptr || query->userData == nullptr) {
    query->rc = WOXINV_INVALID_PARAMETER;
    ZORB_LOG(3, "[METAINV] Invalid query meta parameters");
    return -1;
  }
  const bool ignoreLimit = query->flags != nullptr && (*query->flags & METAINV_FLAG_IGNORE_SIZE_LIMIT);
  const uint64_t limit = HashSizeLimit();
  // The limit is exclusive: with 128 MiB, a file of 134217728 bytes is queried, but one byte more
  // is skipped. A skipped file returns 0 and leaves query->rc as the caller set it.
  if (!ignoreLimit && query->input->size > limit) {
    ZORB_LOG(7, "[METAINV] skip file %s(size=%ju, limit=%ju)", query->input->path ? query->input->path : "",
             static_cast<uintmax_t>(query->input->size), static_cast<uintmax_t>(limit));
    return 0;
  }
  // The caller's key, unless the caches may not serve or keep it now.
  metadata_input_s input = *query->input;
  // The copy lets Enter change the key for this call only. Each Enter is paired with a Leave on
  // its ticket around the engine call.
  const uint64_t ticket = kept_.Enter(&input);
  const uint32_t rc = woxinv_query(&input, query->output, query->userData);
  kept_.Leave(ticket);
  query->rc = static_cast<int32_t>(rc);
  ZORB_LOG(7, "[METAINV] woxinv_query rc=%d, queryData->rc=%d", static_cast<int>(rc), query->rc);
  return 0;
}

int MetaInvCore::OnMetrics(_zorb_event* event) {
  ZORB_LOG(7, "[METAINV] Received ZORB_EVENT_DISPATCHER_GET_METRICS event");
  auto* result = static_cast<EventDispatchResult*>(event->result);
  if (result == nullptr || !IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_METRICS)) {
    ZORB_LOG(3, "[METAINV] Invalid result_data of ZORB_EVENT_DISPATCHER_GET_METRICS event");
    return -1;
  }
  uint8_t* block = static_cast<EventDispatchResultMetrics*>(result->payload)->metainv;
  woxinv_metrics_s m;
  memset(&m, 0, sizeof m);
  uint32_t copied = 0;
  const uint32_t rc = woxinv_get_metrics(&m, sizeof m, &copied);
  if (rc != WOXINV_STATUS_OK) {
    ZORB_LOG(3, "[METAINV] Get MetaInv Engine Metrics failed: rc=%d", static_cast<int>(rc));
    // After a failed read, the block is filled with zeros instead of partial values.
    memset(&m, 0, sizeof m);
  }
  memcpy(block + kBlockEngineVersion, m.engineVersion, sizeof m.engineVersion);
  const int64_t cache[] = {m.numOfCacheQuery,        m.numOfCacheMiss,           m.numOfCacheHit,
                           m.numOfCachePartialHit,   m.numOfCacheOutOfDate,      m.numOfCacheNodeWipeOut,
                           m.numOfFileTypeCacheHit,  m.numOfFileTypeCacheMiss,   m.numOfFileTypeCacheOutOfDate,
                           m.numOfFileTypeCacheNodeWipeOut, m.numOfFileTypeHelpFuncCalled};
  memcpy(block + kBlockCacheCounters, cache, sizeof cache);
  const int64_t helper[] = {m.numOfHelpFuncCalled, m.numOfWaitInHashCalculation};
  // The engine's result does not change the return value; this path always answers 0 once the
  // result record is valid.
  memcpy(block + kBlockHelperCounters, helper, sizeof helper);
  return 0;
}
