// Attribute conversions shared by the element handlers.
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {

bool boolattr(const char* s) { return !(strcasecmp(s, "false") == 0 || strcmp(s, "0") == 0); }

// Skips leading whitespace itself so the sign test below sees the '-'. It parses with base
// prefixes (0x hex, leading 0 octal) and always stores the low 32 bits in *out. It returns whether
// the text fits either as an unsigned word or as a negative int32. With a 64-bit unsigned long,
// "-1" gives ULONG_MAX, which is at least the converted INT32_MIN, so it fits and *out becomes
// 0xFFFFFFFF.
bool Word32(const char* s, uint32_t* out) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') s++;
  // Cleared so that any ERANGE seen below can only come from this strtoul call.
  errno = 0;
  const unsigned long v = strtoul(s, nullptr, 0);
  // A negative number reads as its two's complement: it fits when it is at
  // least INT32_MIN.
  const bool fits = errno != ERANGE && (*s == '-' ? v >= static_cast<unsigned long>(INT32_MIN) || v == 0
                                                   : v <= UINT32_MAX);
  *out = static_cast<uint32_t>(v);
  return fits;
}

// Negative input comes back through wraparound: "-5" is stored as 0xFFFFFFFB and returned as -5.
// On overflow the error is reported and 0 returned.
int Compiler::IntAttr(const char* s) {
  uint32_t v;
  if (Word32(s, &v)) return static_cast<int>(v);
  Err("number %s does not fit 32 bits", s);
  return 0;
}

// A negative input becomes a large word and so fails the max test. For example, "-1" with max
// 65535 gives 0xFFFFFFFF, which reports the error and returns 0.
uint32_t Compiler::WordAttr(const char* what, const char* s, uint32_t max) {
  uint32_t v;
  if (Word32(s, &v) && v <= max) return v;
  Err("%s %s out of range 0-%u", what, s, max);
  return 0;
}

// Reads only the leading number and ignores anything after it. It returns -1 when there are no
// digits, on overflow, or above INT32_MAX, so a caller can treat -1 as "no id".
int getFirstItemFromIdList(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  char* end;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 0);
  if (end == s || errno == ERANGE || v > INT32_MAX) return -1;
  return static_cast<int>(v);
}

// Accepts "a" or "a<sep>b", and the whole string must be consumed. A single number gives lo == hi,
// and lo > hi is not rejected. With sep '-': "10-20" gives 10 and 20, while "10-" and "10x" fail.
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

// atts is a null-terminated array of name/value pairs. This returns the value of the first
// matching name, or nullptr.
const char* Attr(Attrs atts, const char* name) {
  for (int i = 0; atts[i]; i += 2)
    if (strcmp(atts[i], name) == 0) return atts[i + 1];
  return nullptr;
}

}  // namespace woxc
