// Unit-mode sniffing by zero bytes, and unit tests on a single code unit.
#include "bt_unit.h"
#include "sapscan_ctx.h"

namespace {
constexpr uint32_t kSniffBytes = 128;
}

extern "C" {

// Counts zero bytes at even and odd offsets of the first pairs, at most 128 bytes, and returns 0
// for 8-bit, 1 for UTF-16LE, 2 for UTF-16BE, or -1 when a short input is left undecided.
int sniff_encoding(const uint8_t* bytes, uint32_t len, int decide) {
  const uint32_t n = len < kSniffBytes ? len : kSniffBytes;
  uint32_t even = 0, odd = 0, i = 0;
  for (; i + 2 <= n; i += 2) {
    even += bytes[i] == 0;
    odd += bytes[i + 1] == 0;
    if (i + 2 >= 8 && even == 0 && odd == 0) return 0;
    if (even > 3 && odd > 3) return 0;
  }
  if (n & 1) even += bytes[n - 1] == 0;
  if (len < kSniffBytes && decide == 0) return (even > 3 && odd > 3) ? 0 : -1;
  // Zeros fill the odd bytes of more than half the pairs: with n = 128, odd must exceed 32.
  if (2 * odd > n / 2 && even <= 3) return 1;
  if (2 * even > n / 2 && odd < 4) return 2;
  return 0;
}

int unit_is_letter(const uint8_t* text, int mode) {
  const int c = bt::AsciiUnit(text, uint32_t(mode));
  return c >= 0 && bt::IsAsciiLetter(uint32_t(c)) ? 1 : 0;
}

int unit_equals(const uint8_t* text, char character, int mode) {
  return bt::AsciiUnit(text, uint32_t(mode)) == (unsigned char)character ? 1 : 0;
}

}  // extern "C"
