// The stream decoders and encoders: edge cases, the differences from the
// usual codecs that are there by design, and decoding in pieces.
#include <gtest/gtest.h>

#include "bt_test_util.h"

namespace {

// Each test starts with the decoder tables built; bt_decode_init answers 0 when it succeeds.
class BtCodec : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bt_decode_init(), 0); }
};

// len goes in as the room and comes back as the bytes written; the return value is the input bytes
// consumed, so a test can check both.
Bytes HtmlDecode(const Bytes& in, uint32_t mode, uint32_t flags, uint32_t* consumed = nullptr, uint32_t room = 256) {
  Bytes out(room, '\0');
  uint32_t len = room;
  const uint32_t used = bt_html_decode(U8(in), uint32_t(in.size()), reinterpret_cast<uint8_t*>(out.data()), &len, mode, flags);
  if (consumed) *consumed = used;
  return out.substr(0, len);
}

// Same shape as HtmlDecode, with the unit mode last since most rows are 8-bit.
Bytes Base64Decode(const Bytes& in, uint32_t flags, uint32_t* consumed = nullptr, uint32_t room = 256, uint32_t mode = 0) {
  Bytes out(room, '\0');
  uint32_t len = room;
  const uint32_t used = bt_base64_decode(U8(in), uint32_t(in.size()), reinterpret_cast<uint8_t*>(out.data()), &len, mode, flags);
  if (consumed) *consumed = used;
  return out.substr(0, len);
}

// The output is sized above the input because one invalid input byte becomes three UTF-8 bytes.
Bytes UrlDecode(const Bytes& in, uint32_t* consumed = nullptr, uint32_t mode = 0) {
  Bytes out(in.size() * 2 + 8, '\0');
  uint32_t len = uint32_t(out.size());
  const uint32_t used = bt_url_decode(U8(in), uint32_t(in.size()), reinterpret_cast<uint8_t*>(out.data()), &len, mode);
  if (consumed) *consumed = used;
  return out.substr(0, len);
}

// *state is both input and output: bit 0 marks the final window and bit 1 an open base64 run, as
// the rows' state_in and state_out show.
Bytes Utf7Decode(const Bytes& in, uint32_t* state, uint32_t* consumed = nullptr, uint32_t mode = 0, uint32_t room = 256) {
  Bytes out(room, '\0');
  uint32_t len = room;
  const uint32_t used = bt_utf7_decode(U8(in), uint32_t(in.size()), reinterpret_cast<uint8_t*>(out.data()), &len, mode, state);
  if (consumed) *consumed = used;
  return out.substr(0, len);
}

// why labels a failing row; consumed is the number of input bytes the decoder must report.
struct DecodeRow {
  const char* why;
  Bytes input;
  uint32_t flags;
  Bytes output;
  uint32_t consumed;
};

// Without BT_HTML_FINAL, a reference cut at the window end stays unconsumed ("x&lt" consumes 1).
// With it, the reference is decoded or copied. A numeric reference that overflows saturates to
// U+10FFFF: 4294967361 is 2^32+65, so wrapping would have given 'A'.
TEST_F(BtCodec, HtmlDecodeEdgeTable) {
  const uint32_t F = BT_HTML_FINAL;
  const DecodeRow rows[] = {
      {"named", "a&lt;b", F, "a<b", 6},
      {"named without ';'", "a&ltb", F, "a<b", 5},
      {"named at a window end waits", "x&lt", 0, "x", 1},
      {"named at the final end", "x&lt", F, "x<", 4},
      {"decimal into UTF-8", "&#233;", F, "\xC3\xA9", 6},
      {"hex, longest keyword wins", "&#x41;", F, "A", 6},
      {"upper-case hex", "&#X41;", F, "A", 6},
      {"digits at a window end wait", "&#65", 0, "", 0},
      {"digits at the final end", "&#65", F, "A", 4},
      {"no digit is kept", "&#;", F, "&#;", 3},
      {"no hex digit is kept", "&#xg;", F, "&#xg;", 5},
      {"overflow saturates, never wraps", "&#4294967361;", F, "\xF4\x8F\xBF\xBF", 13},
      {"hex overflow saturates", "&#x100000041;", F, "\xF4\x8F\xBF\xBF", 13},
      {"unknown entity unchanged", "&unknown;", F, "&unknown;", 9},
      {"undecided '&' waits", "a&am", 0, "a", 1},
      {"undecided '&' at the final end", "a&am", F, "a&am", 4},
      {"lone '&' final", "&", F, "&", 1},
      {"case-sensitive names", "&Amp;", F, "&Amp;", 5},
      {"upper-case forms in the table", "&AMP;&QUOT;", F, "&\"", 11},
      {"breaks dropped, literal and decoded", "a\tb&Tab;c&NewLine;\r", F | BT_HTML_DROP_BREAKS, "abc", 19},
      {"breaks kept otherwise", "a&Tab;", F, "a\t", 6},
      {"invalid bytes copied as they are", "\xC0&amp;\xFF", F, "\xC0&\xFF", 7},
  };
  for (const DecodeRow& row : rows) {
    uint32_t used = 0;
    EXPECT_EQ(HtmlDecode(row.input, 0, row.flags, &used), row.output) << row.why;
    EXPECT_EQ(used, row.consumed) << row.why;
  }
}

