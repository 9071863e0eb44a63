/*
 * Converts between bytes and hexadecimal text, two digits per byte with the high nibble first, for
 * both wxString and std::string. HexOf does all of the encoding. Decode does all of the decoding
 * and reads characters through a callback, so one loop serves both wide and narrow text.
 */
#include "woxa_core/hex.h"

namespace WoxaCore {
namespace {

// Anything outside the ASCII digit and letter ranges gives -1, including wide characters.
int HexDigit(wxUint32 v) {
  if (v >= '0' && v <= '9') return static_cast<int>(v - '0');
  if (v >= 'a' && v <= 'f') return static_cast<int>(v - 'a' + 10);
  if (v >= 'A' && v <= 'F') return static_cast<int>(v - 'A' + 10);
  return -1;
}

std::string HexOf(const void* data, size_t length, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text(2 * length, '\0');
  for (size_t i = 0; i < length; ++i) {
    // Byte 0x3C gives '3' and then 'C', or 'c' in lower case.
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return text;
}

// digit(i) gives the i-th character of the text.
template <typename Digit>
bool Decode(size_t length, Digit digit, std::string& out) {
  out.clear();
  // out has already been cleared, so a failure never leaves partial bytes behind; odd-length text
  // such as "abc" fails here.
  if (length % 2 != 0) return false;
  std::string bytes(length / 2, '\0');
  for (size_t i = 0; i < length; i += 2) {
    const int hi = HexDigit(digit(i));
    const int lo = HexDigit(digit(i + 1));
    if (hi < 0 || lo < 0) return false;
    bytes[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  // Empty text gives empty bytes and true.
  out = std::move(bytes);
  return true;
}

}  // namespace

wxString toHexString(const void* data, size_t length, bool upperCase) {
  const std::string text = HexOf(data, length, upperCase);
  return wxString::FromAscii(text.c_str(), text.size());
}

wxString toHexString(const std::string& bytes, bool upperCase) {
  return toHexString(bytes.data(), bytes.size(), upperCase);
}

bool fromHexString(const wxString& hex, std::string& out) {
  return Decode(hex.length(), [&](size_t i) { return hex[i].GetValue(); }, out);
}

std::string toHexBytes(const std::string& bytes, bool upperCase) {
  return HexOf(bytes.data(), bytes.size(), upperCase);
}

bool fromHexBytes(const char* hex, size_t length, std::string& out) {
  return Decode(length, [&](size_t i) { return wxUint32(static_cast<unsigned char>(hex[i])); }, out);
}

}  // namespace WoxaCore
