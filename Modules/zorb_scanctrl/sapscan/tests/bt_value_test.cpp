// Code points, unit conversion, numbers and character classes.
#include <gtest/gtest.h>

#include "bt_test_util.h"

namespace {

// Tests code-point decoding and encoding in mode 0 (UTF-8 bytes), mode 1 (16-bit little-endian)
// and mode 2 (16-bit big-endian), as well as conversion between modes, decimal and hex parsing,
// and character-class tables. Decoding returns the number of bytes consumed. An invalid 8-bit byte
// is consumed alone and comes back as 0xDC00 plus that byte, while too few bytes for a 16-bit unit
// consume nothing. Encoding writes nothing when the room is too small, and a code point past
// U+10FFFF is written as U+10FFFF. A bt_chars table is set up with bt_chars_init, filled with
// class bits by bt_chars_add, and then queried per mode.
struct DecodeCase {
  Bytes text;
  uint32_t mode;
  uint32_t consumed;
  uint32_t code_point;
};

TEST(BtValue, DecodesEachModeAndCarriesInvalidBytes) {
  // Each case gives the bytes, the mode, the bytes consumed and the code point. Because cp starts
  // at 12345, the empty and odd-byte cases show that cp is set to 0 rather than left alone.
  const DecodeCase cases[] = {
      {"A", 0, 1, 'A'},
      {"\xC3\xA9", 0, 2, 0xE9},
      {"\xE2\x82\xAC", 0, 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
      {"\xED\xA0\x80", 0, 3, 0xD800},  // encoded surrogates are read back
      {"\xC0", 0, 1, 0xDCC0},
      {"\xC0\x80", 0, 1, 0xDCC0},          // overlong
      {"\xE0\x80\x80", 0, 1, 0xDCE0},      // overlong: E0 needs A0 and up
      {"\xF0\x80\x80\x80", 0, 1, 0xDCF0},  // F0 needs 90 and up
      {"\xF4\x90\x80\x80", 0, 1, 0xDCF4},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1, 0xDCF5},
      {"\xC3", 0, 1, 0xDCC3},  // truncated
      {"\x80", 0, 1, 0xDC80},
      {"", 0, 0, 0},
      {Bytes("\x41\x00", 2), 1, 2, 'A'},
      {Bytes("\x00\x41", 2), 2, 2, 'A'},
      {Bytes("\x3D\xD8\x00\xDE", 4), 1, 4, 0x1F600},
      {Bytes("\xD8\x3D\xDE\x00", 4), 2, 4, 0x1F600},
      {Bytes("\x3D\xD8\x41\x00", 4), 1, 2, 0xD83D},  // lone high surrogate
      {Bytes("\x00\xDC", 2), 1, 2, 0xDC00},
      {"A", 1, 0, 0},  // an odd byte is no unit
  };
  for (const DecodeCase& c : cases) {
    uint32_t cp = 12345;
    // An invalid sequence consumes only its first byte, so a caller that advances by the returned
    // count restarts decoding at the very next byte.
    EXPECT_EQ(bt_get_value(U8(c.text), uint32_t(c.text.size()), &cp, c.mode), c.consumed) << testing::PrintToString(c.text);
    EXPECT_EQ(cp, c.code_point) << testing::PrintToString(c.text);
  }
}

TEST(BtValue, OverlongThreeByteFormIsThreeInvalidBytes) {
  const Bytes text = "\xE0\x80\x80";
  uint32_t cp, at = 0;
  std::vector<uint32_t> seen;
  // The loop ends when a call consumes 0, which here happens only at the end of the text. E0 is
  // rejected as overlong, and each 0x80 is then a stray continuation byte.
  while (uint32_t n = bt_get_value(U8(text) + at, uint32_t(text.size() - at), &cp, 0)) {
    seen.push_back(cp);
    at += n;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xDCE0, 0xDC80, 0xDC80}));
}

struct EncodeCase {
  uint32_t code_point;
  uint32_t mode;
  uint32_t room;
  Bytes expected;  // empty: nothing fits
};

// room is the output size in bytes. For example, 0xE9 needs two UTF-8 bytes, so with room 1
// nothing is written and the count is 0. In mode 2, 0x110000 comes out as the pair for U+10FFFF.
TEST(BtValue, EncodesWithinTheRoomGiven) {
  const EncodeCase cases[] = {
      {'A', 0, 1, "A"},
      {0xE9, 0, 2, "\xC3\xA9"},
      {0xE9, 0, 1, ""},
      {0x20AC, 0, 3, "\xE2\x82\xAC"},
      {0x1F600, 0, 4, "\xF0\x9F\x98\x80"},
      {0x1F600, 0, 3, ""},
      {0x110000, 0, 4, "\xF4\x8F\xBF\xBF"},
      {0xFFFFFFFF, 0, 4, "\xF4\x8F\xBF\xBF"},
      {'A', 1, 2, Bytes("A\0", 2)},
      {'A', 2, 2, Bytes("\0A", 2)},
      {'A', 1, 1, ""},
      {0x1F600, 1, 4, Bytes("\x3D\xD8\x00\xDE", 4)},
      {0x1F600, 2, 4, Bytes("\xD8\x3D\xDE\x00", 4)},
      {0x1F600, 1, 3, ""},
      {0x110000, 2, 4, Bytes("\xDB\xFF\xDF\xFF", 4)},
  };
  for (const EncodeCase& c : cases) {
    // out holds more bytes than any room used here, and only the first n bytes are compared.
    uint8_t out[8] = {0};
    const uint32_t n = bt_put_value(out, c.room, c.code_point, c.mode);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), n), c.expected) << std::hex << c.code_point << " mode " << c.mode;
  }
}

