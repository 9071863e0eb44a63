/* Stands in for the filter driver's device node: preloaded into a program,
 * it answers opens of "/dev/woxa" with a descriptor of its own (on
 * /dev/null), takes the two ioctl requests on such descriptors and passes
 * everything else on. The device exists while WOXA_FILTER_DIR names a
 * directory, where the driver keeps its state. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "woxa_filter_driver.h"

#define MAX_HANDLES 64

static pthread_mutex_t handles_lock = PTHREAD_MUTEX_INITIALIZER;
static int handles[MAX_HANDLES];
static int nhandles;

static int is_handle(int fd) {
  int found = 0;
  pthread_mutex_lock(&handles_lock);
  for (int i = 0; i < nhandles && !found; i++) found = handles[i] == fd;
  pthread_mutex_unlock(&handles_lock);
  return found;
}

static void drop_handle(int fd) {
  pthread_mutex_lock(&handles_lock);
  for (int i = 0; i < nhandles; i++) {
    if (handles[i] == fd) {
      handles[i] = handles[--nhandles];
      break;
    }
  }
  pthread_mutex_unlock(&handles_lock);
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);

static void* next_symbol(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == NULL) errno = ENOSYS;
  return sym;
}

static const char* state_dir(void) {
  const char* dir = getenv("WOXA_FILTER_DIR");
  struct stat st;
  if (dir == NULL || *dir == '\0' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return NULL;
  return dir;
}

static int open_device(void) {
  if (state_dir() == NULL) {
    errno = ENOENT;
    return -1;
  }
  open_fn real_open = (open_fn)next_symbol("open");
  int fd = real_open ? real_open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
  if (fd < 0) return -1;
  pthread_mutex_lock(&handles_lock);
  int full = nhandles == MAX_HANDLES;
  if (!full) handles[nhandles++] = fd;
  pthread_mutex_unlock(&handles_lock);
  if (full) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

static int is_device(const char* path) { return path != NULL && strcmp(path, WOXA_DEVICE) == 0; }

static mode_t open_mode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* Every open entry with a mode: the device, or the next definition of
 * `name` (dirfd is used by openat only). */
static int open_or_forward(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  if (is_device(path)) return open_device();
  if (strcmp(name, "openat") == 0) {
    openat_fn next = (openat_fn)next_symbol(name);
    return next ? next(dirfd, path, flags, mode) : -1;
  }
  open_fn next = (open_fn)next_symbol(name);
  return next ? next(path, flags, mode) : -1;
}

#define OPEN_MODE(flags, mode)   \
  do {                           \
    va_list ap;                  \
    va_start(ap, flags);         \
    mode = open_mode(flags, ap); \
    va_end(ap);                  \
  } while (0)

int open(const char* path, int flags, ...) {
  mode_t mode;
  OPEN_MODE(flags, mode);
  return open_or_forward("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode;
  OPEN_MODE(flags, mode);
  return open_or_forward("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode;
  OPEN_MODE(flags, mode);
  return open_or_forward("openat", dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  if (is_device(path)) return open_device();
  open2_fn next = (open2_fn)next_symbol("__open_2");
  return next ? next(path, flags) : -1;
}

int __open64_2(const char* path, int flags) {
  if (is_device(path)) return open_device();
  open2_fn next = (open2_fn)next_symbol("__open64_2");
  return next ? next(path, flags) : -1;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!is_handle(fd)) {
    typedef int (*ioctl_fn)(int, unsigned long, ...);
    ioctl_fn next = (ioctl_fn)next_symbol("ioctl");
    return next ? next(fd, request, arg) : -1;
  }
  const char* dir = state_dir();
  int rc;
  if (dir == NULL)
    rc = -ENODEV;  // the driver went away under an open handle
  else if (request == WOXA_IOCTL_SET_FILTER_CONFIG)
    rc = woxa_filter_set(dir, (const woxa_config_request*)arg);
  else if (request == WOXA_IOCTL_CLR_FILTER_CONFIG)
    rc = woxa_filter_clear(dir, (const woxa_config_request*)arg);
  else
    rc = -ENOTTY;
  /* Codes inside the system-call error range come back through errno;
   * the driver's own codes below it come back as they are. */
  if (rc < 0 && rc > -4096) {
    errno = -rc;
    return -1;
  }
  return rc;
}

int close(int fd) {
  drop_handle(fd);
  typedef int (*close_fn)(int);
  close_fn next = (close_fn)next_symbol("close");
  return next ? next(fd) : -1;
}
