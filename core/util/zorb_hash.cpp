#include "zorb_hash.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>

#include <charconv>
#include <memory>
#include <string_view>

namespace {

constexpr uint64_t kFnvPrime64 = 0x100000001B3ULL;

// Folds len more bytes into h: folding a text in pieces gives the hash of
// the whole text.
uint64_t FoldText(const char* text, size_t len, uint64_t h = 0) {
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<uint64_t>(toupper(static_cast<unsigned char>(text[i])));
    h *= kFnvPrime64;
  }
  return h;
}

uint64_t FoldPart(std::string_view text, uint64_t h) { return FoldText(text.data(), text.size(), h); }

uint64_t FoldDecimal(long long value, uint64_t h) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return FoldText(digits, static_cast<size_t>(end - digits), h);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

uint64_t ZORBStringToFNVhash(const char* fmt, ...) {
  if (fmt == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  va_list measure;
  va_copy(measure, ap);
  int len = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (len <= 0) {
    va_end(ap);
    return 0;
  }
  std::unique_ptr<char[]> text(new char[static_cast<size_t>(len) + 1]);
  vsnprintf(text.get(), static_cast<size_t>(len) + 1, fmt, ap);
  va_end(ap);
  return FoldText(text.get(), static_cast<size_t>(len));
}

uint64_t ZORBCalcFNVProcessHashId(int pid, const char* path, long long launch_ms, unsigned attr) {
  return ZORBStringToFNVhash("process/:%d-%s-%lld-%u", pid, path, launch_ms, attr);
}

uint64_t ZORBCalcFNVFileHashId(const char* path, int a, int b) {
  // The hashes of "permissionobject/:%d-%d" and "fileobject/:%s-%d", folded
  // piece by piece: one per detection, so no text is formatted for them.
  uint64_t inner = FoldPart("permissionobject/:", 0);
  inner = FoldDecimal(b, FoldPart("-", FoldDecimal(a, inner)));
  // Identifiers already issued carry only the low 32 bits of the inner hash,
  // printed as a signed int; keep that form (conversion is modular in C++20).
  int32_t low = static_cast<int32_t>(static_cast<uint32_t>(inner));
  uint64_t h = FoldPart("fileobject/:", 0);
  h = FoldPart(path ? path : "(null)", h);  // as printf prints a NULL %s
  return FoldDecimal(low, FoldPart("-", h));
}

void hash_binary_to_string(const unsigned char* data, char* out, unsigned long len,
                           unsigned long lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (unsigned long i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  out[2 * len] = '\0';
}

int hash_string_to_binary(const char* hex, unsigned char* out, unsigned long len) {
  for (unsigned long i = 0; i < len; ++i) {
    int hi = HexDigit(hex[2 * i]);
    if (hi < 0) return -1;  // also stops at the terminating NUL
    int lo = HexDigit(hex[2 * i + 1]);
    if (lo < 0) return -1;
    out[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return 0;
}

}  // extern "C"
