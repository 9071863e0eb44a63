// Test tool: runs one script-scanner entry point over a file through the
// fault-injecting I/O plug-in and prints the verdict and the read counts.
//
//   sapscan_probe [--read-unit N] [--chunk K] [--max-len N] [--mode M] [--log MASK]
//                 [--type T] [--subtype S] [--ext E] ENTRY FILE...
//   ENTRY: pdf | gifar | encoding | gifar-jar | asp | dtype | text | bin
// The daemon's log lines (off unless --log gives a level mask) go to stderr.
//
// Output, one line per file: "verdict=V reads=R highest=H" (encoding:
// "encoding=E mode=M reads=R highest=H"; dtype: "type=T subtype=S reads=R
// highest=H", from the engine's type T,S and the extension E, none when not
// given). Exit 0, or 2 for bad arguments or an unreadable file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sapscan.h"
#include "sapscan_ctx.h"
#include "sapscan_type_scanners.h"
#include "test_io.h"
#include "zorb_log.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: sapscan_probe [--read-unit N] [--chunk K] [--max-len N] [--mode M] [--log MASK] "
          "[--type T] [--subtype S] [--ext E] pdf|gifar|encoding|gifar-jar|asp|dtype|text|bin FILE...\n");
  return 2;
}

// One file through the entry; its output line without the counts. False
// for an unknown entry.
bool Probe(const std::string& entry, const std::string& path, VSIOPlugIn* io, uint32_t max_len, int32_t mode,
           int32_t type, int32_t subtype, const char* ext) {
  if (entry == "pdf" || entry == "gifar" || entry == "gifar-jar" || entry == "asp" || entry == "text" ||
      entry == "bin") {
    int32_t verdict = 0;
    if (entry == "pdf")
      verdict = sapscan_scan_pdf(io, path.c_str(), max_len, mode);
    else if (entry == "gifar")
      verdict = sapscan_scan_gifar(io, path.c_str(), max_len, mode);
    else if (entry == "text")
      verdict = sapscan_scan_text(io, path.c_str(), max_len, mode);
    else if (entry == "bin")
      verdict = sapscan_scan_bin(io, path.c_str(), max_len, mode);
    else if (entry == "gifar-jar")
      verdict = sapscan_scan_gifar_jar(io, path.c_str(), mode);
    else
      verdict = scan_file(io, path.c_str(), max_len, mode, scan_asp_buf_for_active_content);
    printf("verdict=%d", int(verdict > 0 ? verdict : 0));
  } else if (entry == "encoding") {
    int sniffed = 0;
    const int encoding = sapscan_get_encoding(io, &sniffed);
    printf("encoding=%d mode=%d", encoding, sniffed);
  } else if (entry == "dtype") {
    sapscan_check_dtype(io, ext, &type, &subtype);
    printf("type=%d subtype=%d", int(type), int(subtype));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sapscan_test::IoFaults faults;
  uint32_t max_len = 0;
  int32_t mode = 0, type = 117, subtype = -1;
  std::string ext;
  bool has_ext = false;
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
    else if (option == "--type")
      type = int32_t(value);
    else if (option == "--subtype")
      subtype = int32_t(value);
    else if (option == "--ext")
      ext = argv[i + 1], has_ext = true;
    else
      return Usage();
  }
  if (argc - i < 2) return Usage();
  const std::string entry = argv[i];
  am_engine_sap_init();
  int rc = 0;
  for (int f = i + 1; f < argc && rc == 0; ++f) {
    const std::string path = argv[f];
    sapscan_test::FileIo file(path);
    if (!file.ok()) {
      fprintf(stderr, "sapscan_probe: cannot open %s\n", path.c_str());
      rc = 2;
      break;
    }
    sapscan_test::FaultIo io(file.plugin(), faults);
    if (!Probe(entry, path, io.plugin(), max_len, mode, type, subtype, has_ext ? ext.c_str() : nullptr)) {
      rc = Usage();
      break;
    }
    printf(" reads=%u highest=%llu\n", io.counts().reads, (unsigned long long)io.counts().highest);
  }
  am_engine_sap_fini();
  return rc;
}
