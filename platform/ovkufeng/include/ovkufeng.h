// libovkufeng: the file-rating engine of the file prevalence service.
//
// Two faces over one process-wide engine: OVK_CS_* (engine, options, hash
// handles, the rating call, its result cache) and OVK_UF_* (query handles,
// engine version). Every call returns 1 on success and a negative code on
// failure (codes below). A rating is one HTTP or HTTPS request to the
// service (wire format and CA file in README.md).
//
// Threads: every call may come from any thread. Options are copied under the
// engine's lock at the start of a rating, which then runs without it; one
// handle must not be used by two threads at once.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
#define OVK_OK 1
#define OVK_ERR_PARAM (-1)          // NULL or malformed argument
#define OVK_ERR_NOT_INITED (-2)     // engine not initialised
#define OVK_ERR_OPTION (-3)         // unknown option id or wrong size
#define OVK_ERR_NO_MEMORY (-4)
#define OVK_ERR_ALREADY (-5)        // initialised twice
#define OVK_ERR_CONNECT (-727)      // name unresolved, connection refused or timed out
#define OVK_ERR_PROXY (-747)        // a proxy is configured: not supported here
#define OVK_ERR_RECEIVE (-740)      // sending or receiving timed out or broke
#define OVK_ERR_TLS (-1001)         // TLS handshake or certificate check failed
#define OVK_ERR_ANSWER (-1002)      // the answer is not HTTP or is too large
#define OVK_ERR_HTTP_BASE (-2000)   // HTTP status s other than 200 gives -2000 - s

// Options of OVK_CS_setOption (id: value, size).
#define OVK_CS_OPTION_RS_INFO 1            // OVK_CS_RS_INFO, 260
#define OVK_CS_OPTION_PROXY_INFO 2         // OVK_CS_PROXY_INFO, 364
#define OVK_CS_OPTION_RATING_TYPE 3        // u32, 4
#define OVK_CS_OPTION_CACHE_SIZE 4         // u32 bytes, 4
#define OVK_CS_OPTION_RS_TIMEOUT 6         // u32 seconds, 4
#define OVK_CS_OPTION_RS_CONN_TIMEOUT 8    // u32 seconds, 4
#define OVK_CS_OPTION_RATING_PROTOCOL 9    // u32: 1 HTTP, 4 HTTPS, 4
#define OVK_CS_OPTION_AUTH_TOKEN 12        // text, its length (at most 255)
#define OVK_CS_OPTION_SSL_MIN_VERSION 16   // u32: 0 any, 1 TLS 1.1, 2 TLS 1.2, 3 TLS 1.3
#define OVK_CS_OPTION_SSL_VERIFYPEER 17    // u32 0/1
#define OVK_CS_OPTION_SSL_VERIFYHOST 18    // u32 0/1
#define OVK_CS_OPTION_SSL_CIPHER_SUITES 19 // u32: 0 library default, 1 strong suites only

#define OVK_UF_HANDLE_OPTION_GUID 2  // text, its length (at most 47)

#define OVK_CS_HASH_MD5 0
#define OVK_CS_HASH_SHA1 1

#define OVK_CS_RATING_TEXT_SIZE 4096

typedef struct OVK_CS_RS_INFO {
  uint32_t port;
  char host[256];  // NUL-terminated; "[address]" for IPv6
} OVK_CS_RS_INFO;

typedef struct OVK_CS_PROXY_INFO {
  uint32_t type;  // 0 none, 1 HTTP, 2 SOCKS4, 3 SOCKS5
  uint16_t port;
  char host[257];
  char name[33];
  char passwd[65];
} OVK_CS_PROXY_INFO;

typedef struct _tagOVK_CS_HASH_HANDLE_INTERNAL OVK_CS_HASH_HANDLE;
typedef struct _tagOVK_UF_CTX_HANDLE_INTERNAL OVK_UF_CTX_HANDLE;

typedef struct tagOVK_CS_RATE_DATA {
  int32_t status;              // set to the call's result
  OVK_CS_HASH_HANDLE* hash;    // in: the hashes to rate
  uint32_t reserved;
  char rating[OVK_CS_RATING_TEXT_SIZE];  // out: the service's text, NUL-terminated
} tagOVK_CS_RATE_DATA;

// One identity entry of a query, sent as a request header.
typedef struct tagOVK_CS_IDENTITY {
  int32_t kind;  // 1: key/value text pair
  const char* key;
  const char* value;
} tagOVK_CS_IDENTITY;

// Log bridge: write receives engine levels 0 (most severe) to 4; check says
// whether a level is wanted.
typedef void (*OVK_LOG_WRITE_FN)(int level, const char* function, const char* file, int line,
                                 const char* text);
typedef bool (*OVK_LOG_CHECK_FN)(int level);

int OVK_CS_initLog(bool enable, OVK_LOG_WRITE_FN write, OVK_LOG_CHECK_FN check);
int OVK_CS_enableLog(bool enable);
// service and client name the caller in requests; flags must be 0.
int OVK_CS_initEng(const char* service, const char* client, int flags);
int OVK_CS_uninitEng(void);
int OVK_CS_setOption(uint32_t id, const void* value, uint32_t size);
int OVK_CS_purgeCache(void);
int OVK_CS_initHashHandle(OVK_CS_HASH_HANDLE** out);
int OVK_CS_uninitHashHandle(OVK_CS_HASH_HANDLE* hash);
// kind OVK_CS_HASH_SHA1 reads 20 bytes, OVK_CS_HASH_MD5 16.
int OVK_CS_setHashToHandle(OVK_CS_HASH_HANDLE* hash, int kind, const uint8_t* bytes);
// Rates rate->hash through handle; on 1 rate->rating holds the service's text.
// The answers of successful ratings are cached (OVK_CS_OPTION_CACHE_SIZE bytes).
int OVK_CS_rateFileCtx(int reserved1, int reserved2, tagOVK_CS_RATE_DATA* rate, int reserved3,
                       int reserved4, const tagOVK_CS_IDENTITY* identities, uint32_t count,
                       OVK_UF_CTX_HANDLE* handle);

int OVK_UF_initLog(bool enable, OVK_LOG_WRITE_FN write, OVK_LOG_CHECK_FN check);
// Counted: every init needs its uninit.
int OVK_UF_initEng(const char* service, const char* client, int flags);
int OVK_UF_uninitEng(void);
int OVK_UF_getEngineVersion(int* major, int* minor, int* build);
int OVK_UF_initHandle(OVK_UF_CTX_HANDLE** out);
int OVK_UF_uninitHandle(OVK_UF_CTX_HANDLE* handle);
// Forgets the handle's per-query state (its GUID and last result).
int OVK_UF_cleanHandle(OVK_UF_CTX_HANDLE* handle);
int OVK_UF_setHandleOption(OVK_UF_CTX_HANDLE* handle, uint32_t id, const void* value, uint32_t size);

// Counters for tests: handles alive, requests sent, cache hits.
typedef struct OVK_STATS {
  int64_t handles;
  int64_t requests;
  int64_t cache_hits;
} OVK_STATS;
void OVK_getStats(OVK_STATS* out);

#ifdef __cplusplus
}
static_assert(sizeof(OVK_CS_RS_INFO) == 260);
static_assert(sizeof(OVK_CS_PROXY_INFO) == 364);
static_assert(sizeof(tagOVK_CS_RATE_DATA) == 4120);
#endif
