// The pre-scan feeders and the URI, CSS, meta-content and attribute-value
// scanners: edge tables in unit modes 0, 1 and 2, and the same output and
// verdict whatever pieces the value comes in. The tables are built by the
// test environment of scan_test_support.cpp.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bt_test_util.h"
#include "bt_unit.h"
#include "log_capture.h"
#include "sapscan_feeders.h"
#include "sapscan_value_scanners.h"
#include "value_feed_harness.h"

namespace {

// One run's verdict (0 when none) and the bytes the harness recorded.
struct FeedResult {
  int32_t verdict;
  Bytes out;
};

// Gives the harness a buffer of four times the input plus 64 bytes; since the harness reports the
// whole recorded length, the output is cut to the buffer's size if more was recorded.
FeedResult Feed(int scanner, int feeder, int32_t arg, const Bytes& in, int32_t mode, uint64_t flags = 0,
         uint32_t state = 0, const std::vector<uint32_t>& pieces = {}, bool fill_tree = false) {
  std::vector<uint8_t> out(in.size() * 4 + 64);
  uint32_t out_len = uint32_t(out.size());
  const int32_t verdict = value_feed_run(scanner, feeder, arg, U8(in), uint32_t(in.size()), pieces.data(),
                                         uint32_t(pieces.size()), mode, flags, state, fill_tree ? 1 : 0, out.data(),
                                         &out_len);
  return {verdict, Bytes(reinterpret_cast<char*>(out.data()), std::min<size_t>(out_len, out.size()))};
}

// Every split into two pieces, and random pieces, against the whole value.
void ExpectSameInPieces(int scanner, int feeder, int32_t arg, const Bytes& in, int32_t mode, uint64_t flags,
                        uint32_t state, const std::string& why) {
  const FeedResult whole = Feed(scanner, feeder, arg, in, mode, flags, state);
  // Split k uses pieces {k, 0}: k bytes first, then the 0 offers all the rest, so every two-piece
  // cut from 1 to size-1 is tried.
  for (uint32_t k = 1; k < in.size(); ++k) {
    const FeedResult split = Feed(scanner, feeder, arg, in, mode, flags, state, {k, 0});
    ASSERT_EQ(split.verdict, whole.verdict) << why << " mode " << mode << " split at " << k;
    // Output is compared only for the recording scanner; for the others the verdict is what must
    // match.
    if (scanner == VALUE_RECORD) {
      ASSERT_EQ(split.out, whole.out) << why << " mode " << mode << " split at " << k;
    }
  }
  // Seeded from the length and mode, so a failure repeats: an 11-byte value in mode 2 seeds
  // 11*7919+2 = 87111.
  std::mt19937 rng(uint32_t(in.size()) * 7919u + uint32_t(mode));
  for (int round = 0; round < 20; ++round) {
    std::vector<uint32_t> pieces;
    // Sixteen sizes from 1 to 9, cycled by the harness until the value is used up.
    for (int i = 0; i < 16; ++i) pieces.push_back(1 + rng() % 9);
    const FeedResult random = Feed(scanner, feeder, arg, in, mode, flags, state, pieces);
    ASSERT_EQ(random.verdict, whole.verdict) << why << " mode " << mode << " random round " << round;
    if (scanner == VALUE_RECORD) {
      ASSERT_EQ(random.out, whole.out) << why << " mode " << mode;
    }
  }
  // Pieces {1} offer one byte per call, the most cuts possible; only the verdict is checked here.
  const FeedResult bytewise = Feed(scanner, feeder, arg, in, mode, flags, state, {1});
  ASSERT_EQ(bytewise.verdict, whole.verdict) << why << " mode " << mode << " byte by byte";
}

// --- feeders ---

enum OutForm { kInMode, kEightBit };

// One feeder case: input is ASCII, widened by InMode to each unit mode; form says whether the
// expected output is widened the same way or stays eight-bit, as for the URL and base64 decoders.
struct FeedRow {
  const char* why;
  int feeder;
  // Passed as feeder_arg, whose bit 0 the harness sets on the final call; under FEED_HTML bit 1
  // drops &#10; and &#13; references, as the rows show.
  int32_t arg;
  Bytes input;  // ASCII, written in each unit mode
  Bytes output;
  OutForm form;
};

// Twenty zeros put in front of a reference's digits, to test references longer than their value
// needs.
const Bytes kZeros20(20, '0');

// The expected outputs fix the rules: a slash written as &#47; still opens a CSS comment, an
// unclosed comment drops the rest, and unpadded base64 decodes its trailing partial group.
const FeedRow kFeedRows[] = {
    {"decimal reference with twenty leading zeros", FEED_HTML, 0, "a&#" + kZeros20 + "60;b", "a<b", kInMode},
    {"hexadecimal reference with twenty leading zeros", FEED_HTML, 0, "&#x" + kZeros20 + "3c;", "<", kInMode},
    {"capital X starts a hexadecimal reference", FEED_HTML, 0, "&#X6A;", "j", kInMode},
    {"long reference open at the end of the value", FEED_HTML, 0, "x&#" + kZeros20 + "106", "xj", kInMode},
    {"long reference ended by another character", FEED_HTML, 0, "&#" + kZeros20 + "106x", "jx", kInMode},
    {"LF reference dropped under bit 1", FEED_HTML, 2, "a&#10;b&#" + kZeros20 + "13;c", "abc", kInMode},
    {"LF reference kept without bit 1", FEED_HTML, 0, "a&#10;b", "a\nb", kInMode},
    {"named references", FEED_HTML, 0, "&lt;script&gt;", "<script>", kInMode},
    {"empty comment between letters", FEED_CSS, 0, "a/**/b", "ab", kInMode},
    {"comment opener inside single quotes", FEED_CSS, 0, "x'/*'y", "x'/*'y", kInMode},
    {"comment opener inside double quotes", FEED_CSS, 0, "x\"a'/*\"/**/y", "x\"a'/*\"y", kInMode},
    {"final '/' kept", FEED_CSS, 0, "a/", "a/", kInMode},
    {"slash not opening a comment", FEED_CSS, 0, "a/b", "a/b", kInMode},
    {"comment closed by two stars and a slash", FEED_CSS, 0, "a/*x**/b", "ab", kInMode},
    {"comment that never closes", FEED_CSS, 0, "a/*bcd", "a", kInMode},
    {"expression with a comment inside", FEED_CSS, 0, "ex/**/pression(", "expression(", kInMode},
    {"a slash written as a reference opens a comment", FEED_CSS, 0, "ex&#47;**/pression(", "expression(", kInMode},
    {"UTF-7 run", FEED_UTF7, 0, "+AGoAYQB2AGE-!", "java!", kInMode},
    {"NULs skipped", FEED_STRIP_NUL, 0, Bytes("ja\0va", 5), "java", kInMode},
    {"percent escapes", FEED_URL, 0, "%3Cscript%3e", "<script>", kEightBit},
    {"padded base64", FEED_BASE64, 0, "PHNjcmlwdD4=", "<script>", kEightBit},
    {"unpadded base64, one byte short", FEED_BASE64, 0, "PHNjcmlwdD4", "<script>", kEightBit},
    {"unpadded base64, two bytes short", FEED_BASE64, 0, "PHNjcmlwdD5h", "<script>a", kEightBit},
    {"unpadded base64 of two characters", FEED_BASE64, 0, "PA", "<", kEightBit},
    {"base64 with escapes and blanks", FEED_BASE64, 0, "PH%4Ej cmlw\ndD4", "<script>", kEightBit},
};

TEST(ValueFeeders, EdgeTableInEveryModeAndEveryPiece) {
  for (const FeedRow& row : kFeedRows) {
    for (int32_t mode = 0; mode < 3; ++mode) {
      const Bytes in = InMode(row.input, uint32_t(mode));
      // kEightBit rows expect the same bytes in every mode.
      const Bytes expected = row.form == kInMode ? InMode(row.output, uint32_t(mode)) : row.output;
      // The whole value's output must equal the expected one before the pieces are checked against
      // it.
      EXPECT_EQ(Feed(VALUE_RECORD, row.feeder, row.arg, in, mode).out, expected) << row.why << " mode " << mode;
      ExpectSameInPieces(VALUE_RECORD, row.feeder, row.arg, in, mode, 0, 0, row.why);
    }
  }
}

// Cuts the value into pieces of every size and requires the same bytes that one final
// bt_html_decode call gives for the whole, and never the '<' a wrapped sum would give.
TEST(ValueFeeders, LongReferenceSaturatesInsteadOfWrapping) {
  // 4294967356 is 2^32 + 60: summed in 32 bits it would come out as '<'.
  const Bytes in = "&#0000000000004294967356;";
  for (int32_t mode = 0; mode < 3; ++mode) {
    const Bytes wide = InMode(in, uint32_t(mode));
    Bytes whole(16, '\0');
    // len goes in as the buffer's capacity and comes back as the bytes written, which then trims
    // whole.
    uint32_t len = uint32_t(whole.size());
    bt_html_decode(U8(wide), uint32_t(wide.size()), reinterpret_cast<uint8_t*>(whole.data()), &len, uint32_t(mode),
                   BT_HTML_FINAL);
    whole.resize(len);
    for (uint32_t piece = 1; piece <= wide.size(); ++piece) {
      const FeedResult run = Feed(VALUE_RECORD, FEED_HTML, 0, wide, mode, 0, 0, {piece});
      EXPECT_EQ(run.out, whole) << "mode " << mode << " pieces of " << piece;
      EXPECT_NE(run.out, InMode("<", uint32_t(mode)));
    }
  }
}

// Drives strip_invalid_encoding by hand across a cut inside a decimal reference: the first piece
// is all taken, state2 keeps the digits' value 6 and FEED_DEC_REFERENCE stays set; the second
// piece's '0;' makes 6*10+0 = 60, written as '<', clears both and leaves 'rest' untaken, so 2 is
// returned.
TEST(ValueFeeders, StripInvalidEncodingKeepsTheValueAcrossPieces) {
  scan_ctx* root = scan_new_ctx(nullptr, 4096, 0);
  ASSERT_TRUE(root);
  const Bytes first = "0000000000000000000000006", second = "0;rest";
  root->flags |= FEED_DEC_REFERENCE;
  EXPECT_EQ(strip_invalid_encoding(root, U8(first), uint32_t(first.size()), 0, 0, 0), first.size());
  EXPECT_EQ(root->state2, 6u);
  EXPECT_TRUE(root->flags & FEED_DEC_REFERENCE);
  EXPECT_EQ(strip_invalid_encoding(root, U8(second), uint32_t(second.size()), 0, 0, 0), 2u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(root->data), root->end - root->data), "<");
  EXPECT_EQ(root->state2, 0u);
  EXPECT_FALSE(root->flags & FEED_DEC_REFERENCE);
  scan_free_ctx(root);
}

