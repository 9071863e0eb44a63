// The four cache objects and the exported get/add/flush/size operations.
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "digest.h"
#include "scan_cache.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

using zorb_scancache::cachenode;
using zorb_scancache::kKeyLen;
using zorb_scancache::Lookup;
using zorb_scancache::ScanCache;

namespace {

// Sizes the cache array and bounds ValidType. Slot SCANCACHE_AM_S exists but CacheFor never routes
// lookups or adds to it.
constexpr int kTypes = 4;

ScanCache& Object(int index) {
  // Built on first call, with thread-safe initialisation. Each object starts at kDefaultCapacity
  // with sequence 0.
  static ScanCache caches[kTypes];
  return caches[index];
}

// Types 0 and 1 share one cache object.
ScanCache& CacheFor(int type) { return Object(type == SCANCACHE_AM_S ? SCANCACHE_AM : type); }

// Rejects negative and out-of-range types before any of them index the array.
bool ValidType(int type) { return type >= 0 && type < kTypes; }

// Expiry is stored and compared in these truncated 32-bit seconds.
uint32_t NowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

// Key over the file's identity, the policy and the machine configuration.
bool HashKey(const char* file_name, const _zorb_file_attr_basic* attr, const void* extra, uint32_t extra_len,
             const scancache_policy_s* policy, const scancache_vmconfig_s* config, uint8_t key[kKeyLen]) {
  // extra may be null only when extra_len is 0. A failed check makes get return 0 and add drop the
  // node.
  if (!file_name || !attr || (extra_len && !extra)) return false;
  // Without a policy the key uses id 0 and no usn, so a machine without configuration still hashes
  // a key.
  uint32_t policy_id = policy ? policy->policy_id : 0;
  bool use_usn = policy && policy->use_usn;
  if (ZORB_LOG_ENABLED(7)) {
    std::string digest = config ? zorb_scancache::HexBytes(config->digest, sizeof config->digest, true) : "";
    std::string extra_hex = zorb_scancache::HexBytes(extra, extra_len, true);
    ZORB_LOG(7, "hashing key policy_id=%d use_usn=%d ctime=%lu mtime=%lu size=%lu usn=%d digest=%s extra=%s",
             policy_id, use_usn, (unsigned long)attr->ctime, (unsigned long)attr->mtime,
             (unsigned long)attr->size, (int)attr->usn, digest.c_str(), extra_hex.c_str());
  }
  // The field order and sizes below are the key layout; reordering or resizing any field changes
  // every key. The digest is hashed only when there is a configuration, and usn comes last only
  // when the policy asks for it.
  zorb_scancache::Sha256 sha;
  sha.Update(file_name, strlen(file_name));
  sha.Update(&policy_id, sizeof policy_id);
  sha.Update(&attr->ctime, sizeof attr->ctime);
  sha.Update(&attr->mtime, sizeof attr->mtime);
  sha.Update(&attr->size, sizeof attr->size);
  sha.Update(extra, extra_len);
  if (config) sha.Update(config->digest, sizeof config->digest);
  if (use_usn) sha.Update(&attr->usn, sizeof attr->usn);
  if (!sha.Final(key)) return false;
  ZORB_LOG(7, "hashkey -> %s", zorb_scancache::HexBytes(key, kKeyLen, false).c_str());
  return true;
}

// Holds a machine configuration and its policy for one operation.
class Lease {
 public:
  // The policy is looked up only through a configuration, so policy_ stays null when config_ is
  // null.
  Lease(const char* uuid, int type) : config_(scancache_vm_cfg_get(uuid, type)) {
    if (config_) policy_ = scancache_policy_get(config_->tenant_id, config_->policy_id);
  }
  // Puts are done in reverse order of the gets; either pointer may be null here.
  ~Lease() {
    scancache_policy_put(policy_);
    scancache_vm_cfg_put(config_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  scancache_vmconfig_s* config() const { return config_; }
  scancache_policy_s* policy() const { return policy_; }

 private:
  scancache_vmconfig_s* config_;
  scancache_policy_s* policy_ = nullptr;
};

}  // namespace

extern "C" {

// Only three objects are resized; the AM_S slot keeps its size. A zero field means default
// capacity.
void scancache_cfg(const scancache_config_s* config) {
  if (!config) return;
  ZORB_LOG(5, "resizing caches to im=%d am=%d am-rt=%d", config->im, config->am, config->am_rt);
  Object(SCANCACHE_IM).resize(config->im);
  Object(SCANCACHE_AM).resize(config->am);
  Object(SCANCACHE_AM_RT).resize(config->am_rt);
}

void scancache_cfgstats(int type, scancache_stats* stats) {
  // Binds to the type's own slot, not through CacheFor, so stats bound for type 1 see none of the
  // shared object's traffic.
  if (ValidType(type)) Object(type).bind_stats(stats);
}

void scancache_flush(int type) {
  // Flushing type 1 empties the object shared with type 0.
  if (ValidType(type)) CacheFor(type).flush();
}

void scancache_flush_all(void) {
  for (int type = 0; type < kTypes; ++type) scancache_flush(type);
}

int scancache_get(const char* uuid, int type, const char* file_name, const _zorb_file_attr_basic* attr,
                  const void* extra, uint32_t extra_len, void** blob, uint32_t* blob_size) {
  // Cleared first, so every return other than a handed-out hit leaves NULL and 0.
  if (blob) *blob = nullptr;
  if (blob_size) *blob_size = 0;
  ZORB_LOG(6, "scancache_get uuid=%s type=%d fn=%s", uuid ? uuid : "", type, file_name ? file_name : "");
  if (!ValidType(type)) return 0;
  Lease lease(uuid, type);
  uint8_t key[kKeyLen];
  if (!HashKey(file_name, attr, extra, extra_len, lease.policy(), lease.config(), key)) return 0;

  bool allowed = lease.policy() && scancache_policy_match(lease.policy(), file_name);
  void* copy = nullptr;
  uint32_t copy_size = 0;
  // A copy is requested only when it may be handed out. A hit excluded by policy still refreshes H
  // and counts a hit, but allocates nothing.
  Lookup found = CacheFor(type).get_(key, NowSeconds(), allowed && blob, &copy, &copy_size);
  int status = 0;
  // A failed copy returns 0, as a miss would.
  if (found == Lookup::HitCopyFailed) {
    ZORB_LOG(3, "scancache fn=%s hit but no memory for the result copy", file_name);
  } else if (found == Lookup::Hit && allowed) {
    ZORB_LOG(7, "scancache fn=%s hit in cache", file_name);
    if (blob) *blob = copy;
    if (blob_size) *blob_size = copy_size;
    status = 1;
  } else if (found == Lookup::Hit) {
    ZORB_LOG(6, "fn=%s scancache hit but excluded by policy", file_name);
  } else {
    ZORB_LOG(7, "scancache fn=%s not in cache", file_name);
  }
  ZORB_LOG(7, "scancache fn=%s cache status -> %d", file_name, status);
  return status;
}

void scancache_add(const char* uuid, int type, const char* file_name, uint32_t cost_ms,
                   const _zorb_file_attr_basic* attr, const void* extra, uint32_t extra_len, void* blob,
                   uint32_t blob_size) {
  // The blob is owned from entry. Each early return frees it, and later FreeNode frees it with the
  // node.
  if (!ValidType(type)) {
    free(blob);
    return;
  }
  Lease lease(uuid, type);
  if (!lease.config()) {
    free(blob);
    return;
  }
  if (!lease.policy() || !scancache_policy_match(lease.policy(), file_name)) {
    ZORB_LOG(6, "scancache policy match(%s) -> false not adding", file_name ? file_name : "");
    free(blob);
    return;
  }
  // calloc zeroes every field that is not set below.
  auto* node = static_cast<cachenode*>(calloc(1, sizeof(cachenode)));
  if (!node) {
    ZORB_LOG(3, "alloc node failed");
    free(blob);
    return;
  }
  // For example, now 1000 and policy expiry 3600 give 4600. get_ expires only when expiry < now,
  // so the entry still hits during second 4600.
  node->expiry = NowSeconds() + lease.policy()->expiry;
  node->blob = blob;
  node->blob_size = blob_size;
  if (!HashKey(file_name, attr, extra, extra_len, lease.policy(), lease.config(), node->key)) {
    ZORB_LOG(3, "hash node failed");
    zorb_scancache::FreeNode(node);
    return;
  }
  ScanCache& cache = CacheFor(type);
  // add_ may free the node on a collision, so only the saved values are used after this call.
  cache.add_(node, cost_ms);
  ZORB_LOG(6, "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u extra-sz=%d blob %p #%d",
           uuid ? uuid : "", file_name, type, lease.policy()->policy_id, cost_ms, (unsigned)attr->size, extra_len,
           blob, cache.size());
}

scancache_time_s scancache_stamp(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return scancache_time_s{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
}

uint32_t scancache_cost(const scancache_time_s* start, const scancache_time_s* end) {
  if (!start || !end) return 0;
  // Uses 64-bit arithmetic, so a later start gives a negative difference rather than wrapping
  // here.
  int64_t ms = (static_cast<int64_t>(end->seconds) - start->seconds) * 1000;
  // Borrow a second when the microseconds run backwards; the caller's record
  // is left as it was.
  int64_t us = static_cast<int64_t>(end->microseconds) - start->microseconds;
  // For {10,900000} to {12,100000}: ms 2000 and us -800000 become 200000 and 1000, giving 1200.
  if (us < 0) {
    us += 1000000;
    ms -= 1000;
  }
  return static_cast<uint32_t>(ms + us / 1000);
}

}  // extern "C"
