// Message records, the line format and the direct writer.
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log_internal.h"

extern "C" {
gint g_log_new_count = 0;
gint g_log_delete_count = 0;
gint g_log_error_count = 0;
gint q_drop_len = 0;
}

int32_t zorb_log_counter_inc(gint* counter) {
  // The counters never hold INT_MAX: reaching it wraps them to 0.
  for (;;) {
    gint old = g_atomic_int_get(counter);
    gint next = old >= INT_MAX - 1 ? 0 : old + 1;
    if (g_atomic_int_compare_and_exchange(counter, old, next)) return old + 1;
  }
}

namespace {

// strndup that keeps NULL as NULL and reports a failed copy.
bool CopyUpTo(const char* src, size_t max, char** dst) {
  *dst = nullptr;
  if (!src) return true;
  *dst = strndup(src, max);
  return *dst != nullptr;
}

}  // namespace

_zorb_log_message* zorb_log_message_new(int32_t level, const char* domain, const char* text) {
  auto* msg = static_cast<_zorb_log_message*>(calloc(1, sizeof(_zorb_log_message)));
  if (!msg || !CopyUpTo(domain, kZorbLogIdMax, &msg->domain) ||
      !CopyUpTo(text, kZorbLogTextMax, &msg->text) ||
      !CopyUpTo(zorb_log_get_uuid(), kZorbLogIdMax, &msg->uuid)) {
    if (msg) {
      free(msg->domain);
      free(msg->text);
      free(msg->uuid);
      free(msg);
    }
    g_atomic_int_inc(&g_log_error_count);
    return nullptr;
  }
  msg->level = level;
  msg->pid = zorb_log_self_pid();
  msg->thread = zorb_log_self_tid();
  gettimeofday(&msg->time, nullptr);
  msg->seq = zorb_log_counter_inc(&g_log_new_count);
  return msg;
}

void zorb_log_message_delete(_zorb_log_message* msg) {
  if (!msg) return;
  free(msg->domain);
  free(msg->text);
  free(msg->uuid);
  free(msg);
  zorb_log_counter_inc(&g_log_delete_count);
}

size_t zorb_log_format_line(const _zorb_log_message* msg, char* buf, size_t cap) {
  if (cap == 0) return 0;
  struct tm tm;
  time_t sec = msg->time.tv_sec;
  char when[64];
  localtime_r(&sec, &tm);
  strftime(when, sizeof when, "%F %R:%S", &tm);
  int n = snprintf(buf, cap, "%s.%06ld: %s | %X:%X:%d:%s:%s", when, static_cast<long>(msg->time.tv_usec),
                   msg->text ? msg->text : "", msg->pid, msg->thread, msg->seq, msg->uuid ? msg->uuid : "",
                   msg->domain ? msg->domain : "");
  size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
  for (size_t i = 0; i < len; ++i)
    if (buf[i] == '\r' || buf[i] == '\n') buf[i] = ' ';
  return len;
}

void zorb_log_write_line(FILE* fp, const char* line, size_t len) {
  if (!fp) return;
  fwrite(line, 1, len, fp);
  fputc('\n', fp);
}

extern "C" void zorb_log_log(FILE* stream, const char* fmt, ...) {
  char text[kZorbLogTextMax];  // at most 2047 characters
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);

  _zorb_log_message* msg = zorb_log_message_new(5, "log", text);
  if (!msg) return;
  char line[kZorbLogLineMax];
  size_t len = zorb_log_format_line(msg, line, sizeof line);
  zorb_log_message_delete(msg);
  if (stream && stream != stdout) {
    zorb_log_write_line(stream, line, len);
    fflush(stream);
  }
  zorb_log_write_line(stdout, line, len);
  fflush(stdout);
}
