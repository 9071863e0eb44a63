// SWIFT messages and statements, batch files and GIF signatures: scanners
// that say what a file is. The statement and batch checks judge the start of
// the text: they consume nothing until they can decide, so the frame offers
// them the same head again with more bytes, and a verdict does not depend on
// how the file was cut into reads. Once decided negative they stay so
// (state 1) and only consume.
#include "sapscan_scan_util.h"
#include "sapscan_tables.h"
#include "sapscan_trace.h"
#include "sapscan_type_scanners.h"
#include "zorb_log.h"

using sapscan::Match;

namespace {

// HeadResult writes this to ctx->state on a negative head. The entry points then consume every
// byte without looking.
constexpr uint32_t kDecided = 1;  // statement and batch checks: not this kind

// scan_swift's states; kSwiftDead and above only consume.
enum SwiftState : uint32_t {
  kHeading = 0,
  kBlockOpen = 1,
  kBlockClose = 2,       // block 4: runs over lines
  kLineBlockClose = 3,   // blocks 1, 2, 3, 5: one line
  kTrailing = 4,
  // Dead sets this on any mismatch. scan_swift's default case then consumes everything.
  kSwiftDead = 5,
};

// Bits of ctx->flags that record the blocks seen: 0x1 to 0x10 for tags 50 to 54 in order. 0x8 is
// the multi-line block 4.
constexpr uint64_t kBlockBits = 0x1F;
constexpr uint32_t kStartOfHeading = 0x01, kEndOfText = 0x03;

// Ends the check for this context. It sets a consuming state, puts the cursor at end and returns
// 0, so RunScanner compacts and stops.
int32_t Dead(scan_ctx* ctx, uint8_t* end, uint8_t** cur_out, uint32_t dead_state) {
  ctx->state = dead_state;
  *cur_out = end;
  return 0;
}

int32_t scan_swift_heading(scan_ctx* ctx, uint8_t* cur, uint8_t* end, uint8_t** cur_out, uint32_t mode) {
  // Units of class 0x1 before the heading are passed over. The first other unit decides at once.
  const uint32_t skipped = bt_chars_skip(bt_chars_swift_chars, 0x1, cur, uint32_t(end - cur), mode);
  uint8_t* p = cur + skipped;
  if (p >= end) {
    *cur_out = end;
    return 0;
  }
  ZORB_LOG(5, "[%d:%d]:bt_get_char(%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, int(mode), bt::RawUnit(p, mode),
           SCAN_POS(ctx, p));
  // The comparison is raw, so in 16-bit modes the whole unit must equal the start-of-heading
  // value.
  if (bt::RawUnit(p, mode) != kStartOfHeading) return Dead(ctx, end, cur_out, kSwiftDead);
  *cur_out = p + bt::UnitSize(mode);
  ctx->state = kBlockOpen;
  return -1;
}

// After "{4:" a line break must follow: LF or CR LF. The cursor past it, or
// NULL when the text does not say yet (*undecided) or says no.
uint8_t* PastLineBreak(uint8_t* p, uint8_t* end, uint32_t mode, int final_flag, bool* undecided) {
  const uint32_t u = bt::UnitSize(mode);
  *undecided = false;
  // UnitAt gives -1 for an incomplete unit. Example in mode 0: a buffer ending in "\r" has p + 2 >
  // end, so it is undecided unless final; "\r\n" returns p + 2.
  const int c = sapscan::UnitAt(p, end, mode);
  if (c == '\n') return p + u;
  if (p + u > end || (c == '\r' && p + 2 * u > end)) {
    *undecided = !final_flag;
    return nullptr;
  }
  if (c == '\r' && sapscan::UnitAt(p + u, end, mode) == '\n') return p + 2 * u;
  return nullptr;
}

int32_t scan_swift_block_open(scan_ctx* ctx, uint8_t* cur, uint8_t* end, uint8_t** cur_out, uint32_t mode) {
  int rc = 0;
  bool undecided = false;
  const int final_flag = sapscan::FinalFlag(ctx);
  // When undecided, the cursor stays before the tag, so the whole tag is matched again with more
  // bytes.
  const bt_str* tag = sapscan::MatchGroup(&bt_gstrs_swift_tags[mode], cur, uint32_t(end - cur), final_flag, &rc,
                                          &undecided);
  ZORB_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_swift_tags[%d],%x) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth,
           int(mode), unsigned(final_flag), rc, tag ? int(tag->id) : 0, SCAN_POS(ctx, cur));
  *cur_out = cur;
  if (undecided) return 0;
  if (!tag) return Dead(ctx, end, cur_out, kSwiftDead);
  const uint64_t seen = ctx->flags & kBlockBits;
  uint8_t* p = cur + tag->size;
  uint32_t next = kLineBlockClose;
  uint64_t bit = 0;
  switch (tag->id) {
    // Blocks must come in order. Tag 50 is accepted only first, 51 only right after it, 52 only
    // after both. A repeat or any other tag leaves bit 0 and kills the check.
    case 50: bit = seen == 0 ? 0x1 : 0; break;
    case 51: bit = seen == 0x1 ? 0x2 : 0; break;
    case 52: bit = seen == 0x3 ? 0x4 : 0; break;
    case 53:
      // Block 4 needs blocks 1 and 2 and neither 4 nor 5 yet. Block 3 is optional because 0x4 is
      // outside the mask: e.g. flags 0x7 & 0x1B = 0x3 is accepted.
      if ((ctx->flags & 0x1B) == 0x3) {
        // If the line break is still undecided, 0 is returned with the cursor before the tag, so
        // the tag and the break are both read again.
        p = PastLineBreak(p, end, mode, final_flag, &undecided);
        if (undecided) return 0;
        bit = p ? 0x8 : 0;
        next = kBlockClose;
      }
      break;
    // Block 5 needs blocks 1, 2 and 4 and no earlier 5. E.g. 0xF & 0x1B = 0xB is accepted, with or
    // without block 3.
    case 54: bit = (ctx->flags & 0x1B) == 0xB ? 0x10 : 0; break;
    default: break;
  }
  if (bit == 0) return Dead(ctx, end, cur_out, kSwiftDead);
  ctx->flags |= bit;
  ctx->state = next;
  // state2 holds the nested brace depth and is reset for each block.
  ctx->state2 = 0;  // brace depth inside the block
  *cur_out = p;
  return -1;
}

