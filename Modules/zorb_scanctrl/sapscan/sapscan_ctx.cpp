// Scan contexts and streams: creation, cloning, growth and release.
#include <stdlib.h>
#include <string.h>

#include "sapscan_ctx.h"

namespace {

void CopyMachineState(scan_ctx* to, const scan_ctx* from) {
  to->scan_arg = from->scan_arg;
  to->flags = from->flags;
  to->state = from->state;
  to->state2 = from->state2;
  to->state3 = from->state3;
}

// The refused context's bytes go unread: the scan must not end clean.
scan_ctx* Refused(scan_ctx* parent) {
  if (parent && parent->root) parent->root->unread = 1;
  return nullptr;
}

scan_ctx* CopyTree(scan_ctx* parent, const scan_ctx* from);

// Copies of from's streams, in their order, under ctx. False when one was
// refused.
bool CopyStreams(scan_ctx* ctx, const scan_ctx* from) {
  scan_stream** tail = &ctx->streams;
  scan_stream* prev = nullptr;
  for (const scan_stream* s = from->streams; s; s = s->next) {
    auto* copy = static_cast<scan_stream*>(calloc(1, sizeof(scan_stream)));
    if (!copy) {
      Refused(ctx);
      return false;
    }
    copy->ctx = CopyTree(ctx, s->ctx);
    if (!copy->ctx) {
      free(copy);
      return false;
    }
    copy->feeder = s->feeder;
    copy->scanner = s->scanner;
    copy->back = s->back;
    copy->prev = prev;
    *tail = prev = copy;
    tail = &copy->next;
  }
  return true;
}

// A context under parent that holds what `from` holds: its bytes and
// history, machine state, deferred verdicts, collected text, and copies of
// its child and streams. Reading on from the copy reads on as `from` would.
// NULL when refused (no memory, or the tree's contexts are spent).
scan_ctx* CopyTree(scan_ctx* parent, const scan_ctx* from) {
  scan_ctx* ctx = scan_new_ctx(parent, from->buf_size, 0);
  if (!ctx) return nullptr;
  CopyMachineState(ctx, from);
  ctx->matched0 = from->matched0;
  ctx->matched1 = from->matched1;
  ctx->encoding = from->encoding;
  ctx->kind = from->kind;
  ctx->total = from->total;
  memcpy(ctx->buf, from->buf, from->buf_size);
  ctx->window = ctx->buf + (from->window - from->buf);
  ctx->end = ctx->buf + (from->end - from->buf);
  bool ok = true;
  if (from->collected_len) {
    ctx->collected = static_cast<char*>(malloc(from->collected_len + 1));
    ok = ctx->collected != nullptr;
    if (ok) {
      memcpy(ctx->collected, from->collected, from->collected_len + 1);
      ctx->collected_len = from->collected_len;
    } else {
      Refused(ctx);
    }
  }
  if (ok && from->child) ok = (ctx->child = CopyTree(ctx, from->child)) != nullptr;
  if (ok) ok = CopyStreams(ctx, from);
  if (!ok) {
    scan_free_ctx(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

extern "C" {

scan_ctx* scan_new_ctx(scan_ctx* parent, uint32_t size, int clone) {
  if (int32_t(size - SCAN_CTX_HISTORY) <= 0) return nullptr;
  if (parent && parent->root && parent->root->ctx_count >= SCAN_CTX_MAX_CONTEXTS) return Refused(parent);
  auto* ctx = static_cast<scan_ctx*>(calloc(1, sizeof(scan_ctx)));
  if (!ctx) return Refused(parent);
  if (parent) {
    ctx->depth = uint8_t(parent->depth + 1);
    ctx->parent = parent;
    ctx->scan_arg = parent->scan_arg;
    ctx->flags = parent->flags & SCAN_CTX_INHERITED;
    ctx->root = parent->root;
    ctx->root->ctx_count++;
  } else {
    ctx->root = ctx;
    ctx->ctx_count = 1;
  }
  ctx->encoding = -1;
  ctx->buf = static_cast<uint8_t*>(malloc(size));
  if (!ctx->buf) {
    scan_free_ctx(ctx);
    return Refused(parent);
  }
  ctx->buf_size = size;
  ctx->hist = ctx->buf;
  ctx->data = ctx->window = ctx->end = ctx->buf + SCAN_CTX_HISTORY;
  ctx->buf_end = ctx->buf + size;
  if (parent && (clone & 1)) {
    CopyMachineState(ctx, parent);
    // The clone reads on from where the parent stands, so its secondary
    // context must hold all the parent's has read of the current value.
    if (parent->child) {
      ctx->child = CopyTree(ctx, parent->child);
      if (!ctx->child) {
        scan_free_ctx(ctx);
        return nullptr;
      }
    }
  }
  return ctx;
}

void scan_free_ctx(scan_ctx* ctx) {
  if (!ctx) return;
  scan_free_ctx(ctx->child);
  for (scan_stream* s = ctx->streams; s;) {
    scan_stream* next = s->next;
    scan_free_stream(s);
    s = next;
  }
  if (ctx->root && ctx->root->ctx_count > 0) ctx->root->ctx_count--;
  free(ctx->buf);
  free(ctx->collected);
  free(ctx);
}

scan_stream* scan_new_stream(scan_ctx* ctx, int clone, scan_feeder_fn feeder, scan_scanner_fn scanner) {
  auto* stream = static_cast<scan_stream*>(calloc(1, sizeof(scan_stream)));
  if (!stream) return nullptr;
  stream->ctx = scan_new_ctx(ctx, SCAN_CTX_CHILD_SIZE, clone);
  if (!stream->ctx) {
    free(stream);
    return nullptr;
  }
  stream->feeder = feeder;
  stream->scanner = scanner;
  return stream;
}

void scan_free_stream(scan_stream* stream) {
  if (!stream) return;
  scan_free_ctx(stream->ctx);
  free(stream);
}

int scan_increase_buf(scan_ctx* ctx, uint32_t extra) {
  const uint64_t grown = uint64_t(ctx->buf_size) + extra;
  if (grown > UINT32_MAX) return -12;
  auto* buf = static_cast<uint8_t*>(realloc(ctx->buf, size_t(grown)));
  if (!buf) return -12;
  const ptrdiff_t window = ctx->window - ctx->buf, end = ctx->end - ctx->buf;
  ctx->buf = ctx->hist = buf;
  ctx->buf_size = uint32_t(grown);
  ctx->data = buf + SCAN_CTX_HISTORY;
  ctx->buf_end = buf + grown;
  ctx->window = buf + window;
  ctx->end = buf + end;
  return 0;
}

}  // extern "C"
