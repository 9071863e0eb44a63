// Is a text JavaScript or VBScript? Two signs each, in any order: "var" and a
// function head closed by '{' (JavaScript), "dim" and a block head (a function
// head ending its line, or "end sub"/"end if") for VBScript. No parsing: the
// signs are words found anywhere.
#include "sapscan_scan_util.h"
#include "sapscan_tables.h"
#include "sapscan_trace.h"
#include "sapscan_type_scanners.h"
#include "zorb_log.h"

using sapscan::Match;

namespace {

// The state word of the script check. Each value indexes kStates in scan_text_buf_for_script, so
// the two must keep the same order. Any value above kVbsEndBlock makes the scanner consume
// everything and give no verdict.
enum State : uint32_t {
  kKeyword = 0,
  kSpaceFuncname = 1,
  kFuncname = 2,
  kSpaceParenthesis = 3,
  kFunctionArgs = 4,
  kSpaceBrace = 5,
  kVbsEndBlock = 6,
};

// Signs are bits of ctx->flags, so they last across calls and reads. A verdict needs both bits of
// one pair, e.g. "var" in one read and "function f() {" many reads later.
enum Sign : uint64_t { kVar = 0x1, kJsFunction = 0x2, kDim = 0x4, kVbsBlock = 0x8 };

// Classes of bt_chars_js_chars.
constexpr uint16_t kKeywordStart = 0x1, kIdent = 0x2, kSpace = 0x4, kLineEnd = 0x8;

// The per-call view that all the states share. end is cur plus whole units only, so a trailing
// half unit of 16-bit text waits for the next read. u is the unit size of mode.
struct Scan {
  scan_ctx* ctx;
  uint8_t* window;
  uint8_t* end;
  uint8_t** cur_out;
  uint32_t mode;
  uint32_t u;
  const char* name;  // the state's name, for the trace
};

// Sets a sign; the verdict when it completes its pair, else -1.
int32_t SetSign(scan_ctx* ctx, uint64_t sign) {
  ctx->flags |= sign;
  // Only a sign of the pair just completed returns its verdict. E.g. with kVar and kJsFunction
  // already set, setting kDim returns -1 unless kVbsBlock is also set.
  if ((ctx->flags & (kVar | kJsFunction)) == (kVar | kJsFunction) && (sign & (kVar | kJsFunction)))
    return SAPSCAN_SCRIPT_JS;
  if ((ctx->flags & (kDim | kVbsBlock)) == (kDim | kVbsBlock) && (sign & (kDim | kVbsBlock)))
    return SAPSCAN_SCRIPT_VBS;
  return -1;
}

// Returning -1 makes RunScanner call again from the new cursor in the new state.
int32_t Step(const Scan& s, uint8_t* to, uint32_t state) {
  *s.cur_out = to;
  s.ctx->state = state;
  return -1;
}

// Skips units of the classes; NULL (cursor at the end, 0 to return) when
// they run to the end.
uint8_t* Skip(const Scan& s, uint8_t* cur, uint16_t classes) {
  uint8_t* p = cur + bt_chars_skip(bt_chars_js_chars, classes, cur, uint32_t(s.end - cur), s.mode);
  // Running to the end leaves the state as it is, so the next call resumes the same skip on the
  // new bytes.
  if (p >= s.end) {
    *s.cur_out = s.end;
    return nullptr;
  }
  return p;
}

int32_t skip_js_space_funcname(const Scan& s, uint8_t* cur) {
  uint8_t* p = Skip(s, cur, kSpace | kLineEnd);
  if (!p) return 0;
  const int c = bt::AsciiUnit(p, s.mode);
  // After "function" and blanks, '(' starts an anonymous head. An identifier unit starts a name
  // and is consumed with the step. Anything else drops back to the keyword search.
  if (c == '(') return Step(s, p + s.u, kFunctionArgs);
  if (c >= 0 && (bt_chars_js_chars[c] & kIdent)) return Step(s, p + s.u, kFuncname);
  return Step(s, p + s.u, kKeyword);
}

int32_t skip_js_funcname(const Scan& s, uint8_t* cur) {
  uint8_t* p = Skip(s, cur, kIdent);
  if (!p) return 0;
  const int c = bt::AsciiUnit(p, s.mode);
  if (c == '(') return Step(s, p + s.u, kFunctionArgs);
  // Blank includes line ends, so "f\n(" still reaches the parenthesis state.
  if (sapscan::Blank(c)) return Step(s, p + s.u, kSpaceParenthesis);
  return Step(s, p + s.u, kKeyword);
}

int32_t skip_js_space_parenthesis(const Scan& s, uint8_t* cur) {
  uint8_t* p = Skip(s, cur, kSpace | kLineEnd);
  if (!p) return 0;
  return Step(s, p + s.u, bt::AsciiUnit(p, s.mode) == '(' ? kFunctionArgs : kKeyword);
}

int32_t skip_js_function_args(const Scan& s, uint8_t* cur) {
  // Arguments are names, blanks and line ends. ',' keeps the state, ')' ends the list, and any
  // other unit abandons the head.
  uint8_t* p = Skip(s, cur, kIdent | kSpace | kLineEnd);
  if (!p) return 0;
  const int c = bt::AsciiUnit(p, s.mode);
  if (c == ')') return Step(s, p + s.u, kSpaceBrace);
  if (c == ',') return Step(s, p + s.u, kFunctionArgs);
  return Step(s, p + s.u, kKeyword);
}

int32_t skip_js_space_brace(const Scan& s, uint8_t* cur) {
  // Only spaces are skipped here, so a line end after ')' is seen. It marks a block head and keeps
  // the state, so "f()\n{" sets both the block sign and, at '{', the function sign.
  uint8_t* p = Skip(s, cur, kSpace);
  if (!p) return 0;
  const int c = bt::AsciiUnit(p, s.mode);
  if (c == '\r' || c == '\n') {
    Step(s, p + s.u, kSpaceBrace);
    return SetSign(s.ctx, kVbsBlock);
  }
  if (c == '{') {
    Step(s, p + s.u, kKeyword);
    return SetSign(s.ctx, kJsFunction);
  }
  return Step(s, p + s.u, kKeyword);
}

int32_t scan_vbs_end_block(const Scan& s, uint8_t* cur) {
  uint8_t* p = Skip(s, cur, kSpace);
  if (!p) return 0;
  int rc = 0;
  bool undecided = false;
  const int final_flag = sapscan::FinalFlag(s.ctx);
  // The group holds the words that may follow "end". When undecided, the cursor stays before the
  // word, so the match is redone with more bytes.
  const bt_str* keyword =
      sapscan::MatchGroup(&bt_gstrs_vbs_tags[s.mode], p, uint32_t(s.end - p), final_flag, &rc, &undecided);
  SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_gstrs_match(bt_gstrs_vbs_tags[%d],%x) = %d,%d@%jd/%jd\n", s.ctx->kind, s.ctx->depth,
           int(s.mode), unsigned(final_flag), rc, keyword ? int(keyword->id) : 0, SCAN_POS(s.ctx, p));
  *s.cur_out = p;
  if (undecided) return 0;
  if (!keyword) return Step(s, p + s.u, kKeyword);
  uint8_t* after = p + keyword->size;
  // This also returns 0 on the final pass, so a closing word as the very last bytes sets no sign.
  if (after + s.u > s.end) return 0;  // the unit after the word decides
  Step(s, after, kKeyword);
  // The word counts only when a blank follows it. Otherwise no sign is set, but the cursor is
  // already past the word.
  return sapscan::Blank(bt::AsciiUnit(after, s.mode)) ? SetSign(s.ctx, kVbsBlock) : -1;
}

