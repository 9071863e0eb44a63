// The caller's side of ZORB_LOG: builds "[wox_am/<level>] | <text> |
// <file>:<line>:<function>" in a buffer on the stack and hands it on.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "log_internal.h"
#include "zorb_log.h"

namespace {

// Appends to a fixed buffer, cut at its end; the result is always
// NUL-terminated. Replaces snprintf for the fixed parts of the text.
class TextBuf {
 public:
  TextBuf(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }

  void Str(const char* s) { Bytes(s, strlen(s)); }
  void Int(int v) {
    char digits[16];
    int i = sizeof digits;
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
      digits[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) digits[--i] = '-';
    Bytes(digits + i, sizeof digits - i);
  }
  // Formats into the rest of the buffer; false when vsnprintf fails.
  bool Format(const char* fmt, va_list ap) {
    const size_t room = cap_ - len_;
    const int n = vsnprintf(buf_ + len_, room, fmt, ap);
    if (n < 0) return false;
    cut_ = cut_ || static_cast<size_t>(n) >= room;
    len_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    return true;
  }
  bool Cut() const { return cut_; }
  const char* Text() const { return buf_; }

 private:
  void Bytes(const char* s, size_t n) {
    if (n >= cap_ - len_) {
      n = cap_ - len_ - 1;
      cut_ = true;
    }
    memcpy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
  }

  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool cut_ = false;
};

// The call ZORB_LOG used to make, for what the stack buffer cannot give:
// GLib formats "[wox_am/<level>] | <fmt> | <file>:<line>:<function>" whole,
// the fixed parts written into the format with their "%" doubled.
void LogThroughGLib(int level, const char* file, int line, const char* func, const char* fmt, va_list ap) {
  std::string format = "[wox_am/" + std::to_string(level) + "] | ";
  format += fmt;
  format += " | ";
  const std::string line_text = std::to_string(line);
  for (const char* part : {file, ":", line_text.c_str(), ":", func}) {
    for (const char* c = part; *c; ++c) {
      if (*c == '%') format += '%';
      format += *c;
    }
  }
  g_logv(nullptr, G_LOG_LEVEL_MESSAGE, format.c_str(), ap);
}

}  // namespace

extern "C" void zorb_log_line(int level, const char* file, int line, const char* func, const char* fmt, ...) {
  const int saved_errno = errno;  // for "%m", and left as the caller had it
  // The queued record keeps kZorbLogTextMax characters of the text at most,
  // so a text cut there reaches the logger unchanged.
  char text[kZorbLogTextMax + 1];
  TextBuf out(text, sizeof text);
  out.Str("[wox_am/");
  out.Int(level);
  out.Str("] | ");
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const bool printed = out.Format(fmt, ap);
  va_end(ap);
  out.Str(" | ");
  out.Str(file);
  out.Str(":");
  out.Int(line);
  out.Str(":");
  out.Str(func);

  const bool direct = zorb_log_direct();
  if (printed && direct) {
    zorb_log_enqueue(G_LOG_LEVEL_MESSAGE, nullptr, out.Text());
  } else if (printed && !out.Cut()) {
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s", out.Text());
  } else {
    // Another handler gets the whole text however long, and a text that
    // cannot be printed ends as GLib has it end.
    errno = saved_errno;
    try {
      LogThroughGLib(level, file, line, func, fmt, again);
    } catch (const std::bad_alloc&) {
      // Dropped and counted, as a record that cannot be had; never a
      // caller ended by its log line.
      g_atomic_int_inc(&g_log_error_count);
    }
  }
  va_end(again);
  errno = saved_errno;
}
