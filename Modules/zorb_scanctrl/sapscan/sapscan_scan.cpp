// The three loops that move bytes: scan_file (reads the file into the root
// context), scan_buf (runs a scanner over a context) and scan_next_buf
// (pushes bytes through a feeder into a sub-context and scans it).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "sapscan_ctx.h"
#include "sapscan_trace.h"
#include "zorb_log.h"

extern "C" {
int32_t sctrl_debug_read_unit = 2147483647;
}

namespace {

constexpr uint32_t kMaxSmallRoot = 4031;

struct TreeFree {
  void operator()(scan_ctx* root) const { scan_free_ctx(root); }
};
using Tree = std::unique_ptr<scan_ctx, TreeFree>;

// Scanners of 16-bit text get their unit mode as argument; a stuck one is
// moved on by a whole unit so the text stays aligned.
uint32_t UnitBytes(int32_t arg) { return (arg == 1 || arg == 2) ? 2u : 1u; }

// Keeps up to 64 bytes before cur (no further back than the old window) as
// history and moves the unconsumed bytes to `data`.
void Compact(scan_ctx* ctx, uint8_t* cur) {
  const size_t kept = size_t(cur - ctx->window);
  if (kept >= SCAN_CTX_HISTORY) {
    memmove(ctx->hist, cur - SCAN_CTX_HISTORY, SCAN_CTX_HISTORY);
    ctx->window = ctx->hist;
  } else {
    memmove(ctx->data - kept, cur - kept, kept);
    ctx->window = ctx->data - kept;
  }
  const size_t rest = size_t(ctx->end - cur);
  memmove(ctx->data, cur, rest);
  ctx->end = ctx->data + rest;
}

// One run of the scanner over what ctx holds. run_empty calls it even with no
// byte left, so that a final pass can decide what it kept in its state.
int32_t RunScanner(scan_ctx* ctx, scan_scanner_fn scanner, int32_t arg, bool run_empty) {
  if (ctx->data >= ctx->end && !run_empty) return 0;
  uint8_t* cur = ctx->data;
  uint32_t last_state = ctx->state;
  uint64_t last_flags = ctx->flags;
  uint8_t* last_cur = cur;
  for (;;) {
    ZORB_LOG(5, "[%d:%d]:active_content_text_buf(%ld,%ld) doing: state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
             ctx->depth, long(cur - ctx->window), long(ctx->end - cur), int(ctx->state), uintmax_t(ctx->flags),
             SCAN_POS(ctx, cur));
    uint8_t* out = cur;
    const int32_t rc = scanner(ctx, ctx->window, cur, uint32_t(ctx->end - cur), &out, arg);
    // A scanner cannot give back bytes already compacted away nor consume
    // bytes that are not there.
    cur = out < ctx->data ? ctx->data : out > ctx->end ? ctx->end : out;
    ZORB_LOG(5, "[%d:%d]:active_content_text_buf(%ld,%ld) done: rc=%d,state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
             ctx->depth, long(cur - ctx->window), long(ctx->end - cur), int(rc), int(ctx->state),
             uintmax_t(ctx->flags), SCAN_POS(ctx, cur));
    if (rc > 0) return rc;
    if (rc == 0 || cur == ctx->end) {
      Compact(ctx, cur);
      return rc;
    }
    if (ctx->state == last_state && ctx->flags == last_flags && cur == last_cur) {
      ZORB_LOG(3, "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
               ctx->depth, int(ctx->state), uintmax_t(ctx->flags), SCAN_POS(ctx, cur));
      ctx->flags |= SCAN_CTX_STUCK;
      // Step over the unit it cannot pass: the next call starts behind it
      // instead of rescanning what this one consumed.
      const size_t step = UnitBytes(arg);
      cur += size_t(ctx->end - cur) < step ? size_t(ctx->end - cur) : step;
      Compact(ctx, cur);
      return rc;
    }
    last_state = ctx->state;
    last_flags = ctx->flags;
    last_cur = cur;
  }
}

// The last pass over a context: a stuck scanner is stepped over until every
// buffered byte has been offered once.
int32_t ScanToEnd(scan_ctx* ctx, scan_scanner_fn scanner, int32_t arg, bool run_empty) {
  int32_t rc = RunScanner(ctx, scanner, arg, run_empty);
  while (rc < 0 && ctx->data < ctx->end) rc = RunScanner(ctx, scanner, arg, false);
  return rc;
}

bool EvalSlots(const scan_ctx* ctx, int32_t* result) {
  const int32_t slots[2] = {ctx->matched0, ctx->matched1};
  for (int i = 0; i < 2; ++i) {
    if (slots[i] > 0) {
      ZORB_LOG(5, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", i, int(slots[i]), ctx->kind, ctx->depth);
      *result = slots[i];
      return true;
    }
  }
  return false;
}

// Deferred verdicts count only at the end of the input: the root's slots
// first, then each stream's from the newest.
int32_t scan_eval_ctx(const scan_ctx* root, int32_t result) {
  if (EvalSlots(root, &result)) return result;
  for (const scan_stream* s = root->streams; s; s = s->next)
    if (s->ctx && EvalSlots(s->ctx, &result)) break;
  return result;
}

void AppendCollected(scan_ctx* parent, const uint8_t* bytes, uint32_t count) {
  if (parent->collected_len + count > SCAN_CTX_COLLECTED_MAX) return;
  auto* grown = static_cast<char*>(realloc(parent->collected, parent->collected_len + count + 1));
  if (!grown) return;
  memcpy(grown + parent->collected_len, bytes, count);
  parent->collected = grown;
  parent->collected_len += count;
  grown[parent->collected_len] = '\0';
}

scan_stream* FirstSniffedStream(const scan_ctx* ctx) {
  for (scan_stream* s = ctx->streams; s; s = s->next)
    if (s->ctx && s->ctx->kind == 1) return s;
  return nullptr;
}

void PushStream(scan_ctx* ctx, scan_stream* stream) {
  stream->prev = nullptr;
  stream->next = ctx->streams;
  if (ctx->streams) ctx->streams->prev = stream;
  ctx->streams = stream;
}

// Reads the file into the root until the limit, the end or a failure.
int32_t ReadAndScan(const VSIOPlugIn* io, scan_ctx* root, uint32_t max_len, int32_t arg, scan_scanner_fn scanner) {
  int32_t result = 0;
  for (;;) {
    if (result > 0) return result;
    if (max_len != 0 && root->total >= max_len) return result;
    uint32_t ask = uint32_t(root->buf_end - root->end);
    if (sctrl_debug_read_unit > 0 && ask > uint32_t(sctrl_debug_read_unit)) ask = uint32_t(sctrl_debug_read_unit);
    // Never read past the limit, even with short reads or a large limit.
    if (max_len != 0 && ask > max_len - root->total) ask = uint32_t(max_len - root->total);
    uint32_t got = 0;
    const int32_t rc = io->cf_Read ? io->cf_Read(io->context, reinterpret_cast<char*>(root->end), ask, &got) : -1;
    if (rc != 0 || got == 0 || got > ask) {
      ZORB_LOG(7, "vsioplugin->cf_Read(%ld) = %d failed: %d\n", long(ask), int(got), int(rc));
      return result;
    }
    root->end += got;
    root->total += got;
    result = scan_buf(root, scanner, arg);
  }
}

}  // namespace

extern "C" {

int32_t scan_buf(scan_ctx* ctx, scan_scanner_fn scanner, int32_t arg) { return RunScanner(ctx, scanner, arg, false); }

int32_t scan_file(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t arg, scan_scanner_fn scanner) {
  const int32_t signed_max = int32_t(max_len);
  const uint32_t size =
      signed_max >= 1 && uint32_t(signed_max) <= kMaxSmallRoot ? max_len + SCAN_CTX_HISTORY : SCAN_CTX_ROOT_SIZE;
  Tree root(scan_new_ctx(nullptr, size, 0));
  if (!root) {
    ZORB_LOG(3, "scan_new_ctx() failed\n");
    return 0;
  }
  root->name = name;

  int32_t result = 0;
  int32_t pos = -1;
  const int32_t seek_rc = io && io->cf_Seek ? io->cf_Seek(io->context, 0, &pos, SEEK_SET) : -1;
  if (seek_rc != 0 || pos != 0) {
    ZORB_LOG(3, "vsioplugin->cf_Seek() = %d failed: %d\n", int(pos), int(seek_rc));
  } else {
    result = ReadAndScan(io, root.get(), max_len, arg, scanner);
    if (result > 0) {
      ZORB_LOG(5, "scna_file() EOF: found = %d\n", int(result));
      return result;
    }
  }

  root->flags |= SCAN_CTX_FINAL;
  result = ScanToEnd(root.get(), scanner, arg, false);
  ZORB_LOG(5, "scna_file() EOF: scan_buf() = %d\n", int(result));
  if (result > 0) return result;
  result = scan_eval_ctx(root.get(), result);
  ZORB_LOG(5, "scna_file() EOF: scan_eval_ctx() = %d\n", int(result));
  if (result <= 0 && root->unread) {
    // A reading or a value that got no context was not read: not clean.
    ZORB_LOG(3, "scan_file(): contexts refused, content left unread = %d\n", SCAN_VERDICT_UNREAD);
    return SCAN_VERDICT_UNREAD;
  }
  return result;
}

int32_t scan_next_buf(scan_ctx* ctx, scan_feeder_fn feeder, scan_scanner_fn scanner, const uint8_t* in,
                      uint32_t in_len, int32_t wide, int32_t encoding, int32_t feeder_arg, int32_t* verdict) {
  if (wide != 0) in_len &= ~1u;
  auto taken_or_all = [&](int32_t taken) { return *verdict > 0 ? int32_t(in_len) : taken; };
  if (!ctx) {
    ZORB_LOG(5, "[NULL]:invalid context\n");
    return taken_or_all(0);
  }
  const uint32_t room = uint32_t(ctx->buf_end - ctx->end);
  if (room < in_len) {
    const uint32_t missing = in_len - room;
    const int rc = scan_increase_buf(ctx, missing);
    if (rc != 0) {
      ZORB_LOG(5, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, int(missing), rc);
      return int32_t(in_len);
    }
    ZORB_LOG(5, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind, ctx->depth, int(missing),
             long(ctx->buf_end - ctx->end), int(ctx->buf_size));
  }

  // On the final call the scanner runs even without new bytes: short content
  // at the end of a value must still be decided.
  const bool final = (ctx->flags & SCAN_CTX_FINAL) != 0;
  uint32_t produced = 0;
  const int32_t taken = feeder(ctx, in, in_len, &produced, wide, feeder_arg);
  if (produced == 0 && !final) return taken_or_all(taken);
  if (produced != 0) {
    ctx->total += produced;
    if ((ctx->flags & SCAN_CTX_COLLECT) && ctx->parent) AppendCollected(ctx->parent, ctx->end - produced, produced);
  }

  if (encoding == -1 && ctx->encoding == -1) {
    const int sniffed = sniff_encoding(ctx->data, uint32_t(ctx->end - ctx->data), final ? 1 : 0);
    ctx->encoding = sniffed;
    if (sniffed == -1) return taken_or_all(taken);
    if (sniffed > 0) {
      if (scan_stream* stream = scan_new_stream(ctx, 0, scan_copy_input, scanner)) {
        stream->ctx->kind = 1;
        if (final) stream->ctx->flags |= SCAN_CTX_FINAL;
        ZORB_LOG(5, "[%d:%d]:Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd\n", ctx->kind, ctx->depth,
                 stream->ctx->kind, stream->ctx->depth, SCAN_POS(ctx, ctx->data));
        PushStream(ctx, stream);
        scan_next_buf(stream->ctx, scan_copy_input, scanner, ctx->data, uint32_t(ctx->end - ctx->data), sniffed,
                      sniffed, 0, verdict);
      }
    }
  } else if (ctx->encoding > 0) {
    if (scan_stream* stream = FirstSniffedStream(ctx)) {
      if (final) stream->ctx->flags |= SCAN_CTX_FINAL;
      scan_next_buf(stream->ctx, scan_copy_input, stream->scanner, ctx->end - produced, produced, ctx->encoding,
                    ctx->encoding, 0, verdict);
    }
  }

  if (*verdict > 0) return taken_or_all(taken);
  // A sniffing context reads its own bytes as 8-bit text; its kind-1 stream
  // reads them in the sniffed mode.
  const int32_t mode = encoding == -1 ? 0 : encoding;
  *verdict = final ? ScanToEnd(ctx, scanner, mode, true) : scan_buf(ctx, scanner, mode);
  return taken_or_all(taken);
}

int32_t scan_copy_input(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t, int32_t) {
  const uint32_t room = uint32_t(ctx->buf_end - ctx->end);
  const uint32_t n = in_len < room ? in_len : room;
  if (n) memcpy(ctx->end, in, n);
  ctx->end += n;
  *produced = n;
  return int32_t(n);
}

}  // extern "C"