// In the 16-bit mode asked for here, the seven bytes hold three whole units and a lone 'c': the
// NUL unit is dropped, 'a\0b\0' is produced, and 6 bytes are taken, leaving the odd byte for a
// later call.
TEST(ValueFeeders, StripNulLeavesAnOddLastByteIn16BitModes) {
  scan_ctx* root = scan_new_ctx(nullptr, 4096, 0);
  ASSERT_TRUE(root);
  const Bytes in("a\0\0\0b\0c", 7);
  uint32_t produced = 0;
  EXPECT_EQ(scan_strip_nul(root, U8(in), uint32_t(in.size()), &produced, 1, 0), 6);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(root->data), produced), Bytes("a\0b\0", 4));
  scan_free_ctx(root);
}

// --- scanners ---

struct ScanRow {
  const char* why;
  int scanner;
  int feeder;
  int32_t arg;
  Bytes input;
  // Set on the value's context before the run, as URI_REMOTE_IS_ACTIVE is for the http rows.
  uint64_t flags;
  // Set as the context's state; the VALUE_ATTR rows use 1 for element names, 2 for attribute names
  // and 3 for a meta charset value.
  uint32_t state;
  // Expected verdict, 0 when nothing is found.
  int32_t verdict;
};

// Each verdict must also hold when the value is cut anywhere, so a row such as the cut scheme
// 'javas' expects the same 0 in pieces as whole; the markup rows use FEED_COPY so the scanner sees
// the bytes as given.
const ScanRow kScanRows[] = {
    {"blanks and controls, then capitals", VALUE_URI, FEED_HTML, 2, " \t\x01\x1f`JAVASCRIPT:alert(1)", 0, 0, 21},
    {"vbscript", VALUE_URI, FEED_HTML, 2, "vbscript:x", 0, 0, 22},
    {"javascript with a reference", VALUE_URI, FEED_HTML, 2, "&#X6A;avascript:x", 0, 0, 21},
    {"javascript with a TAB reference inside", VALUE_URI, FEED_HTML, 2, "jav&#x09;ascript:x", 0, 0, 21},
    {"javascript with a long reference", VALUE_URI, FEED_HTML, 2, "&#" + kZeros20 + "106;avascript:x", 0, 0, 21},
    {"http without the caller's bit", VALUE_URI, FEED_HTML, 2, "http://example.com/", 0, 0, 0},
    {"http with the caller's bit", VALUE_URI, FEED_HTML, 2, "http://example.com/", URI_REMOTE_IS_ACTIVE, 0, 20},
    {"https with the caller's bit", VALUE_URI, FEED_HTML, 2, "HTTPS://x", URI_REMOTE_IS_ACTIVE, 0, 20},
    {"relative URI is passed over whole", VALUE_URI, FEED_HTML, 2, "/a?javascript:x", 0, 0, 0},
    {"unknown scheme is passed over whole", VALUE_URI, FEED_HTML, 2, "foo:javascript:x", 0, 0, 0},
    {"http URI passed over whole", VALUE_URI, FEED_HTML, 2, "http://a/ javascript:x", 0, 0, 0},
    {"cut scheme decided in the final pass", VALUE_URI, FEED_HTML, 2, "javas", 0, 0, 0},
    {"base64 data", VALUE_URI, FEED_HTML, 2, "data:text/html;base64,PHNjcmlwdD4=", 0, 0, 1},
    {"unpadded base64 data", VALUE_URI, FEED_HTML, 2, "data:text/html;base64,PHNjcmlwdD4", 0, 0, 1},
    {"base64 data with blanks", VALUE_URI, FEED_HTML, 2, " data: text/html ; BASE64 , PHNjcmlwdD4=", 0, 0, 1},
    {"percent-encoded data", VALUE_URI, FEED_HTML, 2, "data:text/html,%3Cscript%3E", 0, 0, 1},
    {"references in data", VALUE_URI, FEED_HTML, 2, "data:text/html,&lt;embed src=x&gt;", 0, 0, 4},
    {"harmless data", VALUE_URI, FEED_HTML, 2, "data:text/html,<scripts>", 0, 0, 0},
    {"data as UTF-16BE", VALUE_URI, FEED_HTML, 2,
     "data:text/html;charset=utf-16be,%00%3C%00s%00c%00r%00i%00p%00t%00%3E", 0, 0, 1},
    {"data as UTF-16LE in base64", VALUE_URI, FEED_HTML, 2, "data:text/html;charset=UTF-16LE;base64,PABlAG0AYgBlAGQAPgA=",
     0, 0, 4},
    {"UTF-16LE text read as UTF-16BE finds nothing", VALUE_URI, FEED_HTML, 2,
     "data:text/html;charset=utf-16be;base64,PABlAG0AYgBlAGQAPgA=", 0, 0, 0},
    {"unknown charset: content sniffed", VALUE_URI, FEED_HTML, 2,
     "data:text/html;charset=latin1,%3C%00e%00m%00b%00e%00d%00%3E%00", 0, 0, 4},
    {"expression", VALUE_CSS, FEED_CSS, 2, "width:EXPRESSION(alert(1))", 0, 0, 42},
    {"expression with a comment inside", VALUE_CSS, FEED_CSS, 2, "a{w:ex/**/pression(1)}", 0, 0, 42},
    {"url( in double quotes", VALUE_CSS, FEED_CSS, 2, "b{background:url(  \"javascript:x\")}", 0, 0, 21},
    {"url( in single quotes", VALUE_CSS, FEED_CSS, 2, "URL('javascript:x')", 0, 0, 21},
    {"url( unquoted", VALUE_CSS, FEED_CSS, 2, "url(javascript:x)", 0, 0, 21},
    {"url( percent-encoded scheme", VALUE_CSS, FEED_CSS, 2, "url(%6Aavascript:x)", 0, 0, 21},
    {"url( harmless, then expression", VALUE_CSS, FEED_CSS, 2, "url(a.png) u uu ur expression(", 0, 0, 42},
    {"url( harmless", VALUE_CSS, FEED_CSS, 2, "url(a.png) u uu url", 0, 0, 0},
    {"url( with data, quote never closes", VALUE_CSS, FEED_CSS, 2, "url(\"data:text/html;base64,PHNjcmlwdD4=", 0, 0, 1},
    {"url( with unpadded data to the end", VALUE_CSS, FEED_CSS, 2, "url(data:text/html;base64,PHNjcmlwdD4", 0, 0, 1},
    {"meta refresh to javascript", VALUE_META, FEED_HTML, 2, "0;url=javascript:alert(1)", 0, 0, 21},
    {"meta javascript without url", VALUE_META, FEED_HTML, 2, "javascript:x", 0, 0, 21},
    {"meta refresh to quoted data", VALUE_META, FEED_HTML, 2, "0; url = 'data:text/html;base64,PHNjcmlwdD4='", 0, 0, 1},
    {"meta refresh to data, unquoted and unpadded", VALUE_META, FEED_HTML, 2, "0;URL=data:text/html;base64,PHNjcmlwdD4",
     0, 0, 1},
    {"meta refresh to vbscript", VALUE_META, FEED_HTML, 2, "url=vbscript:x", 0, 0, 0},
    {"meta refresh to http", VALUE_META, FEED_HTML, 2, "5; url=http://example.com/", 0, 0, 0},
    {"meta charset", VALUE_META, FEED_HTML, 2, "text/html; charset=UTF-7", 0, 0, 0},
    {"XSL element script", VALUE_ATTR, FEED_HTML, 2, "SCRIPT", 0, 1, 1},
    {"XSL element embed", VALUE_ATTR, FEED_HTML, 2, "embed", 0, 1, 4},
    {"XSL element div", VALUE_ATTR, FEED_HTML, 2, "div", 0, 1, 0},
    {"XSL attribute onclick", VALUE_ATTR, FEED_HTML, 2, "onclick", 0, 2, 10},
    {"XSL attribute style", VALUE_ATTR, FEED_HTML, 2, "style", 0, 2, 40},
    {"XSL attribute href", VALUE_ATTR, FEED_HTML, 2, "href", 0, 2, 0},
    {"XSL attribute hrefx", VALUE_ATTR, FEED_HTML, 2, "hrefx", 0, 2, 0},
    {"XSL attribute onclickx", VALUE_ATTR, FEED_HTML, 2, "onclick2", 0, 2, 0},
    {"XSL attribute name", VALUE_ATTR, FEED_HTML, 2, "name", 0, 2, 0},
    {"meta charset attribute", VALUE_ATTR, FEED_HTML, 2, "UTF-7", 0, 3, 0},
    {"markup: script tag", VALUE_HTML, FEED_COPY, 0, "x<ScRiPt>", 0, 0, 1},
    {"markup: embed tag with a slash", VALUE_HTML, FEED_COPY, 0, "<embed/", 0, 0, 4},
    {"markup: tag cut by the end", VALUE_HTML, FEED_COPY, 0, "<script", 0, 0, 0},
    {"markup: longer name", VALUE_HTML, FEED_COPY, 0, "<scripts><embedx>", 0, 0, 0},
    {"markup: NUL in a tag, then script", VALUE_HTML, FEED_COPY, 0, Bytes("<a\0b><!-- x --><script>", 24), 0, 0, 1},
};

