// Behaviour-event records: objects (file, process, network connection, DNS
// query, memory region, API call, rule tag), events built from a common header
// plus subject, object and tag, a reference-counted buffer, behaviour report
// records and the operation names of file/process event codes.
//
// Ownership: records are calloc-ed; each ...Free releases the owned texts and
// sub-objects named in the record, then the record, and ignores NULL. Dumps
// write trace lines only while bit 7 of zorb_log_mask is set.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "zorb_scan_records.h"
#include "zorb_vsio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zorb_object_file_t {
  uint32_t version;  // 1
  uint64_t size;
  uint32_t flags;
  uint32_t uid;
  uint32_t gid;
  char* username;
  char* groupname;
  uint64_t ctime;
  uint64_t mtime;
  char* path;
  char* md5;
  char* sha1;
  char* sha256;
} zorb_object_file_t;

typedef struct zorb_object_process_t {
  uint32_t version;  // 1
  int32_t pid;
  int32_t tid;
  int32_t ppid;
  int32_t sid;
  char* name;
  char* cmdline;
  char cid[16];  // container id, empty when none
  uint64_t ctime;
  uint64_t mtime;
  uint32_t ruid;
  uint32_t rgid;
  char* rusername;
  char* rgroupname;
  uint32_t euid;
  uint32_t egid;
  char* eusername;
  char* egroupname;
  zorb_object_file_t* image;  // owned
} zorb_object_process_t;

typedef struct zorb_object_netconn_t {
  uint32_t version;  // 1
  uint16_t family;
  uint16_t protocol;
  uint16_t localPort;
  uint16_t remotePort;
  char* localAddr;
  char* remoteAddr;
} zorb_object_netconn_t;

typedef struct zorb_object_dnsquery_t {
  uint32_t version;  // 1
  char* queryPath;
} zorb_object_dnsquery_t;

typedef struct zorb_object_memory_t {
  uint32_t version;  // 1
  uint64_t start;
  uint64_t end;
  uint32_t flags;
  uint32_t type;
  uint32_t mode;
  zorb_object_file_t* file;  // owned
} zorb_object_memory_t;

typedef struct zorb_object_apicall_t {
  uint32_t version;  // 1
  uint32_t apiType;
  uint32_t apiId;
  uint32_t hookNum;
  char* apiName;
  char* args[6];
  char* rv;
} zorb_object_apicall_t;

// A rule tag; tags form a chain through next, owned by the previous tag.
typedef struct zorb_object_tag {
  uint32_t version;  // 2
  uint32_t evtID;
  char* evtName;
  char* provider;
  char* cves;
  char* mitreTactics;
  char* mitreTechniques;
  char* extraData;
  struct zorb_object_tag* next;
  char* behaviorType;
  uint32_t action;
  uint32_t rating;
} zorb_object_tag;

// What the source and target of a suspicious event are.
typedef enum zorb_object_kind {
  ZORB_OBJECT_PLAIN = 0,
  ZORB_OBJECT_FILE = 1,
  ZORB_OBJECT_PROCESS = 2,
  ZORB_OBJECT_NETCONN = 3,
  ZORB_OBJECT_DNSQUERY = 4,
  ZORB_OBJECT_MEMORY = 5,
  ZORB_OBJECT_APICALL = 6,
  ZORB_OBJECT_TAG = 7,
  ZORB_OBJECT_PLAIN8 = 8,
  ZORB_OBJECT_PLAIN9 = 9,
} zorb_object_kind;

typedef void (*zorb_payload_release_fn)(void* payload);

// Header of every behaviour event; 104 bytes.
typedef struct zorb_object_common {
  uint32_t version;
  uint32_t opType;
  uint64_t opTime;
  char uuid[48];
  void* payload;  // owned, released through payload_release (NULL: free)
  zorb_payload_release_fn payload_release;
  uint32_t flags;
  VSIOPlugIn* object;  // owned, released through its own release slot
  uint64_t reserved;
} zorb_object_common;

typedef struct zorb_process_exec_pre_t {
  zorb_object_common header;
  zorb_object_process_t* subject;
  zorb_object_file_t* object;
  zorb_object_file_t* target;
  zorb_object_tag* tag;
} zorb_process_exec_pre_t;

typedef struct zorb_process_exec_post_t {
  zorb_object_common header;
  zorb_object_process_t* subject;
  zorb_object_process_t* object;
  zorb_object_file_t* target;
  zorb_object_tag* tag;
} zorb_process_exec_post_t;

typedef struct zorb_process_clone_t {
  zorb_object_common header;
  zorb_object_process_t* subject;
  zorb_object_process_t* object;
  zorb_object_tag* tag;
} zorb_process_clone_t;

typedef struct zorb_process_mmap_t {
  zorb_object_common header;
  zorb_object_process_t* subject;
  zorb_object_file_t* object;
  zorb_object_tag* tag;
} zorb_process_mmap_t;

