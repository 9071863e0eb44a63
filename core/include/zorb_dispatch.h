// Talking to the event dispatcher (module 0x119000): registering the event
// codes a module wants, unregistering them, asking for a dump of its tables;
// the typed answer buffer EventDispatchResult that senders attach to a
// dispatched event; and the payload of the dispatcher's notify event.
//
// Dispatch: an event sent to 0x119000 with a registered code is handed, as
// the same event re-addressed, synchronously and in the current thread, to
// each listener in ascending priority whose mode fits how the event was sent.
// After each listener the verdict (first u32 of event->result) 1, 2, 4 sets
// dispatch_flags bit 0x1, 0x2, 0x8; verdict 3 sets 0x4 and ends the dispatch.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "zorb_ids.h"

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

typedef uint32_t ZORB_MODULE_ID;
typedef uint32_t ZORB_EVENT_ID;
typedef int32_t ZORB_DISPATCH_PRIORITY;  // lower values are served first
typedef uint32_t ZORB_DISPATCH_MODE;
typedef uint32_t ZORB_DISPATCH_FLAG;

#define ZORB_DISPATCH_MODE_SYNC 0u   // events sent synchronously
#define ZORB_DISPATCH_MODE_ASYNC 1u  // events sent asynchronously
#define ZORB_DISPATCH_MODE_BOTH 2u

// One registration row (16 bytes).
typedef struct zorb_dispatch_row {
  int32_t event_id;
  ZORB_DISPATCH_PRIORITY priority;
  ZORB_DISPATCH_MODE mode;
  ZORB_DISPATCH_FLAG flag;
} zorb_dispatch_row;

// Payload of ZORB_EVENT_DISPATCHER_REGISTER_EX (16 bytes).
typedef struct zorb_dispatch_register_data {
  uint32_t module_id;
  uint32_t count;
  const zorb_dispatch_row* rows;
} zorb_dispatch_register_data;

// Payload of ZORB_EVENT_DISPATCHER_UNREGISTER_EX (16 bytes); count 0 means
// every code of the module.
typedef struct zorb_dispatch_unregister_data {
  uint32_t module_id;
  uint32_t count;
  const uint32_t* event_ids;
} zorb_dispatch_unregister_data;

// Payload of the older ZORB_EVENT_DISPATCHER_REGISTER (20 bytes); the older
// unregistration carries only the u32 module id.
typedef struct zorb_dispatch_register_one {
  uint32_t event_id;
  uint32_t module_id;
  int32_t priority;
  uint32_t mode;
  uint32_t flag;
} zorb_dispatch_register_one;

// Registers rows for module_id with a synchronous REGISTER_EX event. The rows
// are only lent for the send. -1 when module_id, count or rows is 0/NULL, or
// the event cannot be allocated; else 0 (a refusal by the dispatcher is only
// logged there).
int ZORBDispatchEventRegister(uint32_t module_id, uint32_t count, const zorb_dispatch_row* rows);
// Unregisters count codes (count 0 with NULL: every code) of module_id. -1
// for a zero module id or when the event cannot be allocated; else 0.
int ZORBDispatchEventUnregister(uint32_t module_id, uint32_t count, const uint32_t* event_ids);
// Older single-row forms; same results.
int EventDispatchRegister(ZORB_MODULE_ID module_id, ZORB_EVENT_ID event_id,
                          ZORB_DISPATCH_PRIORITY priority, ZORB_DISPATCH_MODE mode,
                          ZORB_DISPATCH_FLAG flag);
int EventDispatchUnregister(ZORB_MODULE_ID module_id);
// Asks the dispatcher, asynchronously, to log its listener map.
void EventDispatchDump(void);

// Result types.
#define ZORB_DISPATCH_RESULT_TYPE_SCAN 1u
#define ZORB_DISPATCH_RESULT_TYPE_QUERY_VM 5u
#define ZORB_DISPATCH_RESULT_TYPE_METRICS 6u
#define ZORB_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS 7u
#define ZORB_DISPATCH_RESULT_TYPE_MAX 7u

// Typed answer of the listeners of a dispatched event (32 bytes). Attach as
// event->result with result_size 32 and result_free EventDispatchResultFree.
typedef struct EventDispatchResult {
  uint32_t verdict;  // 1..4, written by an answering listener
  uint32_t type;     // ZORB_DISPATCH_RESULT_TYPE_*
  uint32_t size;     // payload size in bytes
  void* payload;     // owned; zero-filled at creation
  void (*payload_free)(void*);  // NULL means free()
} EventDispatchResult;

// Type 1 payload (12 bytes).
typedef struct EventDispatchResultScan {
  int32_t scan_rc;
  int32_t cpu_limit;
  int32_t engine_scanned;
} EventDispatchResultScan;

// Type 5 payload: the machine query answer, nine 32-bit words.
typedef struct EventDispatchResultQueryVm {
  uint32_t words[9];
} EventDispatchResultQueryVm;

