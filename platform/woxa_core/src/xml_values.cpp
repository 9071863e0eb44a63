#include "xml_values.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace WoxaCore::detail {
namespace {

bool ParseInteger(const wxString& text, long long min, long long max, long long* value) {
  const std::string s = text.utf8_string();
  if (s.empty() || (s[0] != '-' && s[0] != '+' && (s[0] < '0' || s[0] > '9'))) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

wxString FormatValue(const AttributeBinding& binding) {
  struct Visitor {
    wxString operator()(bool* v) const { return *v ? "true" : "false"; }
    wxString operator()(int* v) const { return wxString::Format("%d", *v); }
    wxString operator()(long long* v) const { return wxString::Format("%lld", *v); }
    wxString operator()(wxString* v) const { return *v; }
  };
  return std::visit(Visitor{}, binding.member);
}

bool ParseValue(AttributeBinding& binding, const wxString& text, wxString* error) {
  bool ok = true;
  const char* expected = "";
  if (auto** b = std::get_if<bool*>(&binding.member)) {
    expected = "a boolean";
    if (text.IsSameAs("true", false) || text == "1") **b = true;
    else if (text.IsSameAs("false", false) || text == "0") **b = false;
    else ok = false;
  } else if (auto** i = std::get_if<int*>(&binding.member)) {
    expected = "a 32-bit integer";
    long long v = 0;
    ok = ParseInteger(text, INT_MIN, INT_MAX, &v);
    if (ok) **i = static_cast<int>(v);
  } else if (auto** l = std::get_if<long long*>(&binding.member)) {
    expected = "a 64-bit integer";
    long long v = 0;
    ok = ParseInteger(text, LLONG_MIN, LLONG_MAX, &v);
    if (ok) **l = v;
  } else {
    *std::get<wxString*>(binding.member) = text;
  }
  if (!ok && error)
    *error = wxString::Format("attribute \"%s\": \"%s\" is not %s", binding.name, text, expected);
  return ok;
}

bool AppendEscaped(std::string& out, const wxString& text) {
  for (wxUniChar ch : text) {
    const wxUint32 cp = ch.GetValue();
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return false;
  }
  for (char c : text.utf8_string()) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return true;
}

}  // namespace WoxaCore::detail
