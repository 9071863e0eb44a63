// Base64 decoding of a stream (with optional "%XX" escapes) and encoding.
#include <string.h>

#include "bt_tables.h"
#include "bt_text.h"
#include "bt_unit.h"

namespace {

// The six ASCII white-space characters; the decoder skips them, or ends the data on them under
// BT_B64_SPACE_ENDS.
bool IsBase64Space(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Gathers the sextets of one quad on the slow path. start lets a quad cut short by the source or
// by the output be re-read whole, from its first character, on the next call.
struct Quad {
  uint8_t values[4];
  uint32_t count = 0;    // characters collected
  uint32_t padding = 0;  // '=' among them
  uint32_t start = 0;    // source offset of the first character

  // Each '=' removes one output byte: "QQ==" has padding 2 and yields 1 byte.
  uint32_t Bytes() const { return 3 - padding; }
  void Write(uint8_t* out) const {
    // Padding slots hold 0, so the 24-bit group still packs cleanly and only its leading bytes are
    // stored.
    const uint32_t bits = uint32_t(values[0]) << 18 | uint32_t(values[1]) << 12 | uint32_t(values[2]) << 6 | values[3];
    out[0] = uint8_t(bits >> 16);
    if (padding < 2) out[1] = uint8_t(bits >> 8);
    if (padding < 1) out[2] = uint8_t(bits);
  }
};

}  // namespace

extern "C" uint32_t bt_base64_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                     uint32_t mode, uint32_t flags) {
  length = bt::WholeUnits(length, mode);
  const uint32_t width = bt::UnitSize(mode);
  const uint32_t room = *out_length;
  const bool final_flag = flags & BT_B64_FINAL;
  uint32_t used = 0, written = 0;
  Quad quad;

  // The source ran out (or an escape was cut off): a partial quad is offered
  // again with more input unless this is the end of the data.
  auto cut_off = [&](uint32_t at) {
    *out_length = written;
    // At the end of the data a partial quad is dropped and the whole source counts as consumed.
    if (final_flag) return length;
    return quad.count ? quad.start : at;
  };
  // Anything that is not base64 ends the data: what was written stays.
  auto end_of_data = [&]() {
    *out_length = written;
    return length;
  };

  while (used < length) {
    // Fast path for the common case: four alphabet characters in 8-bit text.
    if (mode == 0 && quad.count == 0 && length - used >= 4 && room - written >= 3) {
      const int a = bt::Base64Value(src[used]), b = bt::Base64Value(src[used + 1]);
      const int c = bt::Base64Value(src[used + 2]), d = bt::Base64Value(src[used + 3]);
      // Base64Value gives -1 for anything outside the alphabet, '=' included, so the OR is
      // negative whenever any of the four must take the slow path.
      if ((a | b | c | d) >= 0) {
        const uint32_t bits = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        out[written] = uint8_t(bits >> 16);
        out[written + 1] = uint8_t(bits >> 8);
        out[written + 2] = uint8_t(bits);
        written += 3;
        used += 4;
        continue;
      }
    }
    const uint32_t at = used;
    // c is negative for a unit that is not ASCII, and such a unit ends the data further down.
    int c = bt::AsciiUnit(src + used, mode);
    used += width;
    if (c >= 0 && IsBase64Space(uint32_t(c))) {
      if (flags & BT_B64_SPACE_ENDS) return end_of_data();
      continue;
    }
    if (c == '%') {
      if (flags & BT_B64_PERCENT_ENDS) return end_of_data();
      // An escape needs three units; with fewer left, the '%' and any partial quad are offered
      // again.
      if (length - at < 3 * width) return cut_off(at);
      const int high = bt::HexDigit(bt::AsciiUnit(src + at + width, mode));
      const int low = bt::HexDigit(bt::AsciiUnit(src + at + 2 * width, mode));
      if (high < 0 || low < 0) return end_of_data();
      // "%2B" gives 0x2B, '+', which is then handled as if it had been written directly.
      c = high << 4 | low;
      used = at + 3 * width;
    }
    if (quad.count == 0) quad.start = at;
    if (c == '=') {
      // '=' may only fill the third or fourth place of a quad.
      if (quad.count < 2) return end_of_data();
      ++quad.padding;
      quad.values[quad.count++] = 0;
    } else {
      const int value = c < 0 ? -1 : bt::Base64Value(uint32_t(c));
      // An alphabet character after '=' in the same quad ends the data.
      if (value < 0 || quad.padding) return end_of_data();
      quad.values[quad.count++] = uint8_t(value);
    }
    if (quad.count < 4) continue;
    // Without room for the whole quad, none of it is written; returning its start leaves its
    // characters unconsumed.
    if (room - written < quad.Bytes()) {
      *out_length = written;
      return quad.start;
    }
    quad.Write(out + written);
    written += quad.Bytes();
    quad = Quad();
  }
  return cut_off(used);
}

// Encodes up to three bytes as one quad of four bytes, or eight when wide, and returns the bytes
// taken (at most 3). The quad is zeroed first, so a count of 0 leaves it all zero and returns 0.
extern "C" uint32_t base64_encode(const uint8_t* src, uint32_t count, uint8_t* quad, int wide) {
  const uint32_t width = wide ? 2 : 1;
  memset(quad, 0, 4 * width);
  if (count == 0) return 0;
  if (count > 3) count = 3;
  uint8_t bytes[3] = {0, 0, 0};
  memcpy(bytes, src, count);
  const uint32_t bits = uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | bytes[2];
  for (uint32_t i = 0; i < 4; ++i) {
    // Character i exists for i <= count: "M" (0x4D) gives bits 0x4D0000, so 'T', 'Q', then two
    // '='.
    const char c = i <= count ? bt::kBase64Alphabet[bits >> (18 - 6 * i) & 0x3F] : '=';
    quad[i * width] = uint8_t(c);  // wide: the ASCII byte first, then 0
  }
  return count;
}

extern "C" uint32_t bt_base64_encode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                     int wide) {
  const uint32_t quad_size = wide ? 8 : 4;
  const uint32_t room = *out_length;
  uint32_t used = 0, written = 0;
  // Only whole quads are written: with 6 bytes of room and wide 0, one quad is written and 3
  // source bytes are consumed.
  while (used < length && room - written >= quad_size) {
    used += base64_encode(src + used, length - used, out + written, wide);
    written += quad_size;
  }
  *out_length = written;
  return used;
}
