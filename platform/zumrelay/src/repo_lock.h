// The repository's lock: serialises the copies into one repository and the
// exports out of it, across threads and processes.
#pragma once

#include <string>

namespace zumrelay {

// Beside catalog.ini; locked, never written.
inline constexpr const char kLockFile[] = "relay.lock";

// An exclusive flock on the repository's lock file, taken through a
// descriptor of its own (two contexts of one process exclude each other
// too). The kernel releases it when its holder dies, so a killed copier
// never keeps the next one waiting.
class RepoLock {
 public:
  // Waits at most `seconds` for the lock; the lock file is made when
  // missing (mode 0600).
  RepoLock(const std::string& repository, int seconds);
  ~RepoLock();
  RepoLock(const RepoLock&) = delete;
  RepoLock& operator=(const RepoLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Not held because another holder kept it past the wait (else the lock
  // file could not be opened or locked).
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

}  // namespace zumrelay
