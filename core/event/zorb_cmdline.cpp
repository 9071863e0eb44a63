#include <initializer_list>

#include "zorb_ctx.h"

namespace {

// Appends text to a bounded buffer, always leaving it NUL-terminated; remembers
// whether anything had to be cut.
class CmdlineWriter {
 public:
  CmdlineWriter(char* buf, size_t size) : buf_(buf), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
    else cut_ = true;
  }

  void Put(const char* text) {
    for (; *text != '\0'; ++text) PutChar(*text);
  }

  // One single-quoted shell word; a quote inside becomes '\'' (close, escaped
  // quote, reopen).
  void PutQuoted(std::initializer_list<const char*> parts) {
    PutChar('\'');
    for (const char* part : parts) PutEscaped(part);
    PutChar('\'');
  }

  bool Cut() const { return cut_; }

 private:
  void PutEscaped(const char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text) {
      if (*text == '\'') Put("'\\''");
      else PutChar(*text);
    }
  }

  void PutChar(char c) {
    if (len_ + 1 >= size_) {
      cut_ = true;
      return;
    }
    buf_[len_++] = c;
    buf_[len_] = '\0';
  }

  char* buf_;
  size_t size_;
  size_t len_ = 0;
  bool cut_ = false;
};

bool Empty(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

extern "C" int zorb_gen_cmdline(char* buf, size_t size, const char* dir, const char* name,
                                char* const* args, const char* tail) {
  CmdlineWriter out(buf, size);
  if (Empty(name)) out.PutQuoted({dir});
  else out.PutQuoted({dir, "/", name});
  for (char* const* arg = args; arg != nullptr && *arg != nullptr; ++arg) {
    out.Put(" ");
    out.PutQuoted({*arg});
  }
  if (!Empty(tail)) {
    out.Put(" ");
    out.Put(tail);
  }
  return out.Cut() ? -1 : 0;
}
