// Keyword and class tables, their construction and release, the byte-order
// mark test and the XSLT stand-in.
#include <gtest/gtest.h>

#include <iterator>

#include "log_capture.h"
#include "sapscan.h"
#include "sapscan_tables.h"
#include "scan_test_support.h"
#include "xslt.h"

namespace {

// Matches the whole text against one group with bt_gstrs_match. Returns the keyword it reports
// when the call returns 0, and nullptr otherwise.
const bt_str* MatchGroup(const bt_gstrs* group, const Bytes& text) {
  const bt_str* keyword = nullptr;
  return bt_gstrs_match(group, U8(text), uint32_t(text.size()), 1, &keyword) == 0 ? keyword : nullptr;
}

// Each multi-mode group is an array indexed by unit mode, 0 to SAPSCAN_MODES - 1. Every mode must
// hold exactly as many keywords as the utf8_ source array it is built from, so no keyword is
// dropped in a 16-bit mode. The single-mode groups and the event array are checked against fixed
// counts.
TEST(SapscanTables, GroupsHoldEveryKeywordInEachMode) {
  struct Row {
    const bt_gstrs* groups;
    size_t count;
  } rows[] = {
      {bt_gstrs_html_script_tags, std::size(utf8_html_script_tags)},
      {bt_gstrs_html_xsl_script_tags, std::size(utf8_html_xsl_script_tags)},
      {bt_gstrs_html_event_tags, std::size(utf8_html_event_tags)},
      {bt_gstrs_html_attr_tags, std::size(utf8_html_attr_tags)},
      {bt_gstrs_html_pcdata_end_tags, std::size(utf8_html_pcdata_end_tags)},
      {bt_gstrs_html_file_tags, std::size(utf8_html_file_tags)},
      {bt_gstrs_html_file_leading_tags, std::size(utf8_html_file_leading_tags)},
      {bt_gstrs_vbs_tags, std::size(utf8_vbs_tags)},
      {bt_gstrs_uri_scheme_tags, std::size(utf8_uri_scheme_tags)},
      {bt_gstrs_uri_charset_tags, std::size(utf8_uri_charset_tags)},
      {bt_gstrs_asp_tags, std::size(utf8_asp_tags)},
      {bt_gstrs_css_tags, std::size(utf8_css_tags)},
      {bt_gstrs_swift_tags, std::size(utf8_swift_tags)},
      {bt_gstrs_swift_mt940_tags, std::size(utf8_swift_mt940_tags)},
  };
  for (const Row& row : rows)
    for (int mode = 0; mode < SAPSCAN_MODES; ++mode) EXPECT_EQ(row.groups[mode].count, row.count);
  EXPECT_EQ(bt_gstrs_file_type_tags.count, 9u);
  EXPECT_EQ(bt_gstrs_pdf_js.count, 6u);
  EXPECT_EQ(std::size(utf8_html_event_tags), 130u);
}

// The group index selects the unit mode the keywords were built for. 8-bit "<script>" against
// index 1 matches nothing, and the same keyword written with InMode in mode 1 does. The pdf_js
// group takes the escaped "/#4a#53 " as id 7 and rejects "/js " by case. An id of 0 means
// MatchGroup returned nullptr.
TEST(SapscanTables, MatchesByModeAndCase) {
  struct Case {
    const bt_gstrs* group;
    Bytes text;
    int16_t id;  // 0: no keyword
  } cases[] = {
      {&bt_gstrs_html_script_tags[0], "<SCRIPT>", 1},
      {&bt_gstrs_html_script_tags[1], InMode("<Script>", 1), 1},
      {&bt_gstrs_html_script_tags[2], InMode("<!--[IF ", 2), 13},
      {&bt_gstrs_html_script_tags[0], "<!---!> ", 12},
      {&bt_gstrs_html_script_tags[1], "<script>", 0},  // 8-bit text in a 16-bit group
      {&bt_gstrs_html_event_tags[0], "OnMouseWheel=", 10},
      {&bt_gstrs_uri_scheme_tags[0], "JavaScript:x", 21},
      {&bt_gstrs_uri_charset_tags[0], "UTF-16BE;", 25},
      {&bt_gstrs_html_file_tags[0], "<hta:application ", 256},
      {&bt_gstrs_html_attr_tags[2], InMode("SRCDOC=", 2), 17},
      {&bt_gstrs_pdf_js, "/#4a#53 ", 7},
      {&bt_gstrs_pdf_js, "/js ", 0},  // case-sensitive
      {&bt_gstrs_file_type_tags, Bytes("CAR\0" "2.01 x", 10), 1},
      {&bt_gstrs_file_type_tags, Bytes("P\x02\0\x01", 4), 2},
      {&bt_gstrs_file_type_tags, "\xFE\xFF<", 6},
      {&bt_gstrs_file_type_tags, "itut", 0},
  };
  for (const Case& c : cases) {
    const bt_str* keyword = MatchGroup(c.group, c.text);
    EXPECT_EQ(keyword ? keyword->id : 0, c.id) << c.text;
  }
}

// Checks single keywords directly: the pkzip bytes, a mask-free /SCRIPT, fixed sizes, and the
// mode-2 text of the conditional-comment end. bt_str_batch_echo[1] must match "ECHO" written in
// mode 1, returning 0 and setting matched to 1.
TEST(SapscanTables, SingleKeywords) {
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(bt_str_pkzip.text), bt_str_pkzip.size), Bytes("PK\x03\x04", 4));
  EXPECT_EQ(bt_str_pdf_script.mask, nullptr);
  EXPECT_EQ(bt_str_gif_87.size, 6u);
  EXPECT_EQ(bt_str_js_function[1].size, 16u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(bt_str_html_cond_reveal_end[2].text), bt_str_html_cond_reveal_end[2].size),
            InMode("<![endif]>", 2));
  int matched = 0;
  const Bytes echo = InMode("ECHO", 1);
  EXPECT_EQ(bt_str_match(&bt_str_batch_echo[1], U8(echo), uint32_t(echo.size()), &matched), 0);
  EXPECT_EQ(matched, 1);
}

