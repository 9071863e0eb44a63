// The scanner of a file's text: the markup machine on the main context, and
// the forked streams that read the same bytes under other assumptions (a
// browser that ignores NULs, a comment that never closes, a conditional
// comment, server script, UTF-7, a quote that never closes).
#include <string.h>

#include "bt_unit.h"
#include "sapscan_feeders.h"
#include "sapscan_html.h"
#include "sapscan_tables.h"
#include "sapscan_trace.h"
#include "sapscan_type_scanners.h"
#include "zorb_log.h"

namespace {

// What each fork request makes. A clone starts from this context's machine
// state; the others from state `state` with only the inherited bits.
struct ForkRow {
  int32_t request;
  uint8_t kind;
  int clone;
  scan_feeder_fn feeder;
  bool server_script;  // else the stream runs this scanner again
  bool set_state;
  uint32_t state;
  uint64_t flags;   // set on the new context
  uint64_t marker;  // set on this context while the stream lives
  const char* name;
};

const ForkRow kForks[] = {
    {HTML_FORK_SERVER_SCRIPT, 2, 0, scan_copy_input, true, true, HTML_DATA, 0, HTML_OPEN_SERVER_SCRIPT,
     "server script stream"},
    {HTML_FORK_NUL_TOLERANT, 3, 1, scan_strip_nul, false, false, 0, HTML_NUL_TOLERANT, HTML_OPEN_NUL_TOLERANT,
     "IE mode stream"},
    {HTML_FORK_COND_HIDDEN, 4, 0, scan_strip_nul, false, true, HTML_SL_COMMENT, HTML_NUL_TOLERANT | HTML_COND_HIDDEN, 0,
     "cond hidden stream"},
    {HTML_FORK_COND_REVEAL, 5, 0, scan_strip_nul, false, true, HTML_SL_COMMENT, HTML_NUL_TOLERANT | HTML_COND_REVEAL, 0,
     "cond reveal stream"},
    {HTML_FORK_OPEN_COMMENT, 6, 0, scan_strip_nul, false, true, HTML_SL_COMMENT, HTML_NUL_TOLERANT, HTML_OPEN_COMMENT,
     "open ml comment stream"},
    {HTML_FORK_UTF7, 7, 1, pre_scan_utf7_decode, false, false, 0, HTML_UTF7_READING, HTML_OPEN_UTF7, "utf7 stream"},
    {HTML_FORK_PCDATA_COMMENT, 8, 1, scan_copy_input, false, false, 0, 0, HTML_OPEN_PCDATA_COMMENT,
     "pcdata comment stream"},
    {HTML_FORK_IGNORED_BLOCK, 9, 0, scan_strip_nul, false, true, HTML_DATA, HTML_NUL_TOLERANT | HTML_IGNORED_BLOCK,
     HTML_OPEN_IGNORED_BLOCK, "ignored block"},
    {HTML_FORK_OPEN_QUOTE, 10, 0, scan_strip_nul, false, true, HTML_DATA, HTML_NUL_TOLERANT, HTML_OPEN_QUOTE,
     "open quote"},
};

const ForkRow* RowOfRequest(int32_t request) {
  for (const ForkRow& row : kForks)
    if (row.request == request) return &row;
  return nullptr;
}

const ForkRow* RowOfKind(uint8_t kind) {
  for (const ForkRow& row : kForks)
    if (row.kind == kind) return &row;
  return nullptr;
}

void Push(scan_ctx* ctx, scan_stream* stream) {
  stream->prev = nullptr;
  stream->next = ctx->streams;
  if (ctx->streams) ctx->streams->prev = stream;
  ctx->streams = stream;
}

void Destroy(scan_ctx* ctx, scan_stream* stream, int32_t result, const uint8_t* at) {
  scan_ctx* sc = stream->ctx;
  ZORB_LOG(5, "[%d:%d]:Destroy ctx(%d,%d) = %d @%jd/%jd\n", ctx->kind, ctx->depth, sc->kind, sc->depth, int(result),
           SCAN_POS(ctx, at));
  if (const ForkRow* row = RowOfKind(sc->kind)) ctx->flags &= ~row->marker;
  if (stream->prev) stream->prev->next = stream->next;
  if (stream->next) stream->next->prev = stream->prev;
  if (ctx->streams == stream) ctx->streams = stream->next;
  scan_free_stream(stream);
}

// Whether the unit at p is the markup character c (the other byte of a
// 16-bit unit 0).
bool UnitIs(const uint8_t* p, char c, uint32_t mode) { return bt::AsciiUnit(p, mode) == c; }

// A NUL-tolerant stream restarts at the construct the NUL interrupted, from
// the history this context still holds (bytes ending at `at`); inside a value
// it goes on from the NUL with a copy of the value's reader.
void CopyHistory(const scan_ctx* ctx, scan_ctx* fresh, const uint8_t* at, uint32_t mode) {
  const uint32_t unit = bt::UnitSize(mode);
  const uint32_t held = uint32_t(at - ctx->window);
  const uint32_t room = uint32_t(fresh->buf_end - fresh->end);
  const uint32_t limit = bt::WholeUnits(held < room ? held : room, mode);
  const uint8_t* from = at - limit;
  uint32_t copy = 0;
  auto from_last_lt = [&]() {
    for (uint32_t back = unit; back <= limit; back += unit)
      if (UnitIs(at - back, '<', mode)) return back;
    return 0u;
  };
  auto after_last = [&](uint16_t mask) {
    const uint32_t r = bt_chars_rfind(bt_chars_html_chars, mask, from, limit, mode);
    return r <= limit ? r - unit : 0u;
  };
  switch (ctx->state) {
    case HTML_TAG_NAME:
      copy = from_last_lt();
      fresh->state = HTML_DATA;
      fresh->state3 = 0;
      fresh->flags &= ~HTML_PER_TAG_BITS;
      break;
    case HTML_ATTR_NAME:
      copy = after_last(0x02 | 0x20 | 0x04 | 0x08);
      fresh->state = HTML_ELEM;
      fresh->flags &= ~HTML_PER_ATTR_BITS;
      break;
    case HTML_ATTR_VALUE:
      // The value's reader is copied with the clone (scan_new_ctx) and has
      // read the value up to here from its start: nothing to read again.
      break;
    case HTML_ML_COMMENT:
      copy = 3 * unit <= limit ? 3 * unit : 0;
      break;
    case HTML_PCDATA:
      copy = from_last_lt();
      break;
    default:
      break;
  }
  if (copy == 0 || copy > limit) return;
  memcpy(fresh->end, at - copy, copy);
  fresh->end += copy;
  fresh->total += copy;
}

// Streams that have finished still hold their contexts until the next pass;
// a fork that finds the tree full frees them first. True when one was freed.
bool FreeFinished(scan_ctx* ctx, const uint8_t* at) {
  bool freed = false;
  for (scan_stream *s = ctx->streams, *next = nullptr; s; s = next) {
    next = s->next;
    if (s->ctx->flags & SCAN_CTX_STUCK) {
      Destroy(ctx, s, 0, at);
      freed = true;
    }
  }
  return freed;
}

// Whether a stream holds nothing that its parent's reading would not: no
// live stream of its own (finished ones go with it), no value being read, no
// deferred verdict.
bool NothingPending(const scan_ctx* sc) {
  for (const scan_stream* s = sc->streams; s; s = s->next)
    if (!(s->ctx->flags & SCAN_CTX_STUCK)) return false;
  return !sc->child && sc->matched0 == 0 && sc->matched1 == 0;
}

// Second readings that end once they have caught up with their parent's: a
// conditional comment read as hidden or revealed, raw text read past its end
// tag, the content of an ignored block. Without this every further comment
// or block would add a reading that never ends, and a handful of them would
// spend the tree's 64 contexts.
struct RejoinRow {
  uint8_t kind;
  // Bits of the reading's own that do not count against it once it stands
  // where its parent stands (an ignored block's reading keeps its marks; its
  // block is over when its element code, scan_arg, is the parent's again).
  uint64_t own_bits;
  // A NUL-stripping reading sees its parent's bytes only when the parent's
  // were stripped of NULs too. An ignored block's reading need not: once its
  // block is over it differs from a strict parent only where NULs and the
  // like are read, and there the parent forks its own NUL-tolerant reading.
  bool same_bytes;
};

const RejoinRow kRejoins[] = {
    {4, 0, true},
    {5, 0, true},
    {8, 0, true},
    {9, HTML_NUL_TOLERANT | HTML_IGNORED_BLOCK, false},
};

// Bits that do not change how a reading reads the next bytes: which streams
// it has open (the parent's open streams read on for the stream that ends),
// the mark of a conditional comment's hidden reading (no state tests it),
// and the final pass.
constexpr uint64_t kNotReadingBits = HTML_OPEN_SERVER_SCRIPT | HTML_OPEN_NUL_TOLERANT | HTML_OPEN_COMMENT |
                                     HTML_OPEN_UTF7 | HTML_OPEN_PCDATA_COMMENT | HTML_OPEN_IGNORED_BLOCK |
                                     HTML_OPEN_QUOTE | HTML_COND_HIDDEN | SCAN_CTX_FINAL;

// A stream that stands where its parent stands, in the same machine state
// and with nothing of its own pending, reads every later byte as the parent
// does: it has rejoined the parent's reading.
//
// The test is made only where the parent's machine has just decided
// something (its step did not stop for want of input): those places, and
// the states there, are the same however the input was cut into reads, so a
// stream ends at the same byte at every read size.
bool Rejoined(const scan_ctx* ctx, const scan_stream* s, int32_t parent_rc, const uint8_t* fed_end,
              const uint8_t* parent_at) {
  const scan_ctx* sc = s->ctx;
  const RejoinRow* row = nullptr;
  for (const RejoinRow& r : kRejoins)
    if (r.kind == sc->kind) row = &r;
  if (!row || parent_rc == 0) return false;
  const ForkRow* parent_row = RowOfKind(ctx->kind);
  if (row->same_bytes && s->feeder != scan_copy_input && (!parent_row || parent_row->feeder != scan_strip_nul))
    return false;
  if (s->back != 0 || sc->data != sc->end || fed_end != parent_at) return false;
  if (!NothingPending(sc) || ctx->child) return false;
  const uint64_t ignored = row->own_bits | kNotReadingBits;
  return sc->state == ctx->state && sc->state2 == ctx->state2 && sc->state3 == ctx->state3 &&
         sc->scan_arg == ctx->scan_arg && sc->encoding == ctx->encoding && ((sc->flags ^ ctx->flags) & ~ignored) == 0;
}

int32_t Fork(scan_ctx* ctx, int32_t request, uint8_t* at, uint32_t mode) {
  const ForkRow* row = RowOfRequest(request);
  if (!row) return request;
  const scan_scanner_fn scanner =
      row->server_script ? scan_asp_buf_for_active_content : scan_bin_buf_for_active_content;
  scan_stream* stream = scan_new_stream(ctx, row->clone, row->feeder, scanner);
  if (!stream && FreeFinished(ctx, at)) stream = scan_new_stream(ctx, row->clone, row->feeder, scanner);
  if (!stream) {
    html_fork_refused(ctx, request, at);
    return request;
  }
  scan_ctx* fresh = stream->ctx;
  fresh->kind = row->kind;
  fresh->flags &= ~SCAN_CTX_STUCK;  // a clone of a stuck reading starts afresh
  if (row->set_state) fresh->state = row->state;
  fresh->flags |= row->flags;
  if (request == HTML_FORK_NUL_TOLERANT) CopyHistory(ctx, fresh, at, mode);
  if (request == HTML_FORK_IGNORED_BLOCK) {
    fresh->state3 = 0;
    fresh->scan_arg = int32_t(ctx->state3);
  }
  ctx->flags |= row->marker;
  ZORB_LOG(5, "[%d:%d]:Forked %s - ctx(%d,%d) @%jd/%jd\n", ctx->kind, ctx->depth, row->name, fresh->kind,
           fresh->depth, SCAN_POS(ctx, at));
  Push(ctx, stream);
  return request;
}

}  // namespace

