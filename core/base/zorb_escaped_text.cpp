/*
 * Judges text one UTF-8 character at a time for whether XML can carry it, and writes an escaped
 * copy in which each byte that cannot be carried becomes a backslash and three octal digits and
 * each backslash is doubled. zorb_carried_character decodes and judges; the check stops at its
 * first zero, the escape escapes that one byte and goes on.
 */
#include "zorb_escaped_text.h"

namespace {

bool XmlCarries(unsigned int cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

size_t zorb_carried_character(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return XmlCarries(c) ? 1 : 0;
  size_t len;
  unsigned int min;
  if (c >= 0xc2 && c <= 0xdf) len = 2, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) len = 3, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, min = 0x10000;
  else return 0;
  if (n < len) return 0;
  // 0x7f >> len keeps the lead byte's payload bits: e6 bc a2 starts at 6 and decodes to 0x6F22.
  unsigned int cp = c & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  // Surrogates and values past U+10FFFF are not UTF-8; the rest of what
  // XML refuses is valid UTF-8 but no XML character.
  if (cp < min || !XmlCarries(cp)) return 0;
  return len;
}

bool zorb_text_is_carried(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  while (n > 0) {
    const size_t len = zorb_carried_character(s, n);
    if (len == 0) return false;
    s += len;
    n -= len;
  }
  return true;
}

void zorb_append_escaped_text(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  out.reserve(out.size() + n);
  while (n > 0) {
    size_t len = zorb_carried_character(s, n);
    if (len == 0) {
      const char octal[4] = {'\\', static_cast<char>('0' + (s[0] >> 6)), static_cast<char>('0' + ((s[0] >> 3) & 7)),
                             static_cast<char>('0' + (s[0] & 7))};
      out.append(octal, sizeof octal);
      // Only the first byte is escaped and the next is judged afresh, so a cut sequence is escaped
      // byte by byte.
      len = 1;
    } else if (s[0] == '\\') {
      out += "\\\\";
    } else {
      out.append(reinterpret_cast<const char*>(s), len);
    }
    s += len;
    n -= len;
  }
}
