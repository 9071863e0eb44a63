// Event codes of the on-access scan module and the record in which the
// real-time event providers hand a file event to it.
#pragma once

#include <stdint.h>

#include "zorb_ids.h"
#include "zorb_scan_records.h"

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
