// The two records of one metadata query: the question (metadata_input_s)
// and the answer (metadata_output_s). They travel from a module through the
// metadata client library and the inventory module into the inventory engine,
// its caches and the module's helpers, all inside one process.
//
// Both begin with {u32 version, u32 size of the rest}: the client writes
// version 1 with sizes 72 and 160; the engine side never reads the header.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

// Key-flags word: which input fields form the cache key.
#define WOXINV_KEY_PATH 0x1u
#define WOXINV_KEY_SIZE 0x2u
#define WOXINV_KEY_MTIME 0x4u
#define WOXINV_KEY_DEVICE 0x8u
#define WOXINV_KEY_FILE 0x10u
#define WOXINV_KEY_CTIME 0x20u

// invOperation bits.
#define WOXINV_OP_KEEP_IN_CACHE 0x1u  // store the helper's answer
#define WOXINV_OP_CACHE_ONLY 0x4u     // no waiting, no helper call

// Result bits (queryFlags asks for them, resultFlags says what is present).
#define WOXINV_RESULT_SIZE 0x1u
#define WOXINV_RESULT_SHA1 0x2u
#define WOXINV_RESULT_SHA256 0x4u
#define WOXINV_RESULT_MD5 0x8u
#define WOXINV_RESULT_SIGNERS 0x10u
#define WOXINV_RESULT_PATH_SHA1 0x20u
#define WOXINV_RESULT_FEEDBACK 0x40u
#define WOXINV_RESULT_MTIME 0x80u
#define WOXINV_RESULT_FILE_TYPE 0x100u

#define WOXINV_SIGNER_ENTRY_BYTES 257u

typedef struct metadata_header_s {
  uint32_t version;
  uint32_t size;
} metadata_header_s;

typedef struct metadata_input_s {
  metadata_header_s header;  // 1, 72
  const char* machineId;     // copied into the cache key, never compared
  const char* path;          // key field and the name in every log line
  uint64_t ctime;            // key field: the change time, ns (0 from callers that do not know it)
  uint64_t size;
  uint64_t mtime;            // key field, ns; 0 (unknown) is never answered from a cache
  uint64_t deviceID;
  uint64_t fileID;
  uint32_t fileOperation;    // key flags (WOXINV_KEY_*)
  uint32_t invOperation;     // WOXINV_OP_*
  uint32_t queryFlags;       // WOXINV_RESULT_* wanted
  uint32_t settleEpoch;      // the host's: when mtime was judged (never read by the engine)
} metadata_input_s;

typedef struct metadata_output_s {
  metadata_header_s header;  // 1, 160
  uint32_t resultFlags;      // WOXINV_RESULT_* present
  uint64_t size;
  uint64_t modificationTime;
  uint8_t reserved[16];
  uint8_t sha1[20];
  uint8_t sha256[32];
  uint8_t md5[16];
  uint8_t pathSha1[20];
  uint32_t signerCount;
  // signerCount entries of 257 bytes, allocated with new[]; whoever holds
  // the output frees it with delete[].
  char* signers;
  int32_t trueType;
  int32_t subType;
  uint32_t feedback;
  uint32_t available;  // 1 after a cache hit or a successful helper call
} metadata_output_s;

// A host helper: fills what in->queryFlags asks for into out; 0, or a code
// that becomes the query's result. user is the caller's pointer, unchanged.
typedef int32_t (*metadata_query_fn)(metadata_input_s* in, metadata_output_s* out, void* user);

// The host's two helpers, given to woxinv_init.
typedef struct metadata_query_fptrs_s {
  metadata_query_fn hashHelper;      // called by the hash cache on a miss
  metadata_query_fn fileTypeHelper;  // called by the file-type cache on a miss
} metadata_query_fptrs_s;

// Engine counters (192 bytes), filled by woxinv_get_metrics.
typedef struct woxinv_metrics_s {
  char engineVersion[32];
  int64_t numOfCacheQuery;
  int64_t numOfCacheMiss;
  int64_t numOfCacheHit;
  int64_t numOfCachePartialHit;
  int64_t numOfCacheOutOfDate;
  int64_t numOfCacheNodeWipeOut;
  int64_t numOfFileTypeCacheHit;
  int64_t numOfFileTypeCacheMiss;
  int64_t numOfFileTypeCacheOutOfDate;
  int64_t numOfFileTypeCacheNodeWipeOut;
  int64_t numOfFileTypeHelpFuncCalled;
  int64_t numOfCacheUpdateMetaDataSuccess;
  int64_t numOfCacheUpdateMetaDataFailure;
  int64_t reserved[5];
  int64_t numOfHelpFuncCalled;
  int64_t numOfWaitInHashCalculation;
} woxinv_metrics_s;

#ifdef __cplusplus
}

static_assert(sizeof(metadata_input_s) == 80);
static_assert(offsetof(metadata_input_s, path) == 16);
static_assert(offsetof(metadata_input_s, size) == 32);
static_assert(offsetof(metadata_input_s, fileOperation) == 64);
static_assert(offsetof(metadata_input_s, queryFlags) == 72);
static_assert(sizeof(metadata_output_s) == 168);
static_assert(offsetof(metadata_output_s, size) == 16);
static_assert(offsetof(metadata_output_s, sha1) == 48);
static_assert(offsetof(metadata_output_s, sha256) == 68);
static_assert(offsetof(metadata_output_s, md5) == 100);
static_assert(offsetof(metadata_output_s, pathSha1) == 116);
static_assert(offsetof(metadata_output_s, signerCount) == 136);
static_assert(offsetof(metadata_output_s, signers) == 144);
static_assert(offsetof(metadata_output_s, trueType) == 152);
static_assert(offsetof(metadata_output_s, available) == 164);
static_assert(sizeof(metadata_query_fptrs_s) == 16);
static_assert(sizeof(woxinv_metrics_s) == 192);
static_assert(offsetof(woxinv_metrics_s, numOfCacheQuery) == 32);
static_assert(offsetof(woxinv_metrics_s, numOfHelpFuncCalled) == 176);
#endif
