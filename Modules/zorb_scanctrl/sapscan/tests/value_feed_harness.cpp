/*
 * Runs a chosen feeder and scanner over a value in pieces through scan_next_buf, inside a child
 * context of a fresh root. Bytes the feeder does not take stay in pending and are offered again
 * ahead of the next piece; a last call with the final flag set carries only what is left. The
 * recorded text, the root's and child's flags and the child's buffer size are kept in thread-local
 * variables, so the three getters describe only the latest run in the calling thread.
 */
#include "value_feed_harness.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "sapscan_ctx.h"
#include "sapscan_feeders.h"
#include "sapscan_html.h"
#include "sapscan_value_scanners.h"

namespace {

thread_local std::string recorded;
thread_local uint64_t parent_flags = 0;
thread_local uint64_t value_flags = 0;
thread_local uint32_t value_buf_size = 0;

// Takes every byte it is given and never returns a verdict, so a run with it shows the feeder's
// output unchanged.
int32_t Record(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  recorded.append(reinterpret_cast<const char*>(cur), length);
  *out = cur + length;
  return 0;
}

// Both tables are indexed by the ValueScanner and ValueFeeder numbers, so their order must match
// those enums.
const scan_scanner_fn kScanners[] = {Record,
                                     scan_uri_buf_for_active_content,
                                     scan_css_buf_for_active_content,
                                     scan_meta_content_buf_for_active_content,
                                     scan_attr_value_buf_for_active_content,
                                     scan_html_value_buf_for_active_content};
const scan_feeder_fn kFeeders[] = {scan_copy_input,     pre_scan_html_decode,   pre_scan_css,  pre_scan_url_decode,
                                   pre_scan_base64_decode, pre_scan_utf7_decode, scan_strip_nul};

struct TreeFree {
  void operator()(scan_ctx* c) const { scan_free_ctx(c); }
};

}  // namespace

extern "C" int32_t value_feed_run(int scanner, int feeder, int32_t feeder_arg, const uint8_t* in, uint32_t in_len,
                                  const uint32_t* pieces, uint32_t piece_count, int32_t mode, uint64_t flags,
                                  uint32_t state, int fill_tree, uint8_t* out, uint32_t* out_len) {
  recorded.clear();
  if (scanner < 0 || scanner > 5 || feeder < 0 || feeder > 6) return -1;
  std::unique_ptr<scan_ctx, TreeFree> root(scan_new_ctx(nullptr, SCAN_CTX_ROOT_SIZE, 0));
  if (!root) return -1;
  scan_ctx* ctx = scan_new_ctx(root.get(), SCAN_CTX_CHILD_SIZE, 0);
  if (!ctx) return -1;
  root->child = ctx;
  ctx->flags |= flags;
  ctx->state = state;
  // The contexts that fill the tree hang under the root as streams.
  while (fill_tree && root->ctx_count < SCAN_CTX_MAX_CONTEXTS) {
    // Each stream is pushed onto the front of root->streams; the loop ends when ctx_count reaches
    // SCAN_CTX_MAX_CONTEXTS or a stream cannot be made.
    scan_stream* s = scan_new_stream(root.get(), 0, scan_copy_input, Record);
    if (!s) break;
    s->next = root->streams;
    if (root->streams) root->streams->prev = s;
    root->streams = s;
  }

  const scan_scanner_fn scan = kScanners[scanner];
  const scan_feeder_fn feed = kFeeders[feeder];
  std::string pending;
  int32_t verdict = 0;
  uint32_t offered = 0, turn = 0;
  while (offered < in_len && verdict <= 0) {
    uint32_t n = in_len - offered;
    if (pieces && piece_count) {
      // Sizes are used in turn and wrap round; a 0, or a size not below what is left, offers the
      // rest: pieces {5, 0} on 12 bytes gives 5, then 7.
      const uint32_t size = pieces[turn++ % piece_count];
      if (size && size < n) n = size;
    }
    pending.append(reinterpret_cast<const char*>(in + offered), n);
    offered += n;
    const int32_t taken = scan_next_buf(ctx, feed, scan, reinterpret_cast<const uint8_t*>(pending.data()),
                                        uint32_t(pending.size()), mode, mode, feeder_arg & ~1, &verdict);
    if (taken > 0) pending.erase(0, size_t(taken) < pending.size() ? size_t(taken) : pending.size());
  }
  if (verdict <= 0) {
    ctx->flags |= SCAN_CTX_FINAL;
    scan_next_buf(ctx, feed, scan, reinterpret_cast<const uint8_t*>(pending.data()), uint32_t(pending.size()), mode,
                  mode, feeder_arg | 1, &verdict);
  }
  parent_flags = root->flags;
  value_flags = ctx->flags;
  value_buf_size = ctx->buf_size;
  if (out_len) {
    // At most *out_len bytes are copied, but *out_len is set to the full recorded length, so a
    // caller can see that its buffer was too small.
    const uint32_t n = recorded.size() < *out_len ? uint32_t(recorded.size()) : *out_len;
    if (out && n) memcpy(out, recorded.data(), n);
    *out_len = uint32_t(recorded.size());
  }
  return verdict > 0 ? verdict : 0;
}

extern "C" uint64_t value_feed_parent_flags(void) { return parent_flags; }

extern "C" uint64_t value_feed_value_flags(void) { return value_flags; }
extern "C" uint32_t value_feed_value_buf_size(void) { return value_buf_size; }
