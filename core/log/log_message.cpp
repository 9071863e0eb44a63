// Message records, the line format and the direct writer.
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <iterator>

#include "log_block_pool.h"
#include "log_internal.h"

// Each on a cache line of its own: callers count new messages while the
// logger thread counts deleted ones, and sharing a line made every log call
// wait for it.
extern "C" {
alignas(64) gint g_log_new_count = 0;
alignas(64) gint g_log_delete_count = 0;
alignas(64) gint g_log_error_count = 0;
alignas(64) gint q_drop_len = 0;
}

int32_t zorb_log_counter_inc(gint* counter) {
  // The counters never hold INT_MAX: reaching it wraps them to 0.
  for (;;) {
    gint old = g_atomic_int_get(counter);
    gint next = old >= INT_MAX - 1 ? 0 : old + 1;
    if (g_atomic_int_compare_and_exchange(counter, old, next)) return old + 1;
  }
}

// n steps of zorb_log_counter_inc at once.
static void CounterAdd(gint* counter, size_t n) {
  for (;;) {
    gint old = g_atomic_int_get(counter);
    gint next = static_cast<gint>((static_cast<int64_t>(old) + static_cast<int64_t>(n)) % INT_MAX);
    if (g_atomic_int_compare_and_exchange(counter, old, next)) return;
  }
}

namespace {

// Length of src cut to max, or 0 for NULL.
size_t CutLength(const char* src, size_t max) { return src ? strnlen(src, max) : 0; }

// Copies a cut string into the record's block; NULL stays NULL.
char* Place(char** at, const char* src, size_t len) {
  if (!src) return nullptr;
  char* dst = *at;
  memcpy(dst, src, len);
  dst[len] = '\0';
  *at += len + 1;
  return dst;
}

}  // namespace

// The record and its strings share one allocation: the caller pays one
// malloc and the logger thread one free.
_zorb_log_message* zorb_log_message_new(int32_t level, const char* domain, const char* text) {
  const char* uuid = zorb_log_get_uuid();
  const size_t domain_len = CutLength(domain, kZorbLogIdMax);
  const size_t text_len = CutLength(text, kZorbLogTextMax);
  const size_t uuid_len = CutLength(uuid, kZorbLogIdMax);
  const size_t size = sizeof(_zorb_log_message) + domain_len + text_len + uuid_len + 3;
  const bool pooled = size <= zorb_log_pool::kBlockSize;
  auto* msg = static_cast<_zorb_log_message*>(pooled ? zorb_log_pool::Take() : malloc(size));
  if (!msg) {
    g_atomic_int_inc(&g_log_error_count);
    return nullptr;
  }
  char* strings = reinterpret_cast<char*>(msg + 1);
  msg->domain = Place(&strings, domain, domain_len);
  msg->text = Place(&strings, text, text_len);
  msg->uuid = Place(&strings, uuid, uuid_len);
  msg->pooled = pooled;
  msg->level = level;
  msg->pid = zorb_log_self_pid();
  msg->thread = zorb_log_self_tid();
  gettimeofday(&msg->time, nullptr);
  msg->seq = zorb_log_counter_inc(&g_log_new_count);
  return msg;
}

void zorb_log_message_delete(_zorb_log_message* msg) {
  if (!msg) return;
  void* block = msg;
  if (msg->pooled) zorb_log_pool::GiveBack(&block, 1);
  else free(block);
  zorb_log_counter_inc(&g_log_delete_count);
}

void zorb_log_message_delete_all(const std::vector<_zorb_log_message*>& batch) {
  // Gathered on the stack, a few hundred per lock take of the pool: the
  // logger needs no memory of its own to give blocks back.
  void* spare[512];
  size_t pooled = 0;
  size_t deleted = 0;
  for (_zorb_log_message* msg : batch) {
    if (!msg) continue;
    if (!msg->pooled) {
      free(msg);
    } else {
      spare[pooled++] = msg;
      if (pooled == std::size(spare)) {
        zorb_log_pool::GiveBack(spare, pooled);
        pooled = 0;
      }
    }
    ++deleted;
  }
  zorb_log_pool::GiveBack(spare, pooled);
  CounterAdd(&g_log_delete_count, deleted);
}

