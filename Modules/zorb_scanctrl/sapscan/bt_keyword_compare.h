// Keyword byte comparison shared by single keywords and groups.
#pragma once

#include <stdint.h>
#include <string.h>

namespace bt {

// Case-insensitive keywords store letters lower-case with a 0x20 mask byte
// under each, so OR-ing the text byte with the mask folds exactly the letters.
inline bool KeywordBytesEqual(const uint8_t* keyword, const uint8_t* mask, const uint8_t* text, uint32_t count) {
  if (count == 0) return true;
  if (!mask) return memcmp(keyword, text, count) == 0;
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t k, m, t;
    memcpy(&k, keyword + i, 4);
    memcpy(&m, mask + i, 4);
    memcpy(&t, text + i, 4);
    if ((t | m) != k) return false;
  }
  for (; i < count; ++i)
    if ((text[i] | mask[i]) != keyword[i]) return false;
  return true;
}

}  // namespace bt
