// The hash cache: lookups, the in-progress set that makes concurrent queries
// for one path compute its digests once, and draining at de-initialisation.
#include <unistd.h>

#include "woxinv_cache.h"

// One query's wait on the set: what the host's wait asks.
struct WOXINV_Set::Waiter {
  // The set whose paths and enabled flag the predicates read; the host's wait receives the whole
  // Waiter as a void pointer.
  WOXINV_Set* set;
  // Points at the caller's string, so the Waiter must not outlive the WaitWhileHeld call that
  // builds it.
  const std::string* path;
  woxinv_cancelled_fn cancelled;
  woxinv_held_fn held;
};

// True while the set is enabled and still lists the path. WaitWhileHeld calls it with lock_ held,
// and it is handed to the host's wait as the predicate.
bool WOXINV_Set::Holds(void* arg) {
  const auto* w = static_cast<const Waiter*>(arg);
  return w->set->enabled_ && w->set->paths_.count(*w->path) != 0;
}

// Returns true to end the host's wait early, either when cancelled reports a stop or when held
// returns true for the path. A null callback never ends the wait.
bool WOXINV_Set::Ends(void* arg) {
  const auto* w = static_cast<const Waiter*>(arg);
  return (w->cancelled != nullptr && w->cancelled()) || (w->held != nullptr && w->held(w->path->c_str()));
}

// Returns kBusy when another query already holds the path, so only one query computes it. While
// the set is disabled nothing is recorded, and kDisabled lets the caller compute without an entry.
WOXINV_Set::InsertResult WOXINV_Set::Insert(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!enabled_) return kDisabled;
  return paths_.insert(path).second ? kInserted : kBusy;
}

// Returns whether the path was removed; while the set is disabled nothing is removed, since
// disabling already emptied it.
bool WOXINV_Set::Erase(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return enabled_ && paths_.erase(path) != 0;
}

// Disabling clears every entry, so any waiter that checks again finds its path no longer held.
void WOXINV_Set::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(lock_);
  enabled_ = enabled;
  if (!enabled) paths_.clear();
}

// Waits, with lock_ held except while blocked, until no thread holds the path. With no host wait
// the wait is unbounded; with one, the bound, Holds and Ends are handed over and its return tells
// how the wait ended.
WOXINV_Set::WaitResult WOXINV_Set::WaitWhileHeld(const std::string& path, woxinv_wait_fn wait, uint32_t bound_ms,
                                                  woxinv_cancelled_fn cancelled, woxinv_held_fn held) {
  Waiter waiter{this, &path, cancelled, held};
  std::unique_lock<std::mutex> hold(lock_);
  // kFree means the path was not held on entry, so no wait happened and none is counted.
  if (!Holds(&waiter)) return kFree;
  WOXINV_LOGF(WOXINV_LOG_INFO, "[CalHashSet] File hash is calculating, wait for signal: %s", path.c_str());
  int end = WOXINV_WAIT_DONE;
  if (wait != nullptr) end = wait(&hold, &cond_, bound_ms, Holds, Ends, &waiter);
  else cond_.wait(hold, [&] { return !Holds(&waiter); });
  WOXINV_LOGF(WOXINV_LOG_INFO, "[CalHashSet] File hash is calculating, signaled: %s", path.c_str());
  // The result is kGivenUp only if the wait ended other than WOXINV_WAIT_DONE and the path is
  // still held. Example: a wait that hit its bound just as the holder erased the path finds Holds
  // false and returns kWaited.
  return end != WOXINV_WAIT_DONE && Holds(&waiter) ? kGivenUp : kWaited;
}

int LRUCache::InitLRUCache() {
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "Init LRUCache successfully");
  // The set is enabled before active_ becomes true.
  calculating_.SetEnabled(true);
  WOXINV_ScopeLock guard(&lock_);
  threads_ = 0;
  active_ = true;
  return 0;
}