int32_t scan_swift_block_close(scan_ctx* ctx, uint8_t* cur, uint8_t* end, uint8_t** cur_out, uint32_t mode) {
  const uint32_t u = bt::UnitSize(mode);
  // One-line blocks also search class 0x2, the class Mt940 uses to find line ends, so a line end
  // inside them is caught.
  const uint16_t mask = ctx->state == kLineBlockClose ? 0x6 : 0x4;
  const uint32_t at = bt_chars_find(bt_chars_swift_chars, mask, cur, uint32_t(end - cur), mode);
  uint8_t* p = cur + at;
  if (p >= end) {
    ZORB_LOG(5, "[%d:%d]:bt_chars_find(0x%x,%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, unsigned(mask),
             int(mode), SCAN_POS(ctx, end));
    *cur_out = end;
    return 0;
  }
  const int c = bt::AsciiUnit(p, mode);
  ZORB_LOG(5, "[%d:%d]:bt_chars_find(0x%x,%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, unsigned(mask), int(mode),
           unsigned(c), SCAN_POS(ctx, p));
  // A one-line block broken by a line end is no FIN header.
  if (c == '\n') return Dead(ctx, end, cur_out, kSwiftDead);
  *cur_out = p + u;
  // Each '{' raises the depth, and any other found unit lowers it while it is above 0. The block
  // closes only at depth 0.
  if (c == '{') {
    ++ctx->state2;
    return -1;
  }
  if (ctx->state2 > 0) {
    --ctx->state2;
    return -1;
  }
  uint32_t next = kBlockOpen;
  // Once block 4 or 5 was seen, the unit after the closing brace decides: '{' opens another block,
  // anything else moves on to the trailer. Before that, the next block is always opened.
  if (ctx->flags & 0x18) {
    // Without that unit and before the final pass, the cursor stays on the brace so that it is
    // found again.
    if (p + 2 * u > end && !sapscan::FinalFlag(ctx)) {
      *cur_out = p;  // the unit after the brace decides
      return 0;
    }
    if (sapscan::UnitAt(p + u, end, mode) != '{') next = kTrailing;
  }
  ctx->state = next;
  return -1;
}