TEST(BtValue, ConvertWritesOneTruncatedUnitPerCodePoint) {
  uint8_t out[16];
  uint32_t len = sizeof out;
  // Returns the source bytes consumed (2). Each code point is written as one unit of the target
  // mode, so 0xE9 becomes the single byte 0xE9.
  EXPECT_EQ(bt_convert(U8(Bytes("\xC3\xA9")), 2, 0, out, &len, 0), 2u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), len), "\xE9");

  len = sizeof out;
  // A unit is the code point cut to the unit width. In mode 2, 0x1F600 keeps its low 16 bits,
  // 0xF600, and is written high byte first.
  EXPECT_EQ(bt_convert(U8(Bytes("ab\xF0\x9F\x98\x80")), 6, 0, out, &len, 2), 6u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), len), Bytes("\0a\0b\xF6\x00", 6));

  // Stops at the end of the output, reporting what it took.
  len = 3;
  // Three bytes of room hold one 2-byte LE16 unit, so the call takes 1 source byte and sets len to
  // 2.
  EXPECT_EQ(bt_convert(U8(Bytes("abc")), 3, 0, out, &len, 1), 1u);
  EXPECT_EQ(len, 2u);
}

TEST(BtNumber, ParsesDigitsAndPicksTheWidth) {
  const uint8_t* end = nullptr;
  const Bytes big = "4294967296";
  // bt_dec keeps 2^32 in 64 bits and sets end to one past the last digit.
  EXPECT_EQ(bt_dec(U8(big), 10, &end), 4294967296ull);
  EXPECT_EQ(end, U8(big) + 10);
  EXPECT_EQ(bt_dec32(U8(big), 10, nullptr), 0u);  // 32 bits wrap
  const Bytes stop = "123x";
  // Parsing stops at the first non-digit, and end points at 'x'.
  EXPECT_EQ(bt_dec(U8(stop), 4, &end), 123u);
  EXPECT_EQ(end, U8(stop) + 3);
  const Bytes hex = "fFz";
  // Hex digits of either case are read, and 'z' stops parsing after two bytes.
  EXPECT_EQ(bt_hex(U8(hex), 3, &end), 0xFFu);
  EXPECT_EQ(end, U8(hex) + 2);
  // Nine hex digits give 2^32 with no wrap.
  EXPECT_EQ(bt_hex(U8(Bytes("100000000")), 9, nullptr), 0x100000000ull);
  EXPECT_EQ(bt_hex(U8(Bytes("10000000")), 8, nullptr), 0x10000000ull);

  uint32_t value = 7;
  const Bytes wide = InMode("42;", 2);
  // The decode forms take a length and a mode and return the bytes consumed. Two BE16 digits use 4
  // bytes before ';' stops them, and the value grows as 7*10+4 = 74, then 74*10+2 = 742.
  EXPECT_EQ(bt_decode_dec(U8(wide), uint32_t(wide.size()), &value, 2), 4u);
  EXPECT_EQ(value, 742u);  // accumulates onto the value given
  value = 0;
  // Two hex digits consume 2 bytes before 'G': 1, then 1*16+10 = 26.
  EXPECT_EQ(bt_decode_hex(U8(Bytes("1aG")), 3, &value, 0), 2u);
  EXPECT_EQ(value, 0x1Au);
}

TEST(BtChars, FindSkipAndReverseSearchesPerMode) {
  bt_chars table;
  bt_chars_init(table);
  // Class bits are per byte value: space and tab get 0x1, ';' gets 0x2, and 0x4 is given to no
  // byte.
  bt_chars_add(table, U8(Bytes(" \t")), 2, 0x1);
  bt_chars_add(table, U8(Bytes(";")), 1, 0x2);
  for (uint32_t mode : {0u, 1u, 2u}) {
    const uint32_t w = mode ? 2 : 1;
    const Bytes text = InMode("  ab;c ", mode);
    const uint32_t len = uint32_t(text.size());
    // ';' is unit 4 of "  ab;c ". A class that is never present gives the full length.
    EXPECT_EQ(bt_chars_find(table, 0x2, U8(text), len, mode), 4 * w) << mode;
    EXPECT_EQ(bt_chars_find(table, 0x4, U8(text), len, mode), len) << mode;
    EXPECT_EQ(bt_chars_skip(table, 0x1, U8(text), len, mode), 2 * w) << mode;
    EXPECT_EQ(bt_chars_skip(table, 0x2, U8(text), len, mode), 0u) << mode;
    // Reverse results count back from the end to the unit found: the last space is unit 6 of 7, so
    // the result is 7 - 6 = 1 unit.
    EXPECT_EQ(bt_chars_rfind(table, 0x1, U8(text), len, mode), w) << mode;  // the last unit itself
    EXPECT_EQ(bt_chars_rfind(table, 0x2, U8(text), len, mode), 3 * w) << mode;
    // With no match the result is len plus one unit, one step before the first unit by the same
    // count.
    EXPECT_EQ(bt_chars_rfind(table, 0x4, U8(text), len, mode), len + w) << mode;
    // The last unit outside class 0x1 is 'c', at unit 5, so the result is 7 - 5 = 2 units.
    EXPECT_EQ(bt_chars_rskip(table, 0x1, U8(text), len, mode), 2 * w) << mode;  // trailing run of one
  }
  // In 16-bit modes a unit whose other byte is set is in no class.
  const Bytes not_ascii("\x20\x01", 2);
  EXPECT_EQ(bt_chars_find(table, 0x1, U8(not_ascii), 2, 1), 2u);
  // An odd trailing byte is not a unit.
  EXPECT_EQ(bt_chars_find(table, 0x2, U8(Bytes("a\0;", 3)), 3, 1), 2u);
}

}  // namespace
