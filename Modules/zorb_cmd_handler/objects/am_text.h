// Helpers of the event and metrics setters: every setter stores its value and
// marks the attribute present, whatever the value was.
#pragma once

#include <woxa_core/xml_object.h>

namespace WoxaPluginAm {

// The text of a NUL-terminated UTF-8 string; NULL or bytes that are not
// valid UTF-8 give the empty text.
wxString TextFromUtf8(const char* utf8);

// member = TextFromUtf8(utf8), marked present in owner.
void SetUtf8Attribute(WoxaCore::XMLObject& owner, wxString& member, const char* utf8);

// member = value, marked present in owner.
template <class T, class V>
void SetPresent(WoxaCore::XMLObject& owner, T& member, const V& value) {
  member = value;
  owner.SetAttributeNull(&member, false);
}

}  // namespace WoxaPluginAm

// Defines Class::Setter(const char*) storing into member through
// SetUtf8Attribute.
#define AM_UTF8_SETTER(Class, Setter, member) \
  void Class::Setter(const char* value) { SetUtf8Attribute(*this, member, value); }
// The same for a setter that returns its object.
#define AM_UTF8_CHAINED_SETTER(Class, Setter, member)           \
  Class& Class::Setter(const char* value) {                   \
    SetUtf8Attribute(*this, member, value);                   \
    return *this;                                             \
  }
