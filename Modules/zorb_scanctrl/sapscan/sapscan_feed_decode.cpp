// The feeders over the stream decoders: percent escapes, base64, UTF-7, and
// the NUL-skipping copy.
#include <string.h>

#include "bt_unit.h"
#include "sapscan_feeders.h"
#include "zorb_log.h"

namespace {

uint32_t FreeSpace(const scan_ctx* ctx) { return uint32_t(ctx->buf_end - ctx->end); }

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What a decoder wrote, for the trace line (bounded: the line is a trace).
int Shown(uint32_t written) { return int(written < 256 ? written : 256); }

}  // namespace

extern "C" {

// out goes in as the free room and comes back as the bytes written; input bytes that are not taken
// are offered again with the next piece.
int32_t pre_scan_url_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                            int32_t arg) {
  uint32_t out = FreeSpace(ctx);
  const uint32_t taken = bt_url_decode(in, in_len, ctx->end, &out, uint32_t(wide));
  ZORB_LOG(5, "[%d:%d]:bt_url_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, int(wide),
           unsigned(arg), int(taken), int(in_len), int(out), Shown(out), reinterpret_cast<const char*>(ctx->end));
  ctx->end += out;
  *produced = out;
  return int32_t(taken);
}

int32_t pre_scan_base64_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                               int32_t arg) {
  const uint32_t mode = uint32_t(wide);
  const uint32_t flags = uint32_t(arg);
  const uint32_t length = bt::WholeUnits(in_len, mode);
  uint32_t out = FreeSpace(ctx);
  // The first pass never gets the final bit, so an incomplete last quad is left untaken instead of
  // being decided here.
  uint32_t taken = bt_base64_decode(in, length, ctx->end, &out, mode, flags & ~uint32_t(BT_B64_FINAL));
  if ((flags & BT_B64_FINAL) && taken < length) {
    // Browsers accept unpadded data: what is left is a quad of one to three
    // characters (each perhaps a "%XX" escape, with blanks between, since
    // blanks or a '%' that end the data leave nothing behind); decode it with
    // the padding added.
    const uint32_t width = bt::UnitSize(mode);
    uint8_t tail[32];
    uint32_t n = 0;
    // Blanks are skipped; the bound keeps room in tail for this unit and for the two '=' units
    // added after it.
    for (uint32_t at = taken; at < length && n + 3 * width <= sizeof tail; at += width) {
      if (IsBlank(bt::AsciiUnit(in + at, mode))) continue;
      memcpy(tail + n, in + at, width);
      n += width;
    }
    // Two '=' units are always added, so in mode 0 a leftover "QQ" is decoded as "QQ==", which
    // gives the byte 'A'.
    for (int i = 0; i < 2; ++i, n += width) {
      memset(tail + n, 0, width);
      tail[mode == 2 ? n + 1 : n] = '=';
    }
    // The room left after what the first pass wrote.
    uint32_t more = FreeSpace(ctx) - out;
    bt_base64_decode(tail, n, ctx->end + out, &more, mode, flags);
    out += more;
    // All remaining units count as taken, so none is offered again.
    taken = length;
  }
  ZORB_LOG(5, "[%d:%d]:bt_base64_decode(%d,%x) = in[%d/%d][%d]{%.*s}\n", ctx->kind, ctx->depth, int(wide),
           unsigned(arg), int(taken), int(in_len), int(out), Shown(out), reinterpret_cast<const char*>(ctx->end));
  ctx->end += out;
  *produced = out;
  return int32_t(taken);
}

int32_t pre_scan_utf7_decode(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                             int32_t arg) {
  // A base64 run cut at the end of the last piece is carried in the context's flag and handed to
  // the decoder as its in-run state; the decoder's final state is stored back.
  uint32_t state = uint32_t(arg) | ((ctx->flags & FEED_UTF7_RUN) ? uint32_t(BT_UTF7_IN_RUN) : 0u);
  uint32_t out = FreeSpace(ctx);
  const uint32_t taken = bt_utf7_decode(in, in_len, ctx->end, &out, uint32_t(wide), &state);
  ZORB_LOG(5, "[%d:%d]:bt_utf7_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, int(wide),
           unsigned(arg), int(taken), int(in_len), int(out), Shown(out), reinterpret_cast<const char*>(ctx->end));
  if (state & BT_UTF7_IN_RUN)
    ctx->flags |= FEED_UTF7_RUN;
  else
    ctx->flags &= ~FEED_UTF7_RUN;
  ctx->end += out;
  *produced = out;
  return int32_t(taken);
}

int32_t scan_strip_nul(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide, int32_t) {
  const uint32_t room = FreeSpace(ctx);
  // Capped by the free room: the output is never longer than the input, so it cannot overrun, and
  // input past the room is left for the next call; whole units only, so a 16-bit unit is never
  // split.
  const uint32_t length = bt::WholeUnits(in_len < room ? in_len : room, uint32_t(wide));
  uint8_t* out = ctx->end;
  if (wide == 0) {
    // Example in mode 0: "a\0b" gives "ab", with produced 2 and taken 3.
    for (uint32_t i = 0; i < length; ++i)
      if (in[i] != 0) *out++ = in[i];
  } else {
    for (uint32_t i = 0; i < length; i += 2) {
      // A unit is dropped only when both of its bytes are zero.
      if (in[i] == 0 && in[i + 1] == 0) continue;
      out[0] = in[i];
      out[1] = in[i + 1];
      out += 2;
    }
  }
  *produced = uint32_t(out - ctx->end);
  ctx->end = out;
  // Returns the bytes examined, including the NULs that were dropped.
  return int32_t(length);
}

}  // extern "C"
