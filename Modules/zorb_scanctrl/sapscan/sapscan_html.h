// The HTML markup machine and the buffer scanner that forks second readings
// of the same bytes (scanner convention: sapscan_ctx.h; the argument is the
// unit mode). Internal to the script scanner.
#pragma once

#include <stdint.h>

#include "sapscan_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flag bits of a markup context.
#define HTML_SQUOTED 0x1ull
#define HTML_DQUOTED 0x2ull
#define HTML_IFRAME 0x4ull
#define HTML_XML_STYLESHEET 0x8ull
#define HTML_SRCDOC 0x10ull
#define HTML_URI 0x20ull
#define HTML_XSL_ELEMENT 0x40ull
#define HTML_XSL_ATTRIBUTE 0x80ull
#define HTML_XSL_NAME 0x100ull
#define HTML_XSL_SRCDOC 0x200ull
#define HTML_XSL_URI 0x400ull
#define HTML_XSL_CONTENT 0x800ull
#define HTML_RAW_TEXT 0x1000ull
#define HTML_META 0x2000ull
#define HTML_META_CONTENT 0x4000ull
#define HTML_STYLE_ATTR 0x8000ull
#define HTML_STYLE_ELEMENT 0x10000ull
#define HTML_COND_HIDDEN 0x20000ull
#define HTML_COND_REVEAL 0x40000ull
#define HTML_UTF7_DOCUMENT 0x80000ull
#define HTML_RAW_COMMENT 0x100000ull
#define HTML_BQUOTED 0x200000ull
#define HTML_META_CHARSET 0x400000ull
#define HTML_XSL_PENDING 0x800000ull
#define HTML_NUL_TOLERANT 0x800000000ull
#define HTML_UTF7_READING 0x1000000000ull
#define HTML_IGNORED_BLOCK 0x2000000000ull
#define HTML_COLLECT_URI 0x4000000000ull
#define HTML_OPEN_SERVER_SCRIPT 0x10000000000ull
#define HTML_OPEN_NUL_TOLERANT 0x20000000000ull
#define HTML_OPEN_COMMENT 0x40000000000ull
#define HTML_OPEN_UTF7 0x80000000000ull
#define HTML_OPEN_PCDATA_COMMENT 0x100000000000ull
#define HTML_OPEN_IGNORED_BLOCK 0x200000000000ull
#define HTML_OPEN_QUOTE 0x400000000000ull

// Cleared at the end of every tag and when a new attribute begins. The
// back-quote bit goes with the other quote bits, so that one back-quoted
// value does not change how later unquoted values end.
#define HTML_PER_TAG_BITS (0x400041e1ffull | HTML_BQUOTED)
#define HTML_PER_ATTR_BITS (0x400040c133ull | HTML_BQUOTED)

// States of the markup machine.
enum {
  HTML_DATA = 0,
  HTML_TAG_NAME = 1,
  HTML_ELEM = 2,
  HTML_ATTR_NAME = 3,
  HTML_ATTR_SPACE_EQUAL = 4,
  HTML_ATTR_EQUAL_SPACE = 5,
  HTML_ATTR_VALUE = 6,
  HTML_ML_COMMENT = 7,
  HTML_SL_COMMENT = 8,
  HTML_PCDATA = 9,
  HTML_EXCLUDING_COND_REVEAL = 10,
};

// Fork requests: the reading the machine asks for beside its own.
enum {
  HTML_FORK_SERVER_SCRIPT = -2,
  HTML_FORK_NUL_TOLERANT = -3,
  HTML_FORK_COND_HIDDEN = -4,
  HTML_FORK_COND_REVEAL = -5,
  HTML_FORK_OPEN_COMMENT = -6,
  HTML_FORK_UTF7 = -7,
  HTML_FORK_PCDATA_COMMENT = -8,
  HTML_FORK_IGNORED_BLOCK = -9,
  HTML_FORK_OPEN_QUOTE = -10,
};

// The markup machine over one context: a verdict (keyword code), 0 for more
// input, -1 to be called again, or a fork request (-2 to -10) that its caller
// serves with a stream.
int32_t scan_html_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                         uint8_t** cur_out, int32_t mode);
// The markup machine where no stream can be forked (decoded data: content,
// srcdoc values, XSL results): a fork request is answered as refused, so the
// reading goes on as if the stream existed.
int32_t scan_html_value_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                               uint8_t** cur_out, int32_t mode);
// The markup machine with its forked streams: the scanner of a file's text.
int32_t scan_bin_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                        uint8_t** cur_out, int32_t mode);
int32_t scan_text_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                         uint8_t** cur_out, int32_t mode);

// A fork request that got no stream: sets the marker bit of the stream kind
// (so the machine does not ask again and moves on) and logs the refusal.
void html_fork_refused(scan_ctx* ctx, int32_t request, const uint8_t* at);
// Marks the first stream of the kind finished; when none exists (its fork was
// refused) the kind's marker bit is cleared instead.
void html_finish_stream(scan_ctx* ctx, uint8_t kind, uint64_t marker);

// Output sinks of an XSL transformation: the result document is fed to the
// markup machine of the sink's context.
typedef struct scan_xslt_sink {
  scan_ctx* ctx;
  int32_t mode;
} scan_xslt_sink;
int32_t scan_html_xslt_result(const char* text, int32_t length, void* sink);
void* scan_html_xslt_result_final(void* sink);

#ifdef __cplusplus
}
#endif
