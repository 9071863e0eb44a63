// Settings texts (-o and the "main" line) and whole settings files.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  parse_main_settings(text.c_str());

  // In memory (/dev/shm) when there is one: a disk file system flushes the
  // rewritten file on each close.
  static std::string path = [] {
    char in_memory[] = "/dev/shm/fuzz_wox_am_ini.XXXXXX";
    char tmpl[] = "/tmp/fuzz_wox_am_ini.XXXXXX";
    int fd = mkstemp(in_memory);
    const char* made = in_memory;
    if (fd < 0) {
      fd = mkstemp(tmpl);
      made = tmpl;
    }
    if (fd >= 0) close(fd);
    std::string p = made;
    atexit([] { unlink(path.c_str()); });
    return p;
  }();
  if (FILE* fp = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, fp);
    fclose(fp);
    read_settings_file(path.c_str());
  }
  return 0;
}
