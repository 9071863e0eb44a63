// Server-script scanner: ASP and PHP page source. A PHP opening tag outside
// comments, or an ASP block that is closed, is a verdict. Inside a block,
// strings, comments and escapes are followed so that delimiters inside them
// do not count; a control or non-ASCII unit drops back to page data, so that
// binary content does not pass for script.
#include "sapscan_scan_util.h"
#include "sapscan_tables.h"
#include "sapscan_trace.h"
#include "sapscan_type_scanners.h"
#include "zorb_log.h"

using sapscan::Match;

namespace {

// The machine's state, kept in ctx->state between calls. Each value indexes kStates in
// scan_asp_buf_for_active_content, so the order here must match that table. A stored state above
// kDoubleQuote makes the entry point consume the rest and return 0.
enum State : uint32_t {
  kData = 0,
  kScript = 1,
  kLineComment = 2,
  kSlashComment = 3,
  kAspComment = 4,
  kDoubleQuote = 5,
};

// Classes of bt_chars_asp_chars.
constexpr uint16_t kControl = 0x1, kSpecial = 0x2, kLf = 0x4, kStar = 0x8, kDash = 0x10, kQuote = 0x20,
                   kLess = 0x40, kBackslash = 0x100;

// These are the ids of bt_gstrs_asp_tags entries that get special handling. A PHP tag is a verdict
// at once. The ASP comment tag enters kAspComment, past the whole tag.
constexpr int kTagAspComment = 37, kTagPhp = 6;  // "<%" (5) is any other match

// Each call gets its own view. end bounds every read by Find and Next. u is the unit size in bytes
// for mode. cur_out points at the caller's cursor, so every helper that moves the cursor writes
// through it.
struct Scan {
  scan_ctx* ctx;
  uint8_t* end;
  uint8_t** cur_out;
  uint32_t mode;
  uint32_t u;
  const char* name;  // the state's name, for the trace
};

// Sets the cursor and the next state, then returns -1 so the frame calls the machine again from
// `to`. Every state change in this file goes through here.
int32_t Go(const Scan& s, uint8_t* to, uint32_t state) {
  *s.cur_out = to;
  s.ctx->state = state;
  return -1;
}

// The stop unit of the classes from cur, logged under the state's name; NULL
// (cursor at the end) when there is none.
uint8_t* Find(const Scan& s, uint8_t* cur, uint16_t mask) {
  uint8_t* p = cur + bt_chars_find(bt_chars_asp_chars, mask, cur, uint32_t(s.end - cur), s.mode);
  // An offset at or past end means no stop unit. The cursor moves to end and the state's function
  // returns 0, so the scanned bytes are not rescanned when more input comes.
  if (p >= s.end) {
    SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_chars_find(0x%x,%d) = not found @%jd/%jd\n", s.ctx->kind, s.ctx->depth,
                   unsigned(mask), int(s.mode), SCAN_POS(s.ctx, s.end));
    *s.cur_out = s.end;
    return nullptr;
  }
  SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_chars_find(0x%x,%d) = %x @%jd/%jd\n", s.ctx->kind, s.ctx->depth,
                 unsigned(mask), int(s.mode), unsigned(bt::AsciiUnit(p, s.mode)), SCAN_POS(s.ctx, p));
  *s.cur_out = p;
  return p;
}

// The unit after the stop unit at p; -2 when it is not among the bytes yet.
int Next(const Scan& s, uint8_t* p) {
  // Both the stop unit and the one after it must lie wholly before end. In mode 1 (u = 2) this
  // needs p + 4 <= end. On -2 the callers return 0 with the cursor still on p, set by Find, so the
  // pair is read again with more bytes.
  if (p + 2 * s.u > s.end) return -2;
  return bt::AsciiUnit(p + s.u, s.mode);
}

// FinalFlag tells the group match whether more input can follow. When undecided is set, callers
// return 0 so that '<' is matched again once more bytes have arrived.
const bt_str* AspTag(const Scan& s, uint8_t* p, bool* undecided) {
  int rc = 0;
  const int final_flag = sapscan::FinalFlag(s.ctx);
  const bt_str* tag =
      sapscan::MatchGroup(&bt_gstrs_asp_tags[s.mode], p, uint32_t(s.end - p), final_flag, &rc, undecided);
  SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_gstrs_match(bt_gstrs_asp_tags[%d],%x) = %d,%d@%jd/%jd\n", s.ctx->kind, s.ctx->depth,
           int(s.mode), unsigned(final_flag), rc, tag ? int(tag->id) : 0, SCAN_POS(s.ctx, p));
  return tag;
}

