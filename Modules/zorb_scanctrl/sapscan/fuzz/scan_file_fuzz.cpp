// Fuzz target: scan_file with the PDF and GIFAR scanners, and the byte-order
// mark test, over the fault-injecting I/O plug-in. The first eight bytes
// choose the faults, the limit and the read unit; the rest is the file.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_setup.h"
#include "sapscan.h"
#include "sapscan_ctx.h"
#include "test_io.h"
#include "zorb_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sapscan_fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t flags = data[3];
  sapscan_test::IoFaults faults;
  faults.chunk = data[0];
  const uint16_t fail_at = uint16_t(data[1] | data[2] << 8);
  if (fail_at != 0xffff) faults.fail_read_at = fail_at;
  faults.fail_seek = (flags & 0x01) && (flags & 0x80);  // rare: most inputs should be read
  faults.seek_skew = (flags & 0x02) && (flags & 0x80) ? 1 : 0;
  if (flags & 0x04) faults.over_report_at = data[7] * 16;
  const uint32_t max_len = (flags & 0x08) ? uint32_t(data[4] | data[5] << 8) : 0;
  const int32_t mode = (flags >> 4) & 0x3;
  sctrl_debug_read_unit = (flags & 0x40) ? data[6] : 2147483647;

  const std::string file(reinterpret_cast<const char*>(data + 8), size - 8);
  sapscan_test::MemoryIo memory(file);
  // Both scanners answer 1 or nothing, and no scan reads past its limit.
  auto check = [&](int32_t verdict, const sapscan_test::FaultIo& io) {
    if (verdict > 1 || (max_len != 0 && io.counts().highest > max_len)) abort();
  };
  {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    check(sapscan_scan_pdf(io.plugin(), "fuzz.pdf", max_len, mode == 3 ? 0 : mode), io);
  }
  {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    check(sapscan_scan_gifar(io.plugin(), "fuzz.gif", max_len, mode == 3 ? 0 : mode), io);
  }
  {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    int unit_mode = 0;
    sapscan_get_encoding(io.plugin(), &unit_mode);
  }
  return 0;
}
