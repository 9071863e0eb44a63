// ScanCache: entries ordered by priority H (then sequence) for eviction and
// indexed by key for lookup. L inflates with every eviction so that recently
// used entries outrank old ones of equal cost.
#include "scan_cache.h"

#include <stdlib.h>
#include <string.h>

#include "zorb_log.h"

namespace zorb_scancache {

void FreeNode(cachenode* node) {
  if (!node) return;
  free(node->blob);
  free(node);
}

ScanCache::~ScanCache() { FreeAll(); }

void ScanCache::FreeAll() {
  for (size_t i = 0; i < by_h_.size(); ++i) FreeNode(by_h_.at(i));
  by_h_.clear();
  by_key_.clear();
  N_ = 0;
}

void ScanCache::PublishSize() {
  if (stats_) stats_->size = N_;
}

void ScanCache::RemoveLowest(bool evicting) {
  cachenode* victim = by_h_.top();
  by_h_.remove(victim);
  by_key_.erase(victim);
  --N_;
  if (evicting) {
    L_ = victim->H;
    ZORB_LOG(7, "evict entry seq=%d N->%d L->%d", victim->seq, N_, L_);
    if (stats_) stats_->evict++;
  }
  FreeNode(victim);
  // Also when the add that evicted turns out to be a collision.
  PublishSize();
}

void ScanCache::add_(cachenode* node, uint32_t cost_ms) {
  ScopeLock lock(&mutex_);
  node->cost = cost_ms;
  node->seq = next_seq_++;
  if (stats_) stats_->add++;
  if (N_ >= capacity_ && !by_h_.empty()) RemoveLowest(true);
  node->H = L_ + node->cost;
  if (!by_key_.insert(node)) {
    // The file is already cached: keep the existing entry.
    FreeNode(node);
    if (stats_) stats_->collision++;
    return;
  }
  by_h_.push(node);
  ++N_;
  PublishSize();
  ZORB_LOG(7, "added entry seq=%d cost=%d expire=%d(%ld) H=%d N->%d, L=%d", node->seq, node->cost,
           node->expiry, (long)node->expiry, node->H, N_, L_);
}

Lookup ScanCache::get_(const uint8_t key[kKeyLen], uint32_t now, bool want_blob, void** blob,
                       uint32_t* blob_size) {
  ScopeLock lock(&mutex_);
  if (stats_) stats_->query++;
  cachenode* node = by_key_.find(key);
  if (!node) {
    if (stats_) stats_->miss++;
    ZORB_LOG(7, "not found in cache");
    return Lookup::Miss;
  }
  if (node->expiry < now) {
    ZORB_LOG(7, "remove expired entry from cache");
    by_key_.erase(node);
    by_h_.remove(node);
    FreeNode(node);
    --N_;
    PublishSize();
    if (stats_) stats_->expire++;
    return Lookup::Expired;
  }
  uint64_t remaining_ms = static_cast<uint64_t>(node->expiry - now) * 1000;
  uint32_t cost = node->cost;
  if (remaining_ms < cost) {
    cost = static_cast<uint32_t>(remaining_ms);
    ZORB_LOG(7, "truncate cost to remaining expiry %d ms", cost);
  }
  node->H = L_ + cost;
  node->seq = next_seq_++;
  by_h_.update(node);
  ZORB_LOG(7, "refresh entry H -> L(%d) + cost %d = %d", L_, cost, node->H);
  if (stats_) stats_->hit++;
  if (want_blob && node->blob) {
    // The entry may be evicted the moment the lock is dropped: hand out a copy.
    *blob = malloc(node->blob_size ? node->blob_size : 1);
    if (!*blob) return Lookup::HitCopyFailed;
    memcpy(*blob, node->blob, node->blob_size);
    *blob_size = node->blob_size;
  }
  return Lookup::Hit;
}

void ScanCache::resize(uint32_t n) {
  ScopeLock lock(&mutex_);
  capacity_ = n ? n : kDefaultCapacity;
  while (N_ > capacity_) RemoveLowest(false);
  if (stats_) stats_->max = capacity_;
  PublishSize();
}

void ScanCache::flush() {
  ScopeLock lock(&mutex_);
  FreeAll();
  PublishSize();
}

void ScanCache::bind_stats(scancache_stats* stats) {
  ScopeLock lock(&mutex_);
  stats_ = stats;
  if (stats_) stats_->max = capacity_;
}

uint32_t ScanCache::size() {
  ScopeLock lock(&mutex_);
  return N_;
}

uint32_t ScanCache::capacity() {
  ScopeLock lock(&mutex_);
  return capacity_;
}

}  // namespace zorb_scancache
