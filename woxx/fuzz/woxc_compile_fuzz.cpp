// The rule compiler over arbitrary documents: whatever the bytes, it either
// compiles or reports and returns 1; it never crashes or overruns.
#include "woxc_fuzz_compile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WoxcFuzzSetUpOnce();
  if (size > (1u << 20)) return 0;
  WoxcFuzzCompile(reinterpret_cast<const char*>(data), size);
  return 0;
}
