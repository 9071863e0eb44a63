// libNUBRAHdler.so.1: the cloud reputation query handler.
//
// One process-wide handler: its configuration (global record, server,
// SSL options, user agent, scan mode, query time-outs), a result cache, the
// bloom-filter pattern it downloaded, and one event thread that delivers
// its events (_NUBRA_EVENT) to the registered callback. Server checks,
// queries, pattern information and downloads are HTTP(S) requests to the
// configured server (wire format and CA file in README.md).
//
// Every call answers NUBRA_OK (0) or one of the codes below; calls may come
// from any thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NUBRA_OK 0
#define NUBRA_ERR_PARAM 0x20000001u
#define NUBRA_ERR_NOT_INITED 0x20000002u
#define NUBRA_ERR_CONNECT 0x20000003u      // detail: the transport code
#define NUBRA_ERR_TLS 0x20000004u
#define NUBRA_ERR_HTTP 0x20000005u         // detail: the HTTP status
#define NUBRA_ERR_TIMEOUT 0x20000006u
#define NUBRA_ERR_ANSWER 0x20000007u
#define NUBRA_ERR_NO_PATTERN 0x20000008u
#define NUBRA_ERR_ALREADY 0x20000009u
#define NUBRA_ERR_ANOTHER_UPDATE 0x2000000fu
#define NUBRA_ERR_UPDATE_CANCELLED 0x20000010u
#define NUBRA_ERR_BUFFER_TOO_SMALL 0x20000015u
#define NUBRA_ERR_NO_THREAD 0x20000016u   // a thread of its own could not be had
#define NUBRA_ERR_CANCELLED 0x20000017u   // ended by the calling thread's cancel

#define NUBRA_CLOUD_SCAN 0
#define NUBRA_LOCAL_SCAN 1

// NubraQuery results.
#define NUBRA_QUERY_OK 0
#define NUBRA_QUERY_FAIL_GET_RESULT (-1)
#define NUBRA_QUERY_TIMEOUT (-2)
#define NUBRA_QUERY_INVALID_BUCKETID (-3)
#define NUBRA_QUERY_REQUIRE_SS (-4)  // local scan mode: no cloud query

#define NUBRA_PATH_CHARS 1024
#define NUBRA_USER_CHARS 64

typedef struct NUBRA_GLOBAL_CONFIG {
  uint32_t size;
  uint32_t version;
  wchar_t base_dir[NUBRA_PATH_CHARS + 1];     // the handler's CA file lives here
  wchar_t temp_dir[NUBRA_PATH_CHARS + 1];
  wchar_t pattern_dir[NUBRA_PATH_CHARS + 1];  // downloaded pattern goes here
  wchar_t log_dir[NUBRA_PATH_CHARS + 1];
  uint8_t enable_cache;
  uint32_t query_retries;
  uint32_t query_flags;
  uint32_t cache_mode;
  uint64_t cache_entries;
  bool bEnableScheduledThread;
} NUBRA_GLOBAL_CONFIG;

typedef struct _NUBRA_SERVER_CONFIG_EX {
  uint32_t version;  // 1
  wchar_t server[NUBRA_PATH_CHARS + 1];  // http(s)://host[:port][/path]
  uint8_t use_proxy;
  wchar_t proxy_server[NUBRA_PATH_CHARS + 1];
  uint32_t proxy_port;
  wchar_t proxy_user[NUBRA_USER_CHARS + 1];
  wchar_t proxy_password[NUBRA_USER_CHARS + 1];
} _NUBRA_SERVER_CONFIG_EX;

typedef struct NUBRA_SSL_OPTION {
  uint32_t version;  // 2
  uint32_t verify_peer;
  uint32_t verify_host;
} NUBRA_SSL_OPTION;

typedef struct _NUBRA_EVENT {
  int32_t evtType;   // 0 pattern downloaded, 1 query time-out, 2 server error, 3 network error
  uint32_t dwParam;  // type 2: the HTTP status; type 0: the pattern version
  int32_t iVersion;
} _NUBRA_EVENT;

typedef struct NUBRA_PTN_INFO {
  uint32_t version;
  double size;
} NUBRA_PTN_INFO;

typedef void (*NubraEventCallbackFn)(const _NUBRA_EVENT* event, void* context);
typedef int (*NubraProgressCallbackFn)(double total, double done);
typedef int (*NubraAskUpdateFn)(int a, int b, int policy);
typedef int (*NubraDownloadProgressFn)(double done, double total, void* context);  // -1 cancels
typedef int (*NubraCancelFn)(void* context);  // nonzero: end the call

