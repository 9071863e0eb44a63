// The scan frame: contexts, the scan loops, sniffing, and scan_file over the
// memory and fault-injecting I/O plug-ins.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "log_capture.h"
#include "scan_test_support.h"

namespace {

// Deleter so a Tree frees its context through scan_free_ctx when the test ends, including after a
// failed ASSERT.
struct TreeFree {
  void operator()(scan_ctx* c) const { scan_free_ctx(c); }
};
using Tree = std::unique_ptr<scan_ctx, TreeFree>;

// Appends bytes at ctx->end as if they had been read and adds them to total. The ASSERT checks the
// space left before buf_end; on failure it returns only from Put.
void Put(scan_ctx* ctx, const Bytes& bytes) {
  ASSERT_LE(bytes.size(), size_t(ctx->buf_end - ctx->end));
  memcpy(ctx->end, bytes.data(), bytes.size());
  ctx->end += bytes.size();
  ctx->total += bytes.size();
}

// The bytes between data and end, which no scanner has taken yet.
Bytes Unconsumed(const scan_ctx* ctx) { return Bytes(reinterpret_cast<char*>(ctx->data), ctx->end - ctx->data); }

// The bytes are wrapped in MemoryIo and then FaultIo so the faults apply and the reads are
// counted. The counts are copied out before both objects go out of scope.
int32_t ScanWith(scan_scanner_fn scanner, const Bytes& bytes, uint32_t max_len = 0,
                 sapscan_test::IoFaults faults = {}, sapscan_test::IoCounts* counts = nullptr) {
  sapscan_test::MemoryIo memory(bytes);
  sapscan_test::FaultIo io(memory.plugin(), faults);
  const int32_t verdict = scan_file(io.plugin(), "test", max_len, 0, scanner);
  if (counts) *counts = io.counts();
  return verdict;
}

// --- contexts ---

TEST(ScanCtx, ChildTakesOnlyTheInheritedBitsUnlessCloned) {
  Tree root(scan_new_ctx(nullptr, 4096, 0));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root, root.get());
  EXPECT_EQ(root->ctx_count, 1);
  EXPECT_EQ(root->encoding, -1);
  // The test expects data to start 64 bytes into buf; scan_buf later fills that room with up to 64
  // bytes of history.
  EXPECT_EQ(root->data - root->buf, 64);
  // Every flag bit is set on the root so the child shows which bits pass. A plain child gets only
  // the SCAN_CTX_INHERITED bits, a state of 0, the root's scan_arg and a depth one greater.
  root->flags = 0xffffffffffffffffull;
  root->state = 7;
  root->scan_arg = 3;
  scan_ctx* plain = scan_new_ctx(root.get(), 128, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->flags, SCAN_CTX_INHERITED);
  EXPECT_EQ(plain->state, 0u);
  EXPECT_EQ(plain->scan_arg, 3);
  EXPECT_EQ(plain->depth, 1);
  root->child = plain;
  plain->state = 5;

  // With the last argument 1 the child copies the parent's flags and state and also clones the
  // parent's child chain. The count of 4 is root, plain, clone and the clone's child.
  scan_ctx* clone = scan_new_ctx(root.get(), 128, 1);
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->flags, root->flags);
  EXPECT_EQ(clone->state, 7u);
  ASSERT_TRUE(clone->child);  // the parent's child is cloned too
  EXPECT_EQ(clone->child->state, 5u);
  EXPECT_EQ(clone->child->depth, 2);
  EXPECT_EQ(root->ctx_count, 4);
  // Freeing the clone also frees its cloned child, so the count drops by two.
  scan_free_ctx(clone);
  EXPECT_EQ(root->ctx_count, 2);
}

