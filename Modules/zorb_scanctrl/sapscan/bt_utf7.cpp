// UTF-7 (RFC 2152) decoding of a stream and encoding.
#include <string.h>

#include "bt_tables.h"
#include "bt_text.h"
#include "bt_unit.h"

namespace {

// Code units of a group of 1-8 base64 values; missing values count as 0.
uint32_t GroupUnits(const uint8_t* c, uint32_t count, uint16_t units[3]) {
  uint8_t v[8] = {0};
  memcpy(v, c, count);
  units[0] = uint16_t(v[0] << 10 | v[1] << 4 | v[2] >> 2);
  units[1] = uint16_t((v[2] & 3) << 14 | v[3] << 8 | v[4] << 2 | v[5] >> 4);
  units[2] = uint16_t((v[5] & 15) << 12 | v[6] << 6 | v[7]);
  return count <= 5 ? 1 : count <= 7 ? 2 : 3;
}

}  // namespace

extern "C" uint32_t bt_utf7_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                   uint32_t mode, uint32_t* state) {
  length = bt::WholeUnits(length, mode);
  const uint32_t width = bt::UnitSize(mode);
  const uint32_t room = bt::WholeUnits(*out_length, mode);
  const bool final_flag = *state & BT_UTF7_FINAL;
  bool in_run = *state & BT_UTF7_IN_RUN;
  uint32_t used = 0, written = 0;

  while (used < length) {
    const uint32_t unit = bt::RawUnit(src + used, mode);
    if (!in_run) {
      if (unit != '+') {
        if (room - written < width) break;
        memcpy(out + written, src + used, width);
        written += width;
        used += width;
        continue;
      }
      if (used + width == length) {
        if (!final_flag) break;  // "+-" or a run may follow
        const uint32_t n = bt_put_value(out + written, room - written, '+', mode);
        if (n == 0) break;
        written += n;
        used += width;
        continue;
      }
      if (bt::RawUnit(src + used + width, mode) == '-') {
        const uint32_t n = bt_put_value(out + written, room - written, '+', mode);
        if (n == 0) break;
        written += n;
        used += 2 * width;
      } else {
        in_run = true;
        used += width;
      }
      continue;
    }

    uint8_t values[8];
    uint32_t count = 0;
    while (count < 8 && used + count * width < length) {
      const int c = bt::AsciiUnit(src + used + count * width, mode);
      const int value = c < 0 ? -1 : bt::Base64Value(uint32_t(c));
      if (value < 0) break;
      values[count++] = uint8_t(value);
    }
    const bool at_end = used + count * width == length;
    if (count == 0) {
      in_run = false;  // a character outside the alphabet closes the run
      if (bt::RawUnit(src + used, mode) == '-') used += width;
      continue;
    }
    if (count < 8 && at_end && !final_flag) break;  // the group may go on in the next window
    uint16_t units[3];
    const uint32_t unit_count = GroupUnits(values, count, units);
    uint8_t encoded[12];
    uint32_t size = 0;
    for (uint32_t i = 0; i < unit_count; ++i) size += bt_put_value(encoded + size, sizeof encoded - size, units[i], mode);
    if (room - written < size) break;  // the group is written whole or not at all
    memcpy(out + written, encoded, size);
    written += size;
    used += count * width;
  }
  *state = (*state & ~uint32_t(BT_UTF7_IN_RUN)) | (in_run ? BT_UTF7_IN_RUN : 0);
  *out_length = written;
  return used;
}

namespace {

// Base64 characters of 1-3 code units, padded on their own to whole characters.
uint32_t EncodeGroup(const uint16_t* units, uint32_t count, char* chars) {
  static const uint32_t kChars[4] = {0, 3, 6, 8};
  uint8_t bits[6] = {0};
  for (uint32_t i = 0; i < count; ++i) {
    bits[2 * i] = uint8_t(units[i] >> 8);
    bits[2 * i + 1] = uint8_t(units[i]);
  }
  const uint64_t word = uint64_t(bits[0]) << 40 | uint64_t(bits[1]) << 32 | uint64_t(bits[2]) << 24 |
                        uint64_t(bits[3]) << 16 | uint64_t(bits[4]) << 8 | bits[5];
  for (uint32_t i = 0; i < kChars[count]; ++i) chars[i] = bt::kBase64Alphabet[word >> (42 - 6 * i) & 0x3F];
  return kChars[count];
}

bool NeedsEncoding(uint32_t cp, uint32_t flags) { return cp > 255 || (bt::Utf7Class(cp) & (flags | 8)) != 0; }

// Writes ASCII text in the output mode, whole or not at all.
bool PutAscii(const char* text, uint32_t size, uint8_t* out, uint32_t room, uint32_t* written, uint32_t mode) {
  const uint32_t width = bt::UnitSize(mode);
  if (room - *written < size * width) return false;
  uint32_t out_size = size * width;
  bt_convert(reinterpret_cast<const uint8_t*>(text), size, 0, out + *written, &out_size, mode);
  *written += out_size;
  return true;
}

}  // namespace

extern "C" uint32_t bt_utf7_encode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                   uint32_t mode, uint32_t flags) {
  length = bt::WholeUnits(length, mode);
  const uint32_t room = bt::WholeUnits(*out_length, mode);
  uint32_t used = 0, written = 0;
  bool in_run = false;

  while (used < length) {
    uint32_t cp;
    uint32_t n = bt_get_value(src + used, length - used, &cp, mode);
    if (!NeedsEncoding(cp, flags)) {
      char direct[2] = {'-', char(cp)};
      if (!PutAscii(in_run ? direct : direct + 1, in_run ? 2 : 1, out, room, &written, mode)) break;
      in_run = false;
      used += n;
      continue;
    }
    // Up to three 16-bit units; a code point beyond the BMP takes two
    // (a surrogate pair), never a unit cut to 16 bits.
    uint16_t units[3];
    uint32_t count = 0, group_used = 0;
    bool pair_left_over = false;
    while (used + group_used < length) {
      n = bt_get_value(src + used + group_used, length - used - group_used, &cp, mode);
      if (!NeedsEncoding(cp, flags)) break;
      const uint32_t need = cp > 0xFFFF ? 2 : 1;
      if (count + need > 3) {
        pair_left_over = count < 3;
        break;
      }
      if (cp > 0xFFFF) {
        if (cp > 0x10FFFF) cp = 0x10FFFF;
        units[count++] = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
        units[count++] = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        units[count++] = uint16_t(cp);
      }
      group_used += n;
    }
    // A short group is padded, so the run cannot go on after it: a decoder
    // reads runs in groups of eight characters. When a surrogate pair did not
    // fit, the run is closed here and the next group opens a new one.
    char chars[10];
    uint32_t size = 0;
    if (!in_run) chars[size++] = '+';
    size += EncodeGroup(units, count, chars + size);
    if (pair_left_over) chars[size++] = '-';
    if (!PutAscii(chars, size, out, room, &written, mode)) break;
    in_run = !pair_left_over;
    used += group_used;
  }
  if (in_run && used == length) PutAscii("-", 1, out, room, &written, mode);
  *out_length = written;
  return used;
}