extern "C" {

void html_fork_refused(scan_ctx* ctx, int32_t request, const uint8_t* at) {
  const ForkRow* row = RowOfRequest(request);
  if (!row) return;
  ctx->flags |= row->marker;
  ZORB_LOG(3, "[%d:%d]:Fork of %s refused, read on without it @%jd/%jd\n", ctx->kind, ctx->depth, row->name,
           SCAN_POS(ctx, at));
}

void html_finish_stream(scan_ctx* ctx, uint8_t kind, uint64_t marker) {
  for (scan_stream* s = ctx->streams; s; s = s->next) {
    if (s->ctx && s->ctx->kind == kind) {
      s->ctx->flags |= SCAN_CTX_STUCK;
      return;
    }
  }
  ctx->flags &= ~marker;
}

int32_t scan_bin_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                        uint8_t** cur_out, int32_t mode) {
  if (mode < 0 || mode > 2) mode = 0;
  const int32_t rc = scan_html_buf_for_active_content(ctx, window, cur, length, cur_out, mode);
  if (rc > 0) return rc;
  const uint32_t umode = uint32_t(mode);
  const uint32_t fed = bt::WholeUnits(uint32_t(*cur_out - cur), umode);
  uint8_t* fed_end = cur + fed;
  const bool last = (ctx->flags & SCAN_CTX_FINAL) && fed == bt::WholeUnits(length, umode);

  for (scan_stream *s = ctx->streams, *next = nullptr; s; s = next) {
    next = s->next;
    scan_ctx* sc = s->ctx;
    if (sc->flags & SCAN_CTX_STUCK) {
      Destroy(ctx, s, 0, cur);
      continue;
    }
    if (last) sc->flags |= SCAN_CTX_FINAL;
    uint8_t* first = cur - s->back;
    if (s->back != 0 && (!window || window > first)) {
      ZORB_LOG(5, "[%d:%d]: scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd\n", ctx->kind, ctx->depth, sc->kind,
               sc->depth, int(s->back), SCAN_POS(ctx, cur));
      sc->flags |= SCAN_CTX_STUCK;
      continue;
    }
    const uint32_t offered = uint32_t(fed_end - first);
    int32_t verdict = 0;
    const int32_t taken = scan_next_buf(sc, s->feeder, s->scanner, first, offered, mode, mode, 0, &verdict);
    s->back = taken < 0 ? int32_t(offered) : uint32_t(taken) >= offered ? 0 : int32_t(offered - uint32_t(taken));
    if (verdict <= 0) {
      if (Rejoined(ctx, s, rc, fed_end, *cur_out)) {
        ZORB_LOG(5, "[%d:%d]:ctx(%d,%d) reads as its parent from here @%jd/%jd\n", ctx->kind, ctx->depth, sc->kind,
                 sc->depth, SCAN_POS(ctx, fed_end));
        Destroy(ctx, s, 0, cur);
      }
      continue;
    }
    if (sc->kind != 6 && sc->kind != 10) return verdict;
    // A verdict inside a comment or a quote that may still close counts
    // only at the end of the input.
    sc->flags |= SCAN_CTX_STUCK;
    int32_t& slot = sc->kind == 6 ? ctx->matched0 : ctx->matched1;
    if (slot == 0) slot = verdict;
    Destroy(ctx, s, verdict, cur);
  }
  if (rc <= HTML_FORK_SERVER_SCRIPT && rc >= HTML_FORK_OPEN_QUOTE) return Fork(ctx, rc, *cur_out, umode);
  return rc;
}

int32_t scan_text_buf_for_active_content(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length,
                                         uint8_t** cur_out, int32_t mode) {
  return scan_bin_buf_for_active_content(ctx, window, cur, length, cur_out, mode);
}

}  // extern "C"
