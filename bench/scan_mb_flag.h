// The --scan_mb=N option of the benchmarks that scan a large text or file.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <algorithm>

// Removes every --scan_mb=N from the arguments (the rest goes to Google
// Benchmark) and returns the last N given, at least 1; fallback without one.
inline size_t TakeScanMbFlag(int* argc, char** argv, size_t fallback);

// Removes every "<name>N" (name ends with "=") from the arguments and returns
// the last N given, at least 1; fallback without one. The benchmarks' smoke
// run makes their data tiny with it.
inline size_t TakeCountFlag(int* argc, char** argv, const char* name, size_t fallback) {
  const size_t len = strlen(name);
  size_t n = fallback;
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    if (strncmp(argv[i], name, len) == 0)
      n = std::max<size_t>(1, strtoul(argv[i] + len, nullptr, 10));
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  return n;
}

inline size_t TakeScanMbFlag(int* argc, char** argv, size_t fallback) {
  size_t mb = fallback;
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    if (strncmp(argv[i], "--scan_mb=", 10) == 0)
      mb = std::max<size_t>(1, strtoul(argv[i] + 10, nullptr, 10));
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  return mb;
}
