/*
 * Matches process image paths against exception patterns, caches each answer per source, and
 * reports newly excepted paths to the dispatcher. A match event goes from RecvEvent to
 * DoWildcardExcept. That method takes the configuration lock for reading and lets one thread at a
 * time match a given path through the source's ExceptCacheSet. It then consults the LRU cache and,
 * on a miss, asks ExceptionUtil::MatchInForce and stores the result; FillRecvData puts a one-byte
 * answer on the event. Configuration events take the lock for writing and flush the caches only
 * when the handler reports a change. Exclusion events are counted so Stop can wait for their
 * payloads to be freed.
 */
#include "exception_core.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "wildar.h"
#include "zorb_config_records.h"
#include "zorb_dispatch.h"
#include "zorb_log.h"

namespace {

// Each source's cache starts at this size; ParseArg then resizes it to the source's
// cache_capacity.
constexpr uint32_t kInitialCapacity = 10000;

// Exclusion events sent and not yet freed. Their payload's destructor is
// this module's code, so stop waits for them before the module can be
// unloaded under an event still queued.
std::mutex g_in_flight_lock;
std::condition_variable g_in_flight_done;
// Raised under g_in_flight_lock before each exclusion event is sent, lowered by that event's free
// callback.
int g_in_flight = 0;

// Installed as data_free of every exclusion event: frees the payload, then lowers the count and
// wakes Stop when it reaches zero.
void ExclusionEventFree(void* exclusion) {
  bm_exclusion_delete(exclusion);
  std::lock_guard<std::mutex> lock(g_in_flight_lock);
  if (--g_in_flight == 0) g_in_flight_done.notify_all();
}

// Waits at most 30 seconds; the predicate covers a count already at zero and spurious wake-ups. On
// timeout it only logs the remaining count and returns.
void WaitForExclusionEvents() {
  std::unique_lock<std::mutex> lock(g_in_flight_lock);
  if (!g_in_flight_done.wait_for(lock, std::chrono::seconds(30), [] { return g_in_flight == 0; }))
    ZORB_LOG(2, EXCEPT_TAG " %d kernel exclusion events still queued at stop", g_in_flight);
}

}  // namespace

// C-linkage deleter taking the payload as void*; also called directly when allocating the event
// fails.
extern "C" void bm_exclusion_delete(void* exclusion) { delete static_cast<zorb_kernel_exclusion*>(exclusion); }

// The key is the full path text, compared by operator<; each source has its own cache, so the
// source is not part of the key.
bool ExceptionCacheKey::GenerateCacheKey(const char* p) {
  if (p == nullptr) {
    ZORB_LOG(0, EXCEPT_TAG " GenerateCacheKey() Fail");
    return false;
  }
  path = p;
  return true;
}

// Measures with a null buffer first, then writes into n + 1 bytes so the NUL fits, then trims it:
// key "/bin/x", excluded gives "path '/bin/x' is excluded", n = 25, buffer 26.
void ExceptionCacheKey::Dump(const ExceptionCacheKey& key, const bool& excluded, std::string& out) {
  const int n = snprintf(nullptr, 0, "path '%s' is%s excluded", key.path.c_str(), excluded ? "" : " not");
  out.resize(static_cast<size_t>(n) + 1);
  snprintf(out.data(), out.size(), "path '%s' is%s excluded", key.path.c_str(), excluded ? "" : " not");
  out.resize(static_cast<size_t>(n));
}

bool ExceptCacheSet::EnterOrWait(const std::string& path, int index) {
  std::unique_lock lock(mutex_);
  bool waited = false;
  // notify_all wakes waiters for every path on one condition variable, so each wake re-checks its
  // own path and the enabled flag.
  while (enabled_ && paths_.count(path) != 0) {
    ZORB_LOG(7, "[ExceptCache] Path matching status is querying, wait for signal: %s", path.c_str());
    cond_.wait(lock);
    ZORB_LOG(7, "[ExceptCache] Path matching status is querying, signaled: %s", path.c_str());
    waited = true;
  }
  // A thread that waited returns false: the first thread has filled the cache by then, so this one
  // reads it and must not Leave a path it never inserted.
  if (waited || !enabled_) return false;
  const bool inserted = paths_.insert(path).second;
  ZORB_LOG(7, "[ExceptCache] Insert m_cacheWaitVector(%d) %s: %s", index, inserted ? "succeed" : "failed",
           path.c_str());
  return inserted;
}

