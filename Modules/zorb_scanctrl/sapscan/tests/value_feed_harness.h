// Feeds a value to a feeder and scanner the way a markup machine does: piece
// by piece into a context under a root, offering again what the feeder did
// not take, then a final call that brings no new byte. Shared by the unit
// tests, the reference test (through ctypes) and the fuzz target.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ValueScanner {
  VALUE_RECORD = 0,  // consumes everything and records it: shows a feeder's output
  VALUE_URI = 1,
  VALUE_CSS = 2,
  VALUE_META = 3,
  VALUE_ATTR = 4,
  VALUE_HTML = 5,  // the markup machine, as data: content is read
};

enum ValueFeeder {
  FEED_COPY = 0,
  FEED_HTML = 1,
  FEED_CSS = 2,
  FEED_URL = 3,
  FEED_BASE64 = 4,
  FEED_UTF7 = 5,
  FEED_STRIP_NUL = 6,
};

// pieces: sizes of the successive pieces, used in turn and repeated (NULL or
// count 0: the value whole). feeder_arg gets bit 0 (final) on the last call.
// flags and state are set on the value's context first; fill_tree makes the
// tree hold 64 contexts, so no child can be made. out (may be NULL) receives up
// to *out_len recorded bytes; *out_len is set to the bytes recorded. Returns
// the verdict (0 none).
__attribute__((visibility("default"))) int32_t value_feed_run(int scanner, int feeder, int32_t feeder_arg, const uint8_t* in, uint32_t in_len,
                       const uint32_t* pieces, uint32_t piece_count, int32_t mode, uint64_t flags, uint32_t state,
                       int fill_tree, uint8_t* out, uint32_t* out_len);
// The flags of the value's parent after the last run in this thread.
__attribute__((visibility("default"))) uint64_t value_feed_parent_flags(void);
// The flags of the value's own context after the last run in this thread.
__attribute__((visibility("default"))) uint64_t value_feed_value_flags(void);
// The buffer size of the value's own context after the last run in this thread.
__attribute__((visibility("default"))) uint32_t value_feed_value_buf_size(void);

#ifdef __cplusplus
}
#endif
