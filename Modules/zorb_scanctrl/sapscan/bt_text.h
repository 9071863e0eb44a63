// Text-buffer primitives of the script scanner: code points in three unit
// modes, character classes, keywords and keyword groups, number parsing, and
// the stream decoders and encoders (HTML references, base64, URL, UTF-7).
//
// Unit modes: 0 = 8-bit text (UTF-8), 1 = 16-bit little-endian units,
// 2 = 16-bit big-endian units. In a 16-bit mode every length is first rounded
// down to a whole number of units. Lengths and counts are unsigned 32-bit byte
// counts.
//
// Nothing here logs. Nothing allocates except bt_str_init / bt_gstrs_init and
// the entity groups of bt_decode_init. Apart from those tables, which are
// built once and only read afterwards, every function works on its arguments
// only and may run in any number of threads.
//
// Stream functions take the output room through an in/out length (room on
// entry, bytes written on return) and return the source bytes consumed; they
// never fail, they stop where the output is full or where the input cannot be
// decided yet, so the caller offers the unconsumed tail again with more input.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BT_EXPORT __attribute__((visibility("default")))

// Construction flags of bt_str_init and bt_gstrs_init.
enum {
  BT_FLAG_SHORTEST = 0x02,     // a group match ends at the first complete keyword
  BT_FLAG_LONG_MAYBE = 0x04,   // a keyword longer than the text left counts as possible unseen
  BT_FLAG_NOCASE = 0x08,       // ASCII letters match either case
  BT_FLAG_MODE_LE16 = 0x10,    // build in unit mode 1 (wins over 0x20)
  BT_FLAG_MODE_BE16 = 0x20,    // build in unit mode 2
};

// 256 class masks indexed by byte value; a unit belongs to a class when its
// entry shares a bit with the mask asked. In 16-bit modes only units whose
// other byte is 0 (ASCII) are classified.
typedef uint16_t bt_chars[256];

// One keyword in its unit mode, owned by its creator (bt_str_fini).
typedef struct bt_str {
  uint8_t* mask;      // case-insensitive: a 0x20 unit under each ASCII letter; NULL when case-sensitive
  uint8_t* text;      // the keyword, letters lower-case when case-insensitive
  uint8_t size;       // bytes of text
  uint8_t group_end;  // in a group: on a first-unit group's first keyword, the index of its last keyword
  int16_t id;         // token id from the keyword table
} bt_str;

// A sorted keyword group for one table and unit mode (bt_gstrs_fini).
typedef struct bt_gstrs {
  uint32_t flags;
  uint8_t first[256];        // byte at prefix_len -> 1 + index of the first keyword with it; 0 none
  uint8_t prefix[32];        // bytes common to every keyword
  uint8_t prefix_mask[32];   // case mask of the prefix
  uint32_t prefix_len;       // 0..32; every keyword has a byte after the prefix
  uint32_t longest;
  uint32_t shortest;
  uint32_t count;
  bt_str* keywords;          // count keywords, sorted by their bytes
} bt_gstrs;

// A keyword table row: UTF-8 text, its length in bytes and its token id.
typedef struct bt_keyword_entry {
  const char* text;
  uint8_t length;
  int16_t id;
} bt_keyword_entry;

// Code points.
BT_EXPORT uint32_t bt_get_value(const uint8_t* text, uint32_t length, uint32_t* code_point, uint32_t mode);
BT_EXPORT uint32_t bt_put_value(uint8_t* out, uint32_t room, uint32_t code_point, uint32_t mode);
BT_EXPORT uint32_t bt_convert(const uint8_t* src, uint32_t length, uint32_t src_mode, uint8_t* out, uint32_t* out_length,
                              uint32_t out_mode);

// Leading ASCII digits (overflow wraps); end (may be NULL) gets the first non-digit.
BT_EXPORT uint32_t bt_dec32(const uint8_t* text, uint32_t length, const uint8_t** end);
BT_EXPORT uint64_t bt_dec64(const uint8_t* text, uint32_t length, const uint8_t** end);
BT_EXPORT uint64_t bt_dec(const uint8_t* text, uint32_t length, const uint8_t** end);
BT_EXPORT uint32_t bt_hex32(const uint8_t* text, uint32_t length, const uint8_t** end);
BT_EXPORT uint64_t bt_hex64(const uint8_t* text, uint32_t length, const uint8_t** end);
BT_EXPORT uint64_t bt_hex(const uint8_t* text, uint32_t length, const uint8_t** end);

// Character classes.
BT_EXPORT void bt_chars_init(uint16_t* table);
BT_EXPORT uint16_t* bt_chars_add(uint16_t* table, const uint8_t* chars, uint32_t count, uint16_t mask);
BT_EXPORT uint32_t bt_chars_find(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode);
BT_EXPORT uint32_t bt_chars_skip(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode);
BT_EXPORT uint32_t bt_chars_rfind(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length,
                                  uint32_t mode);