// Erases under the lock and notifies after releasing it, waking every waiter since they share one
// condition variable.
void ExceptCacheSet::Leave(const std::string& path, int index) {
  {
    std::lock_guard lock(mutex_);
    const bool erased = paths_.erase(path) != 0;
    ZORB_LOG(7, "[ExceptCache] Erase m_cacheWaitVector(%d) %s: %s", index, erased ? "succeed" : "failed",
             path.c_str());
  }
  cond_.notify_all();
}

// Waiters leave their loop once enabled_ is false, and later EnterOrWait calls return false
// without waiting or inserting.
void ExceptCacheSet::Disable() {
  {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    paths_.clear();
  }
  cond_.notify_all();
}

// Patterns are tried in order and the first match wins; a nonzero return from match_wildcard_utf8
// means the path matched.
int ExceptionUtil::WildcardExceptMatch(std::span<const std::string> patterns, const char* path) const {
  if (path == nullptr || patterns.empty()) return EXCEPTION_MATCH_NOT_EXCLUDED;
  for (size_t i = 0; i < patterns.size(); ++i) {
    ZORB_LOG(7, EXCEPT_TAG " %s(%d)[%s]", "exception_list_array:", (int)i, patterns[i].c_str());
    if (match_wildcard_utf8(patterns[i].c_str(), path) != 0) {
      ZORB_LOG(7, "MATCH - target string %s, filter %s", path, patterns[i].c_str());
      return EXCEPTION_MATCH_EXCLUDED;
    }
  }
  return EXCEPTION_MATCH_NOT_EXCLUDED;
}

int ExceptionUtil::MatchInForce(const ExceptionInfoBase& source, const char* path) const {
  // The built-in server entries and the administrator's entries are two
  // lists, each under its own switch: an administrator's entry equal to a
  // server entry still holds with the server switch off.
  if (source.IsSapOn() && WildcardExceptMatch(SapDefaultExceptions(), path) == EXCEPTION_MATCH_EXCLUDED)
    return EXCEPTION_MATCH_EXCLUDED;
  // With wildcard exceptions off, the match list is not consulted even when it holds entries.
  if (!source.IsWildcardExceptEnabledAll()) return EXCEPTION_MATCH_NOT_EXCLUDED;
  return WildcardExceptMatch(source.match_list, path);
}

void ExceptionUtil::SetExclPathToKernel(const char* path, int status, int index) const {
  // Only excluded answers for source 0 are reported; each event carries a set of one path.
  if (status != EXCEPTION_MATCH_EXCLUDED || index != 0) return;
  auto* exclusion = new (std::nothrow) zorb_kernel_exclusion;
  if (exclusion == nullptr) return;
  exclusion->paths.insert(path);
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    bm_exclusion_delete(exclusion);
    return;
  }
  e->to = ZORB_EVENT_DISPATCHER_ID;
  e->from = ZORB_EVENT_EXCEPTION;
  e->type = ZORB_EVENT_DISPATCHER_SET_KERNEL_EXCLUSION;
  // From here the event owns the payload, freed through data_free.
  e->data = exclusion;
  e->data_size = sizeof *exclusion;
  {
    // The count goes up before the event can be sent, so a free callback that runs at once cannot
    // take it below zero and Stop cannot see zero while this payload is queued.
    std::lock_guard<std::mutex> lock(g_in_flight_lock);
    ++g_in_flight;
  }
  e->data_free = ExclusionEventFree;
  const int rc = send_zorb_event_async(e);
  if (rc != 0)
    ZORB_LOG(2, "send_zorb_event_async(SetExclusionPath) failed: %d, patrget: %s, exclType: %d", rc, path,
             (int)exclusion->type);
  zorb_event_release(e);
  ZORB_LOG(6, EXCEPT_TAG " Set process exclusion path to kernel: %s", path);
}