// Checks the whole value's verdict against the table in each mode, then that every way of cutting
// it agrees.
TEST(ValueScanners, EdgeTableInEveryModeAndEveryPiece) {
  for (const ScanRow& row : kScanRows) {
    for (int32_t mode = 0; mode < 3; ++mode) {
      const Bytes in = InMode(row.input, uint32_t(mode));
      EXPECT_EQ(Feed(row.scanner, row.feeder, row.arg, in, mode, row.flags, row.state).verdict, row.verdict)
          << row.why << " mode " << mode;
      ExpectSameInPieces(row.scanner, row.feeder, row.arg, in, mode, row.flags, row.state, row.why);
    }
  }
}

// Feeds each row in every mode and reads, through the getters, the flags the run left on the
// value's context and on its parent.
TEST(ValueScanners, FlagsWrittenOnTheValueAndItsParent) {
  struct Row {
    const char* why;
    int scanner;
    Bytes input;
    uint32_t state;
    uint64_t value_flags;
    uint64_t parent_flags;
  };
  const Row rows[] = {
      {"meta charset=utf-7 marks the document", VALUE_META, "text/html; charset=UTF-7", 0, 0, SCAN_CTX_UTF7_DOCUMENT},
      {"meta charset=utf-8 does not", VALUE_META, "text/html; charset=utf-8", 0, 0, 0},
      {"meta charset attribute utf-7", VALUE_ATTR, "utf-7", 3, 0, SCAN_CTX_UTF7_DOCUMENT},
      {"meta charset attribute utf-8", VALUE_ATTR, "utf-8", 3, 0, 0},
      {"XSL attribute href", VALUE_ATTR, "href", 2, ATTR_XSL_URI, 0},
      {"XSL attribute srcdoc", VALUE_ATTR, "SRCDOC", 2, ATTR_XSL_SRCDOC, 0},
      {"XSL attribute hrefx", VALUE_ATTR, "hrefx", 2, 0, 0},
      {"data URI with base64 and UTF-16BE", VALUE_URI, "data:a/b;base64;charset=utf-16be,", 0,
       URI_DATA_BASE64 | URI_DATA_UTF16BE, 0},
  };
  for (const Row& row : rows) {
    // Each scanner's own bits, and the parent's UTF-7 bit.
    const uint64_t mask = SCAN_CTX_UTF7_DOCUMENT | (row.scanner == VALUE_ATTR  ? ATTR_XSL_URI | ATTR_XSL_SRCDOC
                                                    : row.scanner == VALUE_URI ? URI_DATA_BASE64 | URI_DATA_UTF16BE
                                                                               : 0);
    // The verdict is dropped: the getters report this run because they keep only the latest one in
    // this thread.
    for (int32_t mode = 0; mode < 3; ++mode) {
      Feed(row.scanner, FEED_HTML, 2, InMode(row.input, uint32_t(mode)), mode, 0, row.state);
      EXPECT_EQ(value_feed_value_flags() & mask, row.value_flags) << row.why << " mode " << mode;
      EXPECT_EQ(value_feed_parent_flags() & mask, row.parent_flags) << row.why << " mode " << mode;
    }
  }
}