TEST(ScanCtx, TheSixtyFourthContextIsMadeTheSixtyFifthRefused) {
  Tree root(scan_new_ctx(nullptr, 4096, 0));
  std::vector<scan_ctx*> made;
  // The root counts as the first context, so 63 more bring the count to 64; the next context and
  // the next stream are both refused.
  for (int i = 0; i < 63; ++i) {
    scan_ctx* c = scan_new_ctx(root.get(), 128, 0);
    ASSERT_TRUE(c) << "context " << i + 2;
    made.push_back(c);
  }
  EXPECT_EQ(root->ctx_count, 64);
  EXPECT_EQ(scan_new_ctx(root.get(), 128, 0), nullptr);
  EXPECT_EQ(scan_new_stream(root.get(), 0, scan_copy_input, TakeAll), nullptr);
  for (scan_ctx* c : made) scan_free_ctx(c);
  EXPECT_EQ(root->ctx_count, 1);
}

// Sizes of 0 and 64 are refused and 65 is accepted: the buffer must be larger than the 64-byte
// head room.
TEST(ScanCtx, TooSmallABufferIsRefused) {
  EXPECT_EQ(scan_new_ctx(nullptr, 64, 0), nullptr);
  EXPECT_EQ(scan_new_ctx(nullptr, 0, 0), nullptr);
  Tree smallest(scan_new_ctx(nullptr, 65, 0));
  EXPECT_TRUE(smallest);
}

TEST(ScanCtx, GrowingKeepsEveryPointerAndTheBytes) {
  Tree ctx(scan_new_ctx(nullptr, 128, 0));
  Put(ctx.get(), "0123456789");
  // window is set 5 bytes before data to check that growing the buffer moves it and keeps the same
  // distance.
  ctx->window = ctx->data - 5;
  ASSERT_EQ(scan_increase_buf(ctx.get(), 1000), 0);
  // 128 + 1000 = 1128 bytes.
  EXPECT_EQ(ctx->buf_size, 1128u);
  EXPECT_EQ(ctx->buf_end - ctx->buf, 1128);
  EXPECT_EQ(ctx->data - ctx->buf, 64);
  EXPECT_EQ(ctx->data - ctx->window, 5);
  EXPECT_EQ(Unconsumed(ctx.get()), "0123456789");
  // An increase that cannot be made returns -12 and leaves the buffer size unchanged.
  EXPECT_EQ(scan_increase_buf(ctx.get(), 0xffffffffu), -12);
  EXPECT_EQ(ctx->buf_size, 1128u);
}

// --- scan_buf ---

int32_t TakeSeven(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  *out = cur + (length < 7 ? length : 7);
  return 0;
}
// These scanners advance *out by at most 7 or 150 bytes and return 0; the test below expects each
// scan_buf call to consume exactly one such step.
int32_t TakeHundredFifty(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  *out = cur + (length < 150 ? length : 150);
  return 0;
}

TEST(ScanBuf, KeepsUpToSixtyFourBytesOfHistory) {
  Bytes text;
  // The text cycles through 50 characters, so each 64-byte slice depends on where it starts.
  for (int i = 0; i < 200; ++i) text.push_back(char('A' + i % 50));
  Tree ctx(scan_new_ctx(nullptr, 4096, 0));
  Put(ctx.get(), text);
  EXPECT_EQ(scan_buf(ctx.get(), TakeSeven, 0), 0);
  EXPECT_EQ(ctx->data - ctx->window, 7);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(ctx->window), 7), text.substr(0, 7));
  EXPECT_EQ(Unconsumed(ctx.get()), text.substr(7));
  EXPECT_EQ(scan_buf(ctx.get(), TakeHundredFifty, 0), 0);
  EXPECT_EQ(ctx->window, ctx->hist);
  // After 7 + 150 = 157 bytes, the history holds the last 64 consumed bytes, offsets 93 to 156,
  // and window points at its start.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(ctx->hist), 64), text.substr(157 - 64, 64));
  EXPECT_EQ(Unconsumed(ctx.get()), text.substr(157));
}

TEST(ScanBuf, EmptyBufferCallsNoScanner) {
  Tree ctx(scan_new_ctx(nullptr, 4096, 0));
  Record().Reset();
  EXPECT_EQ(scan_buf(ctx.get(), TakeAll, 0), 0);
  // With nothing between data and end, the scanner is never called and the result is 0.
  EXPECT_EQ(Record().calls, 0u);
}