// Mode 1 writes U+1F600 as the surrogates D83D DE00 in little-endian order and mode 2 in
// big-endian order. The 11 input characters are 22 bytes. With a room of 3, "ab" fits but the two
// bytes of U+00E9 do not, so only 2 bytes are consumed.
TEST_F(BtCodec, HtmlDecodeWideModesAndFullOutput) {
  for (uint32_t mode : {1u, 2u}) {
    uint32_t used = 0;
    EXPECT_EQ(HtmlDecode(InMode("a&#x1F600;b", mode), mode, BT_HTML_FINAL, &used),
              InMode("a", mode) + (mode == 1 ? Bytes("\x3D\xD8\x00\xDE", 4) : Bytes("\xD8\x3D\xDE\x00", 4)) +
                  InMode("b", mode));
    EXPECT_EQ(used, 22u);
  }
  // The output fills up: the reference is not consumed.
  uint32_t used = 0;
  EXPECT_EQ(HtmlDecode("ab&#233;", 0, BT_HTML_FINAL, &used, 3), "ab");
  EXPECT_EQ(used, 2u);
}

// The type of the reference at the start of the text; -1 when there is none, including text not
// starting with '&' and empty text.
TEST_F(BtCodec, HtmlEntityTypes) {
  const struct {
    const char* text;
    int type;
  } rows[] = {{"&amp;", 0}, {"&AMP", 0}, {"&midast;", 18}, {"&num", 19}, {"&#x41", 20}, {"&#X41", 20}, {"&#65", 21},
              {"&#", 21},   {"&bogus", -1}, {"x&amp", -1}, {"", -1}};
  for (const auto& row : rows) EXPECT_EQ(bt_html_decode_get_type(U8(Bytes(row.text)), uint32_t(strlen(row.text)), 0), row.type) << row.text;
  const Bytes wide = InMode("&#X41", 2);
  EXPECT_EQ(bt_html_decode_get_type(U8(wide), uint32_t(wide.size()), 2), 20);
}

// Without a form flag, non-ASCII text is copied; with BT_HTML_ENCODE_HEX or BT_HTML_ENCODE_DEC,
// every character is written as a numeric reference. With a room of 4, 'a' leaves 3 bytes and
// "&lt;" needs 4, so only 1 byte is consumed.
TEST_F(BtCodec, HtmlEncodeForms) {
  const struct {
    Bytes input;
    uint32_t flags;
    uint32_t room;
    Bytes output;
    uint32_t consumed;
  } rows[] = {
      {"a<b>&\"", 0, 64, "a&lt;b&gt;&amp;&quot;", 6},
      {"\t\n", 0, 64, "&Tab;&NewLine;", 2},
      {"\xC3\xA9z", BT_HTML_ENCODE_HEX, 64, "&#xe9;&#x7a;", 3},
      {"\xC3\xA9", BT_HTML_ENCODE_DEC, 64, "&#233;", 2},
      {"\xC3\xA9", 0, 64, "\xC3\xA9", 2},
      {"a<", 0, 4, "a", 1},                          // "&lt;" needs 4
      {"a<", 0, 5, "a&lt;", 2},
      {"\xC3\xA9", BT_HTML_ENCODE_DEC, 6, "", 0},      // a decimal form needs more than its length
      {"\xC3\xA9", BT_HTML_ENCODE_DEC, 7, "&#233;", 2},
  };
  for (const auto& row : rows) {
    Bytes out(row.room, '\0');
    uint32_t len = row.room;
    EXPECT_EQ(bt_html_encode(U8(row.input), uint32_t(row.input.size()), reinterpret_cast<uint8_t*>(out.data()), &len, 0, row.flags), row.consumed);
    EXPECT_EQ(out.substr(0, len), row.output);
  }
  // 16-bit: an entity is written whole or not at all.
  const Bytes wide = InMode("a<", 1);
  // In mode 1, 'a' takes 2 bytes and "&lt;" takes 8: a room of 8 leaves 6, so only 'a' is taken; a
  // room of 10 fits both.
  Bytes out(8, '\0');
  uint32_t len = 8;
  EXPECT_EQ(bt_html_encode(U8(wide), 4, reinterpret_cast<uint8_t*>(out.data()), &len, 1, 0), 2u);
  EXPECT_EQ(out.substr(0, len), InMode("a", 1));
  out.assign(10, '\0');
  len = 10;
  EXPECT_EQ(bt_html_encode(U8(wide), 4, reinterpret_cast<uint8_t*>(out.data()), &len, 1, 0), 4u);
  EXPECT_EQ(out.substr(0, len), InMode("a&lt;", 1));
}

