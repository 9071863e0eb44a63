// HTML character references: decoding, the entity type at a position, and
// encoding.
#include <stdio.h>
#include <string.h>

#include "bt_tables.h"
#include "bt_text.h"
#include "bt_unit.h"

namespace {

// The three breaks that BT_HTML_DROP_BREAKS removes, whether written directly or as references.
bool IsBreak(uint32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Digits of a numeric reference. Saturates instead of wrapping, so that an
// over-long reference cannot come out as some unrelated character.
uint32_t ReferenceDigits(const uint8_t* text, uint32_t length, uint32_t mode, bool hex, uint32_t* value) {
  const uint32_t width = bt::UnitSize(mode);
  const uint32_t base = hex ? 16 : 10;
  // v is 64-bit, so one step past UINT32_MAX can be seen and clamped: "&#99999999999" decodes as
  // UINT32_MAX.
  uint64_t v = 0;
  uint32_t used = 0;
  for (; used + width <= length; used += width) {
    const int c = bt::AsciiUnit(text + used, mode);
    const int digit = hex ? bt::HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) break;
    v = v * base + uint32_t(digit);
    if (v > UINT32_MAX) v = UINT32_MAX;
  }
  *value = uint32_t(v);
  // Returns the bytes of digits read, or 0 when the first unit is not a digit.
  return used;
}

}  // namespace

// Copies units other than '&' unchanged and replaces each recognised reference with its value,
// written in the same mode. It stops on a full output or an undecided reference and returns the
// source bytes consumed.
extern "C" uint32_t bt_html_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                   uint32_t mode, uint32_t flags) {
  length = bt::WholeUnits(length, mode);
  // Room is rounded down so that a partial unit is never written.
  const uint32_t room = bt::WholeUnits(*out_length, mode);
  const uint32_t width = bt::UnitSize(mode);
  const bool final_flag = flags & BT_HTML_FINAL;
  const bool drop_breaks = flags & BT_HTML_DROP_BREAKS;
  // NULL when the group cannot be built; then every '&' is copied literally.
  const bt_gstrs* group = bt::EntityGroup(mode);
  uint32_t used = 0, written = 0;

  while (used < length) {
    const uint32_t unit = bt::RawUnit(src + used, mode);
    if (unit != '&') {
      if (!(drop_breaks && IsBreak(unit))) {
        if (written + width > room) break;
        memcpy(out + written, src + used, width);
        written += width;
      }
      used += width;
      continue;
    }

    const bt_str* keyword = nullptr;
    const int result = group ? bt_gstrs_match(group, src + used, length - used, final_flag, &keyword) : 1;
    if (result == 0 && keyword) {
      uint32_t next = used + keyword->size, value = 0;
      bool decoded = true;
      if (keyword->id == bt::kEntityHexRef || keyword->id == bt::kEntityDecRef) {
        const uint32_t digits =
            ReferenceDigits(src + next, length - next, mode, keyword->id == bt::kEntityHexRef, &value);
        // Digits that reach the end of the input could go on, as with "&#6" before "5;" arrives,
        // so the reference is left for the next call.
        if (next + digits == length && !final_flag) break;  // more digits or the ';' may follow
        decoded = digits != 0;  // "&#" without a digit stays as written
        next += digits;
      } else {
        // "&lt" at the very end may still be followed by ';'.
        if (next == length && !final_flag) break;
        value = bt::EntityValue(keyword->id);
      }
      if (decoded) {
        // The ';' is optional and consumed only when present.
        if (next < length && bt::RawUnit(src + next, mode) == ';') next += width;
        // A dropped break is consumed without output: "&#10;" writes nothing under
        // BT_HTML_DROP_BREAKS.
        if (!(drop_breaks && IsBreak(value))) {
          const uint32_t n = bt_put_value(out + written, room - written, value, mode);
          // A 0 result stops here with the reference unconsumed, so it is offered again.
          if (n == 0) break;
          written += n;
        }
        used = next;
        continue;
      }
    } else if (result == 0 && !final_flag) {
      break;  // an entity may still begin here: wait for more input
    }
    // Reached for no match, for "&#" without digits, and for a final undecided match: the '&' is
    // copied and scanning resumes after it.
    if (written + width > room) break;
    memcpy(out + written, src + used, width);  // a literal '&'
    written += width;
    used += width;
  }
  *out_length = written;
  return used;
}

// final is 1, so the longest complete keyword decides: "&#x41" gives 20 and "&amp;" gives 0.
extern "C" int bt_html_decode_get_type(const uint8_t* text, uint32_t length, uint32_t mode) {
  length = bt::WholeUnits(length, mode);
  if (length < bt::UnitSize(mode) || bt::RawUnit(text, mode) != '&') return -1;
  const bt_gstrs* group = bt::EntityGroup(mode);
  const bt_str* keyword = nullptr;
  if (!group || bt_gstrs_match(group, text, length, 1, &keyword) != 0 || !keyword) return -1;
  return keyword->id;
}

// Works per code point. An ASCII value with a named form becomes that form. Other values become a
// numeric reference when a flag asks for one, hex when both flags are set; otherwise their source
// bytes are copied.
extern "C" uint32_t bt_html_encode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                   uint32_t mode, uint32_t flags) {
  length = bt::WholeUnits(length, mode);
  const uint32_t room = bt::WholeUnits(*out_length, mode);
  uint32_t used = 0, written = 0;
  while (used < length) {
    uint32_t cp;
    const uint32_t n = bt_get_value(src + used, length - used, &cp, mode);
    char numeric[16];
    const char* form = cp < 0x80 ? bt::EntityForm(cp) : nullptr;
    bool decimal = false;
    if (!form && (flags & BT_HTML_ENCODE_HEX)) {
      snprintf(numeric, sizeof numeric, "&#x%x;", cp);
      form = numeric;
    } else if (!form && (flags & BT_HTML_ENCODE_DEC)) {
      snprintf(numeric, sizeof numeric, "&#%u;", cp);
      form = numeric;
      decimal = true;
    }
    if (!form) {
      if (room - written < n) break;
      memcpy(out + written, src + used, n);
      written += n;
    } else if (mode == 0) {
      const uint32_t size = uint32_t(strlen(form));
      const uint32_t left = room - written;
      if (decimal ? left <= size : left < size) break;
      memcpy(out + written, form, size);
      written += size;
    } else {
      // Written whole or not at all: a cut entity would corrupt the output.
      const uint32_t size = uint32_t(strlen(form));
      // The form is ASCII, and each character takes two bytes in a 16-bit mode: "&lt;" needs 8.
      if (room - written < 2 * size) break;
      uint32_t out_size = room - written;
      // Converted from 8-bit text into the output mode; out_size returns the bytes written.
      bt_convert(reinterpret_cast<const uint8_t*>(form), size, 0, out + written, &out_size, mode);
      written += out_size;
    }
    used += n;
  }
  *out_length = written;
  return used;
}
