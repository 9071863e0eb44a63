// ScanCache: one cost-aware cache object (GreedyDual-Size replacement).
// Internal to the scan-result cache; the C interface is zorb_scancache.h.
#pragma once

#include <stdint.h>

#include "cache_node.h"
#include "key_index.h"
#include "priority_heap.h"
#include "zorb_lock.h"
#include "zorb_scancache.h"

namespace zorb_scancache {

constexpr uint32_t kDefaultCapacity = 100000;

// HitCopyFailed: a hit whose blob copy could not be allocated.
enum class Lookup { Miss, Hit, HitCopyFailed, Expired };

class ScanCache {
 public:
  // first_seq lets a test start the sequence numbers just short of a wrap.
  explicit ScanCache(uint32_t first_seq = 0) : next_seq_(first_seq) {}
  ~ScanCache();
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  // Takes the node; it is freed when its key is already cached.
  void add_(cachenode* node, uint32_t cost_ms);
  // On a hit with want_blob, *blob gets a malloc-ed copy made under the lock
  // (stays NULL for an entry stored without a blob).
  Lookup get_(const uint8_t key[kKeyLen], uint32_t now, bool want_blob, void** blob, uint32_t* blob_size);
  void resize(uint32_t n);
  void flush();
  void bind_stats(scancache_stats* stats);
  uint32_t size();
  uint32_t capacity();

 private:
  // Caller holds mutex_.
  void RemoveLowest(bool evicting);
  void FreeAll();
  void PublishSize();

  PriorityHeap by_h_;
  KeyIndex by_key_;
  uint32_t L_ = 0;
  uint32_t N_ = 0;
  uint32_t capacity_ = kDefaultCapacity;
  uint32_t next_seq_;
  LockMutex mutex_;
  scancache_stats* stats_ = nullptr;
};

}  // namespace zorb_scancache
