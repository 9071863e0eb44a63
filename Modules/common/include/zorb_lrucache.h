// ZORBLruCache: the bounded, thread-safe key-to-value cache the daemon
// modules share.
//
// Entries sit in one list in age order (first = least recently used, last =
// most recently used) and in an index from key to entry. Every public
// operation but AdjustLRUCache and GetCacheType holds the instance's own
// mutex for its whole duration, callbacks included, so callers never lock
// around it, and a dump or free callback must not call back into the same
// cache.
//
// Eviction (AdjustLRUCache while the count exceeds the capacity, FlushCache
// until empty) takes the least recently used entry; with cache type 1 (2)
// the second-oldest entry goes instead when its hit count (extra value) is
// strictly lower. Only those two entries are ever compared.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "zorb_lock.h"
#include "zorb_log.h"

// Writes the entry's text into out (given empty).
template <typename K, typename V>
using ZORBCacheDumpFunc = void (*)(const K& key, const V& value, std::string& out);
// Called once when the entry leaves the cache through eviction or flushing.
template <typename K, typename V>
using ZORBCacheFreeFunc = void (*)(const K& key, V& value);

// Links of the circular entry list; the list's sentinel is a bare link.
struct ZORBCacheLink {
  ZORBCacheLink* next = this;
  ZORBCacheLink* prev = this;
};

template <typename K, typename V>
struct ZORBCacheNode : ZORBCacheLink {
  ZORBCacheNode(const K& k, const V& v, ZORBCacheDumpFunc<K, V> d, ZORBCacheFreeFunc<K, V> f, uint64_t x)
      : key(k), value(v), dump(d), free(f), extra(x) {}
  K key;
  V value;
  ZORBCacheDumpFunc<K, V> dump;
  ZORBCacheFreeFunc<K, V> free;
  uint64_t hit_count = 1;  // 1 when added, +1 per AddCacheNode on the same key
  uint64_t extra;          // given by the caller with every AddCacheNode
};

// Circular doubly linked list with a sentinel; it does not own its entries.
class ZORBCacheNodeList {
 public:
  ZORBCacheLink* First() const { return sentinel_.next; }
  ZORBCacheLink* Last() const { return sentinel_.prev; }
  const ZORBCacheLink* End() const { return &sentinel_; }
  bool Empty() const { return sentinel_.next == &sentinel_; }
  void Append(ZORBCacheLink* link) {
    link->prev = sentinel_.prev;
    link->next = &sentinel_;
    sentinel_.prev->next = link;
    sentinel_.prev = link;
  }
  static void Unlink(ZORBCacheLink* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = link;
  }
  void MoveToLast(ZORBCacheLink* link) {
    Unlink(link);
    Append(link);
  }

 private:
  ZORBCacheLink sentinel_;
};

template <typename K, typename V, typename Index = std::map<K, ZORBCacheNode<K, V>*>>
class ZORBLruCache {
 public:
  using Node = ZORBCacheNode<K, V>;
  using DumpFunc = ZORBCacheDumpFunc<K, V>;
  using FreeFunc = ZORBCacheFreeFunc<K, V>;

  explicit ZORBLruCache(uint32_t capacity = 10000) : capacity_(capacity) {}
  ZORBLruCache(const ZORBLruCache&) = delete;
  ZORBLruCache& operator=(const ZORBLruCache&) = delete;

  // Entries still held are destroyed without their free callbacks.
  virtual ~ZORBLruCache() {
    while (!list_.Empty()) {
      Node* node = AsNode(list_.First());
      ZORBCacheNodeList::Unlink(node);
      delete node;
    }
  }

  // True when present; the entry becomes the most recently used, its hit
  // count stays.
  virtual bool IsCacheExist(const K& key) {
    ScopeLock lock(&mutex_);
    Node* node = Find(key);
    if (node == nullptr) return false;
    list_.MoveToLast(node);
    return true;
  }

