// The rule compiler over arbitrary documents: whatever the bytes, it either
// compiles or reports and returns 1; it never crashes or overruns.
#include <openssl/bio.h>
#include <stdio.h>

#include "woxc_compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    woxc_build_case_tables();
    woxc_stdout = 0;  // quiet: diagnostics are the subject, not the output
    return true;
  }();
  (void)once;
  if (size > (1u << 20)) return 0;
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  woxc_blob_header hdr{};
  woxc_kept kept{};
  if (woxc_compile("/nonexistent", in, &hdr, &kept) == 0) {
    FILE* out = fopen("/dev/null", "wb");
    woxx_write_filters(&hdr, out);
    fclose(out);
    woxc_release_kept(&kept);
  }
  BIO_free(in);
  return 0;
}
