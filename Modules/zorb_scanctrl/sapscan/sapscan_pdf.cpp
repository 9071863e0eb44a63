// PDF JavaScript actions and GIFAR signatures. The names and the signature
// are built for 8-bit text only, so in 16-bit unit modes nothing matches and
// both scanners only move on.
#include <string.h>

#include "bt_unit.h"
#include "sapscan_scanners.h"
#include "sapscan_tables.h"
#include "sapscan_trace.h"
#include "zorb_log.h"

namespace {

enum PdfState : uint32_t { kFindName = 0, kSkipSpace = 1, kValue = 2 };

// Offset of the first unit holding ASCII ch, or the whole-unit length.
uint32_t FindUnit(const uint8_t* text, uint32_t length, uint8_t ch, uint32_t mode) {
  const uint32_t whole = bt::WholeUnits(length, mode);
  if (mode == 0) {
    const void* hit = memchr(text, ch, whole);
    return hit ? uint32_t(static_cast<const uint8_t*>(hit) - text) : whole;
  }
  for (uint32_t i = 0; i < whole; i += 2)
    if (bt::AsciiUnit(text + i, mode) == ch) return i;
  return whole;
}

// bt_str_match, except that a keyword that was never built matches nothing.
int MatchKeyword(const bt_str* keyword, const uint8_t* text, uint32_t available, int* matched) {
  *matched = 0;
  if (keyword->size == 0) return 1;
  return bt_str_match(keyword, text, available, matched);
}

bool PdfSpace(int c) { return c >= 0 && c < 256 && (bt_chars_pdf_chars[c] & 0x1); }

int32_t scan_pdf_js_space(scan_ctx* ctx, uint8_t* cur, uint32_t length, uint8_t** cur_out, uint32_t mode) {
  const uint32_t whole = bt::WholeUnits(length, mode);
  const uint32_t skipped = bt_chars_skip(bt_chars_pdf_chars, 0x1, cur, length, mode);
  if (skipped >= whole) {
    ZORB_LOG(5, "[%d:%d]:bt_chars_skip(0x%x,%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, 0x1u, int(mode),
             SCAN_POS(ctx, cur + whole));
    *cur_out = cur + whole;
    return 0;
  }
  *cur_out = cur + skipped;
  ctx->state = kValue;
  return -1;
}

// Anything but a value that can hold script leaves the name behind: the scan
// goes on looking for the next name from this very unit, so that a "/JS <<"
// (a dictionary, perhaps in a comment) cannot hide a later action.
int32_t NotScript(scan_ctx* ctx) {
  ctx->state = kFindName;
  return -1;
}

int32_t scan_pdf_js_data(scan_ctx* ctx, uint8_t* cur, uint32_t length, uint8_t** cur_out, uint32_t mode) {
  const uint32_t unit = bt::UnitSize(mode);
  const uint32_t whole = bt::WholeUnits(length, mode);
  *cur_out = cur;
  if (whole < unit) return 0;
  const int c = bt::AsciiUnit(cur, mode);
  ZORB_LOG(5, "[%d:%d]:bt_get_char(%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, int(mode), unsigned(c),
           SCAN_POS(ctx, cur));
  if ((c >= '0' && c <= '9') || c == '(') return 1;  // indirect reference or literal string
  if (c == '<') {
    if (whole < 2 * unit) return 0;
    return bt::HexDigit(bt::AsciiUnit(cur + unit, mode)) >= 0 ? 1 : NotScript(ctx);  // hex string, or dictionary
  }
  if (c == '/') {
    int matched = 0;
    const int rc = MatchKeyword(&bt_str_pdf_script, cur, length, &matched);
    ZORB_LOG(5, "[%d:%d]:bt_str_match(bt_str_pdf_script[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, int(mode),
             rc, matched, SCAN_POS(ctx, cur));
    if (matched) return 1;
    return rc == 0 ? 0 : NotScript(ctx);
  }
  return NotScript(ctx);
}

}  // namespace

extern "C" {

int32_t scan_pdf_data(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** cur_out, int32_t arg) {
  const uint32_t mode = uint32_t(arg);
  switch (ctx->state) {
    case kFindName:
      break;
    case kSkipSpace:
      return scan_pdf_js_space(ctx, cur, length, cur_out, mode);
    case kValue:
      return scan_pdf_js_data(ctx, cur, length, cur_out, mode);
    default:
      *cur_out = cur + length;
      return 0;
  }
  const uint32_t unit = bt::UnitSize(mode);
  const uint32_t whole = bt::WholeUnits(length, mode);
  const uint32_t at = FindUnit(cur, length, '/', mode);
  if (at >= whole) {
    ZORB_LOG(5, "[%d:%d]:bt_char_find('/',%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, int(mode),
             SCAN_POS(ctx, cur + whole));
    *cur_out = cur + whole;
    return 0;
  }
  uint8_t* name = cur + at;
  const uint32_t left = length - at;
  *cur_out = name;
  ZORB_LOG(5, "[%d:%d]:bt_char_find('/',%d) = found @%jd/%jd\n", ctx->kind, ctx->depth, int(mode),
           SCAN_POS(ctx, name));
  const bt_str* keyword = nullptr;
  const int rc = bt_gstrs_match(&bt_gstrs_pdf_js, name, left, 1, &keyword);
  ZORB_LOG(5, "[%d:%d]:bt_str_match(bt_gstrs_pdf_js[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, int(mode), rc,
           keyword ? int(keyword->id) : 0, SCAN_POS(ctx, name));
  if (rc != 0) {
    *cur_out = name + unit;
    return -1;
  }
  if (!keyword || left < keyword->size + unit) return 0;  // decided by the next bytes
  uint8_t* after = name + keyword->size;
  const int next = bt::AsciiUnit(after, mode);
  if (PdfSpace(next) || next == '(' || next == '<') {
    *cur_out = after;
    ctx->state = kSkipSpace;
    return -1;
  }
  *cur_out = name + unit;
  return -1;
}

int32_t scan_gifar(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** cur_out, int32_t arg) {
  const uint32_t mode = uint32_t(arg);
  const uint32_t whole = bt::WholeUnits(length, mode);
  const uint32_t at = FindUnit(cur, length, 'P', mode);
  if (at >= whole) {
    ZORB_LOG(5, "[%d:%d]:bt_char_find('P',%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, int(mode),
             SCAN_POS(ctx, cur + whole));
    *cur_out = cur + whole;
    return 0;
  }
  uint8_t* p = cur + at;
  *cur_out = p;
  ZORB_LOG(5, "[%d:%d]:bt_char_find('P',%d) = found @%jd/%jd\n", ctx->kind, ctx->depth, int(mode), SCAN_POS(ctx, p));
  int matched = 0;
  const int rc = MatchKeyword(&bt_str_pkzip, p, length - at, &matched);
  ZORB_LOG(5, "[%d:%d]:bt_str_match(bt_str_pkzip[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, int(mode), rc,
           matched, SCAN_POS(ctx, p));
  if (matched) return 1;
  if (rc == 0) return 0;  // cut by the end of the bytes
  *cur_out = p + bt::UnitSize(mode);
  return -1;
}

}  // extern "C"