// One cache and one wait set per source, at the same index as config_.Sources(); DoWildcardExcept
// indexes all three by the caller's index.
ExceptionCore::ExceptionCore() {
  for (size_t i = 0; i < config_.Sources().size(); ++i) {
    caches_.push_back(std::make_unique<ExceptionCache>(kInitialCapacity));
    wait_sets_.push_back(std::make_unique<ExceptCacheSet>());
  }
}

ExceptionCore::~ExceptionCore() {
  // Wait sets are disabled first so no thread stays blocked in EnterOrWait, then the caches are
  // emptied.
  for (auto& set : wait_sets_) set->Disable();
  for (auto& cache : caches_) cache->FlushCache();
}

void ExceptionCore::ParseArg(const char* args) {
  std::unique_lock lock(config_lock_);
  // The handler sets each source's cache_capacity, so it must run before the caches are resized
  // from it.
  config_.ParseArg(args);
  for (size_t i = 0; i < config_.Sources().size(); ++i) {
    ExceptionInfoBase* source = config_.Sources()[i];
    caches_[i]->Resize(source->cache_capacity);
    source->LoadExceptionIni();
  }
}

int ExceptionCore::Stop() {
  ZORBDispatchEventUnregister(ZORB_EVENT_EXCEPTION, 0, nullptr);
  // Returns only once every queued exclusion payload is freed or 30 seconds have passed.
  WaitForExclusionEvents();
  ZORB_LOG(4, EXCEPT_TAG " WildcardCore has stopped");
  return 0;
}

// Returns NOT_PROCESSED for a NULL or empty path, or when the feature is off or neither list is in
// force; index must be a valid source index, as it is not checked.
int ExceptionCore::DoWildcardExcept(const char* path, int index) {
  if (path == nullptr || path[0] == '\0') {
    ZORB_LOG(3, EXCEPT_TAG " Received invalid event data");
    return EXCEPTION_MATCH_NOT_PROCESSED;
  }
  int status = EXCEPTION_MATCH_NOT_PROCESSED;
  bool from_cache = false;
  {
    std::shared_lock lock(config_lock_);
    ExceptionInfoBase* source = config_.Sources()[index];
    if (source->IsFeatureOn() && (source->IsWildcardExceptEnabledAll() || source->IsSapOn())) {
      ExceptCacheSet& waiting = *wait_sets_[index];
      ExceptionCache& cache = *caches_[index];
      const std::string text(path);
      // A waiter usually hits the cache below; if the first thread's entry is already gone, it
      // matches again itself without holding the path in the set.
      const bool inserted = waiting.EnterOrWait(text, index);
      ExceptionCacheKey key;
      key.GenerateCacheKey(path);
      bool excluded = false;
      if (cache.GetCacheValue(key, excluded)) {
        status = excluded ? EXCEPTION_MATCH_EXCLUDED : EXCEPTION_MATCH_NOT_EXCLUDED;
        from_cache = true;
        ZORB_LOG(7, EXCEPT_TAG " Skip send %s to match due to cache hit (Excluded=%s)(Type=%d)", path,
                 excluded ? "true" : "false", index);
      } else {
        status = util_.MatchInForce(*source, path);
        // Only a fresh match is stored; a cache hit never rewrites the entry.
        if (!cache.AddCacheNode(key, status == EXCEPTION_MATCH_EXCLUDED, ExceptionCacheKey::Dump, nullptr, 0))
          ZORB_LOG(0, EXCEPT_TAG " AddEventInWildcardCache() Fail");
      }
      if (inserted) waiting.Leave(text, index);
    }
  }
  // Runs after the lock is released and only for fresh matches, so a path is reported again only
  // after its cache entry is flushed or evicted.
  if (!from_cache) util_.SetExclPathToKernel(path, status, index);
  return status;
}

