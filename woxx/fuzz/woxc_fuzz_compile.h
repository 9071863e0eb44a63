// What the compiler fuzz targets share: the one-time set-up and one
// compile-and-write of a whole document, which either compiles or reports.
#pragma once

#include <openssl/bio.h>
#include <stdio.h>

#include "woxc_compiler.h"

inline void WoxcFuzzSetUpOnce() {
  static bool once = [] {
    woxc_build_case_tables();
    woxc_stdout = 0;  // quiet: diagnostics are the subject, not the output
    return true;
  }();
  (void)once;
}

inline void WoxcFuzzCompile(const char* doc, size_t size) {
  BIO* in = BIO_new_mem_buf(doc, static_cast<int>(size));
  woxc_blob_header hdr{};
  woxc_kept kept{};
  if (woxc_compile("/nonexistent", in, &hdr, &kept) == 0) {
    FILE* out = fopen("/dev/null", "wb");
    woxx_write_filters(&hdr, out);
    fclose(out);
    woxc_release_kept(&kept);
  }
  BIO_free(in);
}
