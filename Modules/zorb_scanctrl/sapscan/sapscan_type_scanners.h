// Scanners that decide what a file is rather than look for script, the
// server-script scanner, and the text-file check (scanner convention:
// sapscan_ctx.h; the argument is the unit mode).
#pragma once

#include "sapscan_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result bits of the type checks.
#define SAPSCAN_SWIFT 0x200
#define SAPSCAN_BATCH 0x400
#define SAPSCAN_SCRIPT_JS 0x40
#define SAPSCAN_SCRIPT_VBS 0x80

// Token ids of the server-script scanner.
#define SAPSCAN_TOKEN_ASP 5
#define SAPSCAN_TOKEN_PHP 6

// A SWIFT FIN message: 0x01, blocks {1:} {2:} [{3:}] {4:<line end>...} [{5:}],
// 0x03: 0x200. Blocks seen are bits 0-4 of flags, brace depth is state2.
int32_t scan_swift(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length, uint8_t** cur_out, int32_t mode);
// An MT940 statement at the start of the text (fields :20:, :25:, :28C:,
// :60x:, :62x: on lines of their own): 0x200.
int32_t scan_text_buf_for_swift_mt940(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                      uint8_t** cur_out, int32_t mode);
// A text starting "@echo off", "@set ", "@rem": 0x400.
int32_t scan_text_buf_for_batch(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length, uint8_t** cur_out,
                                int32_t mode);
// "GIF87a" or "GIF89a" at the start: 1.
int32_t scan_gifar_jar(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length, uint8_t** cur_out,
                       int32_t mode);
// JavaScript ("var" and a function head closed by '{'): 0x40; VBScript ("dim"
// and a function head ending its line, or "end sub"/"end if"): 0x80.
int32_t scan_text_buf_for_script(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length, uint8_t** cur_out,
                                 int32_t mode);
// ASP or PHP page source: 6 for a PHP opening tag outside comments, 5 for a
// closed ASP block.
int32_t scan_asp_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                        uint8_t** cur_out, int32_t mode);

// Bits of check_text_file's result.
enum {
  SAPSCAN_TEXT = 0x1,
  SAPSCAN_TEXT_HTML = 0x2,
  SAPSCAN_TEXT_SCRIPT = 0x4,
  SAPSCAN_TEXT_XML = 0x8,
  SAPSCAN_TEXT_SVG = 0x10,
  SAPSCAN_TEXT_XSL = 0x20,
  SAPSCAN_TEXT_XHTML = 0x40,
  SAPSCAN_TEXT_TABLE = 0x80,
  SAPSCAN_TEXT_HTA = 0x100,
};

// Reads the head of the file (after skip bytes of byte-order mark) in
// read_mode and answers 0 (not text, or unreadable) or SAPSCAN_TEXT with the
// kinds found. sniffed_mode is tried for tags the read mode misses.
// *lines gets the lines counted for the table test.
int32_t check_text_file(const VSIOPlugIn* io, uint32_t skip, int32_t read_mode, int32_t sniffed_mode, int32_t* lines);
// The file-type tag at pos (the later-text group when later is non-zero, else
// the leading one), not followed by a letter or digit: its id, else 0. Never
// reads at or past end.
int32_t match_tags(int later, const uint8_t* text, const uint8_t* pos, const uint8_t* end, int32_t mode);

#ifdef __cplusplus
}
#endif
