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
  // In memory (/dev/shm) when there is one: a disk file system flushes the
  // rewritten file on each close.
  static char in_memory[] = "/dev/shm/fuzz_poolmode_XXXXXX";
  static char on_disk[] = "/tmp/fuzz_poolmode_XXXXXX";
  static const char* dir = nullptr;
  static const bool in_scratch_dir = [] {
    zorb_log_mask = 0;
    dir = mkdtemp(in_memory);
    if (dir == nullptr) dir = mkdtemp(on_disk);
    if (dir == nullptr || chdir(dir) != 0) return false;
    atexit([] {
      unlink("amgblcfg.xml");
      rmdir(dir);
    });
    return true;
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
