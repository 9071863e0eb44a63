#include <string.h>
#include <strings.h>

#include "ovk_http.h"
#include "ovkufeng.h"

namespace {

bool ParseDecimal(const char* p, const char* end, uint64_t limit, uint64_t& out) {
  if (p == end) return false;
  out = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    out = out * 10 + static_cast<uint64_t>(*p - '0');
    if (out > limit) return false;
  }
  return true;
}

const char* FindCrlf(const char* p, const char* end) {
  for (; p + 1 < end; ++p)
    if (p[0] == '\r' && p[1] == '\n') return p;
  return nullptr;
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
  if (!ParseDecimal(data + 9, data + 12, 999, status) || status < 100) return OVK_ERR_ANSWER;

  bool has_length = false;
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
    static const char kLength[] = "Content-Length";
    if (static_cast<size_t>(colon - p) == sizeof kLength - 1 && strncasecmp(p, kLength, sizeof kLength - 1) == 0) {
      const char* v = colon + 1;
      while (v < e && (*v == ' ' || *v == '\t')) ++v;
      const char* ve = e;
      while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
      if (has_length || !ParseDecimal(v, ve, max_answer, length)) return OVK_ERR_ANSWER;
      has_length = true;
    }
    p = e + 2;
  }
  const size_t rest = static_cast<size_t>(end - p);
  if (has_length && length > rest) return OVK_ERR_ANSWER;  // cut short
  if (status != 200) return OVK_ERR_HTTP_BASE - static_cast<int>(status);
  body.assign(p, has_length ? static_cast<size_t>(length) : rest);
  return OVK_OK;
}