// Callers still inside are waited for without a bound: a helper may be
// reading a file the host is about to unload the code of.
int LRUCache::DeinitLRUCache() {
  {
    WOXINV_ScopeLock guard(&lock_);
    // Clearing active_ turns new queries away with NOT_ACTIVE, and the metrics are zeroed in the
    // same locked step.
    active_ = false;
    metrics_ = LRUCacheMetrics_s{};
  }
  // Disabling empties the set, so any waiter woken by WakeAll sees its path free and goes on to
  // Query's IsActive check.
  calculating_.SetEnabled(false);
  calculating_.WakeAll();
  // The same unbounded 100 ms poll as the engine's Deinit, run over threads_, which Query,
  // GetMetrics and ResetMetrics count.
  for (int retry = 0;; ++retry) {
    const int32_t inside = WOXINV_atomic_read_32(&threads_);
    if (inside == 0) {
      WOXINV_LOGF(WOXINV_LOG_WARNING, "Deinit LRUCache: All threads leaves successfully, retry=%d", retry);
      break;
    }
    if (retry < 10)
      WOXINV_LOGF(WOXINV_LOG_WARNING, "Deinit LRUCache: Waiting for threads(%d) to leave, retry=%d", inside, retry);
    else if (retry == 10)
      WOXINV_LOGF(WOXINV_LOG_WARNING, "Deinit LRUCache: Threads(%d) still running after max retry", inside);
    usleep(100000);
  }
  // Flushes only once no counted caller remains, and the flush result becomes the return value.
  const int rc = FlushCache();
  if (rc != 0)
    WOXINV_LOGF(WOXINV_LOG_WARNING, "Deinit LRUCache flush cache failed: rc=%d", rc);
  else
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "Deinit LRUCache successfully");
  return rc;
}

// Stores a result supplied from outside the query path, then counts success or failure under
// lock_.
int LRUCache::UpdateMetaData(const metadata_input_s* in, const metadata_output_s* out) {
  const int rc = UpdateCache(in, out);
  WOXINV_ScopeLock guard(&lock_);
  WoxinvCount(rc == 0 ? metrics_.updateSuccess : metrics_.updateFailure);
  return rc;
}

int LRUCache::FlushCache() {
  WOXINV_Profiling profiling("LRUCache::FlushCache");
  return LRUCacheT::FlushCache();
}

int LRUCache::ResetMetrics() {
  WOXINV_ScopeRefCnt inside(const_cast<int32_t*>(&threads_), 32);
  return LRUCacheT::ResetMetrics();
}

int LRUCache::GetMetrics(LRUCacheMetrics_s& metrics) const {
  WOXINV_ScopeRefCnt inside(const_cast<int32_t*>(&threads_), 32);
  return LRUCacheT::GetMetrics(metrics);
}

void LRUCache::DumpMetrics() const {
  LRUCacheMetrics_s m{};
  LRUCacheT::GetMetrics(m);
  WOXINV_LOGF(WOXINV_LOG_DEBUG,
              "Cache Metrics: Query=%jd, Miss=%jd, Hit=%jd, PartialHit=%jd, Out-of-date=%jd, WipeOuts=%jd, "
              "numOfCacheUpdateMetaDataSuccess=%jd, numOfCacheUpdateMetaDataFailure=%jd, numOfHelpFuncCalled=%jd, "
              "numOfWaitInHashCalculation=%jd",
              (intmax_t)m.query, (intmax_t)m.miss, (intmax_t)m.hit, (intmax_t)m.partialHit, (intmax_t)m.outOfDate,
              (intmax_t)m.wipeOuts, (intmax_t)m.updateSuccess, (intmax_t)m.updateFailure,
              (intmax_t)m.helpFuncCalled, (intmax_t)m.waitInHashCalculation);
}

