// Deciphers arbitrary bytes, as a buffer and as a whole file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "zorb_content.h"

// Deciphering has no tag to check, so any input must succeed in memory with its length kept;
// anything else aborts and counts as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ContentMgr* mgr = ContentMgr::GetInstance();
  std::vector<unsigned char> out(size + 1);
  int len = 0;
  if (!mgr->DecryptContentAES256GCM(data, static_cast<int>(size), out.data(), len) || len != static_cast<int>(size))
    abort();

  // An anonymous in-memory file, reached through /proc/self/fd, feeds the same bytes to the
  // path-based reader without touching disk.
  int fd = memfd_create("fuzz_content", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char* buffer = nullptr;
    int length = 0;
    // The file reader may fail here, but when it succeeds the length must match the input.
    if (mgr->DecryptFileToBuffer(path, buffer, length)) {
      if (length != static_cast<int>(size)) abort();
      free(buffer);
    }
  }
  close(fd);
  return 0;
}
