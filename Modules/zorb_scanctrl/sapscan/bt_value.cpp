// Code point decoding, encoding and unit conversion.
#include "bt_text.h"
#include "bt_unit.h"

using bt::WholeUnits;

namespace {

// Matches the continuation-byte range 10xxxxxx.
bool Continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Length of the valid UTF-8 sequence at text (0 when the first byte does not
// begin a complete valid one). Encoded surrogates are accepted on purpose: the
// scanner carries invalid bytes as U+DC80-U+DCFF and must read them back.
uint32_t Utf8SequenceLength(const uint8_t* text, uint32_t length) {
  const uint8_t lead = text[0];
  uint32_t need;
  // The second byte's range is narrowed per lead byte. After E0 and F0 this refuses overlong
  // forms, and after F4 it refuses values above U+10FFFF. ED keeps the full range, so encoded
  // surrogates pass.
  uint8_t second_min = 0x80, second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) second_min = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    // Lead bytes 80-C1 and F5-FF never begin a valid sequence.
    return 0;
  }
  // A sequence cut short by length also gives 0, so bt_get_value falls back to the single lead
  // byte.
  if (length < need || text[1] < second_min || text[1] > second_max) return 0;
  for (uint32_t i = 2; i < need; ++i)
    if (!Continuation(text[i])) return 0;
  return need;
}

}  // namespace

// Returns the bytes consumed, which is 0 only for empty input. In 16-bit modes, a high surrogate
// followed by a low one is combined. For example, D83D DE00 gives 0x3D*0x400 + 0x200 + 0x10000 =
// U+1F600.
extern "C" uint32_t bt_get_value(const uint8_t* text, uint32_t length, uint32_t* code_point, uint32_t mode) {
  length = WholeUnits(length, mode);
  *code_point = 0;
  if (length == 0) return 0;
  if (mode != 0) {
    const uint32_t unit = bt::RawUnit(text, mode);
    if (unit >= 0xD800 && unit <= 0xDBFF && length >= 4) {
      const uint32_t low = bt::RawUnit(text + 2, mode);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        *code_point = (unit - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
        return 4;
      }
    }
    *code_point = unit;
    return 2;
  }
  const uint8_t lead = text[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  switch (Utf8SequenceLength(text, length)) {
    case 2: *code_point = (lead & 0x1Fu) << 6 | (text[1] & 0x3Fu); return 2;
    case 3: *code_point = (lead & 0x0Fu) << 12 | (text[1] & 0x3Fu) << 6 | (text[2] & 0x3Fu); return 3;
    case 4:
      *code_point = (lead & 0x07u) << 18 | (text[1] & 0x3Fu) << 12 | (text[2] & 0x3Fu) << 6 | (text[3] & 0x3Fu);
      return 4;
    // An invalid byte b becomes U+DC00+b, and exactly one byte is consumed, so callers always
    // advance. For example, 0xFF gives U+DCFF.
    default: *code_point = 0xDC00 + lead; return 1;
  }
}

// Mode 1 writes little-endian and any other mode big-endian, the same byte order RawUnit reads.
static void PutUnit16(uint8_t* out, uint32_t unit, uint32_t mode) {
  if (mode == 1) {
    out[0] = uint8_t(unit);
    out[1] = uint8_t(unit >> 8);
  } else {
    out[0] = uint8_t(unit >> 8);
    out[1] = uint8_t(unit);
  }
}

// Returns the bytes written, or 0 when room is too small, in which case nothing is written.
extern "C" uint32_t bt_put_value(uint8_t* out, uint32_t room, uint32_t cp, uint32_t mode) {
  if (cp > 0x10FFFF) cp = 0x10FFFF;
  if (mode != 0) {
    room = WholeUnits(room, mode);
    if (cp <= 0xFFFF) {
      if (room < 2) return 0;
      PutUnit16(out, cp, mode);
      return 2;
    }
    if (room < 4) return 0;
    // For example, U+1F600 minus 0x10000 gives 0xF600, which is written as D800+0x3D = D83D and
    // then DC00+0x200 = DE00.
    cp -= 0x10000;
    PutUnit16(out, 0xD800 + (cp >> 10), mode);
    PutUnit16(out + 2, 0xDC00 + (cp & 0x3FF), mode);
    return 4;
  }
  if (cp < 0x80) {
    if (room < 1) return 0;
    out[0] = uint8_t(cp);
    return 1;
  }
  if (cp < 0x800) {
    if (room < 2) return 0;
    out[0] = uint8_t(0xC0 | cp >> 6);
    out[1] = uint8_t(0x80 | (cp & 0x3F));
    return 2;
  }
  // Surrogates, including the U+DC80-U+DCFF that bt_get_value makes from bad bytes, are written
  // here as three bytes, so they read back the same.
  if (cp < 0x10000) {
    if (room < 3) return 0;
    out[0] = uint8_t(0xE0 | cp >> 12);
    out[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
    out[2] = uint8_t(0x80 | (cp & 0x3F));
    return 3;
  }
  if (room < 4) return 0;
  out[0] = uint8_t(0xF0 | cp >> 18);
  out[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
  out[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
  out[3] = uint8_t(0x80 | (cp & 0x3F));
  return 4;
}

// One output unit per code point, truncated to the unit's width: this is a
// unit-width change for ASCII-range text, not a transcoder.
extern "C" uint32_t bt_convert(const uint8_t* src, uint32_t length, uint32_t src_mode, uint8_t* out,
                               uint32_t* out_length, uint32_t out_mode) {
  length = WholeUnits(length, src_mode);
  const uint32_t room = WholeUnits(*out_length, out_mode);
  const uint32_t width = bt::UnitSize(out_mode);
  uint32_t used = 0, written = 0;
  // The loop stops when the next output unit would not fit. The return value counts only the input
  // consumed.
  while (used < length && written + width <= room) {
    uint32_t cp;
    used += bt_get_value(src + used, length - used, &cp, src_mode);
    // Only the low bits are kept. For example, U+20AC becomes the byte 0xAC in mode 0.
    if (out_mode == 0)
      out[written] = uint8_t(cp);
    else
      PutUnit16(out + written, cp & 0xFFFF, out_mode);
    written += width;
  }
  *out_length = written;
  return used;
}