// The first piece holds exactly 'javas', five units in any mode, with no colon yet; the scanners
// must wait for the next piece instead of settling the scheme, and both then report 21, as for a
// whole 'javascript:' value.
TEST(ValueScanners, CutSchemeWaitsThenTheNextPieceDecides) {
  for (int32_t mode = 0; mode < 3; ++mode) {
    const Bytes in = InMode("javascript:x", uint32_t(mode));
    const uint32_t unit = bt::UnitSize(uint32_t(mode));
    EXPECT_EQ(Feed(VALUE_URI, FEED_COPY, 0, in, mode, 0, 0, {5 * unit, 0}).verdict, 21);
    EXPECT_EQ(Feed(VALUE_META, FEED_COPY, 0, in, mode, 0, 0, {5 * unit, 0}).verdict, 21);
  }
}

TEST(ValueScanners, WithoutAChildTheContentIsPassedOver) {
  // The tree is full: no child context can be made, so nothing is found, and
  // the value's context does not keep the content.
  const struct {
    int scanner;
    int feeder;
    Bytes input;
  } rows[] = {
      {VALUE_URI, FEED_HTML, "data:text/html," + Bytes(5000, 'a') + "%3Cscript%3E"},
      {VALUE_CSS, FEED_CSS, "url(" + Bytes(5000, 'a') + " expression("},
      {VALUE_META, FEED_HTML, "0;url='data:," + Bytes(5000, 'a') + "'; url=javascript:x"},
  };
  for (const auto& row : rows) {
    // Mode 0, pieces of 64 bytes and a full tree; each value puts 5000 bytes of content where a
    // child context would have taken them.
    const FeedResult run = Feed(row.scanner, row.feeder, 2, row.input, 0, 0, 0, {64}, true);
    // The URI's script lies inside the passed-over data, so nothing is found; the CSS expression(
    // and the meta url=javascript: follow the passed-over content and still give their verdicts.
    const int32_t expected = row.scanner == VALUE_URI ? 0 : row.scanner == VALUE_CSS ? 42 : 21;
    EXPECT_EQ(run.verdict, expected) << row.input.substr(0, 20);
    // The 5000 bytes were not kept: the value's buffer stays within 512 bytes.
    EXPECT_LE(value_feed_value_buf_size(), 512u) << row.input.substr(0, 20);
  }
}

