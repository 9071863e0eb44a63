// Member definitions of LRUCacheT, included by woxinv_cache.h.
#pragma once

#include <new>

#include "woxinv_log.h"

// Marks the cache active under its lock. The nodes and metrics are left as they are.
template <class Node, class Metrics>
int LRUCacheT<Node, Metrics>::InitLRUCache() {
  WOXINV_ScopeLock guard(&lock_);
  active_ = true;
  return 0;
}

template <class Node, class Metrics>
int LRUCacheT<Node, Metrics>::DeinitLRUCache() {
  {
    WOXINV_ScopeLock guard(&lock_);
    active_ = false;
  }
  // These are virtual, so subclass overrides run. Each takes the cache lock itself, which is why
  // the lock was released in the scope above.
  FlushCache();
  ResetMetrics();
  return 0;
}

template <class Node, class Metrics>
bool LRUCacheT<Node, Metrics>::IsActive() const {
  WOXINV_ScopeLock guard(&lock_);
  return active_;
}

template <class Node, class Metrics>
size_t LRUCacheT<Node, Metrics>::Size() const {
  WOXINV_ScopeLock guard(&lock_);
  return list_.size();
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::SetCapacity(uint32_t capacity) {
  WOXINV_ScopeLock guard(&lock_);
  // Example: 0 or 5000 gives 4096, and 100 is kept.
  capacity_ = capacity >= 1 && capacity <= kWoxinvMaxCapacity ? capacity : kWoxinvMaxCapacity;
  WOXINV_LOGF(WOXINV_LOG_INFO, "Set max cache capacity to %u", capacity_);
  // When the new capacity is below the current size, the least recently used nodes are evicted
  // now.
  LRUCacheNodeWipe();
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::RegisterMetaQueryCallback(metadata_query_fn callback) {
  // A NULL callback leaves the previous callback in place.
  if (callback == nullptr) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "WOX Inventory Engine register query callback failed: invalid parameter");
    return;
  }
  WOXINV_ScopeLock guard(&lock_);
  callback_ = callback;
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "WOX Inventory Engine register query callback successfully");
}

template <class Node, class Metrics>
int LRUCacheT<Node, Metrics>::UpdateCache(const metadata_input_s* in, const metadata_output_s* out) {
  if (in == nullptr || out == nullptr) return WOXINV_CACHE_BAD_ARGUMENT;
  if (in->mtime == 0) {
    // Never answered (FindFreshNode): kept, it would only push out entries that can be.
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "Cache update skipped: no modification time, %s", in->path ? in->path : "");
    return 0;
  }
  WOXINV_ScopeLock guard(&lock_);
  const LRUCacheKey key(in);
  const auto found = map_.find(key);
  // An existing node merges the new data into what it holds and moves to the front of the list.
  if (found != map_.end() && *found->second != nullptr) {
    Node* node = *found->second;
    node->SetDataToCacheNode(in, out);
    LRUCacheNodeUpdate(key, node, LRU_TOUCH);
    return 0;
  }
  // An allocation failure returns 2, the same value as WOXINV_CACHE_HIT.
  Node* node = new (std::nothrow) Node();
  if (node == nullptr) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Insufficient memory for create cache node");
    return WOXINV_CACHE_NO_MEMORY;
  }
  node->SetDataToCacheNode(in, out);
  if (found != map_.end()) map_.erase(found);  // an entry without a node
  // The list may hold one node over capacity until the wipe just below trims it back.
  LRUCacheNodeUpdate(key, node, LRU_INSERT);
  LRUCacheNodeWipe();
  return 0;
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::DeleteNodes() {
  // The map is cleared first because its entries point into the list and at nodes that are about
  // to be deleted.
  map_.clear();
  for (Node* node : list_) delete node;
  list_.clear();
}

template <class Node, class Metrics>
int LRUCacheT<Node, Metrics>::FlushCache() {
  WOXINV_ScopeLock guard(&lock_);
  DeleteNodes();
  return 0;
}

template <class Node, class Metrics>
int LRUCacheT<Node, Metrics>::ResetMetrics() {
  WOXINV_ScopeLock guard(&lock_);
  metrics_ = Metrics{};
  return 0;
}

