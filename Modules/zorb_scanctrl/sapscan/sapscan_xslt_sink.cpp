// Output sinks of an XSL transformation: the result document is read by the
// markup machine in the sink's context, piece by piece.
#include "sapscan_html.h"
#include "sapscan_trace.h"
#include "zorb_log.h"

namespace {
// Pieces fit a fresh context's data area (the root's size less its history).
constexpr int32_t kPiece = 4032;
}  // namespace

extern "C" {

int32_t scan_html_xslt_result(const char* text, int32_t length, void* sink_arg) {
  auto* sink = static_cast<scan_xslt_sink*>(sink_arg);
  scan_ctx* ctx = sink->ctx;
  if (!ctx || (ctx->flags & SCAN_CTX_XSLT_VERDICT) || length <= 0 || !text) return length;
  ZORB_LOG(5, "scan_html_xslt_result(): [%d]: %.*s\n", int(length), int(length), text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  for (int32_t at = 0; at < length;) {
    const int32_t piece = length - at < kPiece ? length - at : kPiece;
    ZORB_LOG(5, "scan_next_buf(%d): doing @%jd/%jd\n", int(piece), SCAN_POS(ctx, ctx->end));
    int32_t verdict = 0;
    const int32_t taken = scan_next_buf(ctx, scan_copy_input, scan_html_value_buf_for_active_content, bytes + at,
                                        uint32_t(piece), sink->mode, sink->mode, 0, &verdict);
    ZORB_LOG(5, "scan_next_buf() = %d: done @%jd/%jd\n", int(verdict), SCAN_POS(ctx, ctx->end));
    if (verdict > 0) {
      ctx->flags |= SCAN_CTX_XSLT_VERDICT;
      break;
    }
    if (taken <= 0) break;
    at += taken;
  }
  return length;
}

void* scan_html_xslt_result_final(void* sink_arg) {
  auto* sink = static_cast<scan_xslt_sink*>(sink_arg);
  scan_ctx* ctx = sink->ctx;
  if (!ctx || (ctx->flags & SCAN_CTX_XSLT_VERDICT)) return sink_arg;
  int32_t verdict = 0;
  scan_next_buf(ctx, scan_copy_input, scan_html_value_buf_for_active_content, nullptr, 0, sink->mode, sink->mode, 1,
                &verdict);
  ZORB_LOG(5, "scan_next_buf() final: %d\n", int(verdict));
  if (verdict > 0) ctx->flags |= SCAN_CTX_XSLT_VERDICT;
  return sink_arg;
}

}  // extern "C"
