// HTML character references into a context, with numeric references of any
// length: digits that run to the end of a piece are consumed as they come
// (their value kept in `state2`) and the character is written where the
// reference ends, as a browser reads it.
#include <string.h>

#include "bt_unit.h"
#include "sapscan_feed_html.h"
#include "sapscan_feeders.h"
#include "zorb_log.h"

namespace {

constexpr uint64_t kOpenReference = FEED_HEX_REFERENCE | FEED_DEC_REFERENCE;
// Below this many bytes a reference cut by the end of the piece is offered
// again whole with the next piece instead of being consumed digit by digit.
constexpr uint32_t kLongReference = 13;
constexpr int kHexEntity = 20;
constexpr int kDecEntity = 21;

int DigitOf(int c, bool hex) {
  if (hex) return bt::HexDigit(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// Leading digits of the mode folded into *value; saturates as the one-piece
// decoder does, so a reference split over pieces gives the same character.
uint32_t AccumulateDigits(const uint8_t* text, uint32_t length, uint32_t mode, bool hex, uint32_t* value) {
  const uint32_t width = bt::UnitSize(mode);
  uint32_t used = 0;
  for (; used + width <= length; used += width) {
    const int digit = DigitOf(bt::AsciiUnit(text + used, mode), hex);
    if (digit < 0) break;
    const uint64_t v = uint64_t(*value) * (hex ? 16u : 10u) + uint32_t(digit);
    *value = v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
  }
  return used;
}

uint32_t FreeSpace(const scan_ctx* ctx) { return uint32_t(ctx->buf_end - ctx->end); }

bool IsBreak(uint32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Writes the finished reference and closes it. The buffer grows when the
// character does not fit: the digits are already consumed, so it would
// otherwise be lost.
void CloseReference(scan_ctx* ctx, uint32_t mode, bool drop_white, uint32_t reserve) {
  const uint32_t value = ctx->state2;
  ctx->state2 = 0;
  ctx->flags &= ~kOpenReference;
  if (drop_white && IsBreak(value)) return;
  uint8_t bytes[4];
  const uint32_t n = bt_put_value(bytes, sizeof bytes, value, mode);
  const uint32_t need = n + reserve;
  if (FreeSpace(ctx) < need) {
    const int rc = scan_increase_buf(ctx, need - FreeSpace(ctx));
    if (rc != 0) {
      ZORB_LOG(5, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, int(need), rc);
      return;
    }
  }
  memcpy(ctx->end, bytes, n);
  ctx->end += n;
}

uint32_t StripReference(scan_ctx* ctx, const uint8_t* text, uint32_t length, uint32_t mode, bool hex,
                        bool drop_white, uint32_t reserve) {
  length = bt::WholeUnits(length, mode);
  const uint32_t used = AccumulateDigits(text, length, mode, hex, &ctx->state2);
  ZORB_LOG(5, "[%d:%d]:bt_decode_number(%ld,%d,%d) = 0x%x,%d\n", ctx->kind, ctx->depth, long(length), int(mode),
           int(hex), unsigned(ctx->state2), int(used));
  if (used == length) return length;  // the digits go on in the next piece
  uint32_t taken = used;
  if (bt::AsciiUnit(text + taken, mode) == ';') taken += bt::UnitSize(mode);
  CloseReference(ctx, mode, drop_white, reserve);
  return taken;
}

uint32_t DigitRun(const uint8_t* text, uint32_t length, uint32_t mode, bool hex) {
  uint32_t ignored = 0;
  return AccumulateDigits(text, length, mode, hex, &ignored);
}

}  // namespace

namespace sapscan {

int32_t HtmlDecodeFeed(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                       int32_t arg, uint32_t reserve) {
  const uint32_t mode = uint32_t(wide);
  const uint32_t length = bt::WholeUnits(in_len, mode);
  const uint32_t width = bt::UnitSize(mode);
  const bool final_flag = arg & BT_HTML_FINAL;
  const bool drop_white = arg & BT_HTML_DROP_BREAKS;
  // The buffer may move when a reference grows it: keep an offset.
  const size_t start = size_t(ctx->end - ctx->buf);
  auto done = [&](uint32_t taken) {
    *produced = uint32_t(size_t(ctx->end - ctx->buf) - start);
    return int32_t(taken);
  };
  auto open_reference_left = [&](uint32_t taken) {
    if (taken != length) return false;
    // The value ends with the data: close it as the one-piece decoder would.
    if (final_flag && (ctx->flags & kOpenReference)) CloseReference(ctx, mode, drop_white, reserve);
    ZORB_LOG(5, "[%d:%d]:continue stripping invalid encoding ...\n", ctx->kind, ctx->depth);
    return true;
  };

  uint32_t taken = 0;
  if (ctx->flags & kOpenReference) {
    taken = StripReference(ctx, in, length, mode, ctx->flags & FEED_HEX_REFERENCE, drop_white, reserve);
    if (open_reference_left(taken)) return done(taken);
  }

  const uint32_t free_space = FreeSpace(ctx);
  uint32_t out = free_space > reserve ? free_space - reserve : 0;
  const uint32_t used = bt_html_decode(in + taken, length - taken, ctx->end, &out, mode, uint32_t(arg));
  ZORB_LOG(5, "[%d:%d]:bt_html_decode(%d,%x) done: in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, int(mode),
           unsigned(arg), int(used), int(length - taken), int(out), int(out < 256 ? out : 256),
           reinterpret_cast<const char*>(ctx->end));
  ctx->end += out;
  taken += used;

  const uint32_t left = length - taken;
  if (left <= kLongReference) return done(taken);
  const int type = bt_html_decode_get_type(in + taken, left, mode);
  if (type != kHexEntity && type != kDecEntity) return done(taken);
  const bool hex = type == kHexEntity;
  const uint32_t prefix = (hex ? 3 : 2) * width;
  // Only digits running to the end of the piece are a reference still open;
  // anything else is decided by the next call with more room or input.
  if (DigitRun(in + taken + prefix, left - prefix, mode, hex) != left - prefix) return done(taken);
  ctx->flags |= hex ? FEED_HEX_REFERENCE : FEED_DEC_REFERENCE;
  ctx->state2 = 0;
  taken += prefix;
  taken += StripReference(ctx, in + taken, length - taken, mode, hex, drop_white, reserve);
  open_reference_left(taken);
  return done(taken);
}

}  // namespace sapscan

extern "C" {

uint32_t strip_invalid_encoding(scan_ctx* ctx, const uint8_t* text, uint32_t length, int32_t wide, int hexadecimal,
                                int drop_white) {
  return StripReference(ctx, text, length, uint32_t(wide), hexadecimal != 0, drop_white != 0, 0);
}

int32_t pre_scan_html_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                             int32_t arg) {
  return sapscan::HtmlDecodeFeed(ctx, in, in_len, produced, wide, arg, 0);
}

}  // extern "C"