typedef zorb_process_clone_t zorb_process_terminate_t;

typedef struct zorb_network_event_t {
  zorb_object_common header;
  zorb_object_process_t* subject;
  zorb_object_netconn_t* object;
  zorb_object_tag* tag;
} zorb_network_event_t;

typedef struct zorb_dnsquery_event_t {
  zorb_object_common header;
  zorb_object_process_t* subject;
  zorb_object_dnsquery_t* object;
  zorb_object_tag* tag;
} zorb_dnsquery_event_t;

typedef struct zorb_process_common_t {
  zorb_object_common header;
  zorb_object_tag* tag;
} zorb_process_common_t;

typedef struct zorb_process_suspicious_t {
  zorb_object_common header;
  uint32_t evtType;
  uint32_t accessType;
  zorb_object_process_t* owner;
  uint32_t srcType;  // zorb_object_kind
  uint32_t targetType;  // zorb_object_kind
  void* source;
  void* target;
  zorb_object_tag* tag;
} zorb_process_suspicious_t;

typedef struct zorb_file_common_t {
  zorb_object_common header;
  zorb_object_process_t* subject;
  zorb_scan_request* request;  // owned; its I/O plug-in is not
} zorb_file_common_t;

// Reference-counted byte buffer; 16 bytes.
typedef struct zorb_buffer {
  void* data;  // owned
  int32_t refcount;
} zorb_buffer;

typedef struct zorb_bm_report_event_t {
  char* texts[22];  // owned
  uint8_t data[184];
} zorb_bm_report_event_t;

// Objects.
zorb_object_file_t* ZORBObjectFileAlloc(void);
zorb_object_process_t* ZORBObjectProcessAlloc(void);
zorb_object_netconn_t* ZORBObjectNetConnAlloc(void);
zorb_object_dnsquery_t* ZORBObjectDNSQueryAlloc(void);
zorb_object_memory_t* ZORBObjectMemoryAlloc(void);
zorb_object_apicall_t* ZORBObjectAPICallAlloc(void);
zorb_object_tag* ZORBObjectTagAlloc(void);
void ZORBObjectFileFree(zorb_object_file_t* obj);
void ZORBObjectProcessFree(zorb_object_process_t* obj);
void ZORBObjectNetConnFree(zorb_object_netconn_t* obj);
void ZORBObjectDNSQueryFree(zorb_object_dnsquery_t* obj);
void ZORBObjectMemoryFree(zorb_object_memory_t* obj);
void ZORBObjectAPICallFree(zorb_object_apicall_t* obj);
void ZORBObjectTagFree(zorb_object_tag* tag);  // the whole chain
void ZORBObjectFileDump(const zorb_object_file_t* obj);
void ZORBObjectProcessDump(const zorb_object_process_t* obj);
void ZORBObjectNetConnDump(const zorb_object_netconn_t* obj);
void ZORBObjectDNSQueryDump(const zorb_object_dnsquery_t* obj);
void ZORBObjectMemoryDump(const zorb_object_memory_t* obj);
void ZORBObjectAPICallDump(const zorb_object_apicall_t* obj);
void ZORBObjectTagDump(const zorb_object_tag* tag);
// Deep copy of the tag and its chain; NULL on failure.
zorb_object_tag* ZORBObjectTagClone(const zorb_object_tag* tag);
// Clones of count tags linked into one chain in array order; NULL on failure.
zorb_object_tag* ZORBObjectTagArrayClone(zorb_object_tag* const* tags, unsigned long count);

// Events: header version 1; the file event also gets a fresh scan request.
zorb_process_exec_pre_t* ZORBProcessExecPreAlloc(void);
zorb_process_exec_post_t* ZORBProcessExecPostAlloc(void);
zorb_process_clone_t* ZORBProcessCloneAlloc(void);
zorb_process_mmap_t* ZORBProcessMmapAlloc(void);
zorb_process_terminate_t* ZORBProcessTerminateAlloc(void);
zorb_process_common_t* ZORBProcessCommonAlloc(void);
zorb_process_suspicious_t* ZORBProcessSuspiciousAlloc(void);
zorb_network_event_t* ZORBNetworkEventAlloc(void);
zorb_dnsquery_event_t* ZORBDNSQueryEventAlloc(void);
zorb_file_common_t* ZORBFileCommonAlloc(void);
void ZORBProcessExecPreFree(zorb_process_exec_pre_t* evt);
void ZORBProcessExecPostFree(zorb_process_exec_post_t* evt);
void ZORBProcessCloneFree(zorb_process_clone_t* evt);
void ZORBProcessMmapFree(zorb_process_mmap_t* evt);
void ZORBProcessTerminateFree(zorb_process_terminate_t* evt);
void ZORBProcessCommonFree(zorb_process_common_t* evt);
void ZORBProcessSuspiciousFree(zorb_process_suspicious_t* evt);
void ZORBNetworkEventFree(zorb_network_event_t* evt);
void ZORBDNSQueryEventFree(zorb_dnsquery_event_t* evt);
void ZORBFileCommonFree(zorb_file_common_t* evt);
void ZORBProcessExecPreDump(const zorb_process_exec_pre_t* evt);
void ZORBProcessExecPostDump(const zorb_process_exec_post_t* evt);
void ZORBProcessCloneDump(const zorb_process_clone_t* evt);
void ZORBProcessMmapDump(const zorb_process_mmap_t* evt);
void ZORBProcessTerminateDump(const zorb_process_terminate_t* evt);
void ZORBProcessCommonDump(const zorb_process_common_t* evt);
void ZORBProcessSuspiciousDump(const zorb_process_suspicious_t* evt);
void ZORBNetworkEventDump(const zorb_network_event_t* evt);
void ZORBDNSQueryEventDump(const zorb_dnsquery_event_t* evt);
void ZORBFileCommonDump(const zorb_file_common_t* evt);

