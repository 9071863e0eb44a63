// Scan-result cache: remembers, per cache type, the result blob of a scanned
// file under a SHA-256 key over the file's identity, the machine's cache
// configuration and the cache policy. Replacement is cost-aware (entries that
// took longer to scan stay longer).
//
// Threads: every function may be called from any thread. Each cache object,
// the policy table and the machine-configuration table have one mutex each;
// no two are held together.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 "AM", 1 "AM-S", 2 "AM-RT", 3 "IM"; above 3 is rejected. Get, add and
// flush of type 1 use the cache object of type 0.
typedef enum scancache_type_t {
  SCANCACHE_AM = 0,
  SCANCACHE_AM_S = 1,
  SCANCACHE_AM_RT = 2,
  SCANCACHE_IM = 3,
} scancache_type_t;

// Published in the shared state block; 36 bytes.
typedef struct scancache_stats {
  uint32_t max, size, add, expire, evict, collision, query, hit, miss;
} scancache_stats;

// Capacities of caches 3, 0 and 2 (0 means the default 100000).
typedef struct scancache_config_s {
  uint32_t im;
  uint32_t am;
  uint32_t am_rt;
} scancache_config_s;

typedef struct scancache_time_s {
  uint32_t seconds;
  uint32_t microseconds;
} scancache_time_s;

// The caller's file attributes; the cache reads only these four members.
typedef struct _zorb_file_attr_basic {
  uint64_t ctime;
  uint64_t mtime;
  uint64_t size;
  uint64_t usn;
} _zorb_file_attr_basic;

typedef struct scancache_policy_s scancache_policy_s;
typedef struct scancache_vmconfig_s scancache_vmconfig_s;

void scancache_cfg(const scancache_config_s* config);
// Binds stats to cache object type (0..3) and sets its max to the capacity.
// The record must outlive the cache or be unbound with NULL.
void scancache_cfgstats(int type, scancache_stats* stats);
void scancache_flush(int type);
void scancache_flush_all(void);

// Stores a new policy for (tenant, policy); includes/excludes are
// comma-separated GLib patterns, matched case-insensitively on the file name.
void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry_seconds, int use_usn,
                          const char* includes, const char* excludes);
// Referenced policy or NULL; release with scancache_policy_put.
scancache_policy_s* scancache_policy_get(uint32_t tenant, uint32_t policy);
void scancache_policy_put(scancache_policy_s* policy);
bool scancache_policy_match(scancache_policy_s* policy, const char* file_name);
// Test hook: drops every policy regardless of references.
void internal_scancache_policy_reset_for_test(void);

// Per-machine configuration of one cache type; text is the normalised
// configuration the digest is built over.
void scancache_vm_cfg_set(const char* uuid, int type, uint32_t policy, uint32_t tenant, const char* text);
scancache_vmconfig_s* scancache_vm_cfg_get(const char* uuid, int type);
void scancache_vm_cfg_put(scancache_vmconfig_s* config);

// 1 on a hit, 0 otherwise. On a hit *blob receives a malloc-ed copy of the
// cached blob (the caller frees it) and *blob_size its size; a concurrent
// eviction or flush can therefore never free what the caller reads. Outputs
// are cleared on every other path.
int scancache_get(const char* uuid, int type, const char* file_name, const _zorb_file_attr_basic* attr,
                  const void* extra, uint32_t extra_len, void** blob, uint32_t* blob_size);
// Stores blob (malloc-ed) as the result of the file. Takes ownership on every
// path: a blob that is not stored is freed.
void scancache_add(const char* uuid, int type, const char* file_name, uint32_t cost_ms,
                   const _zorb_file_attr_basic* attr, const void* extra, uint32_t extra_len, void* blob,
                   uint32_t blob_size);

scancache_time_s scancache_stamp(void);
// Elapsed milliseconds from start to end.
uint32_t scancache_cost(const scancache_time_s* start, const scancache_time_s* end);

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(scancache_stats) == 36);
static_assert(sizeof(scancache_config_s) == 12);
static_assert(sizeof(scancache_time_s) == 8);

// Reference-counted policy; match() decides which file names may be cached.
struct scancache_policy_s {
  virtual ~scancache_policy_s() = default;
  virtual bool match(const char* file_name) = 0;
  int refcount = 0;
  uint32_t tenant_id = 0;
  uint32_t policy_id = 0;
  char* includes = nullptr;
  char* excludes = nullptr;
  uint32_t expiry = 0;
  unsigned use_usn : 1 = 0;
};

struct scancache_vmconfig_s {
  int refcount;
  char* key;  // uuid + "/%2d" of the type
  uint32_t policy_id;
  uint32_t tenant_id;
  uint8_t digest[32];
};
#endif