BT_EXPORT uint32_t bt_chars_rskip(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length,
                                  uint32_t mode);

// Keywords: 0, -12 out of memory, -22 invalid (longer than 255 bytes once
// converted, or not convertible whole); released on failure.
BT_EXPORT int bt_str_init(bt_str* keyword, const char* text, uint32_t length, uint32_t flags);
BT_EXPORT void bt_str_fini(bt_str* keyword);
// Fewer bytes than the keyword: 0 with matched 0 (undecided). Otherwise 0 with
// matched 1 when equal, 1 with matched 0 when not.
BT_EXPORT int bt_str_match(const bt_str* keyword, const uint8_t* text, uint32_t available, int* matched);
// Offset of the first match (matched 1) or of a tail that begins the keyword
// (matched 0); the length with matched 0 when neither occurs.
BT_EXPORT uint32_t bt_str_search(const bt_str* keyword, const uint8_t* text, uint32_t length, uint32_t mode,
                                 int* matched);

// Keyword groups: 0, -22 for no entries or more than 255, -1 when a keyword
// cannot be built; released on failure.
BT_EXPORT int setup_gstrs(bt_gstrs* group, const bt_keyword_entry* entries, uint32_t count, uint32_t flags);
BT_EXPORT int bt_gstrs_init(bt_gstrs* group, const bt_keyword_entry* entries, uint32_t count, uint32_t flags);
BT_EXPORT void bt_gstrs_fini(bt_gstrs* group);
// 0: matched (*keyword set) or still possible (*keyword NULL); 1: no keyword
// starts here. Too little text for the shortest keyword: 0, *keyword untouched.
BT_EXPORT int bt_gstrs_match(const bt_gstrs* group, const uint8_t* text, uint32_t available, int final_flag,
                             const bt_str** keyword);

// Digits of the mode accumulated into *value (value * 10 or 16 + digit); bytes consumed.
BT_EXPORT uint32_t bt_decode_number(const uint8_t* text, uint32_t length, uint32_t* value, uint32_t mode, int hex);
BT_EXPORT uint32_t bt_decode_hex(const uint8_t* text, uint32_t length, uint32_t* value, uint32_t mode);
BT_EXPORT uint32_t bt_decode_dec(const uint8_t* text, uint32_t length, uint32_t* value, uint32_t mode);

// Decoder tables (the HTML entity groups); init is idempotent, fini releases.
BT_EXPORT int bt_decode_init(void);
BT_EXPORT void bt_decode_fini(void);

// HTML character references. Flags: 0x1 final, 0x2 drop TAB, LF and CR.
enum { BT_HTML_FINAL = 0x1, BT_HTML_DROP_BREAKS = 0x2 };
BT_EXPORT uint32_t bt_html_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                  uint32_t mode, uint32_t flags);
// Entity id (0-21) of the longest entity keyword at the start; -1 for none.
BT_EXPORT int bt_html_decode_get_type(const uint8_t* text, uint32_t length, uint32_t mode);
// Flags: 0x04 other code points as "&#x%x;", 0x08 as "&#%u;".
enum { BT_HTML_ENCODE_HEX = 0x04, BT_HTML_ENCODE_DEC = 0x08 };
BT_EXPORT uint32_t bt_html_encode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                  uint32_t mode, uint32_t flags);

// Base64. Flags: 0x1 final, 0x2 '%' ends the data (else "%XX" escapes are
// read), 0x4 white space ends the data (else it is skipped).
enum { BT_B64_FINAL = 0x1, BT_B64_PERCENT_ENDS = 0x2, BT_B64_SPACE_ENDS = 0x4 };
BT_EXPORT uint32_t bt_base64_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                    uint32_t mode, uint32_t flags);
BT_EXPORT uint32_t base64_encode(const uint8_t* src, uint32_t count, uint8_t* quad, int wide);
BT_EXPORT uint32_t bt_base64_encode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length, int wide);

// URL percent escapes; the output is always UTF-8.
BT_EXPORT uint32_t bt_url_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                 uint32_t mode);

// UTF-7. State: bit 0 final (set by the caller), bit 1 inside a base64 run
// (kept across calls).
enum { BT_UTF7_FINAL = 0x1, BT_UTF7_IN_RUN = 0x2 };
BT_EXPORT uint32_t bt_utf7_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                  uint32_t mode, uint32_t* state);
// Flags: 0x20 also encode the optional direct characters.
enum { BT_UTF7_ENCODE_OPTIONAL = 0x20 };
BT_EXPORT uint32_t bt_utf7_encode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                  uint32_t mode, uint32_t flags);

#ifdef __cplusplus
}
#endif
