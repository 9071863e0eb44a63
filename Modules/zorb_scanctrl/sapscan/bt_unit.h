// Unit helpers shared by the text primitives.
#pragma once

#include <stdint.h>

namespace bt {

inline uint32_t UnitSize(uint32_t mode) { return mode == 0 ? 1u : 2u; }

// Lengths in a 16-bit mode count whole units only.
inline uint32_t WholeUnits(uint32_t length, uint32_t mode) { return mode == 0 ? length : length & ~1u; }

// The unit at p as a number: the byte in mode 0, the 16-bit value in the
// mode's byte order otherwise.
inline uint32_t RawUnit(const uint8_t* p, uint32_t mode) {
  if (mode == 0) return p[0];
  return mode == 1 ? (uint32_t(p[0]) | uint32_t(p[1]) << 8) : (uint32_t(p[0]) << 8 | uint32_t(p[1]));
}

// The ASCII character a unit carries, or -1 when its other byte is not 0.
inline int AsciiUnit(const uint8_t* p, uint32_t mode) {
  if (mode == 0) return p[0];
  const uint8_t ascii = mode == 1 ? p[0] : p[1];
  const uint8_t other = mode == 1 ? p[1] : p[0];
  return other == 0 ? ascii : -1;
}

inline int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool IsAsciiLetter(uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace bt
