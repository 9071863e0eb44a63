// Holding an flock(2) for a scope.
#pragma once

#include <sys/file.h>

namespace WoxaCore {

// Takes flock(fd, how) and drops it when it goes. The lock belongs to fd's
// open file description: descriptors opened separately, even in one
// process, exclude each other; the caller keeps fd open meanwhile.
class FlockGuard {
 public:
  FlockGuard(int fd, int how) : fd_(fd >= 0 && flock(fd, how) == 0 ? fd : -1) {}
  ~FlockGuard() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace WoxaCore