// Type 7 payload (64 bytes); both texts are owned by the record.
typedef struct EventDispatchResultBlpDriverStatus {
  char* status_text;  // byte 0
  uint8_t reserved0[24];
  char* detail_text;  // byte 32
  uint8_t reserved1[24];
} EventDispatchResultBlpDriverStatus;

// Four counters of one consumer (or of a whole dispatch) for one code.
typedef struct zorb_provider_counters {
  int64_t count;
  int64_t time_us;
  int64_t other_ns_count;
  int64_t other_ns_time_us;
} zorb_provider_counters;

// Consumer slots of a block, in this order.
#define ZORB_PROVIDER_SLOT_AM 0        // 0x500400
#define ZORB_PROVIDER_SLOT_AC 1        // 0x525800
#define ZORB_PROVIDER_SLOT_IM 2        // 0x596000
#define ZORB_PROVIDER_SLOT_SENSOR 3    // 0x57d000
#define ZORB_PROVIDER_SLOT_METAINV 4   // 0x419000
#define ZORB_PROVIDER_SLOT_BM 5        // 0x519000
#define ZORB_PROVIDER_SLOT_PLEVO 6     // 0x44b000
#define ZORB_PROVIDER_SLOT_BRISEL 7    // 0x4af000
#define ZORB_PROVIDER_SLOT_TOTAL 8     // the whole dispatch
#define ZORB_PROVIDER_SLOTS 9

// One event kind (288 bytes).
typedef struct zorb_provider_block {
  zorb_provider_counters slot[ZORB_PROVIDER_SLOTS];
} zorb_provider_block;

#define ZORB_PROVIDER_FILE_KINDS 12  // 0x11908c..0x119097
#define ZORB_PROVIDER_PROC_KINDS 13  // 0x119100..0x11910e without 0x119105, 0x119106
#define ZORB_PROVIDER_NET_KINDS 4    // 0x119140..0x119143

// Sections: a header of the Total sums, then one block per kind.
typedef struct zorb_provider_file_section {
  zorb_provider_counters total;
  zorb_provider_block kind[ZORB_PROVIDER_FILE_KINDS];
} zorb_provider_file_section;
typedef struct zorb_provider_proc_section {
  zorb_provider_counters total;
  zorb_provider_block kind[ZORB_PROVIDER_PROC_KINDS];
} zorb_provider_proc_section;
typedef struct zorb_provider_net_section {
  zorb_provider_counters total;
  zorb_provider_block kind[ZORB_PROVIDER_NET_KINDS];
} zorb_provider_net_section;

typedef struct zorb_provider_metrics {
  zorb_provider_file_section file;
  zorb_provider_proc_section proc;
  zorb_provider_net_section net;
} zorb_provider_metrics;

// Type 6 payload (18,848 bytes). Regions not named here are opaque byte
// ranges filled and read by the modules that own them. The eleven text
// pointers are owned by the record and freed with it.
typedef struct EventDispatchResultMetrics {
  uint8_t region_0[448];          // 0..447: head, on-demand scan state, IM counters
  char* im_engine;                // 448
  uint8_t metainv[328];           // 456..783
  char* sensor_report;            // 784
  zorb_provider_metrics sync_provider;   // 792..9239
  zorb_provider_metrics async_provider;  // 9240..17687
  uint8_t ac_counters[744];       // 17688..18431
  char* ac_engine;                // 18432
  uint8_t region_18440[16];
  char* spare_text1;              // 18456: owned; filled by no module here
  uint8_t region_18464[16];
  char* spare_text2;              // 18480: owned; filled by no module here
  uint8_t region_18488[24];
  uint8_t moxel_file_scan_enabled;  // 18512: real-time scan configuration
  uint8_t sellan_enabled;           // 18513
  uint8_t sellan_report_enabled;    // 18514
  uint8_t scan_enabled;             // 18515
  char scan_schedule[169];          // 18516
  char ovkcpr_version[32];          // 18685: pattern versions
  char ovkbmf_local_version[32];    // 18717
  uint8_t region_18749[3];
  char* topn_scanned_files;       // 18752
  char* topn_busy_process;        // 18760
  char* topn_dir_path;            // 18768
  char* spare_text3;              // 18776: owned; filled by no module here
  int32_t engine_scan_flag;       // 18784: scan engine state
  int32_t engine_disable_reason;  // 18788
  uint8_t engine_telemetry_enabled;  // 18792
  uint8_t region_18793[7];
  char* engine_metrics;           // 18800
  char* engine_telemetry;         // 18808
  uint8_t region_18816[32];
} EventDispatchResultMetrics;

// The notify event's items, one per registered code.
typedef struct EventDispatchNotifyItem {
  uint32_t event_id;
  uint32_t delivery;   // 0x1 some sync listener, 0x2 some async listener, 0x4 all have flag 0x1
  uint32_t all_flag2;  // 1 when every listener has flag 0x2
} EventDispatchNotifyItem;

