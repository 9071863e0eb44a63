// Small helpers of the pattern code. 32-bit mask helpers with a defined result for shifts of 32 or more: the
// bits are shifted out, as if the word were wider and then cut to 32 bits.
#pragma once

#include <cstdint>

namespace woxc {

constexpr uint32_t shl32(uint32_t v, unsigned n) { return n >= 32 ? 0 : v << n; }
constexpr uint32_t ones32(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }
constexpr uint32_t bit32(int n) { return n < 0 || n >= 32 ? 0 : 1u << n; }
// Whether shl32(v, n) drops a set bit.
constexpr bool shl32_drops(uint32_t v, unsigned n) { return n != 0 && (n >= 32 ? v != 0 : (v >> (32 - n)) != 0); }

// Value of a hex digit (either case), -1 for any other byte.
constexpr int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace woxc
