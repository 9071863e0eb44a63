// The daemon's log call.
//
// Every line goes through the GLib log with no domain at level "message". A
// line is produced only when bit `level` of zorb_log_mask is set. Its text is
//   "[wox_am/<level>] | <message> | <file>:<line>:<function>"
// The asynchronous logger (zorb_log_init) installs the default GLib handler
// that queues and writes those lines; before it runs, GLib's own handler
// prints them.
//
// Levels: 0-1 reserved, 2 critical start-up failure, 3 error, 4 notice,
// 5 the logger itself and statistics, 6 detail, 7 trace.
#pragma once

#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bit n enables level n; default 0x1f (levels 0 to 4).
extern uint32_t zorb_log_mask;

#ifdef __cplusplus
}
#endif

#define ZORB_LOG_ENABLED(level) ((zorb_log_mask >> (level)) & 1u)

#define ZORB_LOG(level, fmt, ...)                                                      \
  do {                                                                                 \
    if (ZORB_LOG_ENABLED(level))                                                       \
      g_log(NULL, G_LOG_LEVEL_MESSAGE, "[wox_am/%d] | " fmt " | %s:%d:%s", (int)(level), \
            ##__VA_ARGS__, __FILE_NAME__, __LINE__, __func__);                              \
  } while (0)
