/*
 * Decides whether machine ids, log tags and file names from requests may be used, and checks or
 * repairs UTF-8 text. IsValidVmId builds on IsHarmlessVmId and then IsValidUtf8, so every id check
 * shares the 47-byte and slash rules. Utf8OrEmpty and Utf8Repaired both test with IsValidUtf8
 * first and differ only in what they return for bad bytes.
 */
#include "cmd_names.h"

#include <ctype.h>
#include <glib.h>
#include <string.h>

namespace cmd {

bool IsHarmlessVmId(const char* vm_id) {
  if (vm_id == nullptr) return false;
  // strnlen reads at most 48 bytes, so an id with no NUL in its 48-byte field is never read past.
  // A result of 48 means no terminator was found, and the id is refused.
  size_t n = strnlen(vm_id, 48);
  if (n > 47) return false;
  if (memchr(vm_id, '/', n) != nullptr) return false;
  return strcmp(vm_id, ".") != 0 && strcmp(vm_id, "..") != 0;
}

bool IsValidVmId(const char* vm_id) {
  if (!IsHarmlessVmId(vm_id) || vm_id[0] == '\0' || vm_id[0] == '.') return false;
  const size_t n = strlen(vm_id);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(vm_id[i]);
    if (c <= ' ' || c == 0x7f || c == '*') return false;
  }
  // Not UTF-8 (bytes 0xFE, 0xFF, broken sequences): no name the agent can
  // show or match again.
  return IsValidUtf8(vm_id, n);
}

bool IsLogTagId(const char* vm_id) {
  if (vm_id == nullptr || !isalnum(static_cast<unsigned char>(vm_id[0]))) return false;
  const size_t n = strnlen(vm_id, 48);
  if (n > 47) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(vm_id[i])) && vm_id[i] != '-') return false;
  return true;
}

bool IsPlainFileName(const char* name, size_t length) {
  if (name == nullptr || length == 0) return false;
  if (memchr(name, '\0', length) != nullptr || memchr(name, '/', length) != nullptr) return false;
  if (length == 1 && name[0] == '.') return false;
  if (length == 2 && name[0] == '.' && name[1] == '.') return false;
  return true;
}

bool IsValidUtf8(const char* text, size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned int cp;
    unsigned int min;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // At least extra bytes must follow the lead byte. With length 3, i 2 and extra 1, 3-2 <= 1
    // holds, so a sequence cut off at the end is refused.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Example: C3 A9 gives cp (0x03<<6)|0x29 = 0xE9, which is at least 0x80, so it passes. C0 80
    // gives 0, below 0x80, and is refused as overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

std::string Utf8OrEmpty(const char* text, size_t length) {
  if (text == nullptr || !IsValidUtf8(text, length)) return std::string();
  return std::string(text, length);
}

std::string Utf8Repaired(const char* text) {
  if (text == nullptr) return std::string();
  if (IsValidUtf8(text, strlen(text))) return text;
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string repaired(valid ? valid : "");
  g_free(valid);
  return repaired;
}

}  // namespace cmd