TEST(ScanBuf, StuckScannerStopsAfterOneCallAndIsSteppedOverOneUnit) {
  struct Case {
    int32_t mode;
    size_t left;
  } cases[] = {{0, 9}, {1, 8}, {2, 8}};
  for (const Case& c : cases) {
    LogCapture log(1u << 3);
    Tree ctx(scan_new_ctx(nullptr, 4096, 0));
    Put(ctx.get(), "0123456789");
    Record().Reset();
    EXPECT_EQ(scan_buf(ctx.get(), AlwaysStuck, c.mode), -1);
    EXPECT_EQ(Record().calls, 1u);
    EXPECT_TRUE(ctx->flags & SCAN_CTX_STUCK);
    EXPECT_EQ(Unconsumed(ctx.get()).size(), c.left) << "mode " << c.mode;
    EXPECT_TRUE(log.Contains("[0:0]:scan html content failed (get stuck): state=0,mask=0 @0/10"));
  }
}

TEST(ScanBuf, ScannerMovingOneUnitPerCallRunsToTheEnd) {
  for (int32_t mode : {0, 1}) {
    Tree ctx(scan_new_ctx(nullptr, 4096, 0));
    Put(ctx.get(), "0123456789");
    Record().Reset();
    EXPECT_EQ(scan_buf(ctx.get(), OneUnit, mode), -1);
    // Ten one-byte units in mode 0 give ten calls. Mode 1 gives five calls of two bytes each.
    // Either way the scan ends with data at end, no STUCK flag and a result of -1.
    EXPECT_EQ(Record().calls, mode == 0 ? 10u : 5u);
    EXPECT_FALSE(ctx->flags & SCAN_CTX_STUCK);
    EXPECT_EQ(ctx->data, ctx->end);
  }
}

// --- sniff_encoding and unit tests ---

TEST(SniffEncoding, Table) {
  const Bytes ascii128(128, 'a'), ascii200(200, 'x');
  Bytes le, be;
  // 64 units in each byte order: 128 bytes of UTF-16 text.
  for (int i = 0; i < 64; ++i) le += InMode("a", 1), be += InMode("a", 2);
  // Two zero bytes followed by 18 letters, 20 bytes in all.
  const Bytes twenty = Bytes(2, '\0') + Bytes(18, 'q');
  struct Case {
    const char* what;
    Bytes bytes;
    int decide;
    int expect;
  } cases[] = {
      {"UTF-16LE text", le, 0, 1},
      {"UTF-16BE text", be, 0, 2},
      {"plain ASCII", ascii200, 0, 0},
      {"128 ASCII bytes", ascii128, 0, 0},
      {"two zeros then text, undecided", twenty, 0, -1},
      {"two zeros then text, decided", twenty, 1, 0},
      {"eight bytes without zeros", "abcdefgh", 0, 0},
      {"seven bytes", "<embed>", 0, -1},
      {"seven bytes, decided", "<embed>", 1, 0},
      {"zero in the first eight", Bytes("\0<embed>", 8), 0, -1},
      {"zero in the first eight, decided", Bytes("\0<embed>", 8), 1, 0},
      {"short UTF-16LE, decided", InMode("<embed", 1), 1, 1},
      {"many zeros both ways", Bytes(16, '\0'), 0, 0},
      {"empty", "", 0, -1},
      {"empty, decided", "", 1, 0},
  };
  // -1 means undecided. Asked to decide, every case settles: 128 ASCII bytes already decide 0
  // without being asked, while 20 bytes that begin with zeros, 7 bytes, a zero among the first
  // eight bytes and empty input decide only when asked.
  for (const Case& c : cases)
    EXPECT_EQ(sniff_encoding(U8(c.bytes), uint32_t(c.bytes.size()), c.decide), c.expect) << c.what;
}

