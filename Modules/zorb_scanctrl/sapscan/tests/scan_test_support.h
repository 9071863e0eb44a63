// Helpers for the scan-frame and scanner tests: the tables built once for the
// whole program, the read sizes every verdict must hold at, and small test
// scanners with a per-thread record of what they saw.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bt_test_util.h"
#include "sapscan_ctx.h"
#include "test_io.h"

// Sets sctrl_debug_read_unit for a scope.
class ReadUnit {
 public:
  explicit ReadUnit(int32_t unit) : saved_(sctrl_debug_read_unit) { sctrl_debug_read_unit = unit; }
  ~ReadUnit() { sctrl_debug_read_unit = saved_; }
  ReadUnit(const ReadUnit&) = delete;
  ReadUnit& operator=(const ReadUnit&) = delete;

 private:
  int32_t saved_;
};

// Read sizes every verdict must be the same at.
inline const std::vector<uint32_t> kReadSizes = {1, 3, 64, 4032};

struct ScanRun {
  std::string how;  // "read unit N" or "chunk N"
  int32_t verdict;
  sapscan_test::IoCounts counts;
};

using ScanEntry = int32_t (*)(const VSIOPlugIn* io, uint32_t max_len, int32_t arg);

// The entry over bytes in memory at every read size, once asked through
// sctrl_debug_read_unit and once delivered in short reads.
std::vector<ScanRun> ScanAtEveryReadSize(const Bytes& bytes, ScanEntry entry, uint32_t max_len = 0,
                                         int32_t arg = 0);

// What the test scanners saw, per thread; Reset() before each scan.
struct ScannerRecord {
  std::string consumed;  // bytes the recorder consumed, in order
  uint32_t calls = 0;
  uint64_t flags_seen = 0;  // OR of the context flags at every call
  void Reset() { *this = ScannerRecord(); }
};
ScannerRecord& Record();

// Consumes everything, asks for more.
int32_t TakeAll(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t);
// Verdict 9 at a '!', else consumes everything.
int32_t Bang(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t);
// Consumes (and records) up to the next 'X', where it returns -1 without
// moving: stuck there.
int32_t StuckAtX(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t);
// -1 without moving, every time.
int32_t AlwaysStuck(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t);
// One unit of the mode per call, -1.
int32_t OneUnit(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t mode);
// Deferred verdicts: at 'C' a forked stream records 21 in its matched0, at
// 'R' the root records 22 in its matched1, '!' answers 9.
int32_t Deferring(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t);
// "<embed" followed by '>' or a blank, or ending the final input: verdict 4.
// Reads its text in the unit mode it is given.
int32_t Embed(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t mode);
// Feeds what stands between double quotes to a child context that sniffs its
// unit mode and runs Embed, closing each value with a final call that brings
// no byte.
int32_t QuotedValues(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t);