int32_t scan_swift_trailing(scan_ctx* ctx, uint8_t* cur, uint8_t* end, uint8_t** cur_out, uint32_t mode) {
  const uint32_t u = bt::UnitSize(mode);
  *cur_out = cur;
  // On the final pass with no unit left this still returns 0, so there is no verdict.
  if (cur + u > end) return 0;
  ZORB_LOG(5, "[%d:%d]:bt_get_char(%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, int(mode), bt::RawUnit(cur, mode),
           SCAN_POS(ctx, cur));
  // The trailer must be the end-of-text unit right after the last brace. This is the only place
  // scan_swift returns SAPSCAN_SWIFT.
  if (bt::RawUnit(cur, mode) == kEndOfText) return SAPSCAN_SWIFT;
  return Dead(ctx, end, cur_out, kSwiftDead);
}

// Field bits of the statement tags.
uint32_t Mt940Field(int id) {
  // Two tags giving the same bit are alternatives for one field. All five bits (kAllFields) are
  // needed.
  switch (id) {
    case 55: return 0x1;
    case 56: case 57: return 0x2;
    case 58: return 0x4;
    case 59: case 60: return 0x8;
    case 61: case 62: return 0x10;
    default: return 0;
  }
}
constexpr int kFreeTextTag = 63;
constexpr uint32_t kAllFields = 0x1F;

enum class Verdict { kYes, kNo, kUndecided };

Verdict Mt940(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint8_t* end, uint32_t mode) {
  const uint32_t u = bt::UnitSize(mode);
  const int final_flag = sapscan::FinalFlag(ctx);
  const long at = long(cur - window), left = long(end - cur);
  // fields and free_text are local, so each call reads the head again from cur. This works because
  // nothing is consumed until there is a verdict.
  uint32_t fields = 0;
  bool free_text = false;
  uint8_t* p = cur;
  // Lines are checked while more than three units remain. In mode 0, for example, a tail of three
  // bytes or less ends the loop unchecked.
  while (uint32_t(end - p) > 3 * u) {
    int rc = 0;
    bool undecided = false;
    const bt_str* tag = sapscan::MatchGroup(&bt_gstrs_swift_mt940_tags[mode], p, uint32_t(end - p), final_flag,
                                            &rc, &undecided);
    if (undecided) return Verdict::kUndecided;
    if (tag) {
      ZORB_LOG(7, "matched: %d [%d:%d]:scan_text_buf_for_swift_mt940(%ld,%ld) %jd/%jd", int(tag->id), ctx->kind,
               ctx->depth, at, left, SCAN_POS(ctx, p));
      // Tag 63 starts free text. Later lines then need no tag until the next tag line, which
      // clears it.
      free_text = tag->id == kFreeTextTag;
      fields |= Mt940Field(tag->id);
      p += tag->size;
    } else if (free_text) {
      ZORB_LOG(7, "BOL allow [%d:%d]:scan_text_buf_for_swift_mt940(%ld,%ld) @%jd/%jd", ctx->kind, ctx->depth, at,
               left, SCAN_POS(ctx, p));
    } else if (sapscan::UnitAt(p, end, mode) == ':') {
      ZORB_LOG(7, "BOL OK [%d:%d]:scan_text_buf_for_swift_mt940(%ld,%ld) @%jd/%jd", ctx->kind, ctx->depth, at, left,
               SCAN_POS(ctx, p));
    } else {
      ZORB_LOG(7, "BOL fail:%x [%d:%d]:scan_text_buf_for_swift_mt940(%ld,%ld) @%jd/%jd", bt::RawUnit(p, mode),
               ctx->kind, ctx->depth, at, left, SCAN_POS(ctx, p));
      return Verdict::kNo;
    }
    const uint32_t lf = bt_chars_find(bt_chars_swift_chars, 0x2, p, uint32_t(end - p), mode);
    if (p + lf >= end) return final_flag ? Verdict::kNo : Verdict::kUndecided;
    // A line end right at p fails: an empty line, or a tag with nothing after it on its line.
    if (lf == 0) return Verdict::kNo;  // an empty line
    p += lf + u;
  }
  // Yes only when every checked line passed and all five fields were seen. Otherwise the final
  // pass says no, and an earlier call waits for more bytes.
  if (fields == kAllFields) return Verdict::kYes;
  return final_flag ? Verdict::kNo : Verdict::kUndecided;
}

