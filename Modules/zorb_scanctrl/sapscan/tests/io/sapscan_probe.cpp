// Test tool: runs one script-scanner entry point over a file through the
// fault-injecting I/O plug-in and prints the verdict and the read counts.
//
//   sapscan_probe [--read-unit N] [--chunk K] [--max-len N] [--mode M] [--log MASK] ENTRY FILE
//   ENTRY: pdf | gifar | encoding
// The daemon's log lines (off unless --log gives a level mask) go to stderr.
//
// Output, one line: "verdict=V reads=R highest=H" (encoding: "encoding=E
// mode=M reads=R highest=H"). Exit 0, or 2 for bad arguments or an
// unreadable file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sapscan.h"
#include "sapscan_ctx.h"
#include "test_io.h"
#include "zorb_log.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: sapscan_probe [--read-unit N] [--chunk K] [--max-len N] [--mode M] [--log MASK] "
          "pdf|gifar|encoding FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sapscan_test::IoFaults faults;
  uint32_t max_len = 0;
  int32_t mode = 0;
  zorb_log_mask = 0;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string option = argv[i];
    const long value = strtol(argv[i + 1], nullptr, 10);
    if (option == "--read-unit")
      sctrl_debug_read_unit = int32_t(value);
    else if (option == "--chunk")
      faults.chunk = uint32_t(value);
    else if (option == "--max-len")
      max_len = uint32_t(value);
    else if (option == "--mode")
      mode = int32_t(value);
    else if (option == "--log")
      zorb_log_mask = uint32_t(strtoul(argv[i + 1], nullptr, 0));
    else
      return Usage();
  }
  if (argc - i != 2) return Usage();
  const std::string entry = argv[i], path = argv[i + 1];

  sapscan_test::FileIo file(path);
  if (!file.ok()) {
    fprintf(stderr, "sapscan_probe: cannot open %s\n", path.c_str());
    return 2;
  }
  sapscan_test::FaultIo io(file.plugin(), faults);
  am_engine_sap_init();
  int rc = 0;
  if (entry == "pdf" || entry == "gifar") {
    const int32_t verdict = entry == "pdf" ? sapscan_scan_pdf(io.plugin(), path.c_str(), max_len, mode)
                                           : sapscan_scan_gifar(io.plugin(), path.c_str(), max_len, mode);
    printf("verdict=%d", int(verdict));
  } else if (entry == "encoding") {
    int sniffed = 0;
    const int encoding = sapscan_get_encoding(io.plugin(), &sniffed);
    printf("encoding=%d mode=%d", encoding, sniffed);
  } else {
    rc = Usage();
  }
  am_engine_sap_fini();
  if (rc == 0) printf(" reads=%u highest=%llu\n", io.counts().reads, (unsigned long long)io.counts().highest);
  return rc;
}
