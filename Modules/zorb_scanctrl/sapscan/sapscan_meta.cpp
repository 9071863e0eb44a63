// The meta content scanner: a refresh value's url= item (script schemes at
// once, data: URLs through the URI scanner), a script scheme at an item's
// start, and charset=utf-7, which marks the document.
#include "sapscan_tables.h"
#include "sapscan_value_scanners.h"
#include "sapscan_value_steps.h"

namespace {

using sapscan::Steps;

// The states kept in ctx->state between calls. kItem reads an item's start, kSkipItem goes to the
// next ';' or ',', kKeyword expects '=', kEqual reads the value, and kUri feeds a data: URL to the
// child.
enum MetaState : uint32_t { kItem = 0, kSkipItem = 1, kKeyword = 2, kEqual = 3, kUri = 4 };

constexpr uint16_t kSpace = 0x1;
constexpr uint16_t kDelimiter = 0x2;
// The id that utf8_uri_scheme_tags gives data:.
constexpr int kDataScheme = 19;

// Sets the next state and moves one unit past p, so the unit at p is consumed.
int32_t Step(Steps& s, uint8_t* p, uint32_t state, uint8_t** cur_out) {
  s.ctx->state = state;
  *cur_out = p + s.unit;
  return -1;
}

// Only d and j are looked for at an item's start, so entries such as http: and vbscript: are never
// tried from here.
bool StartsScheme(int c) { return c == 'd' || c == 'D' || c == 'j' || c == 'J'; }

// The scheme at p: a script scheme is the verdict; data: hands the URL (from
// its 'd' on) to a new child context.
int32_t Scheme(Steps& s, uint8_t* p, uint8_t** cur_out) {
  const bt_str* keyword = nullptr;
  const int rc = s.Group(&bt_gstrs_uri_scheme_tags[s.mode], "bt_gstrs_uri_scheme_tags", p, &keyword);
  *cur_out = p;
  if (rc != 0) return Step(s, p, kSkipItem, cur_out);
  if (!keyword) return 0;
  if (keyword->id != kDataScheme) return keyword->id;
  s.ctx->state = kUri;
  // A child left over from an earlier data: URL is freed first. If scan_new_ctx gives NULL, Uri
  // passes the URL over.
  scan_free_ctx(s.ctx->child);
  s.ctx->child = scan_new_ctx(s.ctx, SCAN_CTX_CHILD_SIZE, 0);
  return -1;
}

// "url" or "charset" at p: matched, the item's flag and state 2.
int32_t ItemKeyword(Steps& s, uint8_t* p, const bt_str* keyword, const char* name, uint64_t flag,
                    uint8_t** cur_out) {
  const int m = s.Word(keyword, name, p);
  *cur_out = p;
  // A result of 0 stops with nothing decided and *cur_out at p. A negative result drops the item,
  // and a positive one is a match.
  if (m == 0) return 0;
  if (m < 0) return Step(s, p, kSkipItem, cur_out);
  // Records which keyword the item named, for AfterEqual to test.
  s.ctx->flags |= flag;
  s.ctx->state = kKeyword;
  *cur_out = p + keyword->size;
  return -1;
}

int32_t Item(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_meta_content";
  uint8_t* p = s.cur + s.Skip(bt_chars_meta_content_chars, kSpace, s.cur);
  *cur_out = p;
  if (p >= s.end()) return 0;
  const int c = s.At(p);
  if (StartsScheme(c)) return Scheme(s, p, cur_out);
  if (c == 'u' || c == 'U')
    return ItemKeyword(s, p, &bt_str_meta_content_url[s.mode], "\"url\"", META_URL_ITEM, cur_out);
  if (c == 'c' || c == 'C')
    return ItemKeyword(s, p, &bt_str_meta_content_charset[s.mode], "\"charset\"", META_CHARSET_ITEM, cur_out);
  return Step(s, p, kSkipItem, cur_out);
}

int32_t SkipItem(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_meta_content_keyword";
  uint8_t* p = s.cur + s.Find(bt_chars_meta_content_chars, kDelimiter, s.cur);
  *cur_out = p;
  if (p >= s.end()) return 0;
  // Leaving an item clears both keyword flags, so the next item starts without them.
  s.ctx->flags &= ~(META_URL_ITEM | META_CHARSET_ITEM);
  return Step(s, p, kItem, cur_out);
}

int32_t AfterKeyword(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_meta_content_keyword_space";
  uint8_t* p = s.cur + s.Skip(bt_chars_meta_content_chars, kSpace, s.cur);
  *cur_out = p;
  if (p >= s.end()) return 0;
  // On '=' the state becomes kEqual one unit further on; anything else drops the item.
  return Step(s, p, s.At(p) == '=' ? kEqual : kSkipItem, cur_out);
}

int32_t AfterEqual(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_meta_content_equal_space";
  uint8_t* p = s.cur + s.Skip(bt_chars_meta_content_chars, kSpace, s.cur);
  *cur_out = p;
  if (p >= s.end()) return 0;
  const int c = s.At(p);
  const uint64_t flags = s.ctx->flags;
  // A quote sets its flag and stays in kEqual one unit on, so the value's first character is read
  // on the next call.
  if (c == '\'' || c == '"') {
    s.ctx->flags |= c == '\'' ? META_SQUOTED : META_DQUOTED;
    return Step(s, p, kEqual, cur_out);
  }
  // A scheme counts only after url=, and after charset= it drops the item.
  if (StartsScheme(c)) return (flags & META_URL_ITEM) ? Scheme(s, p, cur_out) : Step(s, p, kSkipItem, cur_out);
  if (c == 'u' || c == 'U') {
    if (!(flags & META_CHARSET_ITEM)) return Step(s, p, kSkipItem, cur_out);
    const int m = s.Word(&bt_str_meta_content_utf7[s.mode], "\"utf-7\"", p);
    if (m == 0) return 0;
    if (m < 0) return Step(s, p, kSkipItem, cur_out);
    // The utf-7 mark goes on the parent context. Without a parent it is not recorded, yet the item
    // is still passed over.
    if (s.ctx->parent) s.ctx->parent->flags |= SCAN_CTX_UTF7_DOCUMENT;
    s.ctx->state = kSkipItem;
    *cur_out = p + bt_str_meta_content_utf7[s.mode].size;
    return -1;
  }
  s.ctx->flags &= ~(META_URL_ITEM | META_CHARSET_ITEM);
  return Step(s, p, kSkipItem, cur_out);
}

// The closing quote of the value: a unit holding exactly that character.
uint32_t FindQuote(const Steps& s, int quote) {
  // Checks whole units from cur. If no unit holds the quote it returns s.length, so "found" below
  // means at < length.
  for (uint32_t at = 0; at < s.length; at += s.unit)
    if (s.At(s.cur + at) == quote) return at;
  return s.length;
}

int32_t Uri(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_meta_content_uri";
  const uint64_t flags = s.ctx->flags;
  // -1 means unquoted. at is then the whole length and found stays false, so only SCAN_CTX_FINAL
  // can mark the URL complete.
  const int quote = (flags & META_SQUOTED) ? '\'' : (flags & META_DQUOTED) ? '"' : -1;
  const uint32_t at = quote < 0 ? s.length : FindQuote(s, quote);
  const bool found = at < s.length;
  scan_ctx* child = s.ctx->child;
  int32_t verdict = 0;
  uint32_t taken = at;  // without a child the URL is passed over
  if (child) {
    // A URL that runs to the end of the final value is complete too.
    if (found || (flags & SCAN_CTX_FINAL)) child->flags |= SCAN_CTX_FINAL;
    const int32_t n = scan_next_buf(child, scan_copy_input, scan_uri_buf_for_active_content, s.cur, at,
                                    int32_t(s.mode), int32_t(s.mode), found ? 1 : 0, &verdict);
    // Clamps the count taken to the range 0..at. With at = 10, a result of -1 takes 0 and a result
    // of 12 takes 10.
    taken = n < 0 ? 0 : uint32_t(n) > at ? at : uint32_t(n);
  }
  *cur_out = s.cur + taken;
  if (verdict > 0) return verdict;
  // Without the closing quote the state stays kUri, and the next call feeds the child again.
  if (!found) return 0;
  // *cur_out rests on the quote, and kSkipItem goes on from there to the next delimiter.
  s.ctx->state = kSkipItem;
  return -1;
}

}  // namespace

// The window argument is unused. A fresh Steps is built on each call, and all progress lives in
// ctx->state and ctx->flags.
extern "C" int32_t scan_meta_content_buf_for_active_content(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length,
                                                            uint8_t** cur_out, int32_t mode) {
  Steps s(ctx, cur, length, mode);
  switch (ctx->state) {
    case kItem:
      return Item(s, cur_out);
    case kSkipItem:
      return SkipItem(s, cur_out);
    case kKeyword:
      return AfterKeyword(s, cur_out);
    case kEqual:
      return AfterEqual(s, cur_out);
    case kUri:
      return Uri(s, cur_out);
    // An unknown state passes over all the bytes with no verdict.
    default:
      *cur_out = cur + length;
      return 0;
  }
}
