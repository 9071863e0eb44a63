/*
 * Builds the keyword tables once around the whole test program and runs a scan entry over
 * in-memory bytes at each read size. It also defines small scanner callbacks for the scan-frame
 * tests to hand to the scan functions. Each callback counts its call in the per-thread
 * ScannerRecord. It answers with a positive verdict, with 0 after moving *out past what it
 * consumed, or with -1 to be called again. Embed searches for a per-mode "<embed" keyword built on
 * first use, and QuotedValues runs Embed in a child context, one child per double-quoted value.
 */
#include "scan_test_support.h"

#include <gtest/gtest.h>
#include <string.h>

#include "bt_unit.h"
#include "sapscan.h"

namespace {

// SetUp runs before the first test and TearDown after the last. The environment is registered
// during static initialisation through tables_env, so no test has to build the tables itself.
class TablesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { am_engine_sap_init(); }
  void TearDown() override { am_engine_sap_fini(); }
};
::testing::Environment* const tables_env = ::testing::AddGlobalTestEnvironment(new TablesEnvironment);

// The function-local static builds "<embed" once in each of the three unit modes, and its
// destructor releases them at exit. A mode outside 0 to 2 falls back to the mode-0 keyword.
const bt_str* EmbedKeyword(int32_t mode) {
  struct Keywords {
    bt_str by_mode[3]{};
    Keywords() {
      const uint32_t flags[3] = {0, BT_FLAG_MODE_LE16, BT_FLAG_MODE_BE16};
      for (int m = 0; m < 3; ++m) bt_str_init(&by_mode[m], "<embed", 6, flags[m]);
    }
    ~Keywords() {
      for (auto& k : by_mode) bt_str_fini(&k);
    }
  };
  static const Keywords keywords;
  return &keywords.by_mode[mode >= 0 && mode < 3 ? mode : 0];
}

}  // namespace

// Makes two runs per size in kReadSizes: one with sctrl_debug_read_unit set to the size, and one
// with the read unit at 2147483647 and the I/O delivering at most size bytes per read. Each run
// gets its own MemoryIo and FaultIo, so its counts cover that run alone. Runs come back in size
// order, read unit first.
std::vector<ScanRun> ScanAtEveryReadSize(const Bytes& bytes, ScanEntry entry, uint32_t max_len, int32_t arg) {
  std::vector<ScanRun> runs;
  for (uint32_t size : kReadSizes) {
    for (bool chunked : {false, true}) {
      sapscan_test::MemoryIo memory(bytes);
      sapscan_test::IoFaults faults;
      if (chunked) faults.chunk = size;
      sapscan_test::FaultIo io(memory.plugin(), faults);
      // ReadUnit puts the previous sctrl_debug_read_unit back when the iteration ends.
      ReadUnit unit(chunked ? 2147483647 : int32_t(size));
      const int32_t verdict = entry(io.plugin(), max_len, arg);
      runs.push_back({(chunked ? "chunk " : "read unit ") + std::to_string(size), verdict, io.counts()});
    }
  }
  return runs;
}

// thread_local keeps each thread's record apart; callers call Reset before a scan.
ScannerRecord& Record() {
  thread_local ScannerRecord record;
  return record;
}

int32_t TakeAll(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  ++Record().calls;
  *out = cur + length;
  return 0;
}

// Returns 9 as soon as any '!' is in the chunk, leaving *out unset; otherwise it consumes
// everything.
int32_t Bang(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  ++Record().calls;
  if (memchr(cur, '!', length)) return 9;
  *out = cur + length;
  return 0;
}

// n is the offset of the first 'X', or the whole length. Those n bytes are appended to consumed
// and *out moves past them. For "abX" it records "ab", leaves *out at the X and returns -1, so the
// next call starts at the same X.
int32_t StuckAtX(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  ScannerRecord& r = Record();
  ++r.calls;
  r.flags_seen |= ctx->flags;
  const void* x = memchr(cur, 'X', length);
  const uint32_t n = x ? uint32_t(static_cast<const uint8_t*>(x) - cur) : length;
  r.consumed.append(reinterpret_cast<const char*>(cur), n);
  *out = cur + n;
  return x ? -1 : 0;
}

int32_t AlwaysStuck(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t, uint8_t** out, int32_t) {
  ++Record().calls;
  *out = cur;
  return -1;
}

