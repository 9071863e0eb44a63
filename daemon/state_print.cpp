#include "state_print.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ClosingFd {
  int fd;
  ~ClosingFd() {
    if (fd >= 0) close(fd);
  }
};

std::string ShortBy(off_t size) {
  return "it holds " + std::to_string(static_cast<long long>(size)) + " bytes, less than a state block (" +
         std::to_string(ZORBStates::kBlockSize) + ")";
}

}  // namespace

bool read_state_file(const std::string& path, zorb_shared_states& block, std::string& why) {
  // A link planted at the fixed path is not the daemon's file, and a FIFO
  // must not hold the reader.
  ClosingFd fd{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd.fd, &st) != 0) {
    why = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return false;
  }
  if (st.st_size < static_cast<off_t>(sizeof block)) {
    why = ShortBy(st.st_size);
    return false;
  }
  // The file may be cut short after the check: only bytes read count.
  auto* into = reinterpret_cast<char*>(&block);
  size_t got = 0;
  while (got < sizeof block) {
    const ssize_t n = pread(fd.fd, into + got, sizeof block - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = strerror(errno);
      return false;
    }
    if (n == 0) {
      why = ShortBy(static_cast<off_t>(got));
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

int print_state_file(const std::string& path) {
  zorb_shared_states block;
  std::string why;
  if (!read_state_file(path, block, why)) {
    fprintf(stderr, "wox_am: cannot read the state file %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  ZORBStates::GetInstance()->SetProcessType(PROCESS_TYPE_NONE);  // its lines go to standard output
  ZORBStates::PrintBlock(block);
  return 0;
}