namespace {

// Builds "%s.%06ld: %s | %X:%X:%d:%s:%s" the way snprintf would, cut at
// cap - 1 bytes, turning CR and LF into blanks as it copies. The logger
// thread formats every line, and snprintf was most of its time per line.
class LineBuilder {
 public:
  LineBuilder(char* buf, size_t cap) : buf_(buf), room_(cap - 1) {}

  void Text(const char* s) {
    char* out = buf_ + len_;
    const size_t n = strnlen(s, room_ - len_);
    memcpy(out, s, n);
    len_ += n;
    // Line breaks are rare: find them in the copy rather than test each byte.
    Blank(out, n, '\n');
    Blank(out, n, '\r');
  }
  void Char(char c) {
    if (len_ < room_) buf_[len_++] = c;
  }
  void Hex(uint32_t v) {
    char digits[8];
    int i = sizeof digits;
    do {
      digits[--i] = "0123456789ABCDEF"[v & 15];
      v >>= 4;
    } while (v);
    Bytes(digits + i, sizeof digits - i);
  }
  // Decimal with a sign, zero-padded to width characters ("%0*ld").
  void Decimal(int64_t v, int width) {
    char digits[24];
    int i = sizeof digits;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    int used = static_cast<int>(sizeof digits) - i + (v < 0 ? 1 : 0);
    if (v < 0) Char('-');
    for (; used < width; ++used) Char('0');
    Bytes(digits + i, sizeof digits - i);
  }
  size_t Finish() {
    buf_[len_] = '\0';
    return len_;
  }

 private:
  static void Blank(char* at, size_t n, char c) {
    for (char* end = at + n; (at = static_cast<char*>(memchr(at, c, end - at))) != nullptr; ++at) *at = ' ';
  }
  void Bytes(const char* s, size_t n) {
    if (n > room_ - len_) n = room_ - len_;
    memcpy(buf_ + len_, s, n);
    len_ += n;
  }

  char* buf_;
  size_t room_;
  size_t len_ = 0;
};

}  // namespace

size_t zorb_log_format_line(const _zorb_log_message* msg, char* buf, size_t cap) {
  if (cap == 0) return 0;
  // Lines come in bursts within one second: convert each second once per
  // thread rather than once per line.
  thread_local time_t when_sec = -1;
  thread_local char when[64];
  const time_t sec = msg->time.tv_sec;
  if (sec != when_sec) {
    struct tm tm;
    localtime_r(&sec, &tm);
    strftime(when, sizeof when, "%F %R:%S", &tm);
    when_sec = sec;
  }
  LineBuilder line(buf, cap);
  line.Text(when);
  line.Char('.');
  line.Decimal(msg->time.tv_usec, 6);
  line.Char(':');
  line.Char(' ');
  line.Text(msg->text ? msg->text : "");
  line.Text(" | ");
  line.Hex(msg->pid);
  line.Char(':');
  line.Hex(msg->thread);
  line.Char(':');
  line.Decimal(msg->seq, 0);
  line.Char(':');
  line.Text(msg->uuid ? msg->uuid : "");
  line.Char(':');
  line.Text(msg->domain ? msg->domain : "");
  return line.Finish();
}

void zorb_log_write_line(FILE* fp, const char* line, size_t len) {
  if (!fp) return;
  // One lock take per line; stdout is shared with other writers.
  flockfile(fp);
  zorb_log_write_own_line(fp, line, len);
  funlockfile(fp);
}

void zorb_log_write_own_line(FILE* fp, const char* line, size_t len) {
  if (!fp) return;
  fwrite_unlocked(line, 1, len, fp);
  putc_unlocked('\n', fp);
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