// Moves by one unit of the mode, or by the whole remainder when fewer bytes than a unit are left,
// and always asks to be called again.
int32_t OneUnit(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t mode) {
  ++Record().calls;
  const uint32_t unit = bt::UnitSize(uint32_t(mode));
  *out = cur + (length < unit ? length : unit);
  return -1;
}

// Scans every byte. A '!' returns 9 at once. Only the first 'R' sets the root's matched1, to 22.
// Each 'C' forks a stream that is pushed onto the head of ctx->streams with its prev and next
// links fixed, and its context's matched0 set to 21. A failed scan_new_stream is skipped.
int32_t Deferring(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  ++Record().calls;
  for (uint32_t i = 0; i < length; ++i) {
    if (cur[i] == '!') return 9;
    if (cur[i] == 'R' && ctx->matched1 == 0) ctx->matched1 = 22;
    if (cur[i] == 'C') {
      if (scan_stream* s = scan_new_stream(ctx, 0, scan_copy_input, TakeAll)) {
        s->next = ctx->streams;
        if (ctx->streams) ctx->streams->prev = s;
        ctx->streams = s;
        s->ctx->matched0 = 21;
      }
    }
  }
  *out = cur + length;
  return 0;
}

// After a match, one more whole unit must follow the keyword. '>' or ' ' there gives 4; any other
// character moves *out one unit past the match start and returns -1, so the search resumes beyond
// it. If the unit is not there yet, final input gives 4 and otherwise the match is kept for the
// next call.
int32_t Embed(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t mode) {
  ScannerRecord& r = Record();
  ++r.calls;
  r.flags_seen |= ctx->flags;
  const bt_str* keyword = EmbedKeyword(mode);
  const uint32_t unit = bt::UnitSize(uint32_t(mode));
  int matched = 0;
  const uint32_t at = bt_str_search(keyword, cur, length, uint32_t(mode), &matched);
  if (!matched) {
    *out = cur + at;  // keeps a tail that may begin the keyword
    return 0;
  }
  const uint32_t after = at + keyword->size;
  if (bt::WholeUnits(length, uint32_t(mode)) >= after + unit) {
    const int c = bt::AsciiUnit(cur + after, uint32_t(mode));
    if (c == '>' || c == ' ') return 4;
    *out = cur + at + unit;
    return -1;
  }
  if (ctx->flags & SCAN_CTX_FINAL) return 4;
  *out = cur + at;
  return 0;
}

// State 0 looks for an opening quote and starts a fresh child with state 1. In state 1, the bytes
// up to the closing quote, or to the end of the chunk, go to the child through Embed, so a value
// may span calls with the child and state kept. A positive verdict returns at once. The whole
// chunk is always consumed.
int32_t QuotedValues(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  ++Record().calls;
  uint8_t* p = cur;
  uint8_t* const end = cur + length;
  while (p < end) {
    if (ctx->state == 0) {
      auto* quote = static_cast<uint8_t*>(memchr(p, '"', size_t(end - p)));
      if (!quote) break;
      // Any child left over is released before a new value starts.
      scan_free_ctx(ctx->child);
      ctx->child = scan_new_ctx(ctx, SCAN_CTX_CHILD_SIZE, 0);
      ctx->state = 1;
      p = quote + 1;
      continue;
    }
    auto* quote = static_cast<uint8_t*>(memchr(p, '"', size_t(end - p)));
    uint8_t* const stop = quote ? quote : end;
    int32_t verdict = 0;
    if (stop > p) scan_next_buf(ctx->child, scan_copy_input, Embed, p, uint32_t(stop - p), 0, -1, 0, &verdict);
    if (verdict > 0) return verdict;
    p = stop;
    if (!quote) break;
    // Marking the child final before the empty call lets Embed decide on an "<embed" that ends the
    // value. The test guards against a child that scan_new_ctx did not create.
    if (ctx->child) ctx->child->flags |= SCAN_CTX_FINAL;
    scan_next_buf(ctx->child, scan_copy_input, Embed, p, 0, 0, -1, 0, &verdict);
    if (verdict > 0) return verdict;
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    ctx->state = 0;
    p = quote + 1;
  }
  *out = end;
  return 0;
}
