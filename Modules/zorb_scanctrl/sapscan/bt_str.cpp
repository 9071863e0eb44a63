// Single keywords: construction, match at a position, search in a window.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "bt_keyword_compare.h"
#include "bt_text.h"
#include "bt_unit.h"

namespace {

// LE16 is tested first, so it wins when both bits are set.
uint32_t ModeOfFlags(uint32_t flags) {
  if (flags & BT_FLAG_MODE_LE16) return 1;
  if (flags & BT_FLAG_MODE_BE16) return 2;
  return 0;
}

}  // namespace

extern "C" int bt_str_init(bt_str* keyword, const char* text, uint32_t length, uint32_t flags) {
  memset(keyword, 0, sizeof *keyword);
  const uint32_t mode = ModeOfFlags(flags);
  // Beyond these lengths the converted keyword cannot fit in 255 bytes.
  if (length > (mode == 0 ? 255u : 1020u)) return -EINVAL;
  // One UTF-8 byte becomes at most two bytes of 16-bit units, so twice the length is enough room.
  const uint32_t room = mode == 0 ? length : 2 * length;
  // One spare byte so that an empty keyword still owns a buffer.
  uint8_t* bytes = static_cast<uint8_t*>(malloc(room + 1));
  if (!bytes) return -ENOMEM;
  uint32_t size = length;
  if (mode == 0) {
    if (length) memcpy(bytes, text, length);
  } else {
    size = room;
    const uint32_t used = bt_convert(reinterpret_cast<const uint8_t*>(text), length, 0, bytes, &size, mode);
    // A partial conversion is rejected, as is a result over 255 bytes, which size could not hold.
    if (used != length || size > 255) {
      free(bytes);
      return -EINVAL;
    }
  }
  keyword->text = bytes;
  keyword->size = uint8_t(size);
  if (flags & BT_FLAG_NOCASE) {
    // Zeroed, so bytes that are not ASCII letters keep mask 0 and must match exactly.
    keyword->mask = static_cast<uint8_t*>(calloc(size + 1, 1));
    if (!keyword->mask) {
      bt_str_fini(keyword);
      return -ENOMEM;
    }
    const uint32_t width = bt::UnitSize(mode);
    for (uint32_t at = 0; at + width <= size; at += width) {
      const int c = bt::AsciiUnit(bytes + at, mode);
      if (c < 0 || !bt::IsAsciiLetter(uint32_t(c))) continue;
      // In mode 2, 'A' is 00 41, so the mask and the folding go on the second byte.
      const uint32_t letter = mode == 2 ? at + 1 : at;  // the byte carrying the ASCII letter
      keyword->mask[letter] = 0x20;
      bytes[letter] = uint8_t(c | 0x20);
    }
  }
  return 0;
}

extern "C" void bt_str_fini(bt_str* keyword) {
  if (!keyword) return;
  free(keyword->text);
  free(keyword->mask);
  memset(keyword, 0, sizeof *keyword);
}

extern "C" int bt_str_match(const bt_str* keyword, const uint8_t* text, uint32_t available, int* matched) {
  *matched = 0;
  // Too few bytes: the answer is undecided, matched stays 0 and 0 is returned.
  if (available < keyword->size) return 0;
  if (bt::KeywordBytesEqual(keyword->text, keyword->mask, text, keyword->size)) {
    *matched = 1;
    return 0;
  }
  return 1;
}

// Tries each unit-aligned offset, using the first unit as a cheap filter before comparing the full
// keyword or the tail.
extern "C" uint32_t bt_str_search(const bt_str* keyword, const uint8_t* text, uint32_t length, uint32_t mode,
                                  int* matched) {
  *matched = 0;
  length = bt::WholeUnits(length, mode);
  const uint32_t width = bt::UnitSize(mode);
  // A keyword shorter than one unit cannot be aligned, so none is found.
  if (keyword->size < width) return length;
  for (uint32_t at = 0; at + width <= length; at += width) {
    if (!bt::KeywordBytesEqual(keyword->text, keyword->mask, text + at, width)) continue;
    const uint32_t left = length - at;
    if (left < keyword->size) {
      // A tail that begins the keyword: the caller keeps it for the next window.
      if (bt::KeywordBytesEqual(keyword->text, keyword->mask, text + at, left)) return at;
      continue;
    }
    if (bt::KeywordBytesEqual(keyword->text, keyword->mask, text + at, keyword->size)) {
      *matched = 1;
      return at;
    }
  }
  // Neither a match nor a keyword start in the tail was found.
  return length;
}