int NubraHandlerGetVersionInfo(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision);
int NubraLoadDefaultGlobalConfigEx(uint32_t version, uint32_t flags, NUBRA_GLOBAL_CONFIG* config);
// NUBRA_ERR_NO_THREAD (not initialised) when its event thread cannot be had.
int NubraHandlerInitializeEx(const NUBRA_GLOBAL_CONFIG* config);
int NubraHandlerDeinitialize(void);
int NubraSetUserAgent(const wchar_t* agent);
int NubraGetUserAgent(wchar_t* agent, uint32_t chars);  // terminated, cut to chars - 1
int NubraSetScanMode(int mode);
int NubraGetScanMode(int* mode);
// A server URL that does not parse is refused (NUBRA_ERR_PARAM) and changes
// nothing; an empty one sets no server, so every query fails until one is set.
int NubraSetServerConfigEx(const _NUBRA_SERVER_CONFIG_EX* config);
int NubraGetServerConfigEx(_NUBRA_SERVER_CONFIG_EX* config);
int NubraCachePurge(void);
int NubraLoadDefaultSSLOptionEx(uint32_t version, NUBRA_SSL_OPTION* ssl);
int NubraSetSSLOptionsEx(const NUBRA_SSL_OPTION* ssl);
int NubraGetSSLOptionsEx(NUBRA_SSL_OPTION* ssl);
// Asks the server of config whether it answers, within *timeout_ms; detail
// gets the transport code or HTTP status, elapsed the seconds taken.
int NubraChkServerStatusEx(const _NUBRA_SERVER_CONFIG_EX* config, const NUBRA_SSL_OPTION* ssl, uint32_t* timeout_ms,
                           uint32_t* detail, double* elapsed);
// Texts of a status and a detail code. Without buffers: NUBRA_ERR_BUFFER_TOO_SMALL
// and the two lengths (with terminator); with buffers of those lengths: 0.
int NubraErrorStr(uint32_t status, uint32_t detail, char* status_text, uint32_t* status_len, char* detail_text,
                  uint32_t* detail_len);
// Asks the configured server about one SHA-1 (kind 1, 20 bytes); the bucket
// (one byte: 1 malicious, 0 not) is the caller's until NubraFreeBucket. Only
// a body of exactly "0" or "1" is a verdict: any other is
// NUBRA_QUERY_FAIL_GET_RESULT.
int NubraQuery(void* context, uint32_t kind, const uint8_t* data, uint32_t length, uint8_t** bucket,
               uint32_t* bucket_size, uint32_t flags, void** extra);
int NubraFreeBucket(void* context, uint8_t* bucket);
int NubraGetQueryTimeout(uint32_t* ms);
int NubraSetQueryTimeout(uint32_t ms);
int NubraSetForceQueryPeriod(uint32_t seconds);
int NubraGetForceQueryPeriod(uint32_t* seconds);
int NubraGetBloomFilterPatternVersion(uint32_t* version);
int NubraQueryRemoteServerPtnInfoEx(const _NUBRA_SERVER_CONFIG_EX* config, const NUBRA_SSL_OPTION* ssl,
                                    uint32_t* timeout_ms, NUBRA_PTN_INFO* info);
// Downloads the server's pattern of that version into the pattern directory;
// once it is in place, the older nubra_bloom.<n> files there are removed.
// progress is asked with the bytes received so far while the transfer waits
// (at least every 100 ms) and once the pattern is whole; -1 ends the
// download with NUBRA_ERR_UPDATE_CANCELLED, nothing written.
int NubraTryUpdateGlinterComponentsEx(uint32_t version, const _NUBRA_SERVER_CONFIG_EX* config,
                                      const NUBRA_SSL_OPTION* ssl, uint32_t* timeout_ms,
                                      NubraDownloadProgressFn progress, void* context);
// The calling thread's cancel (NULL clears it): that thread's server
// checks, pattern information and downloads ask fn (context) at least every
// 100 ms while they wait for the server, and end at once when it answers
// nonzero: NUBRA_ERR_CANCELLED, a download NUBRA_ERR_UPDATE_CANCELLED.
// Other threads' calls never ask it; the caller clears it before fn's code
// may go.
int NubraSetThreadCancel(NubraCancelFn fn, void* context);
int RegisterNubraHandlerEventCallback(NubraEventCallbackFn callback, void* context);
int RegisterNubraHandlerUpdateProgressCallback(NubraProgressCallbackFn callback, void* context);
int RegisterNubraHandlerAskUpdateCallback(NubraAskUpdateFn callback, int policy);

#ifdef __cplusplus
}
#endif