// An existing key whose slot holds a null node is erased and replaced. A key that already has a
// node is refused with KEY_EXISTS, and the passed node stays with the caller.
int LRUCache::InsertCacheNode(const LRUCacheKey& key, LRUCacheNode* node) {
  if (node == nullptr) return WOXINV_CACHE_BAD_ARGUMENT;
  WOXINV_ScopeLock guard(&lock_);
  const auto found = map_.find(key);
  if (found != map_.end() && *found->second != nullptr) return WOXINV_CACHE_KEY_EXISTS;
  if (found != map_.end()) map_.erase(found);
  LRUCacheNodeUpdate(key, node, LRU_INSERT);
  // LRUCacheNodeWipe runs after each insert, while lock_ is still held.
  LRUCacheNodeWipe();
  return 0;
}

// For a fresh node, copies its results out and touches it under lock_. When FindFreshNode returns
// none, the status it set is returned unchanged.
int LRUCache::QueryLRUCache(const metadata_input_s* in, metadata_output_s* out) {
  WOXINV_Profiling profiling("LRUCache::QueryLRUCache");
  WOXINV_ScopeLock guard(&lock_);
  WoxinvCount(metrics_.query);
  const LRUCacheKey key(in);
  const char* path = in->path ? in->path : "";
  int result = 0;
  LRUCacheNode* node = FindFreshNode(key, in, true, &result);
  if (node == nullptr) return result;
  node->GetDataFromCacheNode(out);
  // The result is complete only when every requested bit is in out->resultFlags, which may already
  // hold the type cache's bits from the same query. Example: asking MD5 and SHA1 of a node holding
  // only MD5 leaves SHA1 missing, so a partial hit is counted.
  const bool complete = (in->queryFlags & ~out->resultFlags) == 0;
  WoxinvCount(complete ? metrics_.hit : metrics_.partialHit);
  WOXINV_LOGF(WOXINV_LOG_DEBUG, complete ? "Cache query: cache hits, %s" : "Cache query: cache partial hits, %s", path);
  LRUCacheNodeUpdate(key, node, LRU_TOUCH);
  return complete ? WOXINV_CACHE_HIT : WOXINV_CACHE_PARTIAL_HIT;
}

// Reads callback_ under lock_ but calls it without the lock, so a slow helper does not hold up
// other threads' lookups.
int LRUCache::CallHelper(metadata_input_s* in, metadata_output_s* out, void* user, const std::string& path) {
  metadata_query_fn helper;
  {
    WOXINV_ScopeLock guard(&lock_);
    helper = callback_;
  }
  int rc = WOXINV_CACHE_NOT_ACTIVE;
  {
    WOXINV_Profiling profiling("LRUCache::MetaQueryCallback");
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "Calling query callback for file %s", path.c_str());
    if (helper != nullptr) rc = helper(in, out, user);
    // Counted even when no helper is registered.
    WoxinvCount(metrics_.helpFuncCalled);
  }
  if (rc != 0) return rc;
  // The output is marked usable before storing, so a failing UpdateCache returns its code while
  // out stays available.
  out->available = 1;
  if (in->invOperation & WOXINV_OP_KEEP_IN_CACHE) return UpdateCache(in, out);
  return 0;
}

