// The caller's side of ZORB_LOG: builds "[wox_am/<level>] | <text> |
// <file>:<line>:<function>" in a buffer on the stack and hands it on.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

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
  // Formats into the rest of the buffer; false when it did not fit.
  bool Format(const char* fmt, va_list ap) {
    const size_t room = cap_ - len_;
    const int n = vsnprintf(buf_ + len_, room, fmt, ap);
    if (n < 0) {
      buf_[len_] = '\0';
      return true;  // as GLib would: nothing of the caller's text
    }
    cut_ = cut_ || static_cast<size_t>(n) >= room;
    len_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    return !cut_;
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
  out.Format(fmt, ap);
  va_end(ap);
  out.Str(" | ");
  out.Str(file);
  out.Str(":");
  out.Int(line);
  out.Str(":");
  out.Str(func);

  if (zorb_log_direct()) {
    zorb_log_enqueue(G_LOG_LEVEL_MESSAGE, nullptr, out.Text());
  } else if (!out.Cut()) {
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s", out.Text());
  } else {
    // Another handler gets the whole text, however long.
    errno = saved_errno;
    gchar* whole = g_strdup_vprintf(fmt, again);
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "[wox_am/%d] | %s | %s:%d:%s", level, whole, file, line, func);
    g_free(whole);
  }
  va_end(again);
  errno = saved_errno;
}
