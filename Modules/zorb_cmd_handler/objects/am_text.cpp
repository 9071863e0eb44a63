#include "am_text.h"

#include <glib.h>

#include <cstring>

namespace WoxaPluginAm {

wxString TextFromUtf8(const char* utf8) {
  if (utf8 == nullptr) return wxString();
  const size_t length = strlen(utf8);
  // GLib refuses overlong forms, surrogates and code points above U+10FFFF;
  // wxString::FromUTF8 alone lets surrogates through.
  if (!g_utf8_validate(utf8, static_cast<gssize>(length), nullptr)) return wxString();
  return wxString::FromUTF8(utf8, length);
}

void SetUtf8Attribute(WoxaCore::XMLObject& owner, wxString& member, const char* utf8) {
  member = TextFromUtf8(utf8);
  owner.SetAttributeNull(&member, false);
}

}  // namespace WoxaPluginAm