// Each table maps a byte to a bitmask of classes. A byte in several classes shows the OR of their
// bits, so '"' in the asp table is 0x22 = 0x20 | 0x02, and '\\' is 0x102. A 0 entry means the byte
// is in no class; for example, '\t' and '\r' are in none of the asp classes.
TEST(SapscanTables, CharacterClasses) {
  struct Case {
    const uint16_t* table;
    uint8_t byte;
    uint16_t classes;
  } cases[] = {
      {bt_chars_html_chars, '>', 0x1},   {bt_chars_html_chars, '\f', 0x2},   {bt_chars_html_chars, 0, 0xc0},
      {bt_chars_html_chars, '\v', 0x40}, {bt_chars_html_chars, '`', 0x200},  {bt_chars_html_chars, 'a', 0},
      {bt_chars_uri_chars, 'J', 0x1},    {bt_chars_uri_chars, ' ', 0x14},    {bt_chars_uri_chars, 0x01, 0x10},
      {bt_chars_uri_chars, '\v', 0x14},  {bt_chars_uri_chars, 0, 0},         {bt_chars_uri_chars, '!', 0},
      {bt_chars_meta_content_chars, ',', 0x2},
      {bt_chars_js_chars, 'd', 0x3},     {bt_chars_js_chars, 'v', 0x3},      {bt_chars_js_chars, 'V', 0x2},
      {bt_chars_js_chars, '$', 0x2},     {bt_chars_js_chars, '\r', 0x8},     {bt_chars_js_chars, '{', 0x10},
      {bt_chars_js_chars, '}', 0},
      {bt_chars_asp_chars, '"', 0x22},   {bt_chars_asp_chars, '%', 0x82},    {bt_chars_asp_chars, '<', 0x42},
      {bt_chars_asp_chars, '\\', 0x102}, {bt_chars_asp_chars, 'r', 0x2},     {bt_chars_asp_chars, '\n', 0x4},
      {bt_chars_asp_chars, '\t', 0},     {bt_chars_asp_chars, '\r', 0},      {bt_chars_asp_chars, 0, 0},
      {bt_chars_asp_chars, 0x1f, 0x1},   {bt_chars_asp_chars, 0x7f, 0x1},    {bt_chars_asp_chars, 0xff, 0x1},
      {bt_chars_asp_chars, '-', 0x10},   {bt_chars_asp_chars, 'a', 0},
      {bt_chars_css_chars, 'E', 0x1},    {bt_chars_css_chars, ')', 0x10},
      {bt_chars_pdf_chars, '\v', 0x1},   {bt_chars_pdf_chars, 0, 0},
      {bt_chars_swift_chars, '}', 0x4},  {bt_chars_batch_chars, '\f', 0x1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.table[c.byte], c.classes) << "byte " << int(c.byte);
}

// am_engine_sap_fini empties the groups, the keyword texts and the class tables. With them gone,
// both scanners give 0 even on input holding /JS and the zip signature. am_engine_sap_init
// rebuilds them, which the later tests and the environment's TearDown rely on. At level 1u << 4
// the only line logged is the xslt_init one.
TEST(SapscanTables, ReleasedAndBuiltAgain) {
  LogCapture log(1u << 4);
  am_engine_sap_fini();
  EXPECT_EQ(bt_gstrs_pdf_js.count, 0u);
  EXPECT_EQ(bt_gstrs_html_event_tags[2].count, 0u);
  EXPECT_EQ(bt_str_pkzip.text, nullptr);
  EXPECT_EQ(bt_chars_pdf_chars[' '], 0);
  // Without tables the scanners find nothing rather than everything.
  sapscan_test::MemoryIo pdf("/JS (x) PK\x03\x04");
  EXPECT_EQ(sapscan_scan_pdf(pdf.plugin(), "t", 0, 0), 0);
  EXPECT_EQ(sapscan_scan_gifar(pdf.plugin(), "t", 0, 0), 0);
  am_engine_sap_init();
  EXPECT_EQ(bt_gstrs_pdf_js.count, 6u);
  EXPECT_EQ(sapscan_scan_pdf(pdf.plugin(), "t", 0, 0), 1);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"xslt_init() done\n"});
}

