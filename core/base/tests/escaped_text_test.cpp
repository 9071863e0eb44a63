/*
 * Runs one table through both the check and the escape: plain ASCII, tab, newline, carriage
 * return, DEL and valid multi-byte UTF-8 pass unchanged, while a NUL, control bytes, an encoded
 * surrogate, U+FFFE and U+FFFF, a stray 0xff, a cut sequence and a code point past U+10FFFF become
 * octal escapes, one per byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "zorb_escaped_text.h"

namespace {

using namespace std::string_literals;

// Texts with and without something XML cannot carry: carried ones need no
// escape; the escaped form of each (backslashes always doubled) is carried.
TEST(EscapedText, WhatXmlCannotCarryBecomesOctalAndBackslashesDouble) {
  // The 0xff case is why backslashes double: without it the escaped byte and the literal text \377
  // after it would read the same.
  struct Case {
    std::string in;
    bool carried;
    std::string escaped;
  } cases[] = {
      {"", true, ""},
      {"plain text", true, "plain text"},
      {"a\\b", true, "a\\\\b"},
      {"t\tn\nr\r\x7f", true, "t\tn\nr\r\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", true, "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"before\0after"s, false, "before\\000after"},
      {"a\x1b[31mred", false, "a\\033[31mred"},
      {"a\x01" "b", false, "a\\001b"},
      {"\x0b\x0c\x1f", false, "\\013\\014\\037"},
      {"s\xed\xa0\x80", false, "s\\355\\240\\200"},
      {"x\xef\xbf\xbe\xef\xbf\xbf", false, "x\\357\\277\\276\\357\\277\\277"},
      {"\xff\\377", false, "\\377\\\\377"},
      {"cut \xe2\x82", false, "cut \\342\\202"},
      {"\xf4\x90\x80\x80", false, "\\364\\220\\200\\200"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorb_text_is_carried(c.in), c.carried) << c.in;
    // The prefix shows that escaping appends to out and leaves what it already held.
    std::string out = "kept|";
    zorb_append_escaped_text(out, c.in);
    EXPECT_EQ(out, "kept|" + c.escaped) << c.in;
    EXPECT_TRUE(zorb_text_is_carried(c.escaped)) << c.in;
  }
}

}  // namespace