// '@' then "echo" and "off", "set" and a blank, or "rem".
Verdict Batch(uint8_t* cur, uint8_t* end, uint32_t mode, int final_flag) {
  const uint32_t u = bt::UnitSize(mode);
  // Too few bytes mean no on the final pass; before it, they mean wait.
  const Verdict more = final_flag ? Verdict::kNo : Verdict::kUndecided;
  if (cur + u > end) return more;
  if (sapscan::UnitAt(cur, end, mode) != '@') return Verdict::kNo;
  uint8_t* p = cur + u;
  if (p + u > end) return more;
  // OR 0x20 folds ASCII upper case, so "@SET" and "@set" take the same path; the keyword match
  // decides the rest.
  const int c = bt::AsciiUnit(p, mode) | 0x20;
  int rc = 0, matched = 0;
  auto word = [&](const bt_str* keyword, uint8_t* at) {
    return sapscan::MatchWord(keyword, at, uint32_t(end - at), final_flag, &rc, &matched);
  };
  if (c == 's' || c == 'r') {
    const bt_str* keyword = c == 's' ? &bt_str_batch_set[mode] : &bt_str_batch_rem[mode];
    const Match m = word(keyword, p);
    if (m != Match::kYes) return m == Match::kUndecided ? Verdict::kUndecided : Verdict::kNo;
    // "@rem" is enough. "@set" also needs a blank after it, or the end of the final input.
    if (c == 'r') return Verdict::kYes;
    uint8_t* after = p + keyword->size;
    if (after + u > end) return final_flag ? Verdict::kYes : Verdict::kUndecided;
    return sapscan::Blank(bt::AsciiUnit(after, mode)) ? Verdict::kYes : Verdict::kNo;
  }
  // After any unit other than 'e', class-0x1 units are skipped before "echo" must follow. After
  // 'e', "echo" is matched at once.
  if (c != 'e') {
    p += bt_chars_skip(bt_chars_batch_chars, 0x1, p, uint32_t(end - p), mode);
    if (p >= end) return more;
  }
  const Match echo = word(&bt_str_batch_echo[mode], p);
  if (echo != Match::kYes) return echo == Match::kUndecided ? Verdict::kUndecided : Verdict::kNo;
  p += bt_str_batch_echo[mode].size;
  const uint32_t blanks = bt_chars_skip(bt_chars_batch_chars, 0x1, p, uint32_t(end - p), mode);
  // At least one class-0x1 unit must separate "echo" from "off". Running out of bytes waits, or
  // fails on the final pass.
  if (p + blanks >= end) return more;
  if (blanks == 0) return Verdict::kNo;
  const Match off = word(&bt_str_batch_off[mode], p + blanks);
  if (off == Match::kUndecided) return Verdict::kUndecided;
  return off == Match::kYes ? Verdict::kYes : Verdict::kNo;
}

// Shared tail of the two head checks: a verdict, or nothing consumed until
// they can decide, or everything consumed once decided negative.
int32_t HeadResult(scan_ctx* ctx, Verdict v, int32_t yes, uint8_t* cur, uint8_t* end, uint8_t** cur_out) {
  // A verdict returns with the cursor where RunScanner set it, at cur.
  if (v == Verdict::kYes) return yes;
  *cur_out = cur;
  if (v == Verdict::kNo) return Dead(ctx, end, cur_out, kDecided);
  // Undecided keeps the cursor at cur, so RunScanner compacts there, keeps the head in the buffer
  // and the check reruns from it.
  return 0;
}

}  // namespace