// xslt_init and xslt_transform both return 0, and the transform never calls the sink or the final
// sink, so sink_calls stays 0.
TEST(Xslt, StandInProducesNothing) {
  static int sink_calls = 0;
  // The lambdas capture nothing, so they convert to the plain function pointers xslt_transform
  // takes; they count through the static instead.
  auto sink = [](const char*, int32_t length, void*) -> int32_t { return ++sink_calls, length; };
  auto final_sink = [](void* s) -> void* { return ++sink_calls, s; };
  int32_t result = 0;
  EXPECT_EQ(xslt_init(), 0);
  EXPECT_EQ(xslt_transform("style.xsl", "<a/>", &result, sink, final_sink, nullptr), 0);
  EXPECT_EQ(sink_calls, 0);
  xslt_fini();
}

// sapscan_get_encoding returns 1 or 2 only for a UTF-16LE or UTF-16BE byte-order mark, setting
// mode to match. UTF-16 sniffed without a mark keeps result 0 but sets mode 1 or 2, even in 3-byte
// reads. A UTF-8 mark, plain text, short files and every failing, skewed or over-reporting seek or
// read give result 0 and mode 0.
TEST(GetEncoding, MarksSniffedUtf16AndShortFiles) {
  struct Case {
    const char* what;
    Bytes bytes;
    int result;
    int mode;
    sapscan_test::IoFaults faults = {};
  } cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF<html>", 0, 0},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", 0, 0},
      {"UTF-16LE mark", "\xFF\xFE" + InMode("<html>", 1), 1, 1},
      {"UTF-16LE mark alone", "\xFF\xFE", 1, 1},
      {"UTF-16BE mark", "\xFE\xFF" + InMode("<html>", 2), 2, 2},
      {"UTF-16LE without a mark", InMode("<html><body>hi</body></html>", 1), 0, 1},
      {"UTF-16BE without a mark", InMode("<html><body>hi</body></html>", 2), 0, 2},
      {"UTF-16LE in short reads", InMode("<html><body>hi</body></html>", 1), 0, 1, {.chunk = 3}},
      {"long UTF-16LE", InMode(std::string(300, 'a'), 1), 0, 1},
      {"plain text", std::string(200, 'a'), 0, 0},
      {"two bytes of a UTF-8 mark", "\xEF\xBB", 0, 0},
      {"one byte", "a", 0, 0},
      {"empty", "", 0, 0},
      {"seek fails", "\xFF\xFE", 0, 0, {.fail_seek = true}},
      {"wrong seek position", "\xFF\xFE", 0, 0, {.seek_skew = 1}},
      {"read fails", "\xFF\xFE", 0, 0, {.fail_read_at = 0}},
      {"read reports more than asked", "\xFF\xFE", 0, 0, {.over_report_at = 0}},
  };
  for (const Case& c : cases) {
    sapscan_test::MemoryIo memory(c.bytes);
    sapscan_test::FaultIo io(memory.plugin(), c.faults);
    // Starts at -7, which no case expects, so each case proves that mode is written rather than
    // left alone.
    int mode = -7;
    EXPECT_EQ(sapscan_get_encoding(io.plugin(), &mode), c.result) << c.what;
    EXPECT_EQ(mode, c.mode) << c.what;
  }
}

}  // namespace
