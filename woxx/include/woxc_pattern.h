// The pattern language of payload rules and the string pool its bytes go to.
//
// A pattern is a byte string in which
//   \a \d \w \s \p \c (upper case: complement) and \.  stand for a class code,
//   \\ \| \n \r \xHH                                     for that byte,
//   |hex pairs|  (spaces, tabs, line ends and '-' between pairs) for bytes,
// and every other byte for itself. A class escape inside a pattern splits it
// into a chain of records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "woxc_diag.h"
#include "woxc_patrule.h"

#ifdef __cplusplus
extern "C" {
#endif

// Byte pool grown by realloc to the exact new size. An offset names a
// string for the rest of the compilation.
typedef struct woxc_pool {
  uint8_t* data;
  uint32_t len;
} woxc_pool;

// Starts the pool with the byte 0x1C so that offset 0 never names a string.
void woxc_pool_init(woxc_pool* p);
void woxc_pool_free(woxc_pool* p);
// Appends n bytes and returns the offset where they start.
uint32_t addstrn(woxc_pool* p, const void* bytes, size_t n);
// Appends a string with its NUL and returns the offset where it starts.
uint32_t addstr_nt(woxc_pool* p, const char* s);

// What parsepat works on. The current record is the last one of `list`,
// appended (and filled with rule index, filter, limits and flags) by the
// caller; its bytes go to the end of `pool`.
typedef struct woxc_patctx {
  woxc_diag* diag;
  woxc_pool* pool;
  woxc_patlist* list;     // the current tag's records
  int* filter_extended;   // extended-pattern numbers taken by the current filter
} woxc_patctx;

// Longest record and chain: the length fields are one byte.
enum { WOXC_PATTERN_MAX = 255 };

// Parses `text` (len bytes) into the current record and its continuations.
// `chain` is the chain length so far, `cont` non-zero for a continuation.
// Returns the chain length in bytes, or -1 after reporting an error through
// errf; on an error at the top level the pool, the list and the counters are
// left as they were on entry (the caller's record stays, unfilled).
int parsepat(woxc_patctx* ctx, const char* text, int len, int chain, int cont);

// Parses hex byte pairs after an opening '|'. On entry *count is the most
// bytes it may write to out, on return the number written. Returns the
// length left at the closing '|' (the '|' included), 0 when the text ended
// without one, -1 on a single digit, a non-hex character or too many bytes.
int hexpipe(const char* text, int len, uint8_t* out, int* count);

// Class code of a class escape letter (a c d s w p, either case, or '.'),
// 0 for any other byte.
uint8_t woxc_classcode(unsigned char letter);

#ifdef __cplusplus
}
#endif
