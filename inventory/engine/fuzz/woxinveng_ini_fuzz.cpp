// "woxinveng.ini" bytes through the reader and the settings it applies.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "woxinv_log.h"

namespace {

void Quiet(uint32_t, uint32_t, const char*, const char*, const char*, uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // In memory (/dev/shm) when there is one: a disk file system flushes the
  // rewritten file on each close.
  static const std::string path = [] {
    char in_memory[] = "/dev/shm/woxinveng_fuzz_XXXXXX";
    int fd = mkstemp(in_memory);
    if (fd >= 0) {
      close(fd);
      return std::string(in_memory);
    }
    char name[] = "/tmp/woxinveng_fuzz_XXXXXX";
    fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  WOXINV_LOGGER::GetInstance()->RegisterLogCallback(Quiet);
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  WOXINV_Config config;
  if (config.ReadConfig(path) == 0) config.SetConfig();
  return 0;
}
