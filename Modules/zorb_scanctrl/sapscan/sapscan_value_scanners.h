// Scanners of values inside markup: URIs, style sheets, the content of a
// meta element and the attribute values that decide how an element is read.
// Each has the scanner shape of sapscan_ctx.h, reads its text in the unit
// mode given as its argument and keeps its state in the context it is called
// with; embedded items (a data: URI's content, a url( target) go to a child
// context of their own through scan_next_buf.
#pragma once

#include <stdint.h>

#include "sapscan_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flag bits of a URI context.
#define URI_DATA_BASE64 0x1ull        // the data: URI has the base64 attribute
#define URI_DATA_8BIT 0x2ull          // set by the caller: the content is 8-bit text
#define URI_DATA_UTF16LE 0x4ull       // charset utf-16 or utf-16le
#define URI_DATA_UTF16BE 0x8ull       // charset utf-16be
#define URI_REMOTE_IS_ACTIVE 0x800000000000ull  // set by the caller: http(s) is a verdict

// Flag bits of a CSS context.
#define CSS_URL_DQUOTED 0x1ull
#define CSS_URL_SQUOTED 0x2ull

// Flag bits of a meta content context (the quote bits are left for the caller).
#define META_SQUOTED 0x1ull
#define META_DQUOTED 0x2ull
#define META_URL_ITEM 0x4ull
#define META_CHARSET_ITEM 0x8ull

// Flag bits of an attribute-value context.
#define ATTR_XSL_SRCDOC 0x200ull
#define ATTR_XSL_URI 0x400ull

// Set on the parent of a meta content or attribute-value context that
// declares the UTF-7 charset.
#define SCAN_CTX_UTF7_DOCUMENT 0x80000ull

// Verdicts (token ids of the keyword tables).
#define SCAN_VERDICT_REMOTE_URI 20
#define SCAN_VERDICT_JAVASCRIPT_URI 21
#define SCAN_VERDICT_VBSCRIPT_URI 22
#define SCAN_VERDICT_CSS_EXPRESSION 42

// javascript: and vbscript: URIs, http(s) under URI_REMOTE_IS_ACTIVE, and
// data: URIs whose decoded content the content scanner below answers for.
// States: 0 scheme, 1-6 the data: header, 7 content, above 7 passing over.
int32_t scan_uri_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                        uint8_t** cur_out, int32_t mode);
// expression( (42) and url( targets (through the URI scanner). States: 0
// text, 1 after url(, 2 the target.
int32_t scan_css_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                        uint8_t** cur_out, int32_t mode);
// A meta element's content value: script schemes at an item's start or after
// url=, data: URLs (through the URI scanner), charset=utf-7 (marks the parent).
int32_t scan_meta_content_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                                 uint8_t** cur_out, int32_t mode);
// An attribute value read from the state its caller set: 1 the name of an XSL
// element instruction, 2 the name of an XSL attribute instruction, 3 a meta
// charset; 0 (done) and any other state pass over the rest.
int32_t scan_attr_value_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                               uint8_t** cur_out, int32_t mode);

// The scanner a data: URI's decoded content is read with: the markup machine
// (without forked streams). Read by every scan without a lock: set it only
// before scans start.
extern scan_scanner_fn scan_uri_content_scanner;

#ifdef __cplusplus
}
#endif
