// Keyword tables, keyword groups, single keywords and character classes of
// the script scanners. The utf8_*_tags rows are constant; everything else is
// built by sapscan_scan_init and released by sapscan_scan_fini, and only read
// in between. Names with three variants are indexed by unit mode (0 8-bit,
// 1 UTF-16LE, 2 UTF-16BE) and match either case; the others are unit mode 0
// and match case.
#pragma once

#include "bt_text.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every per-mode array below has this many entries; match_tags clamps any mode above 2 to 0 before
// indexing, so a stray mode never reaches past the third entry.
#define SAPSCAN_MODES 3

// Token ids of the PDF and GIFAR scanners.
#define SAPSCAN_TOKEN_PDF_JS 7

// The declared bounds fix each row count, and a definition with a different count conflicts with
// these declarations, so adding a keyword means changing its bound here too.
BT_EXPORT extern const bt_keyword_entry utf8_file_type_tags[9];
BT_EXPORT extern const bt_keyword_entry utf8_pdf_js_tags[6];
BT_EXPORT extern const bt_keyword_entry utf8_css_tags[2];
BT_EXPORT extern const bt_keyword_entry utf8_uri_scheme_tags[5];
BT_EXPORT extern const bt_keyword_entry utf8_uri_charset_tags[4];
BT_EXPORT extern const bt_keyword_entry utf8_vbs_tags[2];
BT_EXPORT extern const bt_keyword_entry utf8_asp_tags[3];
BT_EXPORT extern const bt_keyword_entry utf8_html_xsl_script_tags[6];
BT_EXPORT extern const bt_keyword_entry utf8_html_pcdata_end_tags[8];
BT_EXPORT extern const bt_keyword_entry utf8_html_attr_tags[22];
BT_EXPORT extern const bt_keyword_entry utf8_swift_tags[5];
BT_EXPORT extern const bt_keyword_entry utf8_swift_mt940_tags[9];
// match_tags picks the group built from these rows once text has been seen, and the group from the
// 34 leading rows before that; the matched keyword's id is what check_text_file ORs into its
// result.
BT_EXPORT extern const bt_keyword_entry utf8_html_file_tags[14];
BT_EXPORT extern const bt_keyword_entry utf8_html_script_tags[26];
BT_EXPORT extern const bt_keyword_entry utf8_html_file_leading_tags[34];
BT_EXPORT extern const bt_keyword_entry utf8_html_event_tags[130];

// This group and bt_gstrs_pdf_js have one instance each, so they match only 8-bit, case-sensitive
// text, even when a file was sniffed as 16-bit.
BT_EXPORT extern bt_gstrs bt_gstrs_file_type_tags;
BT_EXPORT extern bt_gstrs bt_gstrs_pdf_js;
BT_EXPORT extern bt_gstrs bt_gstrs_html_script_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_html_xsl_script_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_html_event_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_html_attr_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_html_pcdata_end_tags[SAPSCAN_MODES];
// match_tags offers this group only whole units of what lies before the end pointer, so an odd
// trailing byte in a 16-bit mode is never part of a match.
BT_EXPORT extern bt_gstrs bt_gstrs_html_file_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_html_file_leading_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_vbs_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_uri_scheme_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_uri_charset_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_asp_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_css_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_swift_tags[SAPSCAN_MODES];
BT_EXPORT extern bt_gstrs bt_gstrs_swift_mt940_tags[SAPSCAN_MODES];

BT_EXPORT extern bt_str bt_str_pkzip;
BT_EXPORT extern bt_str bt_str_pdf_script;
BT_EXPORT extern bt_str bt_str_gif_89;
BT_EXPORT extern bt_str bt_str_gif_87;
BT_EXPORT extern bt_str bt_str_html_comment_end[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_html_comment_excl_end[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_html_style_end[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_html_cond_reveal_end[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_uri_charset[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_uri_base64[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_meta_content_url[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_meta_content_charset[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_meta_content_utf7[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_js_var[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_js_function[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_vbs_dim[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_vbs_end[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_asp_rem[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_asp_comment[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_asp_comment_end[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_asp_php[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_batch_echo[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_batch_rem[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_batch_set[SAPSCAN_MODES];
BT_EXPORT extern bt_str bt_str_batch_off[SAPSCAN_MODES];

// Classes are tested by bit mask: CopyHistory searches bt_chars_html_chars backward with mask
// 0x02|0x20|0x04|0x08 to find where an interrupted attribute name begins.
BT_EXPORT extern bt_chars bt_chars_html_chars;
BT_EXPORT extern bt_chars bt_chars_uri_chars;
BT_EXPORT extern bt_chars bt_chars_meta_content_chars;
BT_EXPORT extern bt_chars bt_chars_js_chars;
BT_EXPORT extern bt_chars bt_chars_asp_chars;
BT_EXPORT extern bt_chars bt_chars_css_chars;
BT_EXPORT extern bt_chars bt_chars_pdf_chars;
BT_EXPORT extern bt_chars bt_chars_swift_chars;
BT_EXPORT extern bt_chars bt_chars_batch_chars;

#ifdef __cplusplus
}
#endif
