// The HTML markup machine: the tag, attribute, comment and raw-text states,
// tag ends, attribute resets and the values handed to the value scanners.
// States 0 and 2 are in sapscan_html_data.cpp.
#include <string.h>

#include "sapscan_feeders.h"
#include "sapscan_html_states.h"
#include "sapscan_tables.h"
#include "sapscan_value_scanners.h"

namespace sapscan {

namespace {

// The value scanner an attribute's value goes to, by the attribute's bits;
// the first row that applies wins.
struct ValueMachine {
  uint64_t bits;  // all of them must be set
  scan_feeder_fn feeder;
  scan_scanner_fn scanner;
  const char* name;
  int32_t feeder_arg;   // BT_HTML_DROP_BREAKS for the value scanners that read text
  uint32_t attr_state;  // starting state of the attribute-value scanner; 0 other scanners
  uint64_t done_bit;    // cleared when the attribute-value scanner has decided
};

// Row order matters: flags that hold both HTML_URI and HTML_META_CONTENT take the URI row. The
// three attribute-value rows also need their name or charset bit, and their attr_state picks where
// that scanner starts.
const ValueMachine kValueMachines[] = {
    {HTML_SRCDOC, pre_scan_html_decode, scan_html_value_buf_for_active_content, "scan_html_buf_for_active_content", 0,
     0, 0},
    {HTML_URI, pre_scan_html_decode, scan_uri_buf_for_active_content, "scan_uri_buf_for_active_content",
     BT_HTML_DROP_BREAKS, 0, 0},
    {HTML_META_CONTENT, pre_scan_html_decode, scan_meta_content_buf_for_active_content,
     "scan_meta_content_buf_for_active_content", BT_HTML_DROP_BREAKS, 0, 0},
    {HTML_STYLE_ATTR, pre_scan_css, scan_css_buf_for_active_content, "scan_css_buf_for_active_content",
     BT_HTML_DROP_BREAKS, 0, 0},
    {HTML_XSL_ELEMENT | HTML_XSL_NAME, pre_scan_html_decode, scan_attr_value_buf_for_active_content,
     "scan_attr_value_buf_for_active_content", 0, 1, HTML_XSL_NAME},
    {HTML_XSL_ATTRIBUTE | HTML_XSL_NAME, pre_scan_html_decode, scan_attr_value_buf_for_active_content,
     "scan_attr_value_buf_for_active_content", 0, 2, HTML_XSL_NAME},
    {HTML_META_CHARSET, pre_scan_html_decode, scan_attr_value_buf_for_active_content,
     "scan_attr_value_buf_for_active_content", 0, 3, HTML_META_CHARSET},
};

// The first row whose bits are all present in flags wins; null when no row applies.
const ValueMachine* ValueMachineOf(uint64_t flags) {
  for (const ValueMachine& vm : kValueMachines)
    if ((flags & vm.bits) == vm.bits) return &vm;
  return nullptr;
}

// Feeds n value bytes from `from` to the secondary context; *taken gets the
// bytes it took. Without a value machine, or without a secondary context (no
// memory, or the tree is full), the bytes are passed over.
int32_t FeedValue(HtmlCall& h, uint8_t* from, uint32_t n, bool end_found, uint32_t* taken) {
  *taken = n;
  const ValueMachine* vm = ValueMachineOf(h.flags());
  scan_ctx* child = h.ctx->child;
  if (!vm || !child) return 0;
  // Values read by the URI scanner are marked as remote-active under xml-stylesheet and as
  // collected when MarkAttribute asked for collection.
  if (vm->scanner == scan_uri_buf_for_active_content) {
    if (h.Has(HTML_XML_STYLESHEET)) child->flags |= URI_REMOTE_IS_ACTIVE;
    if (h.Has(HTML_COLLECT_URI)) child->flags |= SCAN_CTX_COLLECT;
  }
  if (end_found) child->flags |= SCAN_CTX_FINAL;
  const int32_t verdict = HtmlFeed(h, child, vm->feeder, vm->scanner, vm->name, from, n,
                                   vm->feeder_arg | (end_found ? BT_HTML_FINAL : 0), taken);
  // For xsl:attribute's name (state 2), the child's srcdoc and URI bits are copied onto the tag,
  // where FeedXslText uses them to route the instruction's text. When the child's state is back at
  // 0, the row's done bit is cleared, so later bytes no longer match this row.
  if (vm->attr_state != 0) {
    if (vm->attr_state == 2) h.flags() |= child->flags & (HTML_XSL_SRCDOC | HTML_XSL_URI);
    if (child->state == 0) h.flags() &= ~vm->done_bit;
  }
  return verdict;
}

// A secondary context for the value that begins, when the attribute has a
// value machine.
void StartValue(HtmlCall& h) {
  const ValueMachine* vm = ValueMachineOf(h.flags());
  if (!vm) return;
  // Without a row, no child is made; a failed allocation leaves none, and FeedValue then passes
  // the value over.
  if (scan_ctx* child = HtmlNewChild(h.ctx)) child->state = vm->attr_state;
}

// The code units before p inside the window read `keyword` through p's unit.
bool EndsWith(const HtmlCall& h, const bt_str* keyword, uint32_t units_before, const uint8_t* p) {
  // The match starts units_before units before p and runs through p's unit. For example, with
  // 2-byte units and units_before 2, back is 4 and 6 bytes are matched from p-4. It is false when
  // the window holds fewer bytes before p.
  const uint32_t back = units_before * h.unit;
  if (keyword->size == 0 || p < h.window + back) return false;
  int matched = 0;
  bt_str_match(keyword, p - back, back + h.unit, &matched);
  return matched != 0;
}

// Finds `>` for the comment states, logging as they do.
uint32_t FindGt(HtmlCall& h, uint16_t mask) {
  // The mask may include NUL, so the offset found can be on a NUL rather than a '>'.
  const uint32_t off = bt_chars_find(bt_chars_html_chars, mask, h.cur, h.length, h.mode);
  if (off >= h.length)
    SCAN_STATE_LOG(h.state_name, "[%d:%d]:bt_char_find('>',%d) = not found @%jd/%jd\n", h.ctx->kind, h.ctx->depth,
                   int(h.mode), SCAN_POS(h.ctx, h.end()));
  else
    SCAN_STATE_LOG(h.state_name, "[%d:%d]:bt_char_find('>',%d) = found @%jd/%jd\n", h.ctx->kind, h.ctx->depth,
                   int(h.mode), SCAN_POS(h.ctx, h.cur + off));
  return off;
}

int32_t TagName(HtmlCall& h) {
  h.state_name = "scan_html_tag_name";
  const uint32_t off = h.Find(bt_chars_html_chars, kHtmlGt | kHtmlBlank | kHtmlSlash | kHtmlNulVt, h.cur);
  if (off >= h.length) return h.Stop(h.end(), 0);
  uint8_t* p = h.cur + off;
  if (h.At(p) == '>') return HtmlTagEnd(h, p);
  // A blank, slash or VT, or any stop in a tolerant reading, ends the name; a NUL in a strict
  // reading goes to HtmlNulRule.
  if (!h.IsNulStop(p) || h.Tolerant()) return h.Go(p + h.unit, HTML_ELEM);
  return HtmlNulRule(h, p);
}

int32_t AttrName(HtmlCall& h) {
  h.state_name = "scan_html_attr_name";
  const uint32_t off =
      h.Find(bt_chars_html_chars, kHtmlGt | kHtmlBlank | kHtmlEqual | kHtmlSlash | kHtmlNulVt, h.cur);
  if (off >= h.length) return h.Stop(h.end(), 0);
  uint8_t* p = h.cur + off;
  switch (h.At(p)) {
    case '=':
      return h.Go(p + h.unit, HTML_ATTR_EQUAL_SPACE);
    case '>':
      return HtmlTagEnd(h, p);
    case '/':
      return HtmlAttributeReset(h, p + h.unit);
  }
  // A blank ends the name and waits for an '='; a NUL does too in a tolerant reading.
  if (!h.IsNulStop(p) || h.Tolerant()) return h.Go(p + h.unit, HTML_ATTR_SPACE_EQUAL);
  return HtmlNulRule(h, p);
}

int32_t AttrSpaceEqual(HtmlCall& h) {
  h.state_name = "scan_html_attr_space_equal";
  const uint32_t off = h.Skip(bt_chars_html_chars, h.Blanks(), h.cur);
  if (off >= h.length) return h.Stop(h.end(), 0);
  uint8_t* p = h.cur + off;
  switch (h.At(p)) {
    case '=':
      return h.Go(p + h.unit, HTML_ATTR_EQUAL_SPACE);
    case '>':
      return HtmlTagEnd(h, p);
    case '/':
      return HtmlAttributeReset(h, p + h.unit);
  }
  // Anything else after the blanks begins a new attribute at p, so the reset does not step over
  // it.
  if (h.IsNulStop(p) && !h.NulForked()) return h.Stop(p, HTML_FORK_NUL_TOLERANT);
  return HtmlAttributeReset(h, p);
}

int32_t UnquotedValue(HtmlCall& h, uint8_t* p) {
  StartValue(h);
  return h.Go(p, HTML_ATTR_VALUE);
}

int32_t QuotedValue(HtmlCall& h, uint8_t* p, uint64_t quote_bit) {
  h.flags() |= quote_bit;
  StartValue(h);
  h.Go(p + h.unit, HTML_ATTR_VALUE);
  // The open-quote fork is offered once; Go has already put the state inside the value, so the
  // fork resumes there.
  return h.Has(HTML_OPEN_QUOTE) ? -1 : HTML_FORK_OPEN_QUOTE;
}

int32_t AttrEqualSpace(HtmlCall& h) {
  h.state_name = "scan_html_attr_equal_space";
  const uint32_t off = h.Skip(bt_chars_html_chars, h.Blanks(), h.cur);
  if (off >= h.length) return h.Stop(h.end(), 0);
  uint8_t* p = h.cur + off;
  switch (h.At(p)) {
    case '"':
      return QuotedValue(h, p, HTML_DQUOTED);
    case '\'':
      return QuotedValue(h, p, HTML_SQUOTED);
    case '`':
      // A backtick quotes only in a tolerant reading; a NUL-forked reading takes it as the first
      // unit of an unquoted value.
      if (h.Tolerant()) return QuotedValue(h, p, HTML_BQUOTED);
      if (h.NulForked()) return UnquotedValue(h, p);
      return h.Stop(p, HTML_FORK_NUL_TOLERANT);
    case '>':
      return HtmlTagEnd(h, p);
  }
  if (h.IsNulStop(p) && !h.NulForked()) return h.Stop(p, HTML_FORK_NUL_TOLERANT);
  return UnquotedValue(h, p);
}

// Quoted values end only at their own quote, plus NUL before the NUL fork. Unquoted values end at
// '>' or a blank, and also at NUL or VT unless the reading is NUL-forked and not tolerant.
uint16_t ValueStops(const HtmlCall& h) {
  const uint16_t nul = h.NulForked() ? 0 : kHtmlNul;
  if (h.Has(HTML_SQUOTED)) return kHtmlSquote | nul;
  if (h.Has(HTML_DQUOTED)) return kHtmlDquote | nul;
  if (h.Has(HTML_BQUOTED)) return kHtmlBquote | nul;
  if (h.Tolerant() || !h.NulForked()) return kHtmlGt | kHtmlBlank | kHtmlNulVt;
  return kHtmlGt | kHtmlBlank;
}

int32_t AttrValue(HtmlCall& h) {
  h.state_name = "scan_html_attr_value";
  const uint32_t off = h.Find(bt_chars_html_chars, ValueStops(h), h.cur);
  const bool found = off < h.length;
  uint8_t* p = h.cur + off;
  if (found && h.IsNulStop(p) && !h.Tolerant() && !h.NulForked()) {
    // The value before the NUL is read first, so that the NUL-tolerant
    // reading forks at the NUL itself and takes over a value reader that has
    // read the value from its start, whatever the read sizes.
    uint32_t taken = 0;
    const int32_t verdict = FeedValue(h, h.cur, off, false, &taken);
    return h.Stop(h.cur + taken, verdict > 0 ? verdict : HTML_FORK_NUL_TOLERANT);
  }
  if (found) {
    // At the value's end, an open-quote reading is finished and matched1 is reset before the last
    // bytes are fed with the final flag.
    if (h.Has(HTML_OPEN_QUOTE)) html_finish_stream(h.ctx, 10, HTML_OPEN_QUOTE);
    h.ctx->matched1 = 0;
  }
  uint32_t taken = 0;
  const int32_t verdict = FeedValue(h, h.cur, found ? off : h.length, found, &taken);
  if (verdict > 0) return h.Stop(h.cur + taken, verdict);
  if (!found) return h.Stop(h.cur + taken, 0);
  // A '>' ends the tag; a quote or blank ends only the attribute, and reading resumes after it.
  if (h.At(p) == '>') return HtmlTagEnd(h, p);
  return HtmlAttributeReset(h, p + h.unit);
}

int32_t MlComment(HtmlCall& h) {
  h.state_name = "scan_html_ml_comment";
  // NUL stops the search only in a reading that is neither tolerant nor NUL-forked; such a stop
  // forks at the NUL.
  const uint16_t nul = h.Tolerant() || h.NulForked() ? 0 : kHtmlNul;
  const uint32_t off = FindGt(h, kHtmlGt | nul);
  if (off >= h.length) return h.Stop(h.end(), 0);
  uint8_t* p = h.cur + off;
  if (h.At(p) != '>') return h.Stop(p, HTML_FORK_NUL_TOLERANT);
  // The three-unit ending is tested first: a tolerant reading stays in the comment past it, a
  // strict reading forks, and a NUL-forked reading leaves the comment.
  const bool excl = EndsWith(h, &bt_str_html_comment_excl_end[h.mode], 3, p);
  SCAN_STATE_LOG(h.state_name, "[%d:%d]:bt_str_match(bt_str_html_comment_excl_end[%d]) = %d,%d@%jd/%jd\n",
                 h.ctx->kind, h.ctx->depth, int(h.mode), excl ? 0 : 1, excl ? 1 : 0, SCAN_POS(h.ctx, p));
  if (excl) {
    if (h.Tolerant()) return h.Stop(p + h.unit, -1);
    if (!h.NulForked()) return h.Stop(p, HTML_FORK_NUL_TOLERANT);
    return h.Go(p + h.unit, HTML_DATA);
  }
  const bool closed = EndsWith(h, &bt_str_html_comment_end[h.mode], 2, p);
  SCAN_STATE_LOG(h.state_name, "[%d:%d]:bt_str_match(bt_str_html_comment_end[%d]) = %d,%d@%jd/%jd\n", h.ctx->kind,
                 h.ctx->depth, int(h.mode), closed ? 0 : 1, closed ? 1 : 0, SCAN_POS(h.ctx, p));
  // A '>' that does not close the comment is stepped over and the comment goes on.
  if (!closed) return h.Stop(p + h.unit, -1);
  if (h.Has(HTML_OPEN_COMMENT)) html_finish_stream(h.ctx, 6, HTML_OPEN_COMMENT);
  h.ctx->matched0 = 0;
  return h.Go(p + h.unit, HTML_DATA);
}

int32_t SlComment(HtmlCall& h) {
  h.state_name = "scan_html_sl_comment";
  const uint32_t off = FindGt(h, kHtmlGt);
  if (off >= h.length) return h.Stop(h.end(), 0);
  // The '>' itself is read again as text.
  uint8_t* p = h.cur + off;
  // The reveal bit is used once: the '>' is handed to the excluding state, and the bit is cleared.
  if (h.Has(HTML_COND_REVEAL)) {
    h.flags() &= ~HTML_COND_REVEAL;
    return h.Go(p, HTML_EXCLUDING_COND_REVEAL);
  }
  return h.Go(p, HTML_DATA);
}

// These are the numbers of the iframe, noframes and noscript keywords; kStyleCode and kCommentCode
// match the style and comment keywords.
bool IgnoredContent(uint32_t code) { return code == 16 || code == 32 || code == 33; }

constexpr int kStyleCode = 30;
constexpr int kCommentCode = 12;

// One stop of raw text; *element_end is set where the element ends.
int32_t PcdataStop(HtmlCall& h, bool* element_end) {
  h.state_name = "find_pcdata_tag";
  uint16_t mask = kHtmlLt;
  if (!h.Tolerant() && !h.NulForked()) mask |= kHtmlNul;
  // Inside a comment within raw text, '>' is also a stop, so the comment's end can be checked.
  if (h.Has(HTML_RAW_COMMENT)) mask |= kHtmlGt;
  const uint32_t off = h.Find(bt_chars_html_chars, mask, h.cur);
  SCAN_STATE_LOG(h.state_name, "[%d:%d]:find_pcdata_tag(%d) = %d@%jd/%jd\n", h.ctx->kind, h.ctx->depth, int(h.mode),
                 int(off), SCAN_POS(h.ctx, h.cur + off));
  if (off >= h.length) return h.Stop(h.end(), 0);
  uint8_t* p = h.cur + off;
  const int c = h.At(p);
  if (c == '>') {
    // Only a comment end clears the bit; either way, reading goes on after the '>'.
    if (EndsWith(h, &bt_str_html_comment_end[h.mode], 2, p)) h.flags() &= ~HTML_RAW_COMMENT;
    return h.Stop(p + h.unit, -1);
  }
  // The only other stop is a NUL, which forks.
  if (c != '<') return h.Stop(p, HTML_FORK_NUL_TOLERANT);

  // Content of iframe, noframes or noscript forks an ignored-block reading once, unless one is
  // already open.
  const bool ignorable = IgnoredContent(h.ctx->state3) && !h.Has(HTML_IGNORED_BLOCK | HTML_OPEN_IGNORED_BLOCK);
  const bt_str* keyword = nullptr;
  const int rc = h.Group(&bt_gstrs_html_pcdata_end_tags[h.mode], "bt_gstrs_html_pcdata_end_tags", p, &keyword);
  // Undecided: wait on the '<' for more input. This is a stop for want of
  // input like any other, not a decision, even with raw text before it.
  if (rc == 0 && !keyword) return h.Stop(p, 0);
  if (!keyword) return ignorable ? h.Stop(p, HTML_FORK_IGNORED_BLOCK) : h.Stop(p + h.unit, -1);
  uint8_t* after = p + keyword->size;
  // The end tag of the element in state3 closes it; inside a raw comment, a kind 8 context reads
  // it as text, and any other context forks once for the comment reading.
  if (uint32_t(keyword->id) == h.ctx->state3) {
    if (h.Has(HTML_RAW_COMMENT)) {
      if (h.ctx->kind == 8) return h.Stop(after, -1);
      if (!h.Has(HTML_OPEN_PCDATA_COMMENT)) return h.Stop(p, HTML_FORK_PCDATA_COMMENT);
    }
    h.ctx->state3 = 0;
    h.flags() &= ~(HTML_RAW_TEXT | HTML_RAW_COMMENT);
    *element_end = true;
    return h.Go(after, HTML_ELEM);
  }
  if (ignorable) return h.Stop(p, HTML_FORK_IGNORED_BLOCK);
  // A comment keyword inside raw text turns on the '>' stop used above.
  if (keyword->id == kCommentCode) h.flags() |= HTML_RAW_COMMENT;
  return h.Stop(after, -1);
}

int32_t Pcdata(HtmlCall& h) {
  // Only style content with a secondary context goes on to the CSS scanner; other raw text returns
  // PcdataStop's result unchanged.
  const bool style = h.ctx->state3 == kStyleCode && h.ctx->child;
  bool element_end = false;
  const int32_t rc = PcdataStop(h, &element_end);
  if (!style) return rc;
  // Style content goes to the CSS scanner as it is read. Only the element's
  // end is its last piece: a url( target cut by a read boundary must not be
  // ended early at an old style's "<!--".
  scan_ctx* child = h.ctx->child;
  // The span offered is what PcdataStop moved over.
  const uint32_t offered = uint32_t(*h.cur_out - h.cur);
  if (element_end) child->flags |= SCAN_CTX_FINAL;
  uint32_t taken = 0;
  const int32_t verdict =
      HtmlFeed(h, child, pre_scan_css, scan_css_buf_for_active_content, "scan_css_buf_for_active_content", h.cur,
               offered, BT_HTML_DROP_BREAKS | (element_end ? BT_HTML_FINAL : 0), &taken);
  if (verdict > 0) return verdict;
  // When PcdataStop is waiting (0), cur_out is moved back to what the CSS scanner took, so the
  // rest is offered again: offered 100 and taken 90 give cur_out = cur + 90.
  if (rc == 0 && taken < offered) *h.cur_out = h.cur + taken;
  return rc;
}

int32_t ExcludingCondReveal(HtmlCall& h) {
  h.state_name = "scan_html_excluding_cond_reveal";
  int matched = 0;
  const bt_str* keyword = &bt_str_html_cond_reveal_end[h.mode];
  const uint32_t off = keyword->size ? bt_str_search(keyword, h.cur, h.length, h.mode, &matched) : h.length;
  SCAN_STATE_LOG(h.state_name, "[%d:%d]:bt_str_search('<![endif]>',%d) = %d@%jd/%jd\n", h.ctx->kind, h.ctx->depth,
                 int(h.mode), matched, SCAN_POS(h.ctx, h.cur + off));
  // Without a full match, the reading stops at the search's offset with 0 and waits for more
  // input.
  if (!matched) return h.Stop(h.cur + off, 0);
  h.ctx->state3 = 0;
  h.flags() &= ~HTML_RAW_TEXT;
  const scan_ctx* parent = h.ctx->parent;
  // The context is marked stuck only when its parent is reading text and neither context has a
  // scan_arg.
  if (parent && parent->state == HTML_DATA && parent->scan_arg == 0 && h.ctx->scan_arg == 0)
    h.flags() |= SCAN_CTX_STUCK;
  return h.Go(h.cur + off + keyword->size, HTML_DATA);
}

}  // namespace

bool HtmlCall::InClass(const uint8_t* p, uint16_t mask) const {
  const int c = At(p);
  // A negative unit is in no class.
  return c >= 0 && (bt_chars_html_chars[c] & mask) != 0;
}

bool HtmlCall::TagDelimiter(const uint8_t* p) const {
  // NUL and VT end a keyword only in a tolerant reading; NameDelimiter always counts them.
  return InClass(p, Tolerant() ? uint16_t(kHtmlBlank | kHtmlSlash | kHtmlGt | kHtmlNulVt)
                               : uint16_t(kHtmlBlank | kHtmlSlash | kHtmlGt));
}

bool HtmlCall::NameDelimiter(const uint8_t* p) const {
  return InClass(p, kHtmlBlank | kHtmlSlash | kHtmlEqual | kHtmlGt | kHtmlNulVt);
}

scan_ctx* HtmlNewChild(scan_ctx* ctx) {
  // Any existing child is freed first, so a context has at most one; a failed allocation leaves
  // ctx->child null.
  scan_free_ctx(ctx->child);
  ctx->child = scan_new_ctx(ctx, SCAN_CTX_CHILD_SIZE, 0);
  return ctx->child;
}

void HtmlFreeChild(scan_ctx* ctx) {
  scan_free_ctx(ctx->child);
  ctx->child = nullptr;
}

int32_t HtmlFeed(HtmlCall& h, scan_ctx* child, scan_feeder_fn feeder, scan_scanner_fn scanner, const char* name,
                 uint8_t* from, uint32_t n, int32_t feeder_arg, uint32_t* taken) {
  SCAN_STATE_LOG(h.state_name, "[%d:%d]:scan_next_buf(%s,%d) doing: @%jd/%jd\n", h.ctx->kind, h.ctx->depth, name,
                 int(h.mode), SCAN_POS(h.ctx, from));
  int32_t verdict = 0;
  const int32_t rc =
      scan_next_buf(child, feeder, scanner, from, n, int32_t(h.mode), int32_t(h.mode), feeder_arg, &verdict);
  SCAN_STATE_LOG(h.state_name, "[%d:%d]:scan_next_buf(%s,%d) done: %d(%d/%d)@%jd/%jd\n", h.ctx->kind, h.ctx->depth,
                 name, int(h.mode), int(verdict), int(rc), int(n), SCAN_POS(h.ctx, from + n));
  *taken = rc < 0 ? 0 : uint32_t(rc) > n ? n : uint32_t(rc);
  return verdict > 0 ? verdict : 0;
}

int32_t HtmlTagEnd(HtmlCall& h, uint8_t* gt) {
  // The flags are read before the per-tag bits are cleared, so the next state follows the tag that
  // just ended.
  const uint64_t tag = h.flags();
  h.flags() &= ~HTML_PER_TAG_BITS;
  *h.cur_out = gt + h.unit;
  // Style gets a fresh child for the CSS scanner; other raw text gets none. An ending
  // xsl:attribute tag starts text with a child for FeedXslText; any other tag frees the child.
  if (tag & HTML_STYLE_ELEMENT) {
    h.ctx->state = HTML_PCDATA;
    HtmlNewChild(h.ctx);
  } else if (tag & HTML_RAW_TEXT) {
    h.ctx->state = HTML_PCDATA;
    HtmlFreeChild(h.ctx);
  } else {
    h.ctx->state = HTML_DATA;
    if (tag & HTML_XSL_ATTRIBUTE) {
      h.flags() |= HTML_XSL_CONTENT;
      HtmlNewChild(h.ctx);
    } else {
      HtmlFreeChild(h.ctx);
    }
  }
  return -1;
}

int32_t HtmlAttributeReset(HtmlCall& h, uint8_t* at) {
  // The attribute's bits and its value child go, so the next attribute starts clean.
  h.flags() &= ~HTML_PER_ATTR_BITS;
  HtmlFreeChild(h.ctx);
  return h.Go(at, HTML_ELEM);
}

int32_t HtmlNulRule(HtmlCall& h, uint8_t* nul) {
  // A NUL-forked reading steps over the NUL; any other reading forks on it.
  if (h.NulForked()) return h.Stop(nul + h.unit, -1);
  return h.Stop(nul, HTML_FORK_NUL_TOLERANT);
}

}  // namespace sapscan

