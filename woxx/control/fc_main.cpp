// woxfc: hands a compiled rule blob to the filter driver, or clears the
// driver's configuration. The driver checks the blob's contents itself;
// this tool checks only its size and header words.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "woxa_filter_ioctl.h"

namespace {

const char* prog = "woxfc";

// Expected value of the blob's first word.
constexpr uint32_t kRevision = 5064;
// Expected values of the blob's words 2 to 5; word 1 is not checked.
constexpr uint32_t kVersion[4] = {12, 6, 0, 6431};
// Smallest file size accepted, in bytes.
constexpr off_t kHeaderSize = 4344;

[[noreturn]] void help(int status) {
  // Help asked for with -h goes to stdout; usage errors go to stderr.
  FILE* f = status == 0 ? stdout : stderr;
  fprintf(f,
          "%s - Velmora Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n"
          "  -h               print this help\n"
          "  -c               clear configuration\n"
          "  -l               load configuration file\n\n"
          "Example:\n  %s -l  /var/opt/wox_agent/config.bin\n",
          prog, prog, prog);
  exit(status);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void bail(const char* fmt, ...) {
  // errno is saved before the flushes and writes can change it. The strerror line appears only
  // when it was nonzero, which is why callers clear or set errno before calling bail.
  const int saved = errno;
  fflush(stdout);
  fflush(stderr);
  fputs("ERROR: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  if (saved != 0) fprintf(stderr, "\nERROR: %s", strerror(saved));
  fputc('\n', stderr);
  // An exit status of -1 reaches the shell as 255.
  exit(-1);
}

int open_device() {
  const int fd = open(WOXA_DEVICE, O_RDWR);
  if (fd < 0) bail("open " WOXA_DEVICE " failed");
  return fd;
}

int issue(int fd, unsigned long request, woxa_config_request* req) {
  const int rc = ioctl(fd, request, req);
  // A failing ioctl is reported by its errno; otherwise its own return value is passed back,
  // normally 0.
  return rc == -1 ? errno : rc;
}

[[noreturn]] void clear() {
  const int fd = open_device();
  woxa_config_request req = {};
  const int code = issue(fd, WOXA_IOCTL_CLR_FILTER_CONFIG, &req);
  // Clearing when no configuration is loaded still counts as success, so clearing twice works.
  if (code != 0 && code != WOXA_NOTHING_LOADED) bail("ioctl WOXA_IOCTL_CLR_FILTER_CONFIG, rc=%d", code);
  close(fd);
  printf("success.\n");
  exit(0);
}

[[noreturn]] void load(const char* path) {
  const int file = open(path, O_RDONLY);
  if (file < 0) bail("open %s failed", path);
  struct stat st;
  if (fstat(file, &st) != 0) bail("fstat on %s failed", path);
  if (st.st_size < kHeaderSize) bail("%s seems too small, %d bytes", path, static_cast<int>(st.st_size));
  // The request carries a 32-bit length, which also bounds what we read.
  if (st.st_size > static_cast<off_t>(UINT32_MAX)) {
    errno = EFBIG;
    bail("%s seems too big, %lld bytes", path, static_cast<long long>(st.st_size));
  }
  // The blob is read into memory rather than mapped: a file cut short
  // while mapped would kill us (and the driver's copy) with SIGBUS. What
  // we hand over is exactly what we read; a file that shrinks while we
  // read it is refused.
  const size_t size = static_cast<size_t>(st.st_size);
  auto* blob = static_cast<uint8_t*>(malloc(size));
  if (blob == nullptr) bail("can't allocate %zu bytes for %s", size, path);
  for (size_t got = 0; got < size;) {
    const ssize_t n = read(file, blob + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bail("read of %s failed", path);
    if (n == 0) {
      errno = 0;
      bail("%s became shorter while it was read (%zu of %zu bytes)", path, got, size);
    }
    got += static_cast<size_t>(n);
  }

  uint32_t words[6];
  // The file is at least kHeaderSize bytes, so the first six words are present.
  memcpy(words, blob, sizeof words);
  const uint32_t* version = words + 2;
  const bool matched = words[0] == kRevision && memcmp(version, kVersion, sizeof kVersion) == 0;
  if (matched)
    printf("R%u.%u.%u.%u (%d)\n", version[0], version[1], version[2], version[3], static_cast<int>(kRevision));
  else
    printf("config revision %d (expected %u)\n", static_cast<int>(words[0]), kRevision);

  const int fd = open_device();
  woxa_config_request req = {};
  req.address = reinterpret_cast<uintptr_t>(blob);
  req.length = static_cast<uint32_t>(size);
  const int code = issue(fd, WOXA_IOCTL_SET_FILTER_CONFIG, &req);
  // A refusal is fatal only when the blob's revision and version match this tool. Otherwise it is
  // a warning, and the tool still exits with status 0.
  if (code != 0 && matched)
    bail("ioctl(WOXA_IOCTL_SET_FILTER_CONFIG) returned error %d.\n"
         "ERROR: driver R%u.%u.%u.%u didn't accept configuration.\n"
         "       The file %s could be corrupt.\n"
         "       Please reactivate your WOX Agent.\n",
         code, kVersion[0], kVersion[1], kVersion[2], kVersion[3], path);
  if (code != 0) {
    fflush(stdout);
    fprintf(stderr,
            "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n"
            "         It's normal to see this when upgrading WOXA.  The WOX Agent will\n"
            "         start shortly and configure the driver.\n",
            kVersion[0], kVersion[1], kVersion[2], kVersion[3], version[0], version[1], version[2], version[3]);
  }
  close(fd);
  close(file);
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Starting with errno 0 keeps usage errors from printing a stale strerror line.
  errno = 0;
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = strrchr(argv[0], '/');
    // Messages use the program name without its directory.
    prog = slash ? slash + 1 : argv[0];
  }
  if (argc < 2) help(1);
  const char* opt = argv[1];
  // The option must be exactly two characters, such as -l; "-lx" or "l" prints help and exits with
  // status 1.
  if (opt[0] != '-' || opt[1] == '\0' || opt[2] != '\0') help(1);
  // Every branch calls a function that does not return, so no case falls through to the next.
  switch (opt[1]) {
    case 'h': help(0);
    case 'c': clear();
    case 'l':
      if (argc < 3) bail("need to specify a file to load");
      load(argv[2]);
    default: bail("unknown option %s; try -h", opt);
  }
}
