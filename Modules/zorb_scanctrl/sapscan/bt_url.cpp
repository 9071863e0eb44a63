// URL percent-escape decoding into UTF-8.
#include "bt_text.h"
#include "bt_unit.h"

// Copies src to out as UTF-8 and turns each "%hh" escape into one byte. The hex digits are read as
// ASCII units in the input mode. Returns the input bytes consumed and sets *out_length to the
// bytes written.
extern "C" uint32_t bt_url_decode(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t* out_length,
                                  uint32_t mode) {
  length = bt::WholeUnits(length, mode);
  const uint32_t width = bt::UnitSize(mode);
  const uint32_t room = *out_length;
  uint32_t used = 0, written = 0;
  while (used < length) {
    uint32_t cp;
    uint32_t n = bt_get_value(src + used, length - used, &cp, mode);
    if (cp == '%') {
      if (length - used < 3 * width) break;  // the escape may continue in the next window
      const int high = bt::HexDigit(bt::AsciiUnit(src + used + width, mode));
      const int low = bt::HexDigit(bt::AsciiUnit(src + used + 2 * width, mode));
      // A '%' without two hex digits after it is copied as a plain '%'. For example, "%4G" yields
      // '%', and decoding goes on at '4'.
      if (high >= 0 && low >= 0) {
        if (written >= room) break;
        out[written++] = uint8_t(high << 4 | low);  // a raw byte, whatever it is
        used += 3 * width;
        continue;
      }
    }
    // Other code points are re-encoded as UTF-8 (mode 0). If one does not fit, the loop stops
    // before counting its n bytes as used.
    const uint32_t put = bt_put_value(out + written, room - written, cp, 0);
    if (put == 0) break;
    written += put;
    used += n;
  }
  *out_length = written;
  return used;
}
