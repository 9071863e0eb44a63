#include <string.h>
#include <strings.h>

#include <string_view>

#include "ovk_http.h"
#include "ovkufeng.h"
#include "zorb_decimal.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* FindCrlf(const char* p, const char* end) {
  for (; p + 1 < end; ++p)
    if (p[0] == '\r' && p[1] == '\n') return p;
  return nullptr;
}

// A header's value without the blanks around it.
void TrimValue(const char*& v, const char*& ve) {
  while (v < ve && (*v == ' ' || *v == '\t')) ++v;
  while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
}

bool IsHeader(const char* p, const char* colon, const char* name) {
  const size_t n = strlen(name);
  return static_cast<size_t>(colon - p) == n && strncasecmp(p, name, n) == 0;
}

// Decodes a chunked body from p to end. Every chunk size is hexadecimal,
// may carry extensions after ';' (ignored), and is bounded by what is left
// of the answer; the last chunk (size 0) and the trailer section must both
// be there and nothing may follow them: a cut or padded stream is not an
// answer.
bool DecodeChunked(const char* p, const char* end, std::string& body) {
  for (;;) {
    const char* e = FindCrlf(p, end);
    if (e == nullptr) return false;
    const char* size_end = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(e - p)));
    if (size_end == nullptr) size_end = e;
    while (size_end > p && (size_end[-1] == ' ' || size_end[-1] == '\t')) --size_end;
    if (size_end == p) return false;
    uint64_t size = 0;
    for (const char* d = p; d < size_end; ++d) {
      const int v = HexDigit(*d);
      // The answer was bounded before: no chunk may claim more than it holds.
      if (v < 0 || size > static_cast<uint64_t>(end - e)) return false;
      size = size * 16 + static_cast<uint64_t>(v);
    }
    p = e + 2;
    if (size == 0) break;
    if (size > static_cast<uint64_t>(end - p) || static_cast<uint64_t>(end - p) - size < 2) return false;
    body.append(p, static_cast<size_t>(size));
    p += size;
    if (p[0] != '\r' || p[1] != '\n') return false;
    p += 2;
  }
  // Trailer fields, then the empty line that ends the body.
  for (;;) {
    const char* e = FindCrlf(p, end);
    if (e == nullptr) return false;
    if (e == p) return e + 2 == end;
    if (memchr(p, ':', static_cast<size_t>(e - p)) == nullptr) return false;
    p = e + 2;
  }
}

}  // namespace

int OvkParseAnswer(const char* data, size_t size, std::string& body, size_t max_answer) {
  body.clear();
  if (data == nullptr || size > max_answer) return OVK_ERR_ANSWER;
  const char* end = data + size;
  const char* line_end = FindCrlf(data, end);
  // "HTTP/1.x SSS reason"
  if (line_end == nullptr || line_end - data < 12 || memcmp(data, "HTTP/1.", 7) != 0 || data[8] != ' ' ||
      (data[12] != ' ' && data + 12 != line_end))
    return OVK_ERR_ANSWER;
  uint64_t status = 0;
  if (!zorb_read_decimal(std::string_view(data + 9, 3), 999, &status) || status < 100) return OVK_ERR_ANSWER;

  bool has_length = false, chunked = false;
  uint64_t length = 0;
  const char* p = line_end + 2;
  for (;;) {
    const char* e = FindCrlf(p, end);
    if (e == nullptr) return OVK_ERR_ANSWER;
    if (e == p) {
      p = e + 2;
      break;
    }
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(e - p)));
    if (colon == nullptr) return OVK_ERR_ANSWER;
    const char* v = colon + 1;
    const char* ve = e;
    TrimValue(v, ve);
    if (IsHeader(p, colon, "Content-Length")) {
      if (has_length || !zorb_read_decimal(std::string_view(v, static_cast<size_t>(ve - v)), max_answer, &length))
        return OVK_ERR_ANSWER;
      has_length = true;
    } else if (IsHeader(p, colon, "Transfer-Encoding")) {
      // Only plain chunking is read; a coding we do not undo would hand its
      // bytes on as the body.
      static const char kChunked[] = "chunked";
      if (chunked || static_cast<size_t>(ve - v) != sizeof kChunked - 1 ||
          strncasecmp(v, kChunked, sizeof kChunked - 1) != 0)
        return OVK_ERR_ANSWER;
      chunked = true;
    }
    p = e + 2;
  }
  // Both framings at once leave the body's end in doubt: no answer.
  if (chunked && has_length) return OVK_ERR_ANSWER;
  const size_t rest = static_cast<size_t>(end - p);
  if (has_length && length > rest) return OVK_ERR_ANSWER;  // cut short
  if (chunked) {
    std::string decoded;
    if (!DecodeChunked(p, end, decoded)) return OVK_ERR_ANSWER;
    if (status != 200) return OVK_ERR_HTTP_BASE - static_cast<int>(status);
    body.swap(decoded);
    return OVK_OK;
  }
  if (status != 200) return OVK_ERR_HTTP_BASE - static_cast<int>(status);
  body.assign(p, has_length ? static_cast<size_t>(length) : rest);
  return OVK_OK;
}
