// The frame every script scanner runs in: scan contexts (a growing buffer with
// 64 bytes of history, the machine's state words and links to other
// contexts), forked streams, and the loops that move bytes through them.
//
// A scanner is called again and again on a window of its context:
//   rc = scanner(ctx, window, cur, length, &cur_out, arg)
// rc > 0 is a verdict (passed up unchanged), 0 asks for more input, < 0 asks
// to be called again from cur_out. `window` may start up to 64 bytes before
// `cur` (history); `length` counts the bytes from `cur` to the context's end.
// On the final call of a sub-context (bit 57 set) length may be 0: the
// scanner then decides what it kept in its state.
//
// A feeder turns input bytes into context bytes:
//   taken = feeder(ctx, in, in_len, &produced, wide, arg)
// It writes at the context's `end` (never past `buf_end`), moves `end`,
// reports the bytes written in `produced` and returns the input bytes taken.
//
// One tree per scan_file call; nothing is shared between trees, so scans in
// different threads need no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"
#include "sapscan.h"
#include "zorb_vsio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flag bits of scan_ctx.flags the frame itself defines or moves.
#define SCAN_CTX_STUCK 0x100000000000000ull          // finished, or stuck scanner
#define SCAN_CTX_FINAL 0x200000000000000ull          // no input follows the buffered bytes
#define SCAN_CTX_COLLECT 0x800000000000000ull        // fed bytes also go to the parent's collected text
#define SCAN_CTX_XSLT_VERDICT 0x1000000000000000ull  // verdict found in an XSL transformation result
// The only bits a non-clone child takes from its parent: NUL-tolerant reading
// (35) and ignored block (37). Bit 35 is redundant here: every non-clone
// stream that reads markup sets it itself, and a NUL-tolerant reading is fed
// with its NULs removed, so a value child under it reads the same either way.
#define SCAN_CTX_INHERITED 0x2800000000ull

// Verdict of a scan that found nothing but could not read everything: a
// context it needed was refused. Never a keyword code, never 0 (clean).
#define SCAN_VERDICT_UNREAD SAPSCAN_VERDICT_UNREAD

#define SCAN_CTX_HISTORY 64u        // bytes of look-back kept before `data`
#define SCAN_CTX_MAX_CONTEXTS 64u   // live contexts in one tree
#define SCAN_CTX_COLLECTED_MAX 4095u
#define SCAN_CTX_ROOT_SIZE 4096u    // root buffer unless a smaller maximum length is asked
#define SCAN_CTX_CHILD_SIZE 128u

struct scan_ctx;
typedef int32_t (*scan_scanner_fn)(struct scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                   uint8_t** cur_out, int32_t arg);
typedef int32_t (*scan_feeder_fn)(struct scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced,
                                  int32_t wide, int32_t arg);

struct scan_stream;

typedef struct scan_ctx {
  uint64_t flags;
  uint32_t state;
  uint32_t state2;
  uint32_t state3;
  int32_t scan_arg;
  int32_t matched0;  // deferred verdict of an unclosed comment (written while 0)
  int32_t matched1;  // deferred verdict of an unclosed quote (written while 0)
  int32_t encoding;  // unit mode sniffed for this context; -1 not yet
  uint8_t depth;
  uint8_t kind;        // stream kind of a forked stream's context, else 0
  uint16_t ctx_count;  // live contexts of the tree; root only
  // Root only: a context was refused (the 64-context cap or no memory), so a
  // reading or a value may have been left unread; see scan_file.
  uint8_t unread;
  uint64_t total;      // bytes put into this buffer since creation
  uint32_t buf_size;
  uint8_t* buf;
  uint8_t* hist;     // == buf
  uint8_t* data;     // buf + 64: unconsumed bytes always start here
  uint8_t* buf_end;  // buf + buf_size
  uint8_t* window;   // start of the kept history, between hist and data
  uint8_t* end;      // end of the valid bytes
  struct scan_ctx* root;
  struct scan_ctx* parent;
  struct scan_ctx* child;  // owned
  struct scan_stream* streams;  // owned, newest first
  char* collected;              // owned
  uint32_t collected_len;
  const char* name;  // file name of the scan; root only, not owned
} scan_ctx;

typedef struct scan_stream {
  scan_ctx* ctx;  // owned
  scan_feeder_fn feeder;
  scan_scanner_fn scanner;
  struct scan_stream* prev;
  struct scan_stream* next;
  int32_t back;  // bytes before the current buffer the feeder has not yet taken
} scan_stream;

// Largest read scan_file asks for; 0 or less: no limit beyond the free space.
// The scan control module sets it from its module argument.
extern int32_t sctrl_debug_read_unit;

// A context under parent (none: a root), with a buffer of size bytes (at
// least 65). With clone bit 0 the parent's machine state is copied, and its
// child whole (bytes, state and its own child and streams), so the clone
// reads on as the parent would. NULL when refused (no memory, 64 live contexts,
// too small a size); a refusal for want of memory or room marks the root
// `unread`.
scan_ctx* scan_new_ctx(scan_ctx* parent, uint32_t size, int clone);
// Frees ctx with its child, its streams' trees, buffer and collected text;
// the root's count falls once per context freed. Accepts NULL.
void scan_free_ctx(scan_ctx* ctx);
// A stream record and its context (128 bytes) under ctx, not linked anywhere:
// the caller pushes it at the head of ctx->streams. NULL on failure.
scan_stream* scan_new_stream(scan_ctx* ctx, int clone, scan_feeder_fn feeder, scan_scanner_fn scanner);
void scan_free_stream(scan_stream* stream);
// Grows the buffer by extra bytes, every pointer keeping its offset. 0, or -12
// with the context unchanged.
int scan_increase_buf(scan_ctx* ctx, uint32_t extra);

// Runs scanner over the context's unconsumed bytes, then keeps up to 64 bytes
// of history and moves the rest to `data`. Returns the scanner's verdict (> 0),
// 0, or < 0 for a stuck scanner (bit 56 set; it is moved one unit on).
int32_t scan_buf(scan_ctx* ctx, scan_scanner_fn scanner, int32_t arg);
// Feeds in through feeder into ctx and scans it. encoding -1 sniffs the unit
// mode first (a 16-bit result forks a kind-1 stream that reads the bytes in
// that mode). *verdict is in/out; once above 0 every input counts as taken.
// Returns the input bytes taken.
int32_t scan_next_buf(scan_ctx* ctx, scan_feeder_fn feeder, scan_scanner_fn scanner, const uint8_t* in,
                      uint32_t in_len, int32_t wide, int32_t encoding, int32_t feeder_arg, int32_t* verdict);
// Reads the file through io (from offset 0, at most max_len bytes when not 0)
// and drives scanner over it in a root context. The verdict, or 0; when no
// verdict was found but a context was refused on the way, SCAN_VERDICT_UNREAD.

int32_t scan_file(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t arg, scan_scanner_fn scanner);

// Unit mode of the bytes by their zero bytes: 0, 1 (UTF-16LE), 2 (UTF-16BE),
// or -1 (undecided; only with decide 0 and fewer than 128 bytes).
int sniff_encoding(const uint8_t* bytes, uint32_t len, int decide);
// The plain feeder: copies what fits.
int32_t scan_copy_input(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                        int32_t arg);
int unit_is_letter(const uint8_t* text, int mode);
int unit_equals(const uint8_t* text, char character, int mode);

#ifdef __cplusplus
}
#endif
