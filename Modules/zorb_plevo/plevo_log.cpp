/*
 * Formats an engine log line into a 256-byte buffer, truncating longer text, and hands it with its
 * file, line and function to the daemon log.
 */
#include "plevo_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "zorb_log.h"

void plevo_write_log(int level, const char* function, const char* file, int line, const char* format, ...) {
  if (!ZORB_LOG_ENABLED(level)) return;
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ZORB_LOG(level, "[PLEVO] %s [%s:%d:%s]", text, file, line, function);
}
