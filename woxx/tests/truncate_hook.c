/* Test hook, preloaded in front of the filter driver stand-in: cuts the
 * file TRUNCATE_HOOK_PATH to TRUNCATE_HOOK_SIZE bytes, once, at the moment
 * TRUNCATE_HOOK_AT names: "ioctl" just before a request reaches the
 * driver (the blob already in the caller's hands), "read" at the first
 * read of that file. It makes the race of a blob replaced under woxfc
 * happen every time instead of now and then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int done;

static void cut_if(const char* when, int fd) {
  const char* at = getenv("TRUNCATE_HOOK_AT");
  const char* path = getenv("TRUNCATE_HOOK_PATH");
  const char* size = getenv("TRUNCATE_HOOK_SIZE");
  if (done || !at || !path || !size || strcmp(at, when) != 0) return;
  if (fd >= 0) {
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(path, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) return;
  }
  done = 1;
  if (truncate(path, (off_t)strtoll(size, NULL, 10)) != 0) abort();
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  cut_if("ioctl", -1);
  typedef int (*ioctl_fn)(int, unsigned long, ...);
  ioctl_fn next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  return next(fd, request, arg);
}

ssize_t read(int fd, void* buf, size_t count) {
  cut_if("read", fd);
  typedef ssize_t (*read_fn)(int, void*, size_t);
  read_fn next = (read_fn)dlsym(RTLD_NEXT, "read");
  return next(fd, buf, count);
}
