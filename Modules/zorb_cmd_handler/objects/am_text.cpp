#include "am_text.h"

#include <glib.h>

#include <cstring>

namespace WoxaPluginAm {

wxString TextFromUtf8(const char* utf8, size_t maxBytes) {
  if (utf8 == nullptr) return wxString();
  const size_t length = strnlen(utf8, maxBytes);
  // GLib refuses overlong forms, surrogates and code points above U+10FFFF.
  if (!g_utf8_validate(utf8, static_cast<gssize>(length), nullptr)) return wxString();
  return wxString::FromUTF8(utf8, length);
}

wxString TextFromUtf8(const char* utf8) {
  return utf8 == nullptr ? wxString() : TextFromUtf8(utf8, strlen(utf8));
}

void SetUtf8Attribute(WoxaCore::XMLObject& owner, wxString& member, const char* utf8) {
  member = TextFromUtf8(utf8);
  owner.SetAttributeNull(&member, false);
}

}  // namespace WoxaPluginAm
