// States 0 (text between tags) and 2 (inside a tag, between attributes) of
// the markup machine, and the XSL transformation step of state 0.
#include <string.h>

#include <string>

#include "sapscan_feeders.h"
#include "sapscan_html_states.h"
#include "sapscan_scan_util.h"
#include "sapscan_tables.h"
#include "sapscan_value_scanners.h"
#include "xslt.h"

namespace sapscan {

namespace {

// Keyword codes of bt_gstrs_html_script_tags that state 0 acts on.
enum : int {
  // The codes below are compared with the id of the keyword that h.Group matched at the '<'; codes
  // 12 to 15 form the comment range that IsCommentCode tests.
  kScript = 1,
  kXmlStylesheet = 11,
  kComment = 12,
  kCondComment = 13,
  kCondReveal = 14,
  kEndif = 15,
  kIframe = 16,
  kXslElement = 26,
  kXslAttribute = 27,
  kTitle = 29,
  kStyle = 30,
  kTextarea = 31,
  kNoframes = 32,
  kNoscript = 33,
  kMeta = 34,
  kIframeEnd = 43,
  kNoframesEnd = 44,
  kNoscriptEnd = 45,
  kXslAttributeEnd = 47,
  kXslValueOf = 48,
  kXslText = 49,
};

// Codes of bt_gstrs_html_attr_tags that mark what a value is.
enum : int { kSrcdoc = 17, kUriAttr = 18, kName = 28, kContent = 35, kCharset = 36, kStyleAttr = 40 };

// HtmlElem returns this positive value as its verdict once an attribute name that begins with 'o'
// or 'O' matches the event table and is followed by a name delimiter.
constexpr int kEventVerdict = 10;
// XsltStep tests these bits together and then clears them with HTML_XSL_PENDING, so each set of
// them leads to at most one transformation.
constexpr uint64_t kXslBits = HTML_XSL_SRCDOC | HTML_XSL_URI | HTML_XSL_CONTENT;

// Keywords in this range are acted on at once; every other keyword must be followed by a tag
// delimiter before it counts.
bool IsCommentCode(int code) { return code >= kComment && code <= kEndif; }

// Any code other than the first two closing codes maps to kNoscript, so the result is only
// meaningful for the three closing codes that ActOnKeyword passes in.
int OpeningOf(int closing) {
  switch (closing) {
    case kIframeEnd:
      return kIframe;
    case kNoframesEnd:
      return kNoframes;
    default:
      return kNoscript;
  }
}

// The text of an XSL attribute instruction goes to the machine its name chose
// as it is read; without a secondary context it is passed over.
int32_t FeedXslText(HtmlCall& h, uint32_t n, bool lt_found, uint32_t* taken) {
  *taken = n;
  // Text goes over only when the content bit, a srcdoc or URI bit and a secondary context are all
  // present; otherwise *taken stays n and the whole span is passed over.
  scan_ctx* child = h.ctx->child;
  if (!h.Has(HTML_XSL_CONTENT) || !h.Has(HTML_XSL_SRCDOC | HTML_XSL_URI) || !child) return 0;
  const bool html = h.Has(HTML_XSL_SRCDOC);
  const char* name = html ? "scan_html_buf_for_active_content" : "scan_uri_buf_for_active_content";
  // A found '<' ends the instruction's text, so the child is marked final and the feed carries
  // BT_HTML_FINAL.
  if (lt_found) child->flags |= SCAN_CTX_FINAL;
  const int32_t arg = html ? (lt_found ? BT_HTML_FINAL : 0) : (BT_HTML_DROP_BREAKS | (lt_found ? BT_HTML_FINAL : 0));
  return HtmlFeed(h, child, pre_scan_html_decode,
                  html ? scan_html_value_buf_for_active_content : scan_uri_buf_for_active_content, name, h.cur, n, arg,
                  taken);
}

// The style sheet the document names (its collected URI; "#" is the document
// itself) applied to the document; the result goes to the markup machine.
int32_t XsltStep(HtmlCall& h) {
  // The bits are read before they are cleared, so they are dropped even when no transformation
  // runs and a later '<' does not retry.
  const bool pending = h.Has(kXslBits);
  h.flags() &= ~(kXslBits | HTML_XSL_PENDING);
  if (!pending) return 0;
  const scan_ctx* root = h.ctx->root;
  std::string text;
  if (h.ctx->collected_len) {
    // The converted text gets four bytes per collected byte plus four; strnlen then keeps it only
    // up to the first NUL within out_len.
    std::string out(size_t(h.ctx->collected_len) * 4 + 4, '\0');
    uint32_t out_len = uint32_t(out.size());
    bt_convert(reinterpret_cast<const uint8_t*>(h.ctx->collected), h.ctx->collected_len, h.mode,
               reinterpret_cast<uint8_t*>(&out[0]), &out_len, 0);
    text.assign(out.data(), strnlen(out.data(), out_len));
  }
  const char* name = root ? root->name : nullptr;
  // A bare "#" is replaced by the root's name, so the document is used as its own style sheet.
  if (text == "#" && name) text = name;
  if (!name || text.empty() || text == "#") return 0;
  SAPSCAN_LOG_AS("scan_html_xslt", 5, "[%d:%d]:scan_html_xslt(%s,%s) doing\n", h.ctx->kind, h.ctx->depth, name,
                 text.c_str());
  int32_t verdict = 0;
  // A failed allocation leaves the verdict at 0; otherwise the verdict is 1 only when
  // xslt_transform returns 0 and the sink's context carries SCAN_CTX_XSLT_VERDICT.
  if (scan_ctx* sink_ctx = HtmlNewChild(h.ctx)) {
    scan_xslt_sink sink{sink_ctx, int32_t(h.mode)};
    int32_t result = 0;
    if (xslt_transform(name, text.c_str(), &result, scan_html_xslt_result, scan_html_xslt_result_final, &sink) == 0) {
      verdict = (sink_ctx->flags & SCAN_CTX_XSLT_VERDICT) ? 1 : 0;
      HtmlFreeChild(h.ctx);
    }
  }
  SAPSCAN_LOG_AS("scan_html_xslt", 5, "[%d:%d]:scan_html_xslt(%s,%s) done = %d\n", h.ctx->kind, h.ctx->depth, name,
                 text.c_str(), int(verdict));
  return verdict;
}

int32_t ActOnKeyword(HtmlCall& h, int code, uint8_t* lt, uint8_t* after) {
  scan_ctx* ctx = h.ctx;
  switch (code) {
    case kScript:
      ctx->state3 = kScript;
      // A nonzero scan_arg, which ActOnKeyword sets inside an ignored block, makes the script's
      // content raw text instead of a stop with kScript as its verdict.
      if (ctx->scan_arg != 0) {
        h.flags() |= HTML_RAW_TEXT;
        return h.Go(after, HTML_ELEM);
      }
      return h.Stop(after, kScript);
    case kXmlStylesheet:
      h.flags() |= HTML_XML_STYLESHEET;
      return h.Go(after, HTML_ELEM);
    case kComment:
      if (ctx->kind == 6) return h.Go(lt + h.unit, HTML_SL_COMMENT);
      // Stopping at lt makes the forked open-comment reading start on the '<' itself; that fork is
      // offered only at depth 0, or at depth 1 in a tolerant reading.
      if (!h.Has(HTML_OPEN_COMMENT) && (ctx->depth == 0 || (ctx->depth == 1 && h.Tolerant())))
        return h.Stop(lt, HTML_FORK_OPEN_COMMENT);
      return h.Go(after, HTML_ML_COMMENT);
    case kCondComment:
      if (h.Tolerant()) {
        // The state is set first; the fork code is returned in its place, so the tolerant reading
        // goes on inside the comment.
        h.Go(after, HTML_ML_COMMENT);
        return HTML_FORK_COND_HIDDEN;
      }
      if (h.NulForked()) return h.Go(after, HTML_ML_COMMENT);
      return h.Stop(lt, HTML_FORK_NUL_TOLERANT);
    case kCondReveal:
      if (h.Tolerant()) {
        h.Go(after, HTML_TAG_NAME);
        return HTML_FORK_COND_REVEAL;
      }
      if (!h.NulForked()) return h.Stop(lt, HTML_FORK_NUL_TOLERANT);
      return h.Go(after, HTML_SL_COMMENT);
    case kEndif:
      if ((h.flags() & 0xf) == 0xf && h.Tolerant()) {
        h.flags() &= ~0xfull;
        h.flags() |= SCAN_CTX_STUCK;
      }
      return h.Go(after, HTML_DATA);
    case kIframe:
    case kNoframes:
    case kNoscript:
      if (h.Has(HTML_IGNORED_BLOCK)) {
        // Only the first opening is recorded, so only its own closing code clears scan_arg again.
        if (ctx->scan_arg == 0) ctx->scan_arg = code;
      } else {
        h.flags() |= HTML_RAW_TEXT | (code == kIframe ? HTML_IFRAME : 0);
        ctx->state3 = uint32_t(code);
      }
      return h.Go(after, HTML_ELEM);
    case kXslElement:
      h.flags() |= HTML_XSL_ELEMENT;
      return h.Go(after, HTML_ELEM);
    case kXslAttribute:
      h.flags() |= HTML_XSL_ATTRIBUTE;
      return h.Go(after, HTML_ELEM);
    case kTitle:
    case kStyle:
    case kTextarea:
      h.flags() |= HTML_RAW_TEXT | (code == kStyle ? HTML_STYLE_ELEMENT : 0);
      ctx->state3 = uint32_t(code);
      return h.Go(after, HTML_ELEM);
    case kMeta:
      h.flags() |= HTML_META;
      return h.Go(after, HTML_ELEM);
    case kIframeEnd:
    case kNoframesEnd:
    case kNoscriptEnd:
      // For example, scan_arg 16 (iframe) meets code 43: OpeningOf(43) is 16, so it is cleared; a
      // closing noscript tag would leave it set.
      if (ctx->scan_arg == OpeningOf(code)) ctx->scan_arg = 0;
      return h.Go(after, HTML_ELEM);
    case kXslAttributeEnd:
    case kXslValueOf:
    case kXslText:
      return h.Go(after, HTML_TAG_NAME);
    default:  // applet, object, embed
      if (ctx->scan_arg != 0) return h.Go(after, HTML_TAG_NAME);
      return h.Stop(after, code);
  }
}

// No keyword at the '<': what follows decides whether a tag begins.
int32_t NoKeyword(HtmlCall& h, uint8_t* lt) {
  uint8_t* after = lt + h.unit;
  // Without one unit after the '<' nothing can be decided yet, so the reading waits on the '<'
  // with 0.
  if (h.left(after) < h.unit) return h.Stop(lt, 0);
  const int c = h.At(after);
  const bool letter = unit_is_letter(after, int(h.mode)) != 0;
  if (h.Tolerant())
    return h.Go(after, letter || c == '/' || c == '!' || c == '?' ? HTML_TAG_NAME : HTML_DATA);
  if (letter) return h.Go(after, HTML_TAG_NAME);
  if (c == '/') {
    // "</" needs one more unit: a letter starts an end tag; anything else forks the NUL-tolerant
    // reading, which reads it as a single-line comment.
    if (h.left(after) < 2 * h.unit) return h.Stop(lt, 0);
    if (unit_is_letter(after + h.unit, int(h.mode))) return h.Go(after, HTML_TAG_NAME);
    if (!h.NulForked()) return h.Stop(lt, HTML_FORK_NUL_TOLERANT);
    return h.Go(after, HTML_SL_COMMENT);
  }
  if (c == '!' || c == '?' || c == 0) {
    if (!h.NulForked()) return h.Stop(lt, HTML_FORK_NUL_TOLERANT);
    return h.Go(after, c == 0 ? HTML_DATA : HTML_SL_COMMENT);
  }
  return h.Go(after, HTML_DATA);
}

// The bits set here pick the value machine that reads the attribute's value; srcdoc counts only on
// an iframe, and a URI under xml-stylesheet is collected only while nothing has been collected
// yet.
void MarkAttribute(HtmlCall& h, int code) {
  switch (code) {
    case kSrcdoc:
      if (h.Has(HTML_IFRAME)) h.flags() |= HTML_SRCDOC;
      break;
    case kUriAttr:
      h.flags() |= HTML_URI;
      if (h.Has(HTML_XML_STYLESHEET) && h.ctx->collected_len == 0) h.flags() |= HTML_COLLECT_URI;
      break;
    case kName:
      if (h.Has(HTML_XSL_ELEMENT | HTML_XSL_ATTRIBUTE)) h.flags() |= HTML_XSL_NAME;
      break;
    case kContent:
      h.flags() |= HTML_META_CONTENT;
      break;
    case kCharset:
      if (h.Has(HTML_META)) h.flags() |= HTML_META_CHARSET;
      break;
    case kStyleAttr:
      h.flags() |= HTML_STYLE_ATTR;
      break;
  }
}

}  // namespace

int32_t HtmlData(HtmlCall& h) {
  h.state_name = "scan_html_data";
  scan_ctx* ctx = h.ctx;
  // A conditional comment's content is read by a browser that honours a
  // UTF-7 charset declared there too: its readings fork the UTF-7 stream.
  if (h.Has(HTML_UTF7_DOCUMENT) && !h.Has(HTML_UTF7_READING | HTML_OPEN_UTF7) &&
      (ctx->depth == 0 || (ctx->kind == 3 && ctx->depth == 1) || ctx->kind == 4 || ctx->kind == 5))
    return h.Stop(h.cur, HTML_FORK_UTF7);

  // An offset equal to h.length means no '<' in the window.
  const uint32_t off = bt_chars_find(bt_chars_html_chars, kHtmlLt, h.cur, h.length, h.mode);
  const bool found = off < h.length;
  if (found)
    SCAN_STATE_LOG(h.state_name, "[%d:%d]:bt_char_find('<',%d) = found @%jd/%jd\n", ctx->kind, ctx->depth,
                   int(h.mode), SCAN_POS(ctx, h.cur + off));
  else
    SCAN_STATE_LOG(h.state_name, "[%d:%d]:bt_char_find('<',%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth,
                   int(h.mode), SCAN_POS(ctx, h.end()));
  uint32_t taken = 0;
  // Text up to the '<', or the whole window, first goes to the XSL instruction's secondary
  // context; a verdict stops just after the bytes it took.
  const int32_t verdict = FeedXslText(h, found ? off : h.length, found, &taken);
  if (verdict > 0) return h.Stop(h.cur + taken, verdict);
  if (!found) return h.Stop(h.cur + taken, 0);

  uint8_t* lt = h.cur + off;
  // The XSL text ends at the '<'. Setting cur_out there makes every return that does not move on
  // resume at the '<'.
  HtmlFreeChild(ctx);
  *h.cur_out = lt;
  if (ctx->depth == 0 && !h.Has(HTML_OPEN_SERVER_SCRIPT)) return HTML_FORK_SERVER_SCRIPT;

  const bt_str* keyword = nullptr;
  const int rc = h.Group(&bt_gstrs_html_script_tags[h.mode], "bt_gstrs_html_script_tags", lt, &keyword);
  // Group could not decide yet, so 0 is returned with the reading parked on the '<'.
  if (rc == 0 && !keyword) return 0;
  int code = keyword ? keyword->id : 0;
  uint8_t* after = keyword ? lt + keyword->size : lt;
  // A keyword must be followed by a tag delimiter: "<scriptx" loses its code and is read as a
  // plain tag. A keyword at the end of the window waits for more input.
  if (code != 0 && !IsCommentCode(code)) {
    if (h.left(after) < h.unit) return 0;
    if (!h.TagDelimiter(after)) {
      if (h.IsNulStop(after) && !h.NulForked()) return HTML_FORK_NUL_TOLERANT;
      code = 0;
    }
  }
  // A closing xsl:attribute skips XsltStep and keeps its bits; any other '<' runs the step first,
  // and its verdict stops on the '<'.
  if (code == kXslAttributeEnd) return h.Go(after, HTML_TAG_NAME);
  const int32_t xslt = XsltStep(h);
  if (xslt > 0) return h.Stop(lt, xslt);
  if (code != 0) return ActOnKeyword(h, code, lt, after);
  return NoKeyword(h, lt);
}

int32_t HtmlElem(HtmlCall& h) {
  h.state_name = "scan_html_elem";
  // Blanks and slashes between attributes are skipped.
  const uint32_t off = h.Skip(bt_chars_html_chars, h.Blanks() | kHtmlSlash, h.cur);
  if (off >= h.length) return h.Stop(h.end(), 0);
  uint8_t* p = h.cur + off;
  const int c = h.At(p);
  // An '=' with no name before it starts a value in a tolerant reading, starts a name in a
  // NUL-forked one, and forks otherwise.
  if (c == '=') {
    if (h.Tolerant()) return h.Go(p + h.unit, HTML_ATTR_EQUAL_SPACE);
    if (h.NulForked()) return h.Go(p + h.unit, HTML_ATTR_NAME);
    return h.Stop(p, HTML_FORK_NUL_TOLERANT);
  }
  if (c == '>') return HtmlTagEnd(h, p);
  const bt_str* keyword = nullptr;
  int rc = 0;
  // Names that begin with 'o' or 'O' are looked up in the event table; all others go through the
  // strict NUL check and then the attribute table.
  const bool event = c == 'o' || c == 'O';
  if (event) {
    rc = h.Group(&bt_gstrs_html_event_tags[h.mode], "bt_gstrs_html_event_tags", p, &keyword);
  } else {
    if (h.IsNulStop(p) && !h.NulForked()) return h.Stop(p, HTML_FORK_NUL_TOLERANT);
    rc = h.Group(&bt_gstrs_html_attr_tags[h.mode], "bt_gstrs_html_attr_tags", p, &keyword);
  }
  if (rc == 0 && !keyword) return h.Stop(p, 0);
  if (keyword) {
    uint8_t* after = p + keyword->size;
    if (h.left(after) < h.unit) return h.Stop(p, 0);
    // A keyword counts only when a name delimiter follows. After Go has moved past it, an event
    // name returns its verdict and any other name marks the tag's bits and returns -1, as
    // HtmlTagEnd does.
    if (h.NameDelimiter(after)) {
      h.Go(after, HTML_ATTR_NAME);
      if (event) return kEventVerdict;
      MarkAttribute(h, keyword->id);
      return -1;
    }
  }
  // Without a delimited keyword, one unit is stepped over and the rest is read as an ordinary
  // attribute name.
  return h.Go(p + h.unit, HTML_ATTR_NAME);
}

}  // namespace sapscan
