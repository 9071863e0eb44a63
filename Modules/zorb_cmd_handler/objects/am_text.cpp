#include "am_text.h"

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace WoxaPluginAm {

wxString TextFromUtf8(const char* utf8) {
  if (utf8 == nullptr) return wxString();
  const size_t length = strlen(utf8);
  // GLib refuses overlong forms, surrogates and code points above U+10FFFF;
  // wxString::FromUTF8 alone lets surrogates through.
  if (!g_utf8_validate(utf8, static_cast<gssize>(length), nullptr)) return wxString();
#if wxUSE_UNICODE_WCHAR
  // Valid UTF-8 decodes to its code points without wx's general converter
  // (which measures, then converts again): a detection sets some twenty texts.
  static_assert(sizeof(wchar_t) == 4);
  constexpr size_t kOnStack = 512;
  wchar_t stack[kOnStack];
  std::wstring heap;
  wchar_t* wide = stack;
  if (length > kOnStack) {
    heap.resize(length);  // never more characters than bytes
    wide = heap.data();
  }
  const auto* in = reinterpret_cast<const unsigned char*>(utf8);
  const unsigned char* end = in + length;
  size_t n = 0;
  while (in < end) {
    const unsigned char c = *in;
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      in += 1;
    } else if (c < 0xE0) {
      cp = (uint32_t(c & 0x1F) << 6) | (in[1] & 0x3Fu);
      in += 2;
    } else if (c < 0xF0) {
      cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(in[1] & 0x3F) << 6) | (in[2] & 0x3Fu);
      in += 3;
    } else {
      cp = (uint32_t(c & 0x07) << 18) | (uint32_t(in[1] & 0x3F) << 12) | (uint32_t(in[2] & 0x3F) << 6) |
           (in[3] & 0x3Fu);
      in += 4;
    }
    wide[n++] = static_cast<wchar_t>(cp);
  }
  return wxString(wide, n);
#else
  return wxString::FromUTF8(utf8, length);
#endif
}

void SetUtf8Attribute(WoxaCore::XMLObject& owner, wxString& member, const char* utf8) {
  member = TextFromUtf8(utf8);
  owner.SetAttributeNull(&member, false);
}

}  // namespace WoxaPluginAm
