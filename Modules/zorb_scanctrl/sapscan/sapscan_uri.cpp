// The URI scanner: script schemes, remote URIs where the caller counts them,
// and data: URIs, whose header it reads and whose content it decodes
// (base64 or percent escapes) into a child context read by the content
// scanner.
#include "sapscan_feeders.h"
#include "sapscan_html.h"
#include "sapscan_tables.h"
#include "sapscan_value_scanners.h"
#include "sapscan_value_steps.h"

extern "C" {
// The scanner Content hands to scan_next_buf for a data: URI's decoded content; by default the
// markup value scanner, so the decoded content is read as markup.
scan_scanner_fn scan_uri_content_scanner = scan_html_value_buf_for_active_content;
}

namespace {

using sapscan::Steps;

// Kept in ctx->state between calls, so a URI cut across buffers resumes where it stopped: kKeyword
// reads the scheme, kMimeType to kCharsetValue walk the data: header (mediatype, then
// ';'-separated attributes up to ','), and kContent feeds the rest to the child context.
enum UriState : uint32_t {
  kKeyword = 0,
  kMimeType = 1,
  kAttr = 2,
  kAttrSpace = 3,
  kCharsetSpace = 4,
  kCharsetValue = 5,
  kContentSpace = 6,
  kContent = 7,
  // Past a URI that cannot be active: the rest of the value is passed over.
  kPassOver = 8,
};

// Class masks tested against bt_chars_uri_chars, and ids of entries in the scheme and charset
// keyword groups; kRemoteScheme equals SCAN_VERDICT_REMOTE_URI.
constexpr uint16_t kBlank = 0x4;
constexpr uint16_t kSeparator = 0x8;
constexpr uint16_t kBeforeScheme = 0x14;
constexpr int kDataScheme = 19;
constexpr int kRemoteScheme = 20;
constexpr int kCharsetUtf16Le = 24;
constexpr int kCharsetUtf16Be = 25;

// Records how far the step consumed and passes its result through: 0 when nothing was found, -1
// after a state change, or a verdict id.
int32_t Consumed(uint8_t* p, uint8_t** cur_out, int32_t rc) {
  *cur_out = p;
  return rc;
}

// Skips blanks; false (cursor at the end, more input needed) when only blanks are left.
bool SkipBlanks(Steps& s, uint8_t** p, uint8_t** cur_out) {
  *p += s.Skip(bt_chars_uri_chars, kBlank, *p);
  if (*p < s.end()) return true;
  *cur_out = s.end();
  return false;
}

// ',' starts the content, ';' the next attribute.
bool AtSeparator(Steps& s, uint8_t* p, uint8_t** cur_out) {
  // At reads one unit as ASCII in the call's mode, so the same test serves 8-bit and 16-bit text.
  const int c = s.At(p);
  if (c != ',' && c != ';') return false;
  s.ctx->state = c == ',' ? kContentSpace : kAttrSpace;
  *cur_out = p + s.unit;
  return true;
}

// State kPassOver has no case in the dispatcher, so its default consumes this buffer and every
// later one whole, with result 0.
int32_t PassOver(Steps& s, uint8_t** cur_out) {
  s.ctx->state = kPassOver;
  *cur_out = s.end();
  return 0;
}

// A result of 0 with no keyword means the group cannot decide yet, so the cursor stays at the
// scheme's start and the next call retries with more bytes. A data: scheme moves on to the header.
// Any other scheme id is returned as the verdict, except the remote one, which counts only under
// URI_REMOTE_IS_ACTIVE.
int32_t Keyword(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_keyword";
  uint8_t* p = s.cur + s.Skip(bt_chars_uri_chars, kBeforeScheme, s.cur);
  if (p >= s.end()) return Consumed(s.end(), cur_out, 0);
  const bt_str* keyword = nullptr;
  const int rc = s.Group(&bt_gstrs_uri_scheme_tags[s.mode], "bt_gstrs_uri_scheme_tags", p, &keyword);
  if (rc == 0 && !keyword) return Consumed(p, cur_out, 0);  // undecided: wait for more
  if (rc != 0) return PassOver(s, cur_out);
  if (keyword->id == kDataScheme) {
    s.ctx->state = kMimeType;
    return Consumed(p + keyword->size, cur_out, -1);
  }
  if (keyword->id != kRemoteScheme || (s.ctx->flags & URI_REMOTE_IS_ACTIVE)) return keyword->id;
  return PassOver(s, cur_out);
}

// The media type is not read here: Attr's search for the next separator passes over it.
int32_t MimeType(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_data_mime_type";
  uint8_t* p = s.cur;
  if (!SkipBlanks(s, &p, cur_out)) return 0;
  s.ctx->state = kAttr;
  return Consumed(p, cur_out, -1);
}

// With no separator in the buffer, everything is consumed and the state stays kAttr, so the search
// goes on in the next buffer. For example, for "data:text/html;base64,", the search stops at ';'
// and moves to kAttrSpace.
int32_t Attr(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_data_attr";
  uint8_t* p = s.cur + s.Find(bt_chars_uri_chars, kSeparator, s.cur);
  if (p >= s.end()) return Consumed(s.end(), cur_out, 0);
  AtSeparator(s, p, cur_out);
  return -1;
}

// Only "base64" and "charset" are recognised, tried when the first unit is 'b' or 'c' in either
// case. An undecided match waits at p. After base64, kAttr looks for the next separator. Any other
// attribute skips one unit and then searches the same way.
int32_t AttrSpace(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_data_attr_space";
  uint8_t* p = s.cur;
  if (!SkipBlanks(s, &p, cur_out)) return 0;
  if (AtSeparator(s, p, cur_out)) return -1;
  const int c = s.At(p);
  if (c == 'b' || c == 'B' || c == 'c' || c == 'C') {
    const bool base64 = c == 'b' || c == 'B';
    const int m = base64 ? s.Word(&bt_str_uri_base64[s.mode], "bt_str_uri_base64", p)
                         : s.Word(&bt_str_uri_charset[s.mode], "bt_str_uri_chraset", p);
    if (m == 0) return Consumed(p, cur_out, 0);
    if (m > 0) {
      if (base64) s.ctx->flags |= URI_DATA_BASE64;
      s.ctx->state = base64 ? kAttr : kCharsetSpace;
      return Consumed(p + (base64 ? bt_str_uri_base64 : bt_str_uri_charset)[s.mode].size, cur_out, -1);
    }
  }
  s.ctx->state = kAttr;
  return Consumed(p + s.unit, cur_out, -1);
}

// '=' leads to the value, ',' to the content, and any other unit to another attribute.
int32_t CharsetSpace(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_data_attr_charset_space";
  uint8_t* p = s.cur;
  if (!SkipBlanks(s, &p, cur_out)) return 0;
  const int c = s.At(p);
  s.ctx->state = c == '=' ? kCharsetValue : c == ',' ? kContentSpace : kAttrSpace;
  return Consumed(p + s.unit, cur_out, -1);
}

// Only the UTF-16 LE and BE ids set flags. Any other name is consumed and left without effect, and
// no match skips a single unit; both return to kAttrSpace.
int32_t CharsetValue(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_data_attr_charset_value";
  uint8_t* p = s.cur;
  if (!SkipBlanks(s, &p, cur_out)) return 0;
  if (AtSeparator(s, p, cur_out)) return -1;
  const bt_str* keyword = nullptr;
  const int rc = s.Group(&bt_gstrs_uri_charset_tags[s.mode], "bt_gstrs_uri_charset_tags", p, &keyword);
  if (rc == 0 && !keyword) return Consumed(p, cur_out, 0);
  s.ctx->state = kAttrSpace;
  if (rc != 0) return Consumed(p + s.unit, cur_out, -1);
  if (keyword->id == kCharsetUtf16Le) s.ctx->flags |= URI_DATA_UTF16LE;
  if (keyword->id == kCharsetUtf16Be) s.ctx->flags |= URI_DATA_UTF16BE;
  return Consumed(p + keyword->size, cur_out, -1);
}

// Any child left from an earlier data: URI is freed first, so each content starts in a fresh
// context. A null result from scan_new_ctx is handled by Content.
int32_t ContentSpace(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_data_content";
  uint8_t* p = s.cur;
  if (!SkipBlanks(s, &p, cur_out)) return 0;
  s.ctx->state = kContent;
  scan_free_ctx(s.ctx->child);
  s.ctx->child = scan_new_ctx(s.ctx, SCAN_CTX_CHILD_SIZE, 0);
  return Consumed(p, cur_out, -1);
}

// content_mode is 1 for UTF-16LE, 2 for UTF-16BE, 0 for caller-declared 8-bit text, and -1
// otherwise. The final flag is copied to the child so its decoder flushes. Base64 content goes
// through the base64 feeder; otherwise percent escapes are decoded.
int32_t Content(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_uri_data_content";
  scan_ctx* child = s.ctx->child;
  // Without a child (no memory, or the tree is full) the content cannot be
  // read: pass over it rather than letting it pile up in this context.
  if (!child) return Consumed(s.end(), cur_out, 0);
  const uint64_t flags = s.ctx->flags;
  const int32_t content_mode = (flags & URI_DATA_UTF16LE)   ? 1
                               : (flags & URI_DATA_UTF16BE) ? 2
                               : (flags & URI_DATA_8BIT)    ? 0
                                                            : -1;
  child->flags |= flags & SCAN_CTX_FINAL;
  const bool base64 = flags & URI_DATA_BASE64;
  // The last piece of unpadded base64 is decoded as if padded.
  const int32_t feeder_arg = base64 && (flags & SCAN_CTX_FINAL) ? BT_B64_FINAL : 0;
  int32_t verdict = 0;
  const int32_t taken = scan_next_buf(child, base64 ? pre_scan_base64_decode : pre_scan_url_decode,
                                      scan_uri_content_scanner, s.cur, s.length, int32_t(s.mode), content_mode,
                                      feeder_arg, &verdict);
  // A negative count is taken as nothing consumed, and the clamp keeps *cur_out inside this
  // buffer.
  uint32_t moved = taken < 0 ? 0 : uint32_t(taken);
  if (moved > s.length) moved = s.length;
  *cur_out = s.cur + moved;
  return verdict > 0 ? verdict : 0;
}

}  // namespace

// Steps trims length to whole units of the mode. Each call runs the one step of the current state;
// the steps that return -1 have already set the next state.
extern "C" int32_t scan_uri_buf_for_active_content(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length,
                                                   uint8_t** cur_out, int32_t mode) {
  Steps s(ctx, cur, length, mode);
  switch (ctx->state) {
    case kKeyword:
      return Keyword(s, cur_out);
    case kMimeType:
      return MimeType(s, cur_out);
    case kAttr:
      return Attr(s, cur_out);
    case kAttrSpace:
      return AttrSpace(s, cur_out);
    case kCharsetSpace:
      return CharsetSpace(s, cur_out);
    case kCharsetValue:
      return CharsetValue(s, cur_out);
    case kContentSpace:
      return ContentSpace(s, cur_out);
    case kContent:
      return Content(s, cur_out);
    default:
      *cur_out = cur + length;
      return 0;
  }
}