TEST(UnitTests, LettersAndCharactersByMode) {
  // In mode 1 the letter is the first byte and the second byte must be zero; mode 2 is the
  // reverse. In mode 0 only single ASCII letters count, so '1' and 0xE1 do not.
  EXPECT_EQ(unit_is_letter(U8(Bytes("a\0", 2)), 1), 1);
  EXPECT_EQ(unit_is_letter(U8(Bytes("\0a", 2)), 1), 0);
  EXPECT_EQ(unit_is_letter(U8(Bytes("\0Z", 2)), 2), 1);
  EXPECT_EQ(unit_is_letter(U8(Bytes("1")), 0), 0);
  EXPECT_EQ(unit_is_letter(U8(Bytes("\xe1")), 0), 0);
  EXPECT_EQ(unit_equals(U8(Bytes("<\0", 2)), '<', 1), 1);
  // A nonzero second byte makes a mode 1 unit differ from '<'.
  EXPECT_EQ(unit_equals(U8(Bytes("<\x01", 2)), '<', 1), 0);
  EXPECT_EQ(unit_equals(U8(Bytes("\0<", 2)), '<', 2), 1);
  EXPECT_EQ(unit_equals(U8(Bytes("<")), '<', 0), 1);
}

// --- scan_next_buf ---

TEST(ScanNextBuf, WideInputIgnoresAnOddLastByte) {
  Tree root(scan_new_ctx(nullptr, 4096, 0));
  scan_ctx* child = scan_new_ctx(root.get(), 128, 0);
  root->child = child;
  int32_t verdict = 0;
  // With two-byte units, the odd third byte of "abc" is not taken: the call reports 2 and the
  // child's total is 2.
  EXPECT_EQ(scan_next_buf(child, scan_copy_input, TakeAll, U8(Bytes("abc")), 3, 1, 1, 0, &verdict), 2);
  EXPECT_EQ(child->total, 2u);
}

TEST(ScanNextBuf, GrowsTheBufferAndCollectsIntoTheParent) {
  Tree root(scan_new_ctx(nullptr, 4096, 0));
  scan_ctx* child = scan_new_ctx(root.get(), 128, 0);
  root->child = child;
  // With COLLECT set, the child's consumed bytes are also appended to the root's collected buffer.
  child->flags |= SCAN_CTX_COLLECT;
  const Bytes big(300, 'k');
  int32_t verdict = 0;
  Record().Reset();
  EXPECT_EQ(scan_next_buf(child, scan_copy_input, TakeAll, U8(big), 300, 0, 0, 0, &verdict), 300);
  EXPECT_GE(child->buf_size, 300u + 64);
  EXPECT_EQ(root->collected_len, 300u);
  EXPECT_EQ(Bytes(root->collected, root->collected_len), big);
  // Past 4095 collected bytes nothing more is appended.
  for (int i = 0; i < 13; ++i) scan_next_buf(child, scan_copy_input, TakeAll, U8(big), 300, 0, 0, 0, &verdict);
  // Thirteen batches of 300 make 3900. The fourteenth would reach 4200, past 4095, so that batch
  // is dropped whole and not cut.
  EXPECT_EQ(root->collected_len, 3900u);
}

TEST(ScanNextBuf, NoContextTakesNothingUnlessAVerdictStands) {
  LogCapture log(1u << 5);
  int32_t verdict = 0;
  // Without a context the call logs "invalid context" and takes nothing; with a verdict already
  // set to 4 it reports all 3 bytes as taken.
  EXPECT_EQ(scan_next_buf(nullptr, scan_copy_input, TakeAll, U8(Bytes("abc")), 3, 0, 0, 0, &verdict), 0);
  EXPECT_TRUE(log.Contains("[NULL]:invalid context"));
  verdict = 4;
  EXPECT_EQ(scan_next_buf(nullptr, scan_copy_input, TakeAll, U8(Bytes("abc")), 3, 0, 0, 0, &verdict), 3);
}

