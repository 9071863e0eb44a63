// Style-sheet text into a context: references undone, then comments removed
// in place (outside strings), so that the CSS scanner reads "ex/**/pression("
// as the plain word. A '/' or '*' that ends a piece waits in the flags for the
// unit that decides it.
#include <string.h>

#include "bt_unit.h"
#include "sapscan_feed_html.h"
#include "sapscan_feeders.h"
#include "sapscan_tables.h"
#include "zorb_log.h"

namespace {

// Masks into bt_chars_css_chars: inside a double-quoted string only '"' ends the plain run, inside
// a single-quoted one only the apostrophe, and outside any string a '/' as well.
constexpr uint16_t kCssApostrophe = 0x4;
constexpr uint16_t kCssQuote = 0x8;
constexpr uint16_t kCssSlash = 0x20;

class Filter {
 public:
  // Filters in place the units decoded by this call: read_ walks them, write_ trails behind once a
  // comment is dropped, and stop_ is the end of the last whole unit.
  Filter(scan_ctx* ctx, uint8_t* start, uint32_t mode, bool final_flag)
      : ctx_(ctx), mode_(mode), unit_(bt::UnitSize(mode)), final_(final_flag), read_(start), write_(start),
        stop_(start + bt::WholeUnits(uint32_t(ctx->end - start), mode)) {}

  // A '/' or '*' held from the previous piece is decided first, by the first unit of this one; the
  // returned write position becomes the context's new end.
  uint8_t* Run() {
    TakeHeldSlash();
    TakeHeldStar();
    while (read_ < stop_) {
      if (ctx_->flags & FEED_CSS_COMMENT)
        InComment();
      else
        OutsideComment();
    }
    return write_;
  }

 private:
  int At(const uint8_t* p) const { return bt::AsciiUnit(p, mode_); }
  void Copy(uint32_t bytes) {
    if (write_ != read_) memmove(write_, read_, bytes);
    write_ += bytes;
    read_ += bytes;
  }
  void WriteSlash(uint8_t* at) {
    memset(at, 0, unit_);
    at[mode_ == 2 ? 1 : 0] = '/';
  }

  void TakeHeldSlash() {
    if (!(ctx_->flags & FEED_CSS_HELD_SLASH)) return;
    if (read_ >= stop_) {
      if (!final_) return;  // still undecided: nothing came after it
      ctx_->flags &= ~FEED_CSS_HELD_SLASH;
      if (uint32_t(ctx_->buf_end - write_) < unit_) return;  // no room: the '/' is lost
      WriteSlash(write_);  // the unit kept free for it
      write_ = read_ = stop_ = write_ + unit_;
      return;
    }
    ctx_->flags &= ~FEED_CSS_HELD_SLASH;
    if (At(read_) == '*') {
      ctx_->flags |= FEED_CSS_COMMENT;
      read_ += unit_;
      return;
    }
    if (uint32_t(ctx_->buf_end - stop_) < unit_) return;  // no room: the '/' is lost
    // Shifts this piece up by one unit and puts the '/' in front, so a held '/' followed by "a{"
    // gives "/a{".
    memmove(read_ + unit_, read_, size_t(stop_ - read_));
    WriteSlash(read_);
    stop_ += unit_;
    read_ += unit_;
    write_ += unit_;
  }

  void TakeHeldStar() {
    if (!(ctx_->flags & FEED_CSS_HELD_STAR) || read_ >= stop_) return;
    ctx_->flags &= ~FEED_CSS_HELD_STAR;
    // A held '*' followed by '/' closes the comment; otherwise the comment goes on and the '*'
    // stays dropped.
    if (At(read_) == '/') {
      ctx_->flags &= ~FEED_CSS_COMMENT;
      read_ += unit_;
    }
  }

  void InComment() {
    uint8_t* p = read_;
    while (p < stop_ && At(p) != '*') p += unit_;
    if (p >= stop_) {
      read_ = stop_;
    } else if (p + unit_ >= stop_) {
      ctx_->flags |= FEED_CSS_HELD_STAR;
      read_ = stop_;
    } else if (At(p + unit_) == '/') {
      ctx_->flags &= ~FEED_CSS_COMMENT;
      read_ = p + 2 * unit_;
    } else {
      read_ = p + unit_;
    }
  }

  void OutsideComment() {
    const uint16_t mask = (ctx_->flags & FEED_CSS_DQUOTE)   ? kCssQuote
                          : (ctx_->flags & FEED_CSS_SQUOTE) ? kCssApostrophe
                                                            : uint16_t(kCssSlash | kCssQuote | kCssApostrophe);
    // Copies everything up to the next stop character chosen by the mask.
    Copy(bt_chars_find(bt_chars_css_chars, mask, read_, uint32_t(stop_ - read_), mode_));
    if (read_ >= stop_) return;
    const int c = At(read_);
    if (c == '\'') {
      ctx_->flags ^= FEED_CSS_SQUOTE;
      Copy(unit_);
    } else if (c == '"') {
      ctx_->flags ^= FEED_CSS_DQUOTE;
      Copy(unit_);
    } else if (read_ + unit_ < stop_) {
      if (At(read_ + unit_) == '*') {
        ctx_->flags |= FEED_CSS_COMMENT;
        read_ += 2 * unit_;
      } else {
        Copy(unit_);
      }
    } else if (final_) {
      Copy(unit_);
    } else {
      ctx_->flags |= FEED_CSS_HELD_SLASH;
      read_ += unit_;
    }
  }

  scan_ctx* ctx_;
  const uint32_t mode_;
  const uint32_t unit_;
  const bool final_;
  uint8_t* read_;
  uint8_t* write_;
  uint8_t* stop_;
};

}  // namespace

extern "C" int32_t pre_scan_css(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                                int32_t arg) {
  const uint32_t mode = uint32_t(wide);
  const uint32_t unit = bt::UnitSize(mode);
  // A held '/' may have to be put back in front of what is decoded now: keep
  // one unit free for it.
  uint32_t reserve = 0;
  // Grows the buffer by one unit when fewer than two units are free; a failure is only logged, and
  // decoding goes on in the room there is.
  if (ctx->flags & FEED_CSS_HELD_SLASH) {
    reserve = unit;
    const uint32_t free_space = uint32_t(ctx->buf_end - ctx->end);
    if (free_space < 2 * unit) {
      const int rc = scan_increase_buf(ctx, unit);
      if (rc != 0)
        ZORB_LOG(5, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, int(unit), rc);
      else
        ZORB_LOG(5, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind, ctx->depth, int(unit),
                 long(ctx->buf_end - ctx->end), int(ctx->buf_size));
    }
  }
  // An offset rather than a pointer, because HtmlDecodeFeed may grow and move the buffer.
  const size_t start = size_t(ctx->end - ctx->buf);
  uint32_t decoded = 0;
  const int32_t taken = sapscan::HtmlDecodeFeed(ctx, in, in_len, &decoded, wide, arg, reserve);
  uint8_t* first = ctx->buf + start;
  // Only the bytes decoded now are filtered; earlier bytes were filtered by earlier calls.
  Filter filter(ctx, first, mode, arg & BT_HTML_FINAL);
  ctx->end = filter.Run();
  *produced = uint32_t(ctx->end - first);
  ZORB_LOG(5, "[%d:%d][%d]:pre_scan_css(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, int(ctx->state),
           int(wide), unsigned(arg), int(taken), int(in_len), int(*produced),
           int(*produced < 256 ? *produced : 256), reinterpret_cast<const char*>(first));
  // The input bytes the decoder took; *produced counts the bytes left after comments are removed.
  return taken;
}
