// The CSS scanner: expression( is active content; a url( target goes to the
// URI scanner in a child context.
#include "sapscan_feeders.h"
#include "sapscan_tables.h"
#include "sapscan_value_scanners.h"
#include "sapscan_value_steps.h"

namespace {

using sapscan::Steps;

// kData finds a keyword. kUrl passes blanks and an opening quote after url(. kUrlContent feeds the
// target to a child context until its closing delimiter.
enum CssState : uint32_t { kData = 0, kUrl = 1, kUrlContent = 2 };

// These are the classes of bt_chars_css_chars. kUrlKeyword is the id of the bt_gstrs_css_tags
// entry that opens a URL target and gives no verdict of its own.
constexpr uint16_t kKeywordStart = 0x1;
constexpr uint16_t kBlank = 0x2;
constexpr uint16_t kApostrophe = 0x4;
constexpr uint16_t kQuote = 0x8;
constexpr uint16_t kCloseParen = 0x10;
constexpr int kUrlKeyword = 41;

int32_t Data(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_css_data";
  uint8_t* p = s.cur + s.Find(bt_chars_css_chars, kKeywordStart, s.cur);
  *cur_out = p;
  if (p >= s.end()) return 0;
  const bt_str* keyword = nullptr;
  const int rc = s.Group(&bt_gstrs_css_tags[s.mode], "bt_gstrs_css_tags", p, &keyword);
  // A nonzero rc means no keyword at p. The scan steps one unit and searches again.
  if (rc != 0) {
    *cur_out = p + s.unit;
    return -1;
  }
  if (!keyword) return 0;  // undecided
  // Any keyword other than url( is the verdict. url( moves past the keyword into kUrl.
  if (keyword->id != kUrlKeyword) return keyword->id;
  s.ctx->state = kUrl;
  *cur_out = p + keyword->size;
  return -1;
}

int32_t Url(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_css_url";
  uint8_t* p = s.cur + s.Skip(bt_chars_css_chars, kBlank, s.cur);
  *cur_out = p;
  if (p >= s.end()) return 0;
  const int c = s.At(p);
  // The quote is recorded in flags because it decides which unit UrlContent stops at. The quote
  // itself is passed.
  if (c == '"' || c == '\'') {
    s.ctx->flags |= c == '"' ? CSS_URL_DQUOTED : CSS_URL_SQUOTED;
    *cur_out = p + s.unit;
  }
  s.ctx->state = kUrlContent;
  // Any child left from an earlier url( is freed, and a fresh one reads this target. If
  // scan_new_ctx refuses, the child is null and UrlContent passes over the target.
  scan_free_ctx(s.ctx->child);
  s.ctx->child = scan_new_ctx(s.ctx, SCAN_CTX_CHILD_SIZE, 0);
  return -1;
}

int32_t UrlContent(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_css_url_content";
  const uint64_t flags = s.ctx->flags;
  // With a double quote the target stops at '"', with a single quote at '\''. Unquoted, it stops
  // at a blank or ')'. For example, in url(a.js) unquoted, `at` is 4.
  const uint16_t stop_mask = (flags & CSS_URL_DQUOTED)   ? kQuote
                             : (flags & CSS_URL_SQUOTED) ? kApostrophe
                                                         : uint16_t(kBlank | kCloseParen);
  const uint32_t at = s.Find(bt_chars_css_chars, stop_mask, s.cur);
  const bool found = at < s.length;
  // The cursor stays on the stop unit, which is left for Data. When no stop unit is found, this
  // returns 0 to wait. Otherwise the state returns to kData and the quote flags clear.
  auto target_done = [&]() {
    *cur_out = s.cur + at;
    if (!found) return 0;
    s.ctx->state = kData;
    s.ctx->flags &= ~(CSS_URL_DQUOTED | CSS_URL_SQUOTED);
    return -1;
  };
  scan_ctx* child = s.ctx->child;
  // Without a child the target cannot be read: pass over it.
  if (!child) return target_done();
  // A target that runs to the end of the final text is complete too.
  if (found || (flags & SCAN_CTX_FINAL)) child->flags |= SCAN_CTX_FINAL;
  SCAN_STATE_LOG(s.state_name, "[%d:%d]:scan_next_buf(scan_uri_buf_for_active_content,%d) doing: @%jd/%jd\n",
                 s.ctx->kind, s.ctx->depth, int(found), SCAN_POS(s.ctx, s.cur));
  int32_t verdict = 0;
  // The URL decoder writes 8-bit text whatever the unit mode it reads, so the
  // URI scanner reads the target in mode 0.
  const int32_t taken = scan_next_buf(child, pre_scan_url_decode, scan_uri_buf_for_active_content, s.cur, at,
                                      int32_t(s.mode), 0, found ? 1 : 0, &verdict);
  SCAN_STATE_LOG(s.state_name, "[%d:%d]:scan_next_buf(scan_html_buf_for_active_content,%d) done: %d(%d/%d)@%jd/%jd\n",
                 s.ctx->kind, s.ctx->depth, int(found), int(verdict), int(taken), int(at), SCAN_POS(s.ctx, s.cur));
  if (verdict > 0) return verdict;
  // A target the child took whole ends here. Otherwise the cursor moves past only the bytes taken,
  // so the rest is fed again on the next call.
  if (found || uint32_t(taken) >= at) return target_done();
  *cur_out = s.cur + (taken > 0 ? uint32_t(taken) : 0u);
  return 0;
}

}  // namespace

// The value of ctx->state selects the step function. An unknown state consumes all of length and
// returns 0.
extern "C" int32_t scan_css_buf_for_active_content(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length,
                                                   uint8_t** cur_out, int32_t mode) {
  Steps s(ctx, cur, length, mode);
  switch (ctx->state) {
    case kData:
      return Data(s, cur_out);
    case kUrl:
      return Url(s, cur_out);
    case kUrlContent:
      return UrlContent(s, cur_out);
    default:
      *cur_out = cur + length;
      return 0;
  }
}
