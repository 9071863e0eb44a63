/*
 * Drives zorb_read_decimal through one table of texts and bounds: each bound and one past it, an
 * empty text, signs, blanks, letters, a hex prefix, an embedded NUL, and a twenty-one-digit text
 * that is refused even though its value is only one.
 */
#include <gtest/gtest.h>

#include <string>

#include "zorb_decimal.h"

namespace {

TEST(Decimal, ReadsDigitsOnlyWithinTheBound) {
  struct Case {
    std::string text;
    uint64_t max;
    bool read;
    uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"7", 7, true, 7},
      {"8", 7, false, 0},
      {"9", 0, false, 0},
      {"007", 7, true, 7},
      {"4294967295", UINT32_MAX, true, UINT32_MAX},
      {"4294967296", UINT32_MAX, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999", UINT64_MAX, false, 0},
      {"000000000000000000001", UINT64_MAX, false, 0},  // past twenty digits
      {"", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"1a", 10, false, 0},
      {"0x1", 10, false, 0},
      {std::string("1\0", 2), 10, false, 0},
  };
  for (const Case& c : cases) {
    // 12345 is no case's value, so a refused read that still wrote to value fails the second
    // check.
    uint64_t value = 12345;
    EXPECT_EQ(zorb_read_decimal(c.text, c.max, &value), c.read) << "'" << c.text << "' max " << c.max;
    EXPECT_EQ(value, c.read ? c.value : 12345u) << "'" << c.text << "'";
  }
}

}  // namespace
