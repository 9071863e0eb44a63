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
    if (parent->child) {
      ctx->child = scan_new_ctx(ctx, SCAN_CTX_CHILD_SIZE, 0);
      if (!ctx->child) {
        scan_free_ctx(ctx);
        return nullptr;
      }
      CopyMachineState(ctx->child, parent->child);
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
