// The on-access module's own engine I/O plug-in record over one read-only
// descriptor, opened for a file a deferred worker is about to scan (the
// provider's record may be gone by then). Freed through its cf_Release slot
// when the request is freed.
#pragma once

#include <stdint.h>

#include "zorb_vsio.h"

// Last access, last write and change ("creation") times; kind 1 of cf_GetAttr.
typedef struct FILETIMEDATA {
  uint32_t size;   // set by the caller, at least 32
  uint32_t flags;  // valid fields: 7
  int64_t create_time;
  int64_t last_access_time;
  int64_t last_write_time;
} FILETIMEDATA;
static_assert(sizeof(FILETIMEDATA) == 32);

// fd -1: path is opened read-only without following a final link and
// without blocking, and must be a regular file. Another fd is used as it is
// (the record owns it). NULL on failure (logged).
zorb_ioplugin* CreateAmscanIOPlugin(const char* path, const char* process_path, uint32_t value1, uint32_t value2,
                                    int fd, const char* extra);
extern "C" void FreeAmscanIOPlugin(zorb_ioplugin* plugin);
