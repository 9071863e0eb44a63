// Decimal and hexadecimal parsing of ASCII digits.
#include "bt_text.h"
#include "bt_unit.h"

namespace {

// Reads 8-bit ASCII digits only, with no unit mode.
template <typename T>
T ParseDigits(const uint8_t* text, uint32_t length, const uint8_t** end, bool hex) {
  T value = 0;
  uint32_t i = 0;
  for (; i < length; ++i) {
    const int digit = hex ? bt::HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) break;
    // bt_dec32 of "4294967296" gives 0.
    value = value * (hex ? 16 : 10) + T(digit);  // wraps by design
  }
  // end gets the first non-digit, or text + length when every byte is a digit.
  if (end) *end = text + i;
  return value;
}

}  // namespace

extern "C" {

uint32_t bt_dec32(const uint8_t* text, uint32_t length, const uint8_t** end) {
  return ParseDigits<uint32_t>(text, length, end, false);
}
uint64_t bt_dec64(const uint8_t* text, uint32_t length, const uint8_t** end) {
  return ParseDigits<uint64_t>(text, length, end, false);
}
uint64_t bt_dec(const uint8_t* text, uint32_t length, const uint8_t** end) {
  // Nine decimal digits are at most 999999999, which fits 32 bits, so the shorter parse is used;
  // ten or more go to 64 bits.
  return length < 10 ? bt_dec32(text, length, end) : bt_dec64(text, length, end);
}
uint32_t bt_hex32(const uint8_t* text, uint32_t length, const uint8_t** end) {
  return ParseDigits<uint32_t>(text, length, end, true);
}
uint64_t bt_hex64(const uint8_t* text, uint32_t length, const uint8_t** end) {
  return ParseDigits<uint64_t>(text, length, end, true);
}
uint64_t bt_hex(const uint8_t* text, uint32_t length, const uint8_t** end) {
  // Eight hex digits fit 32 bits; nine or more go to 64 bits.
  return length < 9 ? bt_hex32(text, length, end) : bt_hex64(text, length, end);
}

// Adds to what *value already holds, so the caller must set it first, and overflow wraps. Units
// are read in the given mode, and the bytes consumed are returned.
uint32_t bt_decode_number(const uint8_t* text, uint32_t length, uint32_t* value, uint32_t mode, int hex) {
  length = bt::WholeUnits(length, mode);
  const uint32_t width = bt::UnitSize(mode);
  uint32_t used = 0;
  for (; used < length; used += width) {
    const int c = bt::AsciiUnit(text + used, mode);
    const int digit = hex ? bt::HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) break;
    *value = *value * (hex ? 16u : 10u) + uint32_t(digit);
  }
  return used;
}

uint32_t bt_decode_hex(const uint8_t* text, uint32_t length, uint32_t* value, uint32_t mode) {
  return bt_decode_number(text, length, value, mode, 1);
}
uint32_t bt_decode_dec(const uint8_t* text, uint32_t length, uint32_t* value, uint32_t mode) {
  return bt_decode_number(text, length, value, mode, 0);
}

}  // extern "C"