// MatchWord gives kYes, kUndecided or another value, which callers treat as a miss. The trace
// records both rc and the matched count.
Match Word(const Scan& s, const bt_str* keyword, const char* name, uint8_t* p) {
  int rc = 0, matched = 0;
  const Match m = sapscan::MatchWord(keyword, p, uint32_t(s.end - p), sapscan::FinalFlag(s.ctx), &rc, &matched);
  SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_str_match(%s[%d]) = %d,%d@%jd/%jd\n", s.ctx->kind, s.ctx->depth, name, int(s.mode), rc,
           matched, SCAN_POS(s.ctx, p));
  return m;
}

// An escape passes over the escaped unit too.
int32_t Escape(const Scan& s, uint8_t* p) {
  if (Next(s, p) == -2) return 0;
  return Go(s, p + 2 * s.u, s.ctx->state);
}

// Page data is searched only for '<'. A '<' that opens no tag advances one unit and stays in
// kData. An ASP opening moves past the tag's size in bytes.
int32_t scan_asp_data(const Scan& s, uint8_t* cur) {
  uint8_t* p = cur + bt_chars_find(bt_chars_asp_chars, kLess, cur, uint32_t(s.end - cur), s.mode);
  if (p >= s.end) {
    SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_char_find('<',%d) = not found @%jd/%jd\n", s.ctx->kind, s.ctx->depth, int(s.mode),
             SCAN_POS(s.ctx, s.end));
    *s.cur_out = s.end;
    return 0;
  }
  SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_char_find('<',%d) = found @%jd/%jd\n", s.ctx->kind, s.ctx->depth, int(s.mode),
           SCAN_POS(s.ctx, p));
  *s.cur_out = p;
  bool undecided = false;
  const bt_str* tag = AspTag(s, p, &undecided);
  // On undecided, the cursor was already set to p just above, so '<' is rescanned with more input.
  if (!tag) return undecided ? 0 : Go(s, p + s.u, kData);
  if (tag->id == kTagPhp) return SAPSCAN_TOKEN_PHP;
  return Go(s, p + tag->size, tag->id == kTagAspComment ? kAspComment : kScript);
}

// Inside a block, a verdict needs the closing "%>". For example, '%' followed by '>' returns
// SAPSCAN_TOKEN_ASP. A '%' followed by anything else only moves one unit on.
int32_t scan_asp_script(const Scan& s, uint8_t* cur) {
  uint8_t* p = Find(s, cur, kControl | kSpecial | kLess);
  if (!p) return 0;
  const int c = bt::AsciiUnit(p, s.mode);
  switch (c) {
    case '"':
      return Go(s, p + s.u, kDoubleQuote);
    case '%': {
      const int next = Next(s, p);
      if (next == -2) return 0;
      return next == '>' ? SAPSCAN_TOKEN_ASP : Go(s, p + s.u, kScript);
    }
    case '/': {
      const int next = Next(s, p);
      if (next == -2) return 0;
      if (next == '/') return Go(s, p + 2 * s.u, kLineComment);
      if (next == '*') return Go(s, p + 2 * s.u, kSlashComment);
      return Go(s, p + s.u, kScript);
    }
    // An apostrophe opens a comment that runs to the end of the line, as a matched REM keyword
    // does below.
    case '\'':
      return Go(s, p + s.u, kLineComment);
    case '<': {
      bool undecided = false;
      const bt_str* tag = AspTag(s, p, &undecided);
      if (!tag) return undecided ? 0 : Go(s, p + s.u, kScript);
      if (tag->id == kTagPhp) return SAPSCAN_TOKEN_PHP;
      if (tag->id == kTagAspComment) return Go(s, p + tag->size, kAspComment);
      return Go(s, p + s.u, kScript);
    }
    // The keyword is matched from the 'R' or 'r' unit. A match skips the keyword's size, which
    // bt_str_asp_rem holds per mode, and enters kLineComment.
    case 'R':
    case 'r': {
      const Match m = Word(s, &bt_str_asp_rem[s.mode], "bt_str_asp_rem", p);
      if (m == Match::kUndecided) return 0;
      if (m == Match::kYes) return Go(s, p + bt_str_asp_rem[s.mode].size, kLineComment);
      return Go(s, p + s.u, kScript);
    }
    case '\\':
      return Escape(s, p);
    default:  // a control or non-ASCII unit: not script after all
      return Go(s, p + s.u, kData);
  }
}