// Payload of ZORB_EVENT_DISPATCHER_NOTIFY_EVENT (16 bytes); owns items.
typedef struct EventDispatchNotifyData {
  uint32_t count;
  EventDispatchNotifyItem* items;
} EventDispatchNotifyData;

// A zeroed result of type; types 1, 5, 6, 7 also get their zeroed payload
// and payload free. NULL when an allocation fails (nothing left allocated).
EventDispatchResult* EventDispatchResultCreate(uint32_t type);
// Frees the payload (payload_free, or free()) and the result; NULL is fine.
void EventDispatchResultFree(void* result);
// False for NULL, another type than expected, a type above 7, or (types 1,
// 5, 6, 7) a missing payload or a size other than the type's.
bool IsValidEventDispatchResult(const EventDispatchResult* result, uint32_t expected_type);

// A zeroed notify record or NULL; Free releases items and record, NULL fine.
EventDispatchNotifyData* EventDispatchNotifyDataAlloc(void);
void EventDispatchNotifyDataFree(void* data);

#ifdef __cplusplus
}

static_assert(sizeof(zorb_dispatch_row) == 16);
static_assert(sizeof(zorb_dispatch_register_data) == 16);
static_assert(sizeof(zorb_dispatch_unregister_data) == 16);
static_assert(sizeof(zorb_dispatch_register_one) == 20);
static_assert(sizeof(EventDispatchResult) == 32);
static_assert(offsetof(EventDispatchResult, type) == 4);
static_assert(offsetof(EventDispatchResult, size) == 8);
static_assert(offsetof(EventDispatchResult, payload) == 16);
static_assert(offsetof(EventDispatchResult, payload_free) == 24);
static_assert(sizeof(EventDispatchResultScan) == 12);
static_assert(sizeof(EventDispatchResultQueryVm) == 36);
static_assert(sizeof(EventDispatchResultBlpDriverStatus) == 64);
static_assert(offsetof(EventDispatchResultBlpDriverStatus, detail_text) == 32);
static_assert(sizeof(zorb_provider_block) == 288);
static_assert(sizeof(zorb_provider_file_section) == 3488);
static_assert(sizeof(zorb_provider_proc_section) == 3776);
static_assert(sizeof(zorb_provider_net_section) == 1184);
static_assert(sizeof(EventDispatchResultMetrics) == 18848);
static_assert(offsetof(EventDispatchResultMetrics, im_engine) == 448);
static_assert(offsetof(EventDispatchResultMetrics, sensor_report) == 784);
static_assert(offsetof(EventDispatchResultMetrics, sync_provider) == 792);
static_assert(offsetof(EventDispatchResultMetrics, sync_provider.proc) == 4280);
static_assert(offsetof(EventDispatchResultMetrics, sync_provider.net) == 8056);
static_assert(offsetof(EventDispatchResultMetrics, async_provider) == 9240);
static_assert(offsetof(EventDispatchResultMetrics, async_provider.proc) == 12728);
static_assert(offsetof(EventDispatchResultMetrics, async_provider.net) == 16504);
static_assert(offsetof(EventDispatchResultMetrics, ac_counters) == 17688);
static_assert(offsetof(EventDispatchResultMetrics, ac_engine) == 18432);
static_assert(offsetof(EventDispatchResultMetrics, spare_text1) == 18456);
static_assert(offsetof(EventDispatchResultMetrics, spare_text2) == 18480);
static_assert(offsetof(EventDispatchResultMetrics, moxel_file_scan_enabled) == 18512);
static_assert(offsetof(EventDispatchResultMetrics, scan_enabled) == 18515);
static_assert(offsetof(EventDispatchResultMetrics, scan_schedule) == 18516);
static_assert(offsetof(EventDispatchResultMetrics, ovkcpr_version) == 18685);
static_assert(offsetof(EventDispatchResultMetrics, ovkbmf_local_version) == 18717);
static_assert(offsetof(EventDispatchResultMetrics, topn_scanned_files) == 18752);
static_assert(offsetof(EventDispatchResultMetrics, spare_text3) == 18776);
static_assert(offsetof(EventDispatchResultMetrics, engine_scan_flag) == 18784);
static_assert(offsetof(EventDispatchResultMetrics, engine_disable_reason) == 18788);
static_assert(offsetof(EventDispatchResultMetrics, engine_telemetry_enabled) == 18792);
static_assert(offsetof(EventDispatchResultMetrics, engine_metrics) == 18800);
static_assert(offsetof(EventDispatchResultMetrics, engine_telemetry) == 18808);
static_assert(sizeof(EventDispatchNotifyItem) == 12);
static_assert(sizeof(EventDispatchNotifyData) == 16);
#endif