// Writes 1 for excluded and 0 for every other status, including NOT_PROCESSED. Any earlier result
// is freed with its own free function first. On allocation failure status becomes NO_MEMORY and
// the event's result is left untouched.
void ExceptionCore::FillRecvData(_zorb_event* event, int& status) {
  auto* answer = static_cast<uint8_t*>(malloc(1));
  if (answer == nullptr) {
    status = EXCEPTION_MATCH_NO_MEMORY;
    return;
  }
  *answer = status == EXCEPTION_MATCH_EXCLUDED ? 1 : 0;
  if (event->result != nullptr && event->result_free != nullptr) event->result_free(event->result);
  // The event owns the answer: freed with it.
  event->result = answer;
  event->result_size = 1;
  event->result_free = free;
  status = EXCEPTION_MATCH_ANSWERED;
}

void ExceptionCore::FlushCaches() {
  for (auto& cache : caches_) cache->FlushCache();
}

// The flush is sent with send_zorb_event_sync to this module itself and handled by RecvEvent
// through FlushCaches.
void ExceptionCore::SendEventToFlushCache() {
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    ZORB_LOG(3, "Failed to alloc SendEventToFlushCache()");
    return;
  }
  e->to = ZORB_EVENT_EXCEPTION;
  e->from = ZORB_EVENT_EXCEPTION;
  e->type = ZORB_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE;
  send_zorb_event_sync(e);
  zorb_event_release(e);
}

// The handler returns 0 only when the configuration changed and was applied; only then are the
// caches flushed, since their answers came from the old lists. The member pointer selects the
// global or machine update.
template <typename Config>
void ExceptionCore::UpdateConfig(const Config* config, int (ExceptionConfigHandler::*update)(const Config*),
                                 const char* what) {
  std::unique_lock lock(config_lock_);
  if ((config_.*update)(config) != 0) return;
  ZORB_LOG(7, EXCEPT_TAG " Flush Cache Config(%s)", what);
  SendEventToFlushCache();
}

// Returns -1 only for a NULL event and 0 otherwise; a match answer travels in event->result, not
// in the return value.
int ExceptionCore::RecvEvent(_zorb_event* event) {
  if (event == nullptr) {
    ZORB_LOG(3, EXCEPT_TAG " Received invalid event");
    return -1;
  }
  switch (event->type) {
    case ZORB_EVENT_EXCEPTION_WILDCARD_MATCH: {
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_EXCEPTION_WILDCARD_MATCH >>>");
      const auto* request = static_cast<const zorb_exception_match_request*>(event->data);
      int status = EXCEPTION_MATCH_NOT_PROCESSED;
      // Only requests flagged for path matching are evaluated, always against source 0; any other
      // request is answered with byte 0.
      if (request != nullptr && (request->flags & ZORB_EXCEPTION_MATCH_PATH) != 0)
        status = DoWildcardExcept(request->process_path, 0);
      FillRecvData(event, status);
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_EXCEPTION_WILDCARD_MATCH <<<");
      break;
    }
    case ZORB_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE:
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE >>>");
      FlushCaches();
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE <<<");
      break;
    case ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG:
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG >>>");
      UpdateConfig(static_cast<const zorb_global_config*>(event->data), &ExceptionConfigHandler::UpdateGlobalConfig,
                   "Global");
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG <<<");
      break;
    case ZORB_EVENT_DISPATCHER_VM_CONFIG:
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_DISPATCHER_VM_CONFIG >>>");
      UpdateConfig(static_cast<const zorb_vm_config*>(event->data), &ExceptionConfigHandler::UpdateVMConfig, "VM");
      ZORB_LOG(7, EXCEPT_TAG " Receive ZORB_EVENT_DISPATCHER_VM_CONFIG <<<");
      break;
    default:
      ZORB_LOG(4, EXCEPT_TAG " Received unexpected event type 0x%.08X", event->type);
      break;
  }
  return 0;
}
