// Construction and release of every keyword group, keyword and character
// class the scanners read. Construction results are not checked: a group or
// keyword that could not be built stays cleared and matches nothing.
#include <string.h>

#include <iterator>

#include "sapscan.h"
#include "sapscan_tables.h"
#include "xslt.h"
#include "zorb_log.h"

extern "C" {

// Keyword groups the scanners match against. One without a mode index is built once with no flags.
// An array holds one variant per unit mode, and the scanners index it by the mode they are passed.
bt_gstrs bt_gstrs_file_type_tags;
bt_gstrs bt_gstrs_pdf_js;
bt_gstrs bt_gstrs_html_script_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_html_xsl_script_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_html_event_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_html_attr_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_html_pcdata_end_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_html_file_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_html_file_leading_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_vbs_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_uri_scheme_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_uri_charset_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_asp_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_css_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_swift_tags[SAPSCAN_MODES];
bt_gstrs bt_gstrs_swift_mt940_tags[SAPSCAN_MODES];

// Single keywords, built the same way as the groups above: the plain ones once with no flags, the
// arrays once per mode with that mode's flags.
bt_str bt_str_pkzip;
bt_str bt_str_pdf_script;
bt_str bt_str_gif_89;
bt_str bt_str_gif_87;
bt_str bt_str_html_comment_end[SAPSCAN_MODES];
bt_str bt_str_html_comment_excl_end[SAPSCAN_MODES];
bt_str bt_str_html_style_end[SAPSCAN_MODES];
bt_str bt_str_html_cond_reveal_end[SAPSCAN_MODES];
bt_str bt_str_uri_charset[SAPSCAN_MODES];
bt_str bt_str_uri_base64[SAPSCAN_MODES];
bt_str bt_str_meta_content_url[SAPSCAN_MODES];
bt_str bt_str_meta_content_charset[SAPSCAN_MODES];
bt_str bt_str_meta_content_utf7[SAPSCAN_MODES];
bt_str bt_str_js_var[SAPSCAN_MODES];
bt_str bt_str_js_function[SAPSCAN_MODES];
bt_str bt_str_vbs_dim[SAPSCAN_MODES];
bt_str bt_str_vbs_end[SAPSCAN_MODES];
bt_str bt_str_asp_rem[SAPSCAN_MODES];
bt_str bt_str_asp_comment[SAPSCAN_MODES];
bt_str bt_str_asp_comment_end[SAPSCAN_MODES];
bt_str bt_str_asp_php[SAPSCAN_MODES];
bt_str bt_str_batch_echo[SAPSCAN_MODES];
bt_str bt_str_batch_rem[SAPSCAN_MODES];
bt_str bt_str_batch_set[SAPSCAN_MODES];
bt_str bt_str_batch_off[SAPSCAN_MODES];

// Per-byte class tables, where each entry is the mask of every class its byte belongs to. A byte
// can carry several bits: in the HTML table, NUL gets both 0x40 and 0x80.
bt_chars bt_chars_html_chars;
bt_chars bt_chars_uri_chars;
bt_chars bt_chars_meta_content_chars;
bt_chars bt_chars_js_chars;
bt_chars bt_chars_asp_chars;
bt_chars bt_chars_css_chars;
bt_chars bt_chars_pdf_chars;
bt_chars bt_chars_swift_chars;
bt_chars bt_chars_batch_chars;

}  // extern "C"