// Without BT_B64_FINAL, a cut quad such as "RA" is left unconsumed; with it, the quad is consumed
// and dropped. An end condition (invalid character, bad escape, data after '=') consumes the rest
// of the input.
TEST_F(BtCodec, Base64DecodeEdgeTable) {
  const uint32_t F = BT_B64_FINAL;
  const DecodeRow rows[] = {
      {"three bytes", "QUJD", F, "ABC", 4},
      {"one padded", "QQ==", F, "A", 4},
      {"two padded", "QUI=", F, "AB", 4},
      {"padded quad ends only itself", "QQ==QUJD", F, "AABC", 8},
      {"space skipped", "Q Q==", F, "A", 5},
      {"space ends under bit 2", "Q Q==", F | BT_B64_SPACE_ENDS, "", 5},
      {"cut quad waits", "QUJDRA", 0, "ABC", 4},
      {"cut quad dropped when final", "QUJDRA", F, "ABC", 6},
      {"trailing space consumed", "QUJD \n", 0, "ABC", 6},
      {"escape read", "QUJ%44", F, "ABC", 6},
      {"escape of '='", "QQ%3D%3D", F, "A", 8},
      {"cut escape waits", "QUJD%4", 0, "ABC", 4},
      {"escape not hex ends", "QUJDRA%zz", 0, "ABC", 9},
      {"escape of a non-base64 byte ends", "QUJD%20QUJD", 0, "ABC", 11},
      {"'%' ends under bit 1", "QUJD%41QUJD", BT_B64_PERCENT_ENDS, "ABC", 11},
      {"invalid character ends", "QUJD*QUJD", 0, "ABC", 9},
      {"data after '=' ends", "QQ=A", 0, "", 4},
      {"early '=' ends", "Q===", 0, "", 4},
  };
  for (const DecodeRow& row : rows) {
    uint32_t used = 0;
    EXPECT_EQ(Base64Decode(row.input, row.flags, &used), row.output) << row.why;
    EXPECT_EQ(used, row.consumed) << row.why;
  }
  // A room of 5 holds the first quad's 3 bytes but not the second's, so 4 bytes are consumed. In
  // mode 2, the 4 characters are 8 bytes and the output is 8-bit.
  uint32_t used = 0;
  EXPECT_EQ(Base64Decode("QUJDREVG", F, &used, 5), "ABC");  // no room for the second quad
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(Base64Decode(InMode("QUJD", 2), F, &used, 16, 2), "ABC");
  EXPECT_EQ(used, 8u);
}

TEST_F(BtCodec, Base64Encode) {
  // base64_encode writes one quad for up to three bytes in the given mode (8 bytes in mode 1) and
  // returns the bytes taken. With zero length it answers 0 and writes four zero bytes.
  uint8_t quad[8];
  EXPECT_EQ(base64_encode(U8(Bytes("A")), 1, quad, 0), 1u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(quad), 4), "QQ==");
  EXPECT_EQ(base64_encode(U8(Bytes("AB")), 2, quad, 1), 2u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(quad), 8), InMode("QUI=", 1));
  EXPECT_EQ(base64_encode(U8(Bytes("A")), 0, quad, 0), 0u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(quad), 4), Bytes(4, '\0'));

  uint8_t out[16];
  uint32_t len = 7;  // one whole quad fits
  EXPECT_EQ(bt_base64_encode(U8(Bytes("ABCDEF")), 6, out, &len, 0), 3u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), len), "QUJD");
}