  // A new key is appended as the most recently used and eviction runs; a known
  // key gets value, callbacks and extra replaced (the old value is not freed),
  // its hit count raised and becomes the most recently used, without eviction.
  // Always true.
  virtual bool AddCacheNode(const K& key, const V& value, DumpFunc dump, FreeFunc free, uint64_t extra) {
    ScopeLock lock(&mutex_);
    if (Node* node = Find(key)) {
      node->value = value;
      node->dump = dump;
      node->free = free;
      node->extra = extra;
      node->hit_count++;
      list_.MoveToLast(node);
      return true;
    }
    InsertLocked(key, value, dump, free, extra);
    return true;
  }

  // Copies the value out and makes the entry the most recently used; on a
  // miss returns false and leaves out untouched.
  virtual bool GetCacheValue(const K& key, V& out) {
    ScopeLock lock(&mutex_);
    Node* node = Find(key);
    if (node == nullptr) return false;
    out = node->value;
    list_.MoveToLast(node);
    return true;
  }

  // Removes the entry of key (its free callback runs); false when absent.
  virtual bool EraseCacheNode(const K& key) {
    ScopeLock lock(&mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    Node* node = it->second;
    index_.erase(it);
    Release(node);
    return true;
  }

  // Removes every entry in eviction order, calling each free callback.
  virtual void FlushCache() {
    ScopeLock lock(&mutex_);
    Index detached;
    detached.swap(index_);
    while (!list_.Empty()) Release(EvictionCandidate());
  }

  // Trace-level dump from the most to the least recently used entry.
  virtual void DumpCache() const {
    ScopeLock lock(&mutex_);
    if (count_ == 0) return;
    ZORB_LOG(7, "[LRUCache] Dump start, size=%d", (int)count_);
    int number = 0;
    for (const ZORBCacheLink* link = list_.Last(); link != list_.End(); link = link->prev) {
      const Node* node = AsNode(link);
      if (node->dump == nullptr) continue;
      std::string text;
      node->dump(node->key, node->value, text);
      ZORB_LOG(7, "[NODE %d] %s", number++, text.c_str());
    }
    ZORB_LOG(7, "[LRUCache] Dump end");
  }

  virtual uint32_t Size() const {
    ScopeLock lock(&mutex_);
    return count_;
  }

  // Shrinking evicts at once.
  virtual void Resize(uint32_t capacity) {
    ScopeLock lock(&mutex_);
    capacity_ = capacity;
    AdjustLRUCache();
  }

  virtual uint32_t GetCacheType() const { return cache_type_; }

  // Caller holds the mutex (AddCacheNode, Resize); takes no lock itself.
  virtual void AdjustLRUCache() {
    while (count_ > capacity_) {
      Node* victim = EvictionCandidate();
      index_.erase(victim->key);
      Release(victim);
    }
  }

 protected:
  static Node* AsNode(ZORBCacheLink* link) { return static_cast<Node*>(link); }
  static const Node* AsNode(const ZORBCacheLink* link) { return static_cast<const Node*>(link); }

  // Mutex held: a new entry at the most recently used end, then eviction.
  void InsertLocked(const K& key, const V& value, DumpFunc dump, FreeFunc free, uint64_t extra) {
    Node* node = new Node(key, value, dump, free, extra);
    list_.Append(node);
    count_++;
    index_[key] = node;
    AdjustLRUCache();
  }

  // Mutex held.
  Node* Find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }

  // Mutex held, list not empty.
  Node* EvictionCandidate() {
    Node* oldest = AsNode(list_.First());
    if (count_ <= 1 || oldest->next == list_.End()) return oldest;
    Node* second = AsNode(oldest->next);
    if (cache_type_ == 1 && second->hit_count < oldest->hit_count) return second;
    if (cache_type_ == 2 && second->extra < oldest->extra) return second;
    return oldest;
  }

  // Mutex held; the caller has dropped the entry from the index.
  void Release(Node* node) {
    ZORBCacheNodeList::Unlink(node);
    count_--;
    if (node->free != nullptr) node->free(node->key, node->value);
    delete node;
  }

  ZORBCacheNodeList list_;
  uint32_t count_ = 0;
  Index index_;
  uint32_t capacity_;
  mutable LockMutex mutex_;
  uint32_t cache_type_ = 0;
};