template <class Node, class Metrics>
int LRUCacheT<Node, Metrics>::GetMetrics(Metrics& metrics) const {
  // Reads each counter atomically without the cache lock. Every field is whole, but fields may
  // come from different moments.
  static_assert(sizeof(Metrics) % sizeof(int64_t) == 0);
  const auto* from = reinterpret_cast<const int64_t*>(&metrics_);
  auto* to = reinterpret_cast<int64_t*>(&metrics);
  for (size_t i = 0; i < sizeof(Metrics) / sizeof(int64_t); ++i) to[i] = WoxinvRead(from[i]);
  return 0;
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::DumpCache() const {
  WOXINV_ScopeLock guard(&lock_);
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "Cache capacity = %u", capacity_);
  DumpCacheMap();
  DumpCacheNodeList();
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::DumpCacheMap() const {
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "CacheMap.size=%u", static_cast<unsigned>(map_.size()));
  for (const auto& entry : map_) entry.first.Dump();
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::DumpCacheNodeList() const {
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "CacheNodeList.size=%u", static_cast<unsigned>(list_.size()));
  for (const Node* node : list_)
    if (node != nullptr) node->Dump();
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::LRUCacheNodeUpdate(const LRUCacheKey& key, Node* node, LRU_OPERATION op) {
  if (node == nullptr) return;
  if (op == LRU_TOUCH) {
    // The map entry holds the node's list position, so it is updated after the move. node->mapPos
    // stays valid, since std::map iterators survive other inserts and erases.
    list_.erase(node->mapPos->second);
    list_.push_front(node);
    node->mapPos->second = list_.begin();
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "Cache node updated: path=%s", node->path.c_str());
  } else if (op == LRU_INSERT) {
    list_.push_front(node);
    // If the key already existed, insert would return the old entry and leave it pointing at
    // another node, so callers must remove any entry for the key first (as UpdateCache does).
    node->mapPos = map_.insert(map_.begin(), {key, list_.begin()});
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "Insert new cache node: path=%s", node->path.c_str());
  }
}

template <class Node, class Metrics>
void LRUCacheT<Node, Metrics>::LRUCacheNodeWipe() {
  // Evicts from the back, where the least recently used node sits. A NULL node there stops the
  // loop.
  while (list_.size() > capacity_) {
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "Reach max cache capacity, start to remove oldest one");
    Node* oldest = list_.back();
    if (oldest == nullptr) break;
    // Erasing through the node's own map position avoids a second key lookup.
    map_.erase(oldest->mapPos);
    oldest->Dump();
    delete oldest;
    list_.pop_back();
    WoxinvCount(metrics_.wipeOuts);
  }
}

template <class Node, class Metrics>
Node* LRUCacheT<Node, Metrics>::FindFreshNode(const LRUCacheKey& key, const metadata_input_s* in, bool logMiss,
                                              int* result) {
  const char* path = in->path ? in->path : "";
  if (in->mtime == 0) {
    WoxinvCount(metrics_.miss);
    if (logMiss)
      WOXINV_LOGF(WOXINV_LOG_DEBUG, "Cache query: no modification time, not answered from the cache, %s", path);
    *result = WOXINV_CACHE_MISS;
    return nullptr;
  }
  const auto found = map_.find(key);
  if (found == map_.end() || *found->second == nullptr) {
    WoxinvCount(metrics_.miss);
    if (logMiss) WOXINV_LOGF(WOXINV_LOG_DEBUG, "Cache query: cache miss, %s", path);
    *result = WOXINV_CACHE_MISS;
    return nullptr;
  }
  Node* node = *found->second;
  // A key match is not enough: the node's stored modification time must equal the query's.
  // Example: a query with mtime 200 against a node with 100 gives result 4 and is logged even when
  // logMiss is false.
  if (in->mtime != node->mtime) {
    WoxinvCount(metrics_.outOfDate);
    WOXINV_LOGF(WOXINV_LOG_WARNING, "Cache query: cache out-of-date, (%llu/%llu) %s", (unsigned long long)in->mtime,
                (unsigned long long)node->mtime, path);
    *result = WOXINV_CACHE_OUT_OF_DATE;
    return nullptr;
  }
  // The node is returned without being moved in the list, so the caller decides whether to touch
  // it.
  return node;
}