// Buffer: starts at count 0; the release that takes the count from 1 to 0
// frees data and buffer; a release at count 0 frees nothing.
zorb_buffer* zorb_buffer_alloc(void* data);
zorb_buffer* zorb_buffer_addref(zorb_buffer* buffer);
void zorb_buffer_release(zorb_buffer* buffer);

zorb_bm_report_event_t* zorb_event_bm_report_new(void);
void zorb_event_bm_report_free(zorb_bm_report_event_t* report);

// Operation name of a file/process event code; "UNKNOWN_OPERATION" otherwise.
const char* ZORBConvertOperationName(int code);

#ifdef __cplusplus
}

#include <stddef.h>
#include <set>
#include <string>

// Header helpers: init sets the version (always true); uninit releases the
// attached payload and object and clears them.
bool ZORBObjectCommonInit(zorb_object_common& header, uint32_t version);
void ZORBObjectCommonUninit(zorb_object_common& header);

struct zorb_bmengine_config {
  uint8_t flags[3];
  uint32_t values[2];
  std::set<std::string> strings;
};

struct zorb_brisel_config {
  uint8_t flags[3];  // the third defaults to 1
  uint32_t value;
  uint32_t detection_level;  // default 2
  uint32_t prevention_level;  // default 2
  std::set<std::string> strings;
};

bool zorb_bm_config_init(zorb_bmengine_config* config);
bool zorb_brisel_config_init(zorb_brisel_config* config);
bool zorb_bm_config_copy(const zorb_bmengine_config* from, zorb_bmengine_config* to);
bool zorb_brisel_config_copy(const zorb_brisel_config* from, zorb_brisel_config* to);

// Application-control report; 192 bytes, made with new and destroyed with
// delete (zorb_event_adc_report_new / _free). The six texts are owned.
struct zorb_adc_report_event_s {
  char* texts[6] = {};
  uint8_t block41[41] = {};
  uint8_t block48[48] = {};
  uint8_t reserved[48] = {};
  ~zorb_adc_report_event_s();
};
zorb_adc_report_event_s* zorb_event_adc_report_new();
void zorb_event_adc_report_free(zorb_adc_report_event_s* report);

static_assert(sizeof(zorb_object_file_t) == 96);
static_assert(offsetof(zorb_object_file_t, path) == 64);
static_assert(sizeof(zorb_object_process_t) == 128);
static_assert(offsetof(zorb_object_process_t, image) == 120);
static_assert(sizeof(zorb_object_netconn_t) == 32);
static_assert(sizeof(zorb_object_dnsquery_t) == 16);
static_assert(sizeof(zorb_object_memory_t) == 48);
static_assert(sizeof(zorb_object_apicall_t) == 80);
static_assert(sizeof(zorb_object_tag) == 80);
static_assert(offsetof(zorb_object_tag, next) == 56);
static_assert(sizeof(zorb_object_common) == 104);
static_assert(sizeof(zorb_process_exec_pre_t) == 136);
static_assert(sizeof(zorb_process_exec_post_t) == 136);
static_assert(sizeof(zorb_process_clone_t) == 128);
static_assert(sizeof(zorb_process_mmap_t) == 128);
static_assert(sizeof(zorb_process_terminate_t) == 128);
static_assert(sizeof(zorb_network_event_t) == 128);
static_assert(sizeof(zorb_dnsquery_event_t) == 128);
static_assert(sizeof(zorb_process_common_t) == 112);
static_assert(sizeof(zorb_process_suspicious_t) == 152);
static_assert(sizeof(zorb_file_common_t) == 120);
static_assert(sizeof(zorb_buffer) == 16);
static_assert(sizeof(zorb_bm_report_event_t) == 360);
static_assert(sizeof(zorb_adc_report_event_s) == 192);
#endif