namespace {

// A group to build: its target (the first of SAPSCAN_MODES elements when the row is in
// kModeGroups), its entry table and its entry count.
struct GroupRow {
  bt_gstrs* groups;  // one, or SAPSCAN_MODES variants
  const bt_keyword_entry* entries;
  uint32_t count;
};

// A keyword to build from NUL-terminated text. Its length comes from strlen at build time, so the
// text cannot contain a NUL byte.
struct KeywordRow {
  bt_str* keywords;
  const char* text;
};

// Takes the count from the array itself, so adding an entry to a keyword table needs no change
// here.
#define GROUP(g, table) {g, table, uint32_t(std::size(table))}

// Built once with flags 0, which means without BT_FLAG_NOCASE and without either 16-bit mode flag.
const GroupRow kSingleGroups[] = {
    GROUP(&bt_gstrs_file_type_tags, utf8_file_type_tags),
    GROUP(&bt_gstrs_pdf_js, utf8_pdf_js_tags),
};

// Built once with flags 0, like kSingleGroups, and compared byte for byte.
const KeywordRow kSingleKeywords[] = {
    {&bt_str_pkzip, "PK\x03\x04"},
    {&bt_str_pdf_script, "/SCRIPT"},
    {&bt_str_gif_89, "GIF89a"},
    {&bt_str_gif_87, "GIF87a"},
};

// Each group here is built SAPSCAN_MODES times, once for each entry of kModeFlags, into the
// matching element of its array.
const GroupRow kModeGroups[] = {
    GROUP(bt_gstrs_html_script_tags, utf8_html_script_tags),
    GROUP(bt_gstrs_html_xsl_script_tags, utf8_html_xsl_script_tags),
    GROUP(bt_gstrs_html_event_tags, utf8_html_event_tags),
    GROUP(bt_gstrs_html_attr_tags, utf8_html_attr_tags),
    GROUP(bt_gstrs_html_pcdata_end_tags, utf8_html_pcdata_end_tags),
    GROUP(bt_gstrs_html_file_tags, utf8_html_file_tags),
    GROUP(bt_gstrs_html_file_leading_tags, utf8_html_file_leading_tags),
    GROUP(bt_gstrs_vbs_tags, utf8_vbs_tags),
    GROUP(bt_gstrs_uri_scheme_tags, utf8_uri_scheme_tags),
    GROUP(bt_gstrs_uri_charset_tags, utf8_uri_charset_tags),
    GROUP(bt_gstrs_asp_tags, utf8_asp_tags),
    GROUP(bt_gstrs_css_tags, utf8_css_tags),
    GROUP(bt_gstrs_swift_tags, utf8_swift_tags),
    GROUP(bt_gstrs_swift_mt940_tags, utf8_swift_mt940_tags),
};

// Built once per mode like kModeGroups. The same text may appear in two rows ("charset", "rem")
// because each scanner reads its own keyword array.
const KeywordRow kModeKeywords[] = {
    {bt_str_html_comment_end, "-->"},
    {bt_str_html_comment_excl_end, "--!>"},
    {bt_str_html_style_end, "</style"},
    {bt_str_html_cond_reveal_end, "<![endif]>"},
    {bt_str_uri_charset, "charset"},
    {bt_str_uri_base64, "base64"},
    {bt_str_meta_content_url, "url"},
    {bt_str_meta_content_charset, "charset"},
    {bt_str_meta_content_utf7, "utf-7"},
    {bt_str_js_var, "var"},
    {bt_str_js_function, "function"},
    {bt_str_vbs_dim, "dim"},
    {bt_str_vbs_end, "end"},
    {bt_str_asp_rem, "rem"},
    {bt_str_asp_comment, "<%--"},
    {bt_str_asp_comment_end, "--%>"},
    {bt_str_asp_php, "<?php"},
    {bt_str_batch_echo, "echo"},
    {bt_str_batch_rem, "rem"},
    {bt_str_batch_set, "set"},
    {bt_str_batch_off, "off"},
};

// Construction flags of the three variants: case-insensitive, in unit mode
// 0, 1 and 2.
constexpr uint32_t kModeFlags[SAPSCAN_MODES] = {BT_FLAG_NOCASE, BT_FLAG_NOCASE | BT_FLAG_MODE_LE16,
                                                BT_FLAG_NOCASE | BT_FLAG_MODE_BE16};

// One class row: the listed bytes, or (when chars is NULL) every byte from
// low to high except those in skip.
struct ClassRow {
  // The class table that the row adds to.
  uint16_t* table;
  // The bit ORed into the entry of each byte the row selects. Several rows may share a bit, as the
  // JS letters and digits do with 0x2.
  uint16_t mask;
  // The bytes to mark. NULL selects the range form instead.
  const char* chars;
  // The byte count of chars. It comes from sizeof rather than strlen, so an embedded NUL such as
  // the first byte of "\0\v" is counted.
  uint32_t count;
  // Inclusive bounds of the range form.
  uint8_t low, high;
  // Bytes to leave out of the range. AddClassRow passes it to strchr, so range rows give "" rather
  // than NULL.
  const char* skip;
};

// sizeof(s) - 1 drops only the literal's terminator: "\0\v" counts 2 bytes and "\0" counts 1.
#define CHARS(t, mask, s) {t, mask, s, uint32_t(sizeof(s) - 1), 0, 0, nullptr}
#define RANGE(t, mask, lo, hi, skip) {t, mask, nullptr, 0, lo, hi, skip}

// The 52 ASCII letters, added to the JS class 0x2 by the single row that uses this array.
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Each row only ORs a bit in, so the order of the rows does not change the tables. Bits mean
// different things in different tables: 0x1 is '>' in the HTML table but a blank in the PDF table.
const ClassRow kClasses[] = {
    CHARS(bt_chars_html_chars, 0x1, ">"),
    CHARS(bt_chars_html_chars, 0x2, " \t\r\n\f"),
    CHARS(bt_chars_html_chars, 0x4, "'"),
    CHARS(bt_chars_html_chars, 0x8, "\""),
    CHARS(bt_chars_html_chars, 0x10, "="),
    CHARS(bt_chars_html_chars, 0x20, "/"),
    CHARS(bt_chars_html_chars, 0x40, "\0\v"),
    CHARS(bt_chars_html_chars, 0x80, "\0"),
    CHARS(bt_chars_html_chars, 0x100, "<"),
    CHARS(bt_chars_html_chars, 0x200, "`"),

    CHARS(bt_chars_uri_chars, 0x1, "jJ"),
    CHARS(bt_chars_uri_chars, 0x2, "dD"),
    CHARS(bt_chars_uri_chars, 0x4, " \t\r\n\v\f"),
    CHARS(bt_chars_uri_chars, 0x8, ",;"),
    CHARS(bt_chars_uri_chars, 0x10, "`"),
    RANGE(bt_chars_uri_chars, 0x10, 0x01, 0x20, ""),

    CHARS(bt_chars_meta_content_chars, 0x1, " \t\r\n\v\f"),
    CHARS(bt_chars_meta_content_chars, 0x2, ";,"),

    {bt_chars_js_chars, 0x2, kLetters, uint32_t(sizeof(kLetters) - 1), 0, 0, nullptr},
    CHARS(bt_chars_js_chars, 0x2, "0123456789_$"),
    CHARS(bt_chars_js_chars, 0x1, "defDEFv"),
    CHARS(bt_chars_js_chars, 0x4, " \t\f\v"),
    CHARS(bt_chars_js_chars, 0x8, "\r\n"),
    CHARS(bt_chars_js_chars, 0x10, "(){"),

    RANGE(bt_chars_asp_chars, 0x1, 0x01, 0x1f, "\t\n\r"),
    RANGE(bt_chars_asp_chars, 0x1, 0x7f, 0xff, ""),
    CHARS(bt_chars_asp_chars, 0x2, "'/Rr\"%<\\"),
    CHARS(bt_chars_asp_chars, 0x20, "\""),
    CHARS(bt_chars_asp_chars, 0x80, "%"),
    CHARS(bt_chars_asp_chars, 0x40, "<"),
    CHARS(bt_chars_asp_chars, 0x100, "\\"),
    CHARS(bt_chars_asp_chars, 0x4, "\n"),
    CHARS(bt_chars_asp_chars, 0x8, "*"),
    CHARS(bt_chars_asp_chars, 0x10, "-"),

    CHARS(bt_chars_css_chars, 0x1, "ueUE"),
    CHARS(bt_chars_css_chars, 0x2, " \t\r\n\f"),
    CHARS(bt_chars_css_chars, 0x4, "'"),
    CHARS(bt_chars_css_chars, 0x8, "\""),
    CHARS(bt_chars_css_chars, 0x10, ")"),
    CHARS(bt_chars_css_chars, 0x20, "/"),

    CHARS(bt_chars_pdf_chars, 0x1, " \t\r\n\f\v"),

    CHARS(bt_chars_swift_chars, 0x1, " \t"),
    CHARS(bt_chars_swift_chars, 0x2, "\n"),
    CHARS(bt_chars_swift_chars, 0x4, "{}"),

    CHARS(bt_chars_batch_chars, 0x1, " \t\f\v"),
};

// Every table that kClasses writes. BuildClasses and sapscan_scan_fini reset exactly these, so a
// new class table has to be listed here too.
uint16_t* const kClassTables[] = {bt_chars_html_chars, bt_chars_uri_chars, bt_chars_meta_content_chars,
                                  bt_chars_js_chars,   bt_chars_asp_chars, bt_chars_css_chars,
                                  bt_chars_pdf_chars,  bt_chars_swift_chars, bt_chars_batch_chars};

// Adds one row: the listed form in a single call, the range form one byte at a time.
void AddClassRow(const ClassRow& row) {
  if (row.chars) {
    bt_chars_add(row.table, reinterpret_cast<const uint8_t*>(row.chars), row.count, row.mask);
    return;
  }
  // The counter is unsigned rather than uint8_t, so a high of 0xff ends the loop at 0x100 instead
  // of wrapping around.
  for (unsigned c = row.low; c <= row.high; ++c) {
    // For byte 0, strchr would find skip's terminator, hence the c != 0 test. Example: the ASP row
    // over 0x01..0x1f with skip "\t\n\r" marks 31 - 3 = 28 bytes.
    if (c != 0 && strchr(row.skip, int(c))) continue;
    const uint8_t byte = uint8_t(c);
    bt_chars_add(row.table, &byte, 1, row.mask);
  }
}

// Resets every class table, then applies every row, so a later call rebuilds the same contents.
void BuildClasses() {
  for (uint16_t* table : kClassTables) bt_chars_init(table);
  for (const ClassRow& row : kClasses) AddClassRow(row);
}

}  // namespace

