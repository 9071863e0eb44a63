// Feeders that undo content the way a browser would before a scanner reads
// it: HTML character references, CSS comments, percent escapes, base64,
// UTF-7, skipped NULs. Each has the feeder shape of sapscan_ctx.h: it writes
// at the context's `end` (never past `buf_end`), moves `end`, reports the
// bytes written and returns the input bytes taken. Bytes it does not take
// (a reference or escape cut by the end of the piece) are offered again by
// the caller with the next piece.
#pragma once

#include <stdint.h>

#include "sapscan_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flag bits of the fed context that the feeders keep across pieces.
#define FEED_HEX_REFERENCE 0x100000000ull      // in the digits of a long "&#x" reference
#define FEED_DEC_REFERENCE 0x200000000ull      // in the digits of a long "&#" reference
#define FEED_UTF7_RUN 0x400000000ull           // inside a UTF-7 base64 run
#define FEED_CSS_HELD_SLASH 0x1000000000000ull // a '/' ended the last piece, not yet written
#define FEED_CSS_HELD_STAR 0x2000000000000ull  // in a comment, a '*' ended the last piece
#define FEED_CSS_COMMENT 0x4000000000000ull    // inside a comment
#define FEED_CSS_DQUOTE 0x8000000000000ull     // inside a double-quoted string
#define FEED_CSS_SQUOTE 0x10000000000000ull    // inside a single-quoted string

// Percent escapes; writes 8-bit text whatever the input's unit mode. arg ignored.
int32_t pre_scan_url_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                            int32_t arg);
// Base64; arg = flags of bt_base64_decode. With the final bit a last quad of
// two or three characters is decoded as if padded.
int32_t pre_scan_base64_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                               int32_t arg);
// UTF-7 (output in the input's unit mode); arg bit 0 final. A run cut between
// pieces goes on in the next one.
int32_t pre_scan_utf7_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                             int32_t arg);
// HTML character references; arg = flags of bt_html_decode (bit 0 final, bit 1
// drop TAB, LF, CR). A numeric reference too long to decide within a piece is
// consumed digit by digit (value in `state2`) and written where it ends.
int32_t pre_scan_html_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                             int32_t arg);
// pre_scan_html_decode, then CSS comments removed (outside strings); arg as
// for pre_scan_html_decode.
int32_t pre_scan_css(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                     int32_t arg);
// Copies without NUL code units (16-bit units at even offsets of the input).
int32_t scan_strip_nul(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                       int32_t arg);
// One step of pre_scan_html_decode: accumulates reference digits into `state2`;
// where they end, skips one ';' and writes the value (unless drop_white and it
// is TAB, LF or CR), then clears the reference bits. Returns the bytes taken.
uint32_t strip_invalid_encoding(scan_ctx* ctx, const uint8_t* text, uint32_t length, int32_t wide, int hexadecimal,
                                int drop_white);

#ifdef __cplusplus
}
#endif