// Enables trace bit 5 and looks for exact fragments of trace lines, so any change to a trace
// format or a state's name fails here.
TEST(ValueScanners, TraceLinesNameTheState) {
  LogCapture log(1u << 5);
  Feed(VALUE_URI, FEED_HTML, 2, " data:text/html;base64,PHNjcmlwdD4", 0);
  EXPECT_TRUE(log.Contains("]:bt_chars_skip(0x14,0) = 64 @1/"));
  EXPECT_TRUE(log.Contains("]:bt_gstrs_match(bt_gstrs_uri_scheme_tags[0],0) = 19,0@1/"));
  EXPECT_TRUE(log.Contains("]:bt_str_match(bt_str_uri_base64[0]) = 0,1@"));
  EXPECT_TRUE(log.Contains(":scan_uri_keyword"));
  EXPECT_TRUE(log.Contains(":scan_uri_data_attr_space"));
  EXPECT_TRUE(log.Contains("]:bt_base64_decode(0,1) = in[3/3][2]{t>}"));
  EXPECT_TRUE(log.Contains("]:bt_html_decode(0,2) done: in["));
  Feed(VALUE_CSS, FEED_CSS, 2, "a/**/b url(x)", 0);
  EXPECT_TRUE(log.Contains("]:pre_scan_css(0,2) = in[13/13],out[9]{ab url(x)}"));
  EXPECT_TRUE(log.Contains("]:scan_next_buf(scan_uri_buf_for_active_content,1) doing: @"));
  EXPECT_TRUE(log.Contains(":scan_css_url_content"));
  // The first piece of 15 bytes ends inside the reference: in mode 0 it holds '&#' and 13 zeros,
  // hence bt_decode_number(13,0,0), and the second piece resumes the stripping.
  Feed(VALUE_RECORD, FEED_HTML, 0, "&#" + kZeros20 + "60;", 0, 0, 0, {15, 0});
  EXPECT_TRUE(log.Contains("]:bt_decode_number(13,0,0) = 0x0,13"));
  EXPECT_TRUE(log.Contains("]:continue stripping invalid encoding ..."));
}

}  // namespace
