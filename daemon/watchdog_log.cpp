/*
 * Formats one watchdog line per call and appends it, opening and closing the log file each time.
 */
#include "watchdog_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "zorb_file.h"
#include "zorb_logger.h"

void watchdog_log_write(int level, const char* file, int line, const char* function, const char* fmt, ...) {
  // Levels outside 0..31 are dropped before ZORB_LOG_ENABLED is asked.
  if (!zorb_watchdog_log_path || level < 0 || level > 31 || !ZORB_LOG_ENABLED(level)) return;
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts a message longer than 2047 characters and still ends it with a NUL.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  FILE* fp = zorb_fopen_write(zorb_watchdog_log_path, true, kZorbLogFileMode);
  if (!fp) return;
  zorb_log_log(fp, "[wox_am-M/%d] | %s | %s:%d:%s", static_cast<int>(getpid()), text, file, line, function);
  fclose(fp);
}
