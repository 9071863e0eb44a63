#include "xml_values.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zorb_escaped_text.h"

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
    *error = wxString::Format("attribute \"%s\": \"%s\" is not %s", binding.NameText(), text, expected);
  return ok;
}

namespace {

bool XmlCharacter(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

#if !wxUSE_UNICODE_WCHAR
// Appends one character XML can carry: escaped when markup, tab, newline or
// return, else as its UTF-8 bytes.
void AppendCharacter(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    switch (cp) {
      case '&': out += "&amp;"; return;
      case '<': out += "&lt;"; return;
      case '>': out += "&gt;"; return;
      case '"': out += "&quot;"; return;
      case '\t': out += "&#9;"; return;
      case '\n': out += "&#10;"; return;
      case '\r': out += "&#13;"; return;
      default: out += static_cast<char>(cp); return;
    }
  }
  char bytes[4];
  size_t n;
  if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    n = 1;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    n = 2;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    n = 3;
  }
  bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(bytes, n);
}
#endif

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

namespace {

// Appends text XML carries as an attribute value; false, with out as it
// was, at the first character it cannot carry.
bool AppendCarried(std::string& out, const wxString& text) {
#if wxUSE_UNICODE_WCHAR
  // The stored wide characters are the code points (wchar_t holds UTF-32
  // here): one pass checks, escapes and encodes them into room made first
  // (a character takes at most 6 bytes: "&quot;"; UTF-8 at most 4).
  static_assert(sizeof(wchar_t) == 4);
  const wchar_t* chars = text.wx_str();
  const size_t count = text.length();
  const size_t start = out.size();
  out.resize(start + 6 * count);
  char* p = out.data() + start;
  for (size_t i = 0; i < count; ++i) {
    const auto cp = static_cast<uint32_t>(chars[i]);
    if (cp >= 0x20 && cp < 0x80) {
      switch (cp) {
        case '&': memcpy(p, "&amp;", 5); p += 5; break;
        case '<': memcpy(p, "&lt;", 4); p += 4; break;
        case '>': memcpy(p, "&gt;", 4); p += 4; break;
        case '"': memcpy(p, "&quot;", 6); p += 6; break;
        default: *p++ = static_cast<char>(cp);
      }
      continue;
    }
    if (!XmlCharacter(cp)) {
      out.resize(start);
      return false;
    }
    switch (cp) {
      case '\t': memcpy(p, "&#9;", 4); p += 4; continue;
      case '\n': memcpy(p, "&#10;", 5); p += 5; continue;
      case '\r': memcpy(p, "&#13;", 5); p += 5; continue;
    }
    if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return true;
#else
  for (wxUniChar ch : text)
    if (!XmlCharacter(ch.GetValue())) return false;
  for (wxUniChar ch : text) AppendCharacter(out, ch.GetValue());
  return true;
#endif
}

// The stored characters as bytes, each in the UTF-8 pattern of its value
// even where that is no UTF-8 (a lone surrogate), so that the escape below
// spells every one of them.
std::string CharacterBytes(const wxString& text) {
  std::string bytes;
  for (wxUniChar ch : text) {
    const uint32_t cp = ch.GetValue();
    if (cp < 0x80) {
      bytes += static_cast<char>(cp);
    } else if (cp < 0x800) {
      bytes += static_cast<char>(0xC0 | (cp >> 6));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      bytes += static_cast<char>(0xE0 | (cp >> 12));
      bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Past U+10FFFF no UTF-8: escaped whole.
      bytes += static_cast<char>(0xF0 | ((cp >> 18) & 0x0F));
      bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return bytes;
}

}  // namespace

void AppendEscaped(std::string& out, const wxString& text) {
  if (AppendCarried(out, text)) return;
  // A text holding a character XML cannot carry (a control byte in a file
  // name, a NUL in a script's text) goes in its escaped form rather than
  // failing the whole document: the record still reaches its reader, and
  // the exact text reads back from it.
  std::string escaped;
  zorb_append_escaped_text(escaped, CharacterBytes(text));
  for (const char c : escaped) {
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
}

void AppendValue(std::string& out, const AttributeBinding& binding) {
  struct Visitor {
    std::string& out;
    void operator()(const bool* v) const { out += *v ? "true" : "false"; }
    void operator()(const int* v) const { AppendInteger(out, *v); }
    void operator()(const long long* v) const { AppendInteger(out, *v); }
    void operator()(const wxString* v) const { AppendEscaped(out, *v); }
  };
  std::visit(Visitor{out}, binding.member);
}

}  // namespace WoxaCore::detail
