// Compiles the input as a regular expression and scans the input with it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "woxc_bpreg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string expr(reinterpret_cast<const char*>(data), size);
  woxc_bpreg t{};
  if (bpreg_compile(expr.c_str(), static_cast<int>(size), &t) != 0) return 0;
  uint32_t state = 0;
  int at = 0;
  const int n = static_cast<int>(size);
  while (at < n) {
    const int r = bpreg_scan(&t, &state, data + at, n - at);
    if (r < 0 || state == 0) break;
    at += r + 1;
  }
  return 0;
}
