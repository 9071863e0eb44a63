// The daemon's log call.
//
// Every line goes through the GLib log with no domain at level "message". A
// line is produced only when bit `level` of zorb_log_mask is set. Its text is
//   "[wox_am/<level>] | <message> | <file>:<line>:<function>"
// The asynchronous logger (zorb_log_init) installs the default GLib handler
// that queues and writes those lines (and, while it runs, takes them without
// GLib's dispatch); before it runs, GLib's own handler prints them.
//
// Levels: 0 reserved for lines that show at every debug level but "off"
// (debug-level changes, an exception-cache entry that could not be made),
// 1 reserved, 2 critical start-up failure, 3 error, 4 notice, 5 the logger
// itself and statistics, 6 detail, 7 trace.
#pragma once

#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bit n enables level n; default 0x1f (levels 0 to 4). Read with a relaxed
// atomic load, so it may be changed while other threads log.
extern uint32_t zorb_log_mask;

// The body of ZORB_LOG: formats the text above and logs it through the GLib
// log. While the asynchronous logger runs (zorb_log_init to zorb_log_fini)
// the text goes straight to its queue, as its handler would put it there, so
// a default handler installed in that window does not see these lines.
void zorb_log_line(int level, const char* file, int line, const char* func, const char* fmt, ...)
    G_GNUC_PRINTF(5, 6);

#ifdef __cplusplus
}
#endif

#define ZORB_LOG_ENABLED(level) ((__atomic_load_n(&zorb_log_mask, __ATOMIC_RELAXED) >> (level)) & 1u)

// The level is taken once, so a level with a side effect steps once and the
// line is written at the level that was checked; the other arguments are
// taken once when the line is written, never when it is not.
#define ZORB_LOG(level, fmt, ...)                                                                  \
  do {                                                                                             \
    const int zorb_log_level_once_ = (int)(level);                                                 \
    if (ZORB_LOG_ENABLED(zorb_log_level_once_))                                                    \
      zorb_log_line(zorb_log_level_once_, __FILE_NAME__, __LINE__, __func__, fmt, ##__VA_ARGS__); \
  } while (0)
