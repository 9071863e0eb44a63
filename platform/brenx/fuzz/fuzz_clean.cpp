// The clean calls on arbitrary bytes: VSCleanVirus on a file by path and
// VSCleanVirusFD on an unnamed copy, with extraction off and on. Whatever
// the bytes, a failed clean leaves them as they were.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenx.h"
#include "fuzz_engine.h"

namespace {

// Without and with archive extraction.
VSCTYPE engines[2] = {0, 0};

const char* Dir() {
  static char dir[] = "/tmp/brenx_fuzz_clean_XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(dir)) abort();
    atexit([] { rmdir(dir); });
    return true;
  }();
  (void)made;
  return dir;
}

bool WriteAt(int fd, const uint8_t* data, size_t size) {
  return ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
}

std::string ReadBack(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

// The engines read and compile their pattern before the first input:
// libFuzzer does not time this, and a loaded machine could take it past the
// per-input time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (bool extract : {false, true}) {
    engines[extract] = NewFuzzEngine();
    VSSetExtractArchiveFlag(engines[extract], extract ? 1 : 0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = std::string(Dir()) + "/target";
  for (bool extract : {false, true}) {
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || !WriteAt(file, data, size)) abort();
    close(file);
    if (VSCleanVirus(engines[extract], path.c_str(), 0, 0, 0) != 0) {
      const int again = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (again < 0 || ReadBack(again) != input) abort();  // a failed clean changes nothing
      close(again);
    }
    unlink(path.c_str());

    const int copy = memfd_create("brenx_fuzz_clean", MFD_CLOEXEC);
    if (copy < 0 || !WriteAt(copy, data, size)) abort();
    if (VSCleanVirusFD(engines[extract], copy) != 0 && ReadBack(copy) != input) abort();
    close(copy);
  }
  return 0;
}
