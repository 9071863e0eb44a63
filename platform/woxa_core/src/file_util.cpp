/*
 * Opens a file much as fopen would, but through open(2), so the descriptor is always close-on-exec
 * and a newly created file gets mode 0600. The path is passed to open as UTF-8. The stdio mode
 * letters are turned into open flags, and fdopen then wraps the descriptor.
 */
#include "woxa_core/file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace WoxaCore {

FILE* woxFopen(const wxString& path, const char* mode) {
  if (!mode || path.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  for (const char* m = mode + 1; *m; ++m) {
    switch (*m) {
      // '+' replaces read-only or write-only with read-write, so "r+" gives O_RDWR and "w+" gives
      // O_RDWR|O_CREAT|O_TRUNC.
      case '+': flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR; break;
      case 'b': case 'e': break;
      case 'x': flags |= O_EXCL; break;
      default: errno = EINVAL; return nullptr;
    }
  }
  const std::string utf8 = path.utf8_string();
  const int fd = open(utf8.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // fdopen takes the stdio mode without the open-only letters.
  char stdioMode[4] = {mode[0], 0, 0, 0};
  if (std::strchr(mode, '+')) stdioMode[1] = '+';
  FILE* file = fdopen(fd, stdioMode);
  // If fdopen fails, the descriptor is closed, and errno is saved across the close so the caller
  // still sees fdopen's error.
  if (!file) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

}  // namespace WoxaCore