extern "C" {

int32_t scan_html_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                         uint8_t** cur_out, int32_t mode) {
  // A mode outside 0..2 is read as 0.
  if (mode < 0 || mode > 2) mode = 0;
  sapscan::HtmlCall h(ctx, window, cur, length, cur_out, mode);
  switch (ctx->state) {
    case HTML_DATA:
      return sapscan::HtmlData(h);
    case HTML_TAG_NAME:
      return sapscan::TagName(h);
    case HTML_ELEM:
      return sapscan::HtmlElem(h);
    case HTML_ATTR_NAME:
      return sapscan::AttrName(h);
    case HTML_ATTR_SPACE_EQUAL:
      return sapscan::AttrSpaceEqual(h);
    case HTML_ATTR_EQUAL_SPACE:
      return sapscan::AttrEqualSpace(h);
    case HTML_ATTR_VALUE:
      return sapscan::AttrValue(h);
    case HTML_ML_COMMENT:
      return sapscan::MlComment(h);
    case HTML_SL_COMMENT:
      return sapscan::SlComment(h);
    case HTML_PCDATA:
      return sapscan::Pcdata(h);
    case HTML_EXCLUDING_COND_REVEAL:
      return sapscan::ExcludingCondReveal(h);
    default:
      *cur_out = cur + length;
      return 0;
  }
}

int32_t scan_html_value_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                               uint8_t** cur_out, int32_t mode) {
  const int32_t rc = scan_html_buf_for_active_content(ctx, window, cur, length, cur_out, mode);
  // A return from HTML_FORK_OPEN_QUOTE up to -2 is a fork that a value reading refuses: it is
  // reported and -1 is returned, while -1 and verdicts pass through unchanged.
  if (rc > HTML_FORK_OPEN_QUOTE - 1 && rc < -1) {
    html_fork_refused(ctx, rc, *cur_out);
    return -1;
  }
  return rc;
}

}  // extern "C"
