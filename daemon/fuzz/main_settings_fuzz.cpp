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

  static std::string path = [] {
    char tmpl[] = "/tmp/fuzz_wox_am_ini.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    std::string p = tmpl;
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