// Values between quotes go to a child that sniffs its unit mode. Short
// values, values behind a NUL and values whose last call brings no byte are
// decided by the final call.
TEST(ScanNextBuf, ShortValuesAreDecidedAtTheirEnd) {
  struct Case {
    const char* what;
    Bytes text;
    int32_t expect;
  } cases[] = {
      {"short value", "x=\"<embed>\" y", 4},
      {"keyword ending the value", "x=\"<embed\" y", 4},
      {"value behind a NUL", Bytes("x=\"\0<embed\" y", 13), 4},
      {"long value", "x=\"some text then <embed> and more\" y", 4},
      {"UTF-16LE value", "x=\"" + InMode("<embed", 1) + "\" y", 4},
      {"UTF-16BE value", "x=\"" + InMode("<embed", 2) + "\" y", 4},
      {"keyword not at the end", "x=\"<embedded\" y", 0},
      {"cut keyword", "x=\"<emb\" y", 0},
      {"keyword outside the value", "x=\"abc\" <embed>", 0},
  };
  // Every run returned by ScanAtEveryReadSize must reach the case's verdict, so the result must
  // not depend on how reads split the text.
  for (const Case& c : cases) {
    for (const ScanRun& run : ScanAtEveryReadSize(
             c.text, [](const VSIOPlugIn* io, uint32_t max_len, int32_t arg) {
               return scan_file(io, "t", max_len, arg, QuotedValues);
             }))
      EXPECT_EQ(run.verdict, c.expect) << c.what << " at " << run.how;
  }
}

TEST(ScanNextBuf, SniffedUtf16ForksAKindOneStreamWithTheFinalBit) {
  LogCapture log(1u << 5);
  Tree root(scan_new_ctx(nullptr, 4096, 0));
  scan_ctx* child = scan_new_ctx(root.get(), 128, 0);
  root->child = child;
  const Bytes value = InMode("<embed", 1);
  int32_t verdict = 0;
  Record().Reset();
  // The 12-byte value is under the 128 bytes needed to decide, so the mode stays -1 and Embed is
  // not called yet.
  scan_next_buf(child, scan_copy_input, Embed, U8(value), uint32_t(value.size()), 0, -1, 0, &verdict);
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(child->encoding, -1);  // undecided: fewer than 128 bytes
  EXPECT_EQ(Record().calls, 0u);
  child->flags |= SCAN_CTX_FINAL;
  // The final call decides UTF-16LE, forks a kind-1 stream that carries the FINAL bit, and that
  // stream finds the keyword.
  scan_next_buf(child, scan_copy_input, Embed, nullptr, 0, 0, -1, 0, &verdict);
  EXPECT_EQ(verdict, 4);
  EXPECT_EQ(child->encoding, 1);
  ASSERT_TRUE(child->streams);
  EXPECT_EQ(child->streams->ctx->kind, 1);
  EXPECT_TRUE(child->streams->ctx->flags & SCAN_CTX_FINAL);
  EXPECT_TRUE(log.Contains("[0:1]:Forked sniffed encoding stream - ctx(1,2) @0/12"));
}

TEST(ScanNextBuf, LaterBytesFollowIntoTheSniffedStream) {
  Tree root(scan_new_ctx(nullptr, 4096, 0));
  scan_ctx* child = scan_new_ctx(root.get(), 128, 0);
  root->child = child;
  const Bytes text = InMode(std::string(70, 'a'), 1);  // 140 bytes: decided at once
  int32_t verdict = 0;
  scan_next_buf(child, scan_copy_input, Embed, U8(text), uint32_t(text.size()), 0, -1, 0, &verdict);
  ASSERT_EQ(child->encoding, 1);
  ASSERT_TRUE(child->streams);
  const Bytes tail = InMode(" <embed>", 1);
  scan_next_buf(child, scan_copy_input, Embed, U8(tail), uint32_t(tail.size()), 0, -1, 0, &verdict);
  EXPECT_EQ(verdict, 4);
  // Once decided, later bytes go straight into the forked stream: its total is 140 + 16 = 156.
  EXPECT_EQ(child->streams->ctx->total, text.size() + tail.size());
}

// --- scan_file ---

TEST(ScanFile, EmptyFileCallsNoScannerAndFindsNothing) {
  Record().Reset();
  sapscan_test::IoCounts counts;
  EXPECT_EQ(ScanWith(TakeAll, "", 0, {}, &counts), 0);
  EXPECT_EQ(Record().calls, 0u);
  // One read returns 0 bytes, which ends the scan before any scanner call.
  EXPECT_EQ(counts.reads, 1u);
}