int LRUCache::Query(metadata_input_s* in, metadata_output_s* out, void* user) {
  // Counted in threads_ for the whole run, so DeinitLRUCache waits for it.
  WOXINV_ScopeRefCnt inside(const_cast<int32_t*>(&threads_), 32);
  WOXINV_Profiling profiling("LRUCache::Query");
  if (!IsActive()) return WOXINV_CACHE_NOT_ACTIVE;
  if (in == nullptr || out == nullptr) return WOXINV_CACHE_BAD_ARGUMENT;
  const std::string path = in->path ? in->path : "";
  const bool cacheOnly = in->invOperation & WOXINV_OP_CACHE_ONLY;
  bool counted_wait = false;
  // A query that finds another thread computing its path waits for that
  // result and looks again instead of computing the digests a second time.
  // That thread may be held in a read of a hung mount: the wait ends at the
  // host's bound, and the query goes on without the digests (nothing is
  // stored for it), as it would had its own read been given up.
  const woxinv_bound_ms_fn bound = wait_bound_ms_.load();
  // Without a bound hook the bound is UINT32_MAX. The hooks are loaded once, so a query keeps the
  // ones it started with through every loop turn.
  const uint32_t bound_ms = bound != nullptr ? bound() : UINT32_MAX;
  const woxinv_wait_fn wait = wait_.load();
  const woxinv_cancelled_fn cancelled = wait_cancelled_.load();
  const woxinv_held_fn held = wait_held_.load();
  for (;;) {
    if (!cacheOnly) {
      const WOXINV_Set::WaitResult waited = calculating_.WaitWhileHeld(path, wait, bound_ms, cancelled, held);
      // A query that waits on several loop turns counts a single wait.
      if (waited != WOXINV_Set::kFree && !counted_wait) {
        WoxinvCount(metrics_.waitInHashCalculation);
        counted_wait = true;
      }
      if (waited == WOXINV_Set::kGivenUp) {
        if (cancelled != nullptr && cancelled())
          WOXINV_LOGF(WOXINV_LOG_WARNING,
                      "[CalHashSet] Wait for the file hash another thread calculates ended by stop: %s", path.c_str());
        else if (held != nullptr && held(path.c_str()))
          WOXINV_LOGF(WOXINV_LOG_WARNING,
                      "[CalHashSet] The thread calculating the file hash was given up, the query goes on without it: %s",
                      path.c_str());
        else
          WOXINV_LOGF(WOXINV_LOG_WARNING,
                      "[CalHashSet] File hash is still being calculated by another thread after %u ms, "
                      "the query goes on without it: %s",
                      bound_ms, path.c_str());
        // The query ends marked unavailable, and nothing is cached for it.
        out->available = 0;
        return WOXINV_CACHE_WAIT_GIVEN_UP;
      }
      // A wait released by DeinitLRUCache ends here.
      if (!IsActive()) {
        WOXINV_LOGF(WOXINV_LOG_WARNING, "[CalHashSet] File hash is skipped due to inactive state: %s", path.c_str());
        return WOXINV_CACHE_NOT_ACTIVE;
      }
    }
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "Free to calculate file hash: %s", path.c_str());
    // The lookup runs again after a wait, so a result the other thread stored is picked up as a
    // hit.
    const int lookup = QueryLRUCache(in, out);
    if (lookup == WOXINV_CACHE_HIT) {
      out->available = 1;
      return 0;
    }
    // Any other lookup status ends the query with 0 and leaves out as the lookup set it.
    if (lookup != WOXINV_CACHE_MISS && lookup != WOXINV_CACHE_PARTIAL_HIT && lookup != WOXINV_CACHE_OUT_OF_DATE)
      return 0;
    out->available = 0;
    // A cache-only query never waits and never calls the helper, so a miss just returns 0 with
    // available 0.
    if (cacheOnly) return 0;
    if (!IsActive()) {
      WOXINV_LOGF(WOXINV_LOG_WARNING, "File hash calculation is skipped due to inactive state: %s", path.c_str());
      return WOXINV_CACHE_NOT_ACTIVE;
    }
    // kBusy sends the loop back to wait for the thread that got in first. kDisabled, the state
    // DeinitLRUCache leaves, computes without an entry, so no other query can wait on this one.
    const WOXINV_Set::InsertResult inserted = calculating_.Insert(path);
    if (inserted == WOXINV_Set::kBusy) {
      WOXINV_LOGF(WOXINV_LOG_DEBUG, "[CalHashSet] Insert CalHashSet failed: %s", path.c_str());
      continue;  // someone started on it since our wait: wait for them
    }
    if (inserted == WOXINV_Set::kInserted)
      WOXINV_LOGF(WOXINV_LOG_DEBUG, "[CalHashSet] Insert CalHashSet succeed: %s", path.c_str());
    const int rc = CallHelper(in, out, user, path);
    // Erases only an entry this query inserted, whatever the helper's outcome, so a failed
    // computation still frees the path.
    if (inserted == WOXINV_Set::kInserted) {
      WOXINV_LOGF(WOXINV_LOG_DEBUG, calculating_.Erase(path) ? "[CalHashSet] Erase CalHashSet succeed: %s"
                                                             : "[CalHashSet] Erase CalHashSet failed: %s",
                  path.c_str());
    } else {
      WOXINV_LOGF(WOXINV_LOG_DEBUG, "[CalHashSet] Erase CalHashSet skipped: %s", path.c_str());
    }
    // Woken waiters look up again. After a failed or uncached computation they miss again, and one
    // of them computes in turn.
    calculating_.WakeAll();
    WOXINV_LOGF(WOXINV_LOG_INFO, "[CalHashSet] File hash calculation is done, broadcast signal: %s", path.c_str());
    return rc;
  }
}

