// Bit-parallel regular expressions of at most 32 positions (shift-and over
// one 32-bit state word) and the Horspool search for one fixed string. The
// compiler builds the tables; the scans define what the tables mean.
//
// Regex syntax: bytes stand for themselves ('.' too); \. any byte; \a \d \w
// \s \p \c classes (upper case: complement); [..] with ranges a-z, ^ for the
// complement of what follows, class escapes; x? x* x+; a|b alternatives; a
// leading ^ anchors at the first byte of the input. Escapes: \" \\ \n \r \|
// \? \* \+ \^ \- \] \xHH.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct woxc_bpreg {
  uint32_t opt;          // positions marked ? or *
  uint32_t block_start;  // per optional run: the bit that enters it
  uint32_t block_end;    // per optional run: its last position
  uint32_t bytes[256];   // positions that accept byte b
  uint32_t rep;          // positions marked * or +
  uint32_t start;        // positions a match can begin with
  uint32_t accept;       // last position of every alternative
  uint32_t flags;        // WOXC_BPREG_ANCHORED
} woxc_bpreg;

enum { WOXC_BPREG_ANCHORED = (int)0x80000000u, WOXC_BPREG_MAX_TOKENS = 256 };

// Compiles `re` (up to its NUL or len bytes, whichever comes first; len < 0:
// up to the NUL) into `t`. Returns 0; -1 on a syntax error; when a '[' class
// is not closed, the complement of the position before it (-1 when it is
// the first or second position). An empty expression leaves `t` untouched.
int bpreg_compile(const char* re, int len, woxc_bpreg* t);

// Runs n bytes from *state (0 = start of input). Returns the index of the
// byte at which the expression matched (*state = the match bits); for an
// anchored expression the index at which every partial match died (*state
// = 0); -1 when the bytes ran out (*state kept for the next piece).
int bpreg_scan(const woxc_bpreg* t, uint32_t* state, const uint8_t* data, int n);

typedef struct woxc_hptab {
  uint32_t shift[256];
  uint32_t m;            // pattern length
  uint32_t pool_offset;  // set by the caller: the pattern in the string pool
  uint32_t nocase;       // letters match in either case
} woxc_hptab;

// Builds the shift table for pattern `pat` of length m. With nocase the
// pattern is lowered in place (the scan compares against it lowered).
void hp_prep(uint8_t* pat, int m, woxc_hptab* t, int nocase);

// Returns the offset just past the first match starting at or after
// `start`, or -1. `pat` is the pattern as hp_prep left it.
int hp_scan(const woxc_hptab* t, const uint8_t* pat, const uint8_t* text, int n, int start);

#ifdef __cplusplus
}
static_assert(sizeof(woxc_bpreg) == 263 * 4);
static_assert(offsetof(woxc_bpreg, bytes) == 3 * 4);
static_assert(offsetof(woxc_bpreg, rep) == 259 * 4);
static_assert(offsetof(woxc_bpreg, start) == 260 * 4);
static_assert(offsetof(woxc_bpreg, accept) == 261 * 4);
static_assert(offsetof(woxc_bpreg, flags) == 262 * 4);
static_assert(sizeof(woxc_hptab) == 259 * 4);
static_assert(offsetof(woxc_hptab, m) == 256 * 4);
static_assert(offsetof(woxc_hptab, pool_offset) == 257 * 4);
static_assert(offsetof(woxc_hptab, nocase) == 258 * 4);
#endif