TEST(ScanFile, MaxLen1024ReadsOnceThenTheFinalPass) {
  const Bytes text(5000, 'a');
  sapscan_test::IoCounts counts;
  EXPECT_EQ(ScanWith(TakeAll, text, 1024, {}, &counts), 0);
  // A single read of 1024 bytes reaches the limit; the final pass reads nothing more.
  EXPECT_EQ(counts.reads, 1u);
  EXPECT_EQ(counts.highest, 1024u);
}

// Short reads, a read unit that does not divide the limit, or a limit above
// the root buffer never take the scan past the limit.
TEST(ScanFile, NeverReadsPastTheLimit) {
  const Bytes text(20000, 'a');
  // The limits lie around 4032, the read length the root asks for (as the cf_Read(4032) log line
  // below shows).
  for (uint32_t max_len : {1u, 100u, 1024u, 4031u, 4032u, 5000u, 9999u}) {
    for (const ScanRun& run : ScanAtEveryReadSize(text, [](const VSIOPlugIn* io, uint32_t max_len, int32_t arg) {
           return scan_file(io, "t", max_len, arg, TakeAll);
         }, max_len))
      EXPECT_EQ(run.counts.highest, max_len) << "limit " << max_len << " at " << run.how;
  }
}

TEST(ScanFile, BytesBeyondTheLimitAreNotScanned) {
  const Bytes text = Bytes(1024, 'a') + "!";
  // The '!' sits at offset 1024, so a limit of 1024 stops just before it, 1025 includes it, and 0
  // means no limit.
  EXPECT_EQ(ScanWith(Bang, text, 1024), 0);
  EXPECT_EQ(ScanWith(Bang, text, 1025), 9);
  EXPECT_EQ(ScanWith(Bang, text, 0), 9);
}

TEST(ScanFile, SeekFailuresEndTheScanWithoutReading) {
  struct Case {
    const char* what;
    sapscan_test::IoFaults faults;
    const char* line;
  } cases[] = {
      {"seek fails", {.fail_seek = true}, "vsioplugin->cf_Seek() = -1 failed: -5"},
      {"wrong position", {.seek_skew = 5}, "vsioplugin->cf_Seek() = 5 failed: 0"},
  };
  // A failed seek is logged with -1 and the error -5. A skewed seek reports position 5 and is
  // logged as a failure with 0. In both cases nothing is read and no scanner runs.
  for (const Case& c : cases) {
    LogCapture log(1u << 3);
    Record().Reset();
    sapscan_test::IoCounts counts;
    EXPECT_EQ(ScanWith(Bang, "!!!", 0, c.faults, &counts), 0) << c.what;
    EXPECT_EQ(counts.reads, 0u) << c.what;
    EXPECT_EQ(Record().calls, 0u) << c.what;
    EXPECT_TRUE(log.Contains(c.line)) << c.what;
  }
}

TEST(ScanFile, ReadFailuresScanWhatWasRead) {
  struct Case {
    const char* what;
    Bytes text;
    sapscan_test::IoFaults faults;
    int32_t expect;
  } cases[] = {
      {"verdict before the failure", Bytes(10, 'a') + "!" + Bytes(100, 'a'), {.fail_read_at = 50}, 9},
      {"verdict after the failure", Bytes(60, 'a') + "!", {.fail_read_at = 50}, 0},
      {"verdict in the final pass", Bytes(10, 'a') + "!", {.chunk = 1, .fail_read_at = 11}, 9},
      {"over-report on the first read", "!aaaa", {.over_report_at = 0}, 0},
      {"over-report after the verdict", "a!aaaa", {.chunk = 1, .over_report_at = 3}, 9},
      {"over-report before the verdict", "aaaa!a", {.chunk = 1, .over_report_at = 3}, 0},
  };
  // fail_read_at 50 keeps the '!' at offset 10 but loses the one at 60. With one-byte chunks and
  // failure at 11, the '!' at offset 10 is still found, by the final pass. With one-byte chunks
  // and over-reporting from offset 3, the '!' at offset 1 is found but the one at 4 is not.
  for (const Case& c : cases) {
    LogCapture log(1u << 7);
    EXPECT_EQ(ScanWith(Bang, c.text, 0, c.faults), c.expect) << c.what;
  }
  LogCapture log(1u << 7);
  ScanWith(TakeAll, "abc", 0, {.over_report_at = 0});
  // The first read asks for 4032 bytes and the over-report returns 4033, which is logged as a
  // failure.
  EXPECT_TRUE(log.Contains("vsioplugin->cf_Read(4032) = 4033 failed: 0"));
}