// A keyword and the unit after it: kYes with *after set, kNo, or kUndecided
// (then 0 is returned with the cursor on the keyword).
Match Keyword(const Scan& s, const bt_str* keyword, const char* name, uint8_t* p, int* after) {
  int rc = 0, matched = 0;
  const Match m = sapscan::MatchWord(keyword, p, uint32_t(s.end - p), sapscan::FinalFlag(s.ctx), &rc, &matched);
  SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:bt_str_match(%s[%d]) = %d,%d@%jd/%jd\n", s.ctx->kind, s.ctx->depth, name, int(s.mode), rc,
           matched, SCAN_POS(s.ctx, p));
  if (m != Match::kYes) return m;
  uint8_t* next = p + keyword->size;
  // The unit after the word is needed; at the end of the input there is none.
  if (next + s.u > s.end) return sapscan::FinalFlag(s.ctx) ? Match::kNo : Match::kUndecided;
  *after = bt::AsciiUnit(next, s.mode);
  return Match::kYes;
}

int32_t scan_js_keyword(const Scan& s, uint8_t* cur) {
  scan_ctx* ctx = s.ctx;
  // Keyword starts are found by class. When there is none, everything is consumed.
  const uint32_t at = bt_chars_find(bt_chars_js_chars, kKeywordStart, cur, uint32_t(s.end - cur), s.mode);
  uint8_t* p = cur + at;
  if (p >= s.end) {
    *s.cur_out = s.end;
    return 0;
  }
  *s.cur_out = p;
  // Words only: a letter or digit before the start (inside the window) hides it.
  if (p >= s.window + s.u) {
    // The window reaches back into the kept history, so a word starting at the first byte of a new
    // read still sees the unit before it.
    const int before = bt::AsciiUnit(p - s.u, s.mode);
    if (sapscan::AsciiLetterOrDigit(before)) return Step(s, p + s.u, kKeyword);
  }
  const int c = bt::AsciiUnit(p, s.mode);
  const bt_str* keyword = nullptr;
  const char* name = nullptr;
  uint64_t sign = 0;
  // The first unit picks the one candidate word. d, e and f are taken in either case, 'v' only in
  // lower case. Any other keyword-start unit is stepped over.
  switch (c) {
    case 'd': case 'D': keyword = &bt_str_vbs_dim[s.mode]; name = "bt_str_vbs_dim"; sign = kDim; break;
    case 'e': case 'E': keyword = &bt_str_vbs_end[s.mode]; name = "bt_str_vbs_end"; sign = kVbsBlock; break;
    case 'f': case 'F': keyword = &bt_str_js_function[s.mode]; name = "bt_str_js_function"; sign = kJsFunction; break;
    case 'v': keyword = &bt_str_js_var[s.mode]; name = "bt_str_js_var"; sign = kVar; break;
    default: break;
  }
  // A word whose sign is already set is passed over one unit at a time. So once kJsFunction is
  // set, function heads no longer reach the line-end check that marks a block.
  if (!keyword || (ctx->flags & sign)) return Step(s, p + s.u, kKeyword);
  if (sign == kJsFunction && p >= s.window + s.u)
    SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:Checking function(): prev_pbrk=0x%02X\n", ctx->kind, ctx->depth,
             bt::RawUnit(p - s.u, s.mode));
  int after = -1;
  const Match m = Keyword(s, keyword, name, p, &after);
  if (m == Match::kUndecided) return 0;
  if (m == Match::kNo) return Step(s, p + s.u, kKeyword);
  // past skips the word and the unit after it, which Keyword has already read.
  uint8_t* past = p + keyword->size + s.u;
  if (sign == kJsFunction) {
    SAPSCAN_LOG_AS(s.name, 5, "[%d:%d]:Checking function(): next_pbrk=0x%02X\n", ctx->kind, ctx->depth,
             bt::RawUnit(p + keyword->size, s.mode));
    // "function(" goes straight to the argument list; "function f" goes through the name states.
    if (after == '(') return Step(s, past, kFunctionArgs);
    return Step(s, past, sapscan::Blank(after) ? kSpaceFuncname : kKeyword);
  }
  if (sign == kVbsBlock) return Step(s, past, sapscan::Blank(after) ? kVbsEndBlock : kKeyword);
  Step(s, past, kKeyword);
  // "var" and "dim" set their sign only when a blank follows. "var x" does; "variable" does not
  // (after = 'i').
  return sapscan::Blank(after) ? SetSign(ctx, sign) : -1;
}

}  // namespace

extern "C" int32_t scan_text_buf_for_script(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                            uint8_t** cur_out, int32_t arg) {
  // A mode outside 0..2, including a negative arg through the unsigned cast, falls back to 0.
  const uint32_t mode = uint32_t(arg) <= 2 ? uint32_t(arg) : 0;
  if (ctx->state > kVbsEndBlock) {
    *cur_out = cur + length;
    return 0;
  }
  struct Row {
    const char* name;
    int32_t (*run)(const Scan&, uint8_t*);
  };
  static constexpr Row kStates[] = {
      {"scan_js_keyword", scan_js_keyword},
      {"skip_js_space_funcname", skip_js_space_funcname},
      {"skip_js_funcname", skip_js_funcname},
      {"skip_js_space_parenthesis", skip_js_space_parenthesis},
      {"skip_js_function_args", skip_js_function_args},
      {"skip_js_space_brace", skip_js_space_brace},
      {"scan_vbs_end_block", scan_vbs_end_block},
  };
  // The state was bounded above, so the index stays inside the table.
  const Row& row = kStates[ctx->state];
  const Scan s{ctx, window, cur + bt::WholeUnits(length, mode), cur_out, mode, bt::UnitSize(mode), row.name};
  return row.run(s, cur);
}
