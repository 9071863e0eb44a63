#include "repo_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace zumrelay {
namespace {

// A holder's copy takes seconds: polling this often costs nothing and ends
// the wait soon after the holder lets go.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The lock file, made when missing; never through a link, and never a FIFO
// or device planted under its name (O_NONBLOCK keeps a FIFO's open from
// hanging).
int OpenLockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A lock on a file whose name now names another one excludes nobody: the
// next locker opens the new file.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_st {}, name_st {};
  return fstat(fd, &open_st) == 0 && lstat(path.c_str(), &name_st) == 0 &&
         open_st.st_dev == name_st.st_dev && open_st.st_ino == name_st.st_ino;
}

}  // namespace

RepoLock::RepoLock(const std::string& repository, int seconds) {
  const std::string path = repository + "/" + kLockFile;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int fd = -1;
  for (;;) {
    if (fd < 0 && (fd = OpenLockFile(path)) < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (StillNamed(fd, path)) {
        fd_ = fd;
        return;
      }
      close(fd);
      fd = -1;
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (fd >= 0) close(fd);
      busy_ = true;
      return;
    }
    if (fd >= 0) std::this_thread::sleep_for(kPollInterval);
  }
}

RepoLock::~RepoLock() {
  if (fd_ < 0) return;
  // Unlocked before the close: a child forked meanwhile shares the
  // descriptor and would otherwise keep the lock while it lives.
  flock(fd_, LOCK_UN);
  close(fd_);
}

}  // namespace zumrelay
