// Attribute conversions shared by the element handlers.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {

bool boolattr(const char* s) { return !(strcasecmp(s, "false") == 0 || strcmp(s, "0") == 0); }

int intattr(const char* s) { return static_cast<int>(strtoul(s, nullptr, 0)); }

int getFirstItemFromIdList(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  char* end;
  const unsigned long v = strtoul(s, &end, 0);
  if (end == s) return -1;
  return static_cast<int>(v);
}

bool NumberPair(const char* s, char sep, unsigned long max, unsigned long* lo, unsigned long* hi) {
  char* end;
  const unsigned long a = strtoul(s, &end, 0);
  if (end == s) return false;
  unsigned long b = a;
  if (*end == sep) {
    const char* t = end + 1;
    b = strtoul(t, &end, 0);
    if (end == t) return false;
  }
  if (*end || a > max || b > max) return false;
  *lo = a;
  *hi = b;
  return true;
}

bool isIPv6(const char* s) { return strchr(s, ':') != nullptr; }

const char* Attr(Attrs atts, const char* name) {
  for (int i = 0; atts[i]; i += 2)
    if (strcmp(atts[i], name) == 0) return atts[i + 1];
  return nullptr;
}

}  // namespace woxc