int32_t scan_asp_sl_comment(const Scan& s, uint8_t* cur) {
  // Only a line feed ends this comment, back into script. A backslash carries the unit after it,
  // so an escaped line feed does not end it.
  uint8_t* p = Find(s, cur, kLf | kBackslash);
  if (!p) return 0;
  if (bt::AsciiUnit(p, s.mode) == '\\') return Escape(s, p);
  return Go(s, p + s.u, kScript);
}

int32_t scan_asp_ml_comment_slash_comment(const Scan& s, uint8_t* cur) {
  uint8_t* p = Find(s, cur, kStar | kBackslash);
  if (!p) return 0;
  if (bt::AsciiUnit(p, s.mode) == '\\') return Escape(s, p);
  const int next = Next(s, p);
  if (next == -2) return 0;
  return next == '/' ? Go(s, p + 2 * s.u, kScript) : Go(s, p + s.u, kSlashComment);
}

int32_t scan_asp_ml_comment_asp_comment(const Scan& s, uint8_t* cur) {
  uint8_t* p = Find(s, cur, kDash | kBackslash);
  if (!p) return 0;
  if (bt::AsciiUnit(p, s.mode) == '\\') return Escape(s, p);
  // A dash that does not begin bt_str_asp_comment_end moves one unit on. A match resumes script
  // just past the end string.
  const Match m = Word(s, &bt_str_asp_comment_end[s.mode], "bt_str_asp_comment_end", p);
  if (m == Match::kUndecided) return 0;
  if (m == Match::kYes) return Go(s, p + bt_str_asp_comment_end[s.mode].size, kScript);
  return Go(s, p + s.u, kAspComment);
}

int32_t scan_asp_double_quote(const Scan& s, uint8_t* cur) {
  uint8_t* p = Find(s, cur, kBackslash | kLess | kQuote);
  if (!p) return 0;
  const int c = bt::AsciiUnit(p, s.mode);
  if (c == '\\') return Escape(s, p);
  if (c == '"') return Go(s, p + s.u, kScript);
  // A '<' inside a string is still tested for the PHP opening. A match is a verdict even though it
  // sits inside quotes.
  const Match m = Word(s, &bt_str_asp_php[s.mode], "bt_str_asp_php", p);
  if (m == Match::kUndecided) return 0;
  if (m == Match::kYes) return SAPSCAN_TOKEN_PHP;
  return Go(s, p + s.u, kDoubleQuote);
}

}  // namespace

extern "C" int32_t scan_asp_buf_for_active_content(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length,
                                                   uint8_t** cur_out, int32_t arg) {
  // The scan argument is a unit mode: 0, 1 or 2. Any other value, negative ones included, reads as
  // mode 0.
  const uint32_t mode = uint32_t(arg) <= 2 ? uint32_t(arg) : 0;
  if (ctx->state > kDoubleQuote) {
    *cur_out = cur + length;
    return 0;
  }
  struct Row {
    const char* name;
    int32_t (*run)(const Scan&, uint8_t*);
  };
  // The rows follow the State values, so each row's name is logged as the trace name of its state.
  static constexpr Row kStates[] = {
      {"scan_asp_data", scan_asp_data},
      {"scan_asp_script", scan_asp_script},
      {"scan_asp_sl_comment", scan_asp_sl_comment},
      {"scan_asp_ml_comment_slash_comment", scan_asp_ml_comment_slash_comment},
      {"scan_asp_ml_comment_asp_comment", scan_asp_ml_comment_asp_comment},
      {"scan_asp_double_quote", scan_asp_double_quote},
  };
  const Row& row = kStates[ctx->state];
  // end stands bt::WholeUnits(length, mode) bytes past cur. Next and Find bound their reads by
  // this, not by length.
  const Scan s{ctx, cur + bt::WholeUnits(length, mode), cur_out, mode, bt::UnitSize(mode), row.name};
  return row.run(s, cur);
}