// Any fresh node is a full hit here, since this cache has no partial state, and only hits are
// counted.
int FileTypeCache::QueryLRUCache(const metadata_input_s* in, metadata_output_s* out) {
  WOXINV_ScopeLock guard(&lock_);
  const LRUCacheKey key(in);
  int result = 0;
  FileTypeCacheNode* node = FindFreshNode(key, in, false, &result);
  if (node == nullptr) return result;
  node->GetDataFromCacheNode(out);
  WoxinvCount(metrics_.hit);
  LRUCacheNodeUpdate(key, node, LRU_TOUCH);
  return WOXINV_CACHE_HIT;
}

// Uses no in-progress set and no threads_ count, so concurrent misses on one path each call the
// helper.
int FileTypeCache::Query(metadata_input_s* in, metadata_output_s* out, void* user) {
  if (!IsActive()) return WOXINV_CACHE_NOT_ACTIVE;
  if (in == nullptr || out == nullptr) return WOXINV_CACHE_BAD_ARGUMENT;
  const int lookup = QueryLRUCache(in, out);
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "FileTypeCache::Query [%s] result=%d", in->path ? in->path : "", lookup);
  if (lookup == WOXINV_CACHE_HIT) {
    out->available = 1;
    return 0;
  }
  // Any other status ends the query with 0.
  if (lookup != WOXINV_CACHE_MISS && lookup != WOXINV_CACHE_OUT_OF_DATE) return 0;
  out->available = 0;
  metadata_query_fn helper;
  {
    WOXINV_ScopeLock guard(&lock_);
    helper = callback_;
  }
  const int rc = helper != nullptr ? helper(in, out, user) : WOXINV_CACHE_NOT_ACTIVE;
  const bool keep = in->invOperation & WOXINV_OP_KEEP_IN_CACHE;
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "Get file type result [%d]. Keep in cache [%d]", rc, keep);
  // Counted whether or not the helper succeeded.
  WoxinvCount(metrics_.helpFuncCalled);
  if (rc != 0) return rc;
  out->available = 1;
  // The result is stored only with KEEP_IN_CACHE, and UpdateCache's status then becomes the
  // query's.
  return keep ? UpdateCache(in, out) : 0;
}

void FileTypeCache::DumpMetrics() const {
  FileTypeCacheMetrics_s m{};
  GetMetrics(m);
  WOXINV_LOGF(WOXINV_LOG_DEBUG,
              "File type cache Metrics: Hit=%jd, Miss=%jd, Out-of-date=%jd, WipeOuts=%jd, numOfHelpFuncCalled=%jd",
              (intmax_t)m.hit, (intmax_t)m.miss, (intmax_t)m.outOfDate, (intmax_t)m.wipeOuts,
              (intmax_t)m.helpFuncCalled);
}
