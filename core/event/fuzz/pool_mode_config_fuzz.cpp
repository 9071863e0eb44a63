// The global configuration file comes from the agent: any content must give a
// mode of 0, 1 or 2 and nothing else.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zorb_ctx.h"
#include "zorb_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool in_scratch_dir = [] {
    static char dir[] = "/tmp/fuzz_poolmode_XXXXXX";
    zorb_log_mask = 0;
    return mkdtemp(dir) != nullptr && chdir(dir) == 0;
  }();
  if (!in_scratch_dir) abort();
  FILE* f = fopen("amgblcfg.xml", "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  int32_t mode = zorb_thread_pool_mode_get_from_config();
  if (mode < 0 || mode > 2) __builtin_trap();
  return 0;
}