TEST(ScanFile, DeferredVerdictsCountOnlyAtTheEnd) {
  struct Case {
    const char* what;
    Bytes text;
    int32_t expect;
    const char* line;
  } cases[] = {
      {"stream's unclosed comment", "aaCaa", 21, "scan_eval_ctx(): matched[0]=21 of ctx(0,1)"},
      {"direct verdict first", "aaCaa!", 9, nullptr},
      {"root's slot before the streams'", "aCaRa", 22, "scan_eval_ctx(): matched[1]=22 of ctx(0,0)"},
      {"nothing deferred", "aaaa", 0, nullptr},
  };
  // The cases expect a verdict found directly to take precedence over a deferred one, and the
  // root's matched slot to be taken before any stream's.
  for (const Case& c : cases) {
    LogCapture log(1u << 5);
    EXPECT_EQ(ScanWith(Deferring, c.text), c.expect) << c.what;
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << c.what;
    }
  }
}

// A stuck scanner is stepped over the unit it cannot pass: every byte up to
// the limit reaches it once, in order, at any read size.
TEST(ScanFile, StuckScannerSeesEveryByteOnce) {
  Bytes text;
  // 'X' appears at multiples of 97 and at offsets ending in 999, plus two more at the end. The
  // expected output is every other byte, once each and in order.
  for (int i = 0; i < 9000; ++i) text.push_back(i % 97 == 0 || i % 1000 == 999 ? 'X' : char('a' + i % 26));
  text += "XX";
  Bytes expected;
  for (char c : text)
    if (c != 'X') expected.push_back(c);
  for (uint32_t max_len : {0u, 1024u, 5000u}) {
    Bytes limited;
    for (char c : max_len ? text.substr(0, max_len) : text)
      if (c != 'X') limited.push_back(c);
    for (uint32_t size : kReadSizes) {
      // Each read size is tried once as a FaultIo chunk cap and once as the read unit, with the
      // other set to 0.
      for (bool chunked : {false, true}) {
        sapscan_test::MemoryIo memory(text);
        sapscan_test::FaultIo io(memory.plugin(), {.chunk = chunked ? size : 0});
        ReadUnit unit(chunked ? 0 : int32_t(size));
        Record().Reset();
        LogCapture log(1u << 3);
        EXPECT_LE(scan_file(io.plugin(), "t", max_len, 0, StuckAtX), 0);
        EXPECT_EQ(Record().consumed, limited) << "limit " << max_len << (chunked ? " chunk " : " unit ") << size;
        // highest must equal the limit, or all 9002 bytes when there is no limit.
        EXPECT_EQ(io.counts().highest, max_len ? max_len : text.size());
        EXPECT_TRUE(Record().flags_seen & SCAN_CTX_STUCK);
        EXPECT_TRUE(log.Contains("scan html content failed (get stuck)"));
      }
    }
  }
}

TEST(ScanFile, FinalPassSetsTheFinalBitAndLogs) {
  LogCapture log(1u << 5);
  Record().Reset();
  // The trailing "XX" leaves StuckAtX stuck at the end, so the final pass returns -1 with the
  // FINAL bit seen by the scanner.
  EXPECT_EQ(ScanWith(StuckAtX, "abcXX"), -1);
  EXPECT_TRUE(Record().flags_seen & SCAN_CTX_FINAL);
  EXPECT_TRUE(log.Contains("scna_file() EOF: scan_buf() = -1"));
  EXPECT_TRUE(log.Contains("scna_file() EOF: scan_eval_ctx() = -1"));
  log.Clear();
  EXPECT_EQ(ScanWith(Bang, "ab!"), 9);
  // A verdict found directly is logged at end of file as "found = 9".
  EXPECT_TRUE(log.Contains("scna_file() EOF: found = 9"));
}

}  // namespace
