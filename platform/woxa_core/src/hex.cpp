#include "woxa_core/hex.h"

namespace WoxaCore {
namespace {

int HexDigit(wxUniChar c) {
  const wxUint32 v = c.GetValue();
  if (v >= '0' && v <= '9') return static_cast<int>(v - '0');
  if (v >= 'a' && v <= 'f') return static_cast<int>(v - 'a' + 10);
  if (v >= 'A' && v <= 'F') return static_cast<int>(v - 'A' + 10);
  return -1;
}

}  // namespace

wxString toHexString(const void* data, size_t length, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xf];
  }
  return wxString::FromAscii(text.c_str(), text.size());
}

wxString toHexString(const std::string& bytes, bool upperCase) {
  return toHexString(bytes.data(), bytes.size(), upperCase);
}

bool fromHexString(const wxString& hex, std::string& out) {
  out.clear();
  if (hex.length() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.length() / 2);
  for (size_t i = 0; i < hex.length(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return true;
}

}  // namespace WoxaCore
