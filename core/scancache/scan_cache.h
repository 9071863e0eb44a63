// ScanCache: one cost-aware cache object (GreedyDual-Size replacement).
// Internal to the scan-result cache; the C interface is zorb_scancache.h.
#pragma once

#include <stdint.h>

#include <set>

#include "zorb_lock.h"
#include "zorb_scancache.h"

namespace zorb_scancache {

constexpr uint32_t kDefaultCapacity = 100000;
constexpr size_t kKeyLen = 32;

// One entry; owns its blob (malloc-ed).
struct cachenode {
  uint8_t key[kKeyLen];
  uint32_t expiry;  // seconds since the epoch
  uint32_t cost;  // milliseconds
  uint32_t H;
  uint32_t seq;
  uint32_t blob_size;
  void* blob;
};

void FreeNode(cachenode* node);

enum class Lookup { Miss, Hit, Expired };

class ScanCache {
 public:
  ScanCache() = default;
  ~ScanCache();
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  // Takes the node; it is freed when its key is already cached.
  void add_(cachenode* node, uint32_t cost_ms);
  // On a hit with want_blob, *blob gets a malloc-ed copy made under the lock
  // (NULL when that copy cannot be allocated).
  Lookup get_(const uint8_t key[kKeyLen], uint32_t now, bool want_blob, void** blob, uint32_t* blob_size);
  void resize(uint32_t n);
  void flush();
  void bind_stats(scancache_stats* stats);
  uint32_t size();
  uint32_t capacity();

 private:
  struct ByH {
    bool operator()(const cachenode* a, const cachenode* b) const;
  };
  struct ByKey {
    bool operator()(const cachenode* a, const cachenode* b) const;
  };

  // Caller holds mutex_.
  void RemoveLowest(bool evicting);
  void PublishSize();

  std::set<cachenode*, ByH> by_h_;
  std::set<cachenode*, ByKey> by_key_;
  uint32_t L_ = 0;
  uint32_t N_ = 0;
  uint32_t capacity_ = kDefaultCapacity;
  uint32_t next_seq_ = 0;
  LockMutex mutex_;
  scancache_stats* stats_ = nullptr;
};

}  // namespace zorb_scancache
