#include "zorb_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens with flags, then keeps the descriptor only for a regular file, made
// blocking again. O_NONBLOCK keeps an open of a FIFO from waiting for a peer;
// O_TRUNC is applied only once the file is known to be regular.
int OpenRegular(const char* path, int flags, mode_t perm) {
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || (truncate && ftruncate(fd, 0) != 0)) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

FILE* Stream(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, mode);
  if (!fp) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

}  // namespace

int zorb_open_regular(const char* path) { return OpenRegular(path, O_RDONLY, 0); }

FILE* zorb_fopen_regular(const char* path) { return Stream(zorb_open_regular(path), "r"); }

FILE* zorb_fopen_write(const char* path, bool append, mode_t perm) {
  const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  return Stream(OpenRegular(path, flags, perm), append ? "a" : "w");
}

bool zorb_read_line(FILE* fp, std::string& line, size_t max) {
  line.clear();
  bool any = false;
  int c;
  while ((c = getc(fp)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < max) line.push_back(static_cast<char>(c));
  }
  return any;
}