extern "C" {

namespace {
// A plain bool with no locking. init and fini must therefore not run at the same time as each
// other.
bool tables_built = false;  // written only before and after all scans
}

// Builds XSLT and decoding support first, then groups and keywords, then class tables. A failed
// xslt_init is only logged, and the tables are built anyway.
void sapscan_scan_init(void) {
  if (tables_built) return;
  // Set before anything is built. Construction failures never clear it, so a later call does not
  // retry them.
  tables_built = true;
  const int xslt = xslt_init();
  if (xslt != 0)
    ZORB_LOG(4, "xslt_init() failed: %d\n", xslt);
  else
    ZORB_LOG(4, "xslt_init() done\n");
  bt_decode_init();

  // Single rows get flags 0. Mode rows get kModeFlags[mode] and land in element mode of their
  // arrays.
  for (const GroupRow& row : kSingleGroups) bt_gstrs_init(row.groups, row.entries, row.count, 0);
  for (const KeywordRow& row : kSingleKeywords) bt_str_init(row.keywords, row.text, uint32_t(strlen(row.text)), 0);
  for (int mode = 0; mode < SAPSCAN_MODES; ++mode) {
    for (const GroupRow& row : kModeGroups) bt_gstrs_init(&row.groups[mode], row.entries, row.count, kModeFlags[mode]);
    for (const KeywordRow& row : kModeKeywords)
      bt_str_init(&row.keywords[mode], row.text, uint32_t(strlen(row.text)), kModeFlags[mode]);
  }
  BuildClasses();
}

// Releases groups and keywords, then class tables, then decoding and XSLT support. It returns at
// once when nothing was built.
void sapscan_scan_fini(void) {
  if (!tables_built) return;
  // Cleared first, so a following sapscan_scan_init builds everything again.
  tables_built = false;
  for (const GroupRow& row : kSingleGroups) bt_gstrs_fini(row.groups);
  for (const KeywordRow& row : kSingleKeywords) bt_str_fini(row.keywords);
  for (int mode = 0; mode < SAPSCAN_MODES; ++mode) {
    for (const GroupRow& row : kModeGroups) bt_gstrs_fini(&row.groups[mode]);
    for (const KeywordRow& row : kModeKeywords) bt_str_fini(&row.keywords[mode]);
  }
  // The class tables are reset with the same call that clears them before a build, so they match
  // nothing afterwards.
  for (uint16_t* table : kClassTables) bt_chars_init(table);
  bt_decode_fini();
  xslt_fini();
}

}  // extern "C"
