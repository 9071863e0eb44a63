// Fuzz target: the text and binary entry points (markup machine, forked
// streams and value scanners) in the three unit modes at the read size and
// short-read size the first bytes choose; the rest is the page.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzz_setup.h"
#include "sapscan.h"
#include "sapscan_ctx.h"
#include "test_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sapscan_fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t mode = data[0] % 3;
  sapscan_test::IoFaults faults;
  faults.chunk = data[1];
  sctrl_debug_read_unit = data[2] ? int32_t(data[2]) * (data[3] & 0x80 ? 16 : 1) : 2147483647;
  const uint32_t max_len = (data[3] & 0x40) ? uint32_t(data[3] & 0x3f) * 64 : 0;
  const std::string page(reinterpret_cast<const char*>(data + 4), size - 4);
  sapscan_test::MemoryIo memory(page);
  for (int entry = 0; entry < 2; ++entry) {
    sapscan_test::FaultIo io(memory.plugin(), faults);
    // A negative verdict is the driver's answer for a reading it found stuck
    // (logged at level 3); what must never happen is a read past the bound.
    if (entry == 0)
      sapscan_scan_text(io.plugin(), "fuzz.html", max_len, mode);
    else
      sapscan_scan_bin(io.plugin(), "fuzz.html", max_len, mode);
    if (max_len != 0 && io.counts().highest > max_len) abort();
  }
  return 0;
}