// '+' is not a space here, and an escape cut at the end is left unconsumed, since this decoder has
// no final flag. The byte C0 becomes U+DCC0 (DC00 + C0), whose UTF-8 form is ED B3 80.
TEST_F(BtCodec, UrlDecodeEdgeTable) {
  const struct {
    const char* why;
    Bytes input;
    Bytes output;
    uint32_t consumed;
  } rows[] = {
      {"escapes are raw bytes", "a%20b%c3%A9", "a b\xC3\xA9", 11},
      {"'+' unchanged", "a+b", "a+b", 3},
      {"not hex: literal '%'", "%zz1", "%zz1", 4},
      {"'%' and one digit at the end waits", "ab%4", "ab", 2},
      {"trailing '%' waits", "ab%", "ab", 2},
      {"invalid byte travels as U+DCxx", "\xC0", "\xED\xB3\x80", 1},
  };
  for (const auto& row : rows) {
    uint32_t used = 0;
    EXPECT_EQ(UrlDecode(row.input, &used), row.output) << row.why;
    EXPECT_EQ(used, row.consumed) << row.why;
  }
  // In mode 1, "%41\xE9" is four 16-bit units, so 8 bytes; the unit E9 is U+00E9, written C3 A9.
  uint32_t used = 0;
  EXPECT_EQ(UrlDecode(InMode("%41\xE9", 1), &used, 1), "A\xC3\xA9");  // always UTF-8 out
  EXPECT_EQ(used, 8u);
}

// Characters beyond the BMP come out as two surrogates, each in its own three-byte form. A partial
// group is left unconsumed with the run open (state 2) unless bit 0 is set.
TEST_F(BtCodec, Utf7DecodeEdgeTable) {
  const struct {
    const char* why;
    Bytes input;
    uint32_t state_in;
    Bytes output;
    uint32_t consumed;
    uint32_t state_out;
  } rows[] = {
      {"direct and a run", "Hi +AGEAYgBj-!", 1, "Hi abc!", 14, 1},
      {"'+-' is '+'", "1 +- 2", 1, "1 + 2", 6, 1},
      {"run closed by a non-base64 character", "+AGE.", 1, "a.", 5, 1},
      {"run open at the end stays open", "+AGEAYgBj", 0, "abc", 9, 2},
      {"partial group waits", "+AGEAYg", 0, "", 1, 2},
      {"partial group decoded when final", "+AGEAYg", 1, "ab", 7, 1 | 2},
      {"short run of one character", "+A-", 1, Bytes("\0", 1), 3, 1},
      {"'+' at a window end waits", "a+", 0, "a", 1, 0},
      {"'+' at the final end is literal", "a+", 1, "a+", 2, 1},
      {"run continues from the state", "AGE-x", 2, "ax", 5, 0},
      {"beyond the BMP as two encoded surrogates", "+2D3eAA-", 1, "\xED\xA0\xBD\xED\xB8\x80", 8, 1},
  };
  for (const auto& row : rows) {
    uint32_t state = row.state_in, used = 0;
    EXPECT_EQ(Utf7Decode(row.input, &state, &used), row.output) << row.why;
    EXPECT_EQ(used, row.consumed) << row.why;
    EXPECT_EQ(state, row.state_out) << row.why;
  }
  // A group is written whole or not at all.
  uint32_t state = 1, used = 0;
  EXPECT_EQ(Utf7Decode("+AGEAYgBj-", &state, &used, 0, 2), "");
  EXPECT_EQ(used, 1u);
}

// Mirrors the decode helpers: flags select which optional characters are encoded, and consumed
// reports the input bytes taken.
Bytes Utf7Encode(const Bytes& in, uint32_t flags, uint32_t room = 256, uint32_t* consumed = nullptr, uint32_t mode = 0) {
  Bytes out(room, '\0');
  uint32_t len = room;
  const uint32_t used = bt_utf7_encode(U8(in), uint32_t(in.size()), reinterpret_cast<uint8_t*>(out.data()), &len, mode, flags);
  if (consumed) *consumed = used;
  return out.substr(0, len);
}