extern "C" {

int32_t scan_swift(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** cur_out, int32_t arg) {
  // A mode outside 0..2 falls back to 0.
  const uint32_t mode = uint32_t(arg) <= 2 ? uint32_t(arg) : 0;
  uint8_t* end = cur + bt::WholeUnits(length, mode);
  switch (ctx->state) {
    case kHeading: return scan_swift_heading(ctx, cur, end, cur_out, mode);
    case kBlockOpen: return scan_swift_block_open(ctx, cur, end, cur_out, mode);
    case kBlockClose:
    case kLineBlockClose: return scan_swift_block_close(ctx, cur, end, cur_out, mode);
    case kTrailing: return scan_swift_trailing(ctx, cur, end, cur_out, mode);
    // kSwiftDead and any other state consume the rest.
    default: *cur_out = cur + length; return 0;
  }
}

int32_t scan_text_buf_for_swift_mt940(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                      uint8_t** cur_out, int32_t arg) {
  const uint32_t mode = uint32_t(arg) <= 2 ? uint32_t(arg) : 0;
  uint8_t* end = cur + bt::WholeUnits(length, mode);
  // Any state other than 0 means the head was already judged negative.
  if (ctx->state != 0) {
    *cur_out = cur + length;
    return 0;
  }
  ZORB_LOG(7, "[%d:%d]:scan_text_buf_for_swift_mt940(%ld,%ld) doing: @%jd/%jd", ctx->kind, ctx->depth,
           long(cur - window), long(length), SCAN_POS(ctx, cur));
  const Verdict v = Mt940(ctx, window, cur, end, mode);
  if (v != Verdict::kUndecided)
    ZORB_LOG(5, "[%d:%d]:scan_text_buf_for_swift_mt940(%ld,%ld) done: %s @%jd/%jd", ctx->kind, ctx->depth,
             long(cur - window), long(length), v == Verdict::kYes ? "matched" : "not matched", SCAN_POS(ctx, cur));
  return HeadResult(ctx, v, SAPSCAN_SWIFT, cur, end, cur_out);
}

int32_t scan_text_buf_for_batch(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length, uint8_t** cur_out,
                                int32_t arg) {
  const uint32_t mode = uint32_t(arg) <= 2 ? uint32_t(arg) : 0;
  uint8_t* end = cur + bt::WholeUnits(length, mode);
  int32_t rc = 0;
  if (ctx->state != 0) {
    *cur_out = cur + length;
  } else {
    // Only state 0 checks the head; other states consume everything.
    rc = HeadResult(ctx, Batch(cur, end, mode, sapscan::FinalFlag(ctx)), SAPSCAN_BATCH, cur, end, cur_out);
  }
  ZORB_LOG(7, "[%d:%d]:scan_text_buf_for_batch(%ld,%ld) done: rc=%jd, state=%d,mask=%jx @%jd/%jd", ctx->kind,
           ctx->depth, long(cur - window), long(length), intmax_t(rc), int(ctx->state), uintmax_t(ctx->flags),
           SCAN_POS(ctx, cur));
  return rc;
}

int32_t scan_gifar_jar(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** cur_out, int32_t arg) {
  const uint32_t mode = uint32_t(arg) <= 2 ? uint32_t(arg) : 0;
  int rc87 = 0, matched87 = 0, rc89 = 0, matched89 = 0;
  // The final flag is forced to 1, so MatchWord never reports undecided. Waiting is judged from
  // rc89 instead.
  sapscan::MatchWord(&bt_str_gif_87, cur, length, 1, &rc87, &matched87);
  ZORB_LOG(5, "[%d:%d]:bt_str_match(bt_str_gif_87[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, int(mode), rc87,
           matched87, SCAN_POS(ctx, cur));
  if (matched87) return 1;
  sapscan::MatchWord(&bt_str_gif_89, cur, length, 1, &rc89, &matched89);
  ZORB_LOG(5, "[%d:%d]:bt_str_match(bt_str_gif_89[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, int(mode), rc89,
           matched89, SCAN_POS(ctx, cur));
  if (matched89) return 1;
  *cur_out = cur;
  // Nothing is consumed, so the signatures at cur are tried again with more bytes. rc87 is not
  // consulted here.
  if (rc89 == 0) return 0;  // too few bytes yet
  // mode only sets the step. The signatures are the same tables in every mode.
  const uint32_t step = bt::UnitSize(mode);
  *cur_out = cur + (length < step ? length : step);
  // Returning -1 makes RunScanner call again one unit later, so every offset is tried until one
  // matches or too few bytes remain.
  return -1;
}

}  // extern "C"
