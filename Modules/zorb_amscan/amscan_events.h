// Event codes of the on-access scan module and the record in which the
// real-time event providers hand a file event to it.
#pragma once

#include <stdint.h>

#include "zorb_scan_records.h"

#define AMSCAN_MODULE_ID 0x500400u

#define ZORB_EVENT_DISPATCHER_SCAN_SYNC 0x119005u
#define ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG 0x11900du
#define ZORB_EVENT_DISPATCHER_VM_CONFIG 0x11900eu
#define ZORB_EVENT_DISPATCHER_PATTERN_UPDATE 0x11900fu
#define ZORB_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK 0x119011u
#define ZORB_EVENT_RT_FILE_PRE_READ 0x119080u
#define ZORB_EVENT_RT_FILE_POST_CLOSE 0x119083u
#define ZORB_EVENT_PROVIDER_FILE_POST_CREATE 0x11908cu
#define ZORB_EVENT_PROVIDER_FILE_PRE_READ 0x11908du
#define ZORB_EVENT_PROVIDER_FILE_POST_MODIFY 0x11908fu
#define ZORB_EVENT_PROVIDER_PROCESS_PRE_CREATE 0x119101u
#define ZORB_EVENT_FILE_EX_PRE_READ 0x1191c0u
#define ZORB_EVENT_FILE_EX_POST_MODIFY 0x1191c1u
#define ZORB_EVENT_FILE_EX_POST_CREATE 0x1191c2u
#define ZORB_EVENT_FILE_EX_POST_READ 0x1191c3u
#define ZORB_EVENT_DISPATCHER_AM_REALTIME_ENABLED 0x11918du
#define ZORB_EVENT_DISPATCHER_AM_REALTIME_DISABLED 0x11918eu
#define ZORB_EVENT_AMSCAN_MS_SYNC 0x500401u
#define ZORB_EVENT_SCANENGINE_ID 0x47d000u
#define ZORB_EVENT_SCANENGINE_SCAN_SYNC 0x47d00cu
#define ZORB_EVENT_SCANENGINE_GET_DUP_MS_CONFIG 0x47d00fu
#define ZORB_EVENT_HOOK_ID 0x332000u
#define ZORB_EVENT_HOOK_PURGE_KERNEL_CACHE 0x332009u

// Bit of the provider record's flag word: the event is not subject to the
// container check.
#define ZORB_PROVIDER_FILE_FLAG_NO_CONTAINER_CHECK 0x100u

// A provider's file event (payload of 0x11908c to 0x11908f and 0x1191c0 to
// 0x1191c3). The providers own the record, its plug-in and its request; the
// module lends the plug-in to the request for the scan and leaves both there.
typedef struct zorb_provider_file_event {
  uint32_t version;
  uint32_t flags;
  zorb_ioplugin* ioplugin;
  zorb_scan_request* request;
} zorb_provider_file_event;

#ifdef __cplusplus
static_assert(sizeof(zorb_provider_file_event) == 24);
#endif