// '+' and the space are encoded in runs and '!' stays direct unless BT_UTF7_ENCODE_OPTIONAL is
// set. With a room of 6, "ab+AOk" fits without the closing '-', so 4 bytes are consumed; with a
// room of 5, the run does not fit and only "ab" is taken.
TEST_F(BtCodec, Utf7EncodeRunsAndClasses) {
  EXPECT_EQ(Utf7Encode("a+b", 0), "a+ACs-b");
  EXPECT_EQ(Utf7Encode("x \xC3\xA9", 0), "x+ACAA6Q-");
  EXPECT_EQ(Utf7Encode("a!b", 0), "a!b");
  EXPECT_EQ(Utf7Encode("a!b", BT_UTF7_ENCODE_OPTIONAL), "a+ACE-b");
  EXPECT_EQ(Utf7Encode("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 0), "+IKwgrCCsIKw-");
  // A pair that does not fit the group closes the run; the next opens a new one.
  EXPECT_EQ(Utf7Encode("\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80", 0), "+IKwgrA-+2D3eAA-");
  uint32_t used = 0;
  EXPECT_EQ(Utf7Encode("ab\xC3\xA9", 0, 6, &used), "ab+AOk");  // no room for the closing '-'
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(Utf7Encode("ab\xC3\xA9", 0, 5, &used), "ab");
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(Utf7Encode(InMode("a+", 2), 0, 64, &used, 2), InMode("a+ACs-", 2));
}

// Whatever the window size, a decoder gives the same output as in one piece.
TEST_F(BtCodec, DecodingInPiecesOfEverySizeMatchesOnePiece) {
  // The UTF-7 step keeps its state in a captured variable across pieces, replacing only bit 0 with
  // the final flag on each call. The state is reset before every decoding so nothing carries from
  // one run to the next. The URL input ends without a cut escape, since that decoder has no final
  // flag to flush one.
  struct Decoder {
    const char* name;
    uint32_t mode;
    StreamStep step;
    Bytes input;
  };
  const auto html = [](uint32_t mode) {
    return [mode](const uint8_t* s, uint32_t n, uint8_t* o, uint32_t* l, bool fin) {
      return bt_html_decode(s, n, o, l, mode, fin ? BT_HTML_FINAL : 0);
    };
  };
  const auto base64 = [](uint32_t mode) {
    return [mode](const uint8_t* s, uint32_t n, uint8_t* o, uint32_t* l, bool fin) {
      return bt_base64_decode(s, n, o, l, mode, fin ? BT_B64_FINAL : 0);
    };
  };
  uint32_t utf7_state = 0;
  const StreamStep utf7 = [&utf7_state](const uint8_t* s, uint32_t n, uint8_t* o, uint32_t* l, bool fin) {
    utf7_state = (utf7_state & ~1u) | (fin ? 1u : 0u);
    return bt_utf7_decode(s, n, o, l, 0, &utf7_state);
  };
  const StreamStep url = [](const uint8_t* s, uint32_t n, uint8_t* o, uint32_t* l, bool) {
    return bt_url_decode(s, n, o, l, 0);
  };
  const std::string html_text = "x&lt;y&#233;&#x1F600;&amp&#X41;&unknown;&#;&quot;&NewLine;&midast;z&";
  const std::vector<Decoder> decoders = {
      {"html", 0, html(0), html_text},
      {"html16le", 1, html(1), InMode(html_text, 1)},
      {"html16be", 2, html(2), InMode(html_text, 2)},
      {"base64", 0, base64(0), "QUJD REVG\nR0hJ%4AK%4c%3DQQ==SGVsbG8gd29ybGQ"},
      {"base64be", 2, base64(2), InMode("QUJD REVGR0hJ%4A%4B", 2)},
      {"utf7", 0, utf7, "Hi +AGEAYgBj-!+- x+AOkA6QDp.y +2D3eAA-z+IKw"},
      {"url", 0, url, "a%20b%zz%C3%A9+c"},
  };
  for (const Decoder& d : decoders) {
    utf7_state = 0;
    const Bytes whole = DecodeWhole(d.step, d.input);
    ASSERT_FALSE(whole.empty()) << d.name;
    for (size_t piece = 1; piece <= d.input.size(); ++piece) {
      utf7_state = 0;
      EXPECT_EQ(DecodeInPieces(d.step, d.input, piece), whole) << d.name << " piece " << piece;
    }
  }
}

// A second init still answers 0 and a second fini is allowed.
TEST_F(BtCodec, InitIsIdempotentAndFiniReleases) {
  EXPECT_EQ(bt_decode_init(), 0);
  bt_decode_fini();
  bt_decode_fini();
  // Decoding after release builds the tables again rather than losing entities.
  EXPECT_EQ(HtmlDecode("&lt;", 0, BT_HTML_FINAL), "<");
}

}  // namespace
