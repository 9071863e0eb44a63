// Archives come from outside (plug-in packages, code archives): walk any
// bytes as one, accepting no entry so nothing is written.
#include "woxa_core/unzip.h"

#include <stdio.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/woxa_unzip_fuzz.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) == ssize_t(size))
    WoxaCore::Unzip(std::string(path), "/nonexistent", [](void*, const WoxaCore::UnzipEntry*, const wxString&) { return false; },
                    nullptr);
  close(fd);
  unlink(path);
  return 0;
}
