// Fuzz target: the data-type re-classification and the type, script and
// server-script scanners over the fault-injecting I/O plug-in. The first
// eight bytes choose the incoming type, the extension, the faults, the read
// unit and the unit mode; the rest is the file.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzz_setup.h"
#include "sapscan.h"
#include "sapscan_ctx.h"
#include "sapscan_type_scanners.h"
#include "test_io.h"
#include "zorb_log.h"

namespace {

struct Dt {
  int32_t type, sub;
};
const Dt kTypes[] = {{18, -1}, {28, -1}, {28, 1}, {5, -1},  {117, -1}, {-2, -1}, {-1, 1},
                     {-1, 4},  {-1, 10}, {-1, 11}, {-1, 16}, {-1, 15}, {4003, -1}, {6005, -1}};

const std::string kLongExt(4096, 'j');
const char* const kExts[] = {nullptr, "", "JS", "es", "txt", "csv", "com", "xap", "sapc", "alf",
                             kLongExt.c_str(), "\xc3\xa9t\xc3\xa9", "\xff\xfe"};

// Verdicts each scanner may give (0 always allowed).
struct Scanner {
  scan_scanner_fn fn;
  int32_t verdicts[2];
};
const Scanner kScanners[] = {
    {scan_swift, {SAPSCAN_SWIFT, SAPSCAN_SWIFT}},
    {scan_text_buf_for_swift_mt940, {SAPSCAN_SWIFT, SAPSCAN_SWIFT}},
    {scan_text_buf_for_batch, {SAPSCAN_BATCH, SAPSCAN_BATCH}},
    {scan_text_buf_for_script, {SAPSCAN_SCRIPT_JS, SAPSCAN_SCRIPT_VBS}},
    {scan_asp_buf_for_active_content, {SAPSCAN_TOKEN_ASP, SAPSCAN_TOKEN_PHP}},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sapscan_fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const Dt in = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const char* ext = kExts[data[1] % (sizeof kExts / sizeof kExts[0])];
  const uint8_t flags = data[2];
  sapscan_test::IoFaults faults;
  faults.chunk = data[3];
  if (flags & 0x01) faults.fail_read_at = data[4] * 32;
  faults.fail_seek = (flags & 0x02) && (flags & 0x80);  // rare: most inputs should be read
  faults.seek_skew = (flags & 0x04) && (flags & 0x80) ? 1 : 0;
  if (flags & 0x08) faults.over_report_at = data[5] * 16;
  // Sizes from 2 GiB up: negative, or wrapped to small, in the 32-bit slot.
  if (flags & 0x10) faults.reported_size = (int64_t(1) << (31 + (data[5] & 3))) + data[6];
  const int32_t mode = data[7] % 3;
  sctrl_debug_read_unit = (flags & 0x20) ? (data[6] ? data[6] : 1) : 2147483647;

  const std::string file(reinterpret_cast<const char*>(data + 8), size - 8);
  sapscan_test::MemoryIo memory(file);
  {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    Dt dt = in;
    if (sapscan_check_dtype(io.plugin(), ext, &dt.type, &dt.sub) != 0) abort();
  }
  {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    int32_t lines = 0;
    const int32_t bits = check_text_file(io.plugin(), data[4] & 3, mode, data[5] % 3, &lines);
    if (bits != 0 && !(bits & SAPSCAN_TEXT)) abort();
  }
  for (const Scanner& s : kScanners) {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    const int32_t verdict = scan_file(io.plugin(), "fuzz", (flags & 0x40) ? 4096 : 0, mode, s.fn);
    if (verdict > 0 && verdict != s.verdicts[0] && verdict != s.verdicts[1]) abort();
  }
  {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    const int32_t verdict = sapscan_scan_gifar_jar(io.plugin(), "fuzz.jar", mode);
    if (verdict > 1 || io.counts().highest > 6) abort();
  }
  return 0;
}
